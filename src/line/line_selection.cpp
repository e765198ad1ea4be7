// Line selection and line parameters: _changeComLine replaces the line
// context with a fresh one for the line number, _changeComParam stores one of
// five line parameters of the bound protocol.
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/entry.h"
#include "core/library_state.h"
#include "dornak.h"
#include "line/comline.h"
#include "line_table.h"
#include "protocol/addressing.h"

namespace dornak {

namespace {

// Sets the line of a fresh context; false when the number is in neither table.
bool selectLine(CComLine &line, int32_t lineNumber) {
    for (const CanLine &can : kCanLines) {
        if (can.lineNumber != lineNumber) continue;
        std::memcpy(line.lineName, can.name, 3);  // the terminator is set at construction
        line.lineCode = kCanLineCode;
        return true;
    }
    for (const KLine &k : kKLines) {
        if (k.lineNumber != lineNumber) continue;
        line.lineCode = k.lineCode;
        return true;
    }
    return false;
}

bool valueCovers(const uint8_t *value, int32_t length, int32_t needed) { return value != nullptr && length >= needed; }

int16_t readInt16(const uint8_t *bytes) { return int16_t(uint16_t(bytes[0] | bytes[1] << 8)); }

// Line parameters by protocol type:
//   3, 12  1: first byte 1 or 2        -> param1Data[0], param1Set
//          2: first byte 1, 2 or 255   -> param2Data[0], param2Pending
//          3: two bytes, int16 LE      -> param3Value
//          4: two bytes, int16 LE      -> param4Value
//   6      5: first byte 2 to 6        -> param5Data[0], param5Set
// 0 when stored, -13 when refused (nothing stored).
int32_t storeParameter(CComLine &line, int32_t number, const uint8_t *value, int32_t length) {
    int32_t t = line.protocolType;
    if (protocolTraits(t).takesParameters123) {
        switch (number) {
        case 1:
            if (!valueCovers(value, length, 1) || (value[0] != 1 && value[0] != 2)) break;
            line.param1Data[0] = value[0];
            line.param1Set = 1;
            return 0;
        case 2:
            if (!valueCovers(value, length, 1) || (value[0] != 1 && value[0] != 2 && value[0] != 255)) break;
            line.param2Data[0] = value[0];
            line.param2Pending = 1;
            return 0;
        case 3:
            if (!valueCovers(value, length, 2)) break;
            line.param3Value = readInt16(value);
            return 0;
        case 4:
            if (!valueCovers(value, length, 2)) break;
            line.param4Value = readInt16(value);
            return 0;
        default:
            break;
        }
        return result::kParameterRefused;
    }
    if (protocolTraits(t).takesParameter5 && number == 5 && valueCovers(value, length, 1) &&
        value[0] >= wire::kSubExchangeModeFirst && value[0] <= wire::kSubExchangeModeLast) {
        line.param5Data[0] = value[0];
        line.param5Set = 1;
        return 0;
    }
    return result::kParameterRefused;
}

}  // namespace

}  // namespace dornak

using namespace dornak;

extern "C" DORNAK_API int32_t DORNAK_CALL _changeComLine(int32_t lineNumber) {
    LibraryState &s = state();
    s.lineSelected = 0;
    s.protocolBound = 0;

    ApiGuard guard;
    if (auto refusal = guard.enter({})) return *refusal;
    // A re-open in this call gives 1 when the communication library's flag
    // was 0; it survives only when no context is replaced.
    int32_t r = guard.reopen().reopened && guard.reopen().openFlag == 0 ? 1 : 0;

    if (s.line != nullptr) {
        // Take back an alternative line setting still applied in the
        // interface; neither step can fail the selection.
        s.line->lineSwitchRequested = 0;
        switchLineSetting(*s.line, LineSwitch::Restore);
        int32_t ignored = result::kOk;
        detachEcu(ignored);
        exchangeLine(nullptr).reset();  // the worker runs what is queued, then ends
        r = 0;
    }

    // The new context is complete before other host threads can see it. One
    // whose mutexes or event could not be made counts as not allocated.
    std::unique_ptr<CComLine> fresh(new (std::nothrow) CComLine);
    if (fresh && !fresh->ready()) fresh.reset();
    if (!fresh) {
        r = result::kLibraryMissing;
    } else if (!selectLine(*fresh, lineNumber)) {
        r = result::kUnknownLine;
    }
    exchangeLine(std::move(fresh));

    // Still under the lock: a _getFirmwareVersion on another thread that
    // clears the flag once it has the lock is never undone.
    if (r == 0) s.lineSelected = 1;
    return r;
}

extern "C" DORNAK_API int32_t DORNAK_CALL _changeComParam(int32_t number, const uint8_t *value, int32_t length) {
    ApiGuard guard;
    if (auto refusal = guard.enter({})) return *refusal;
    LibraryState &s = state();
    if (s.protocolBound == 0) return result::kNotSetUp;
    if (s.line == nullptr) return result::kLibraryMissing;
    return storeParameter(*s.line, number, value, length);
}

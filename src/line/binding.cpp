// Protocol binding: records the protocol type, initialisation kind, protocol
// code and timing values in the line context. Nothing is sent here; the
// protocol file is downloaded when an exchange or the initialisation needs it.
#include <cstring>

#include "core/entry.h"
#include "core/library_state.h"
#include "dornak.h"
#include "line/comline.h"

namespace dornak {

namespace {

constexpr int32_t kCanLineCode = 100;

constexpr char kProtocolCodes[15][2] = {
    {0, 0},     {'K', '1'}, {'P', 'S'}, {'C', '2'}, {'K', '4'}, {'O', '2'}, {'K', '5'}, {'C', '4'},
    {'C', '5'}, {'C', '6'}, {'C', '7'}, {'C', '2'}, {'C', '2'}, {'C', '2'}, {'C', '2'},
};

// A timing field of the record at a byte position (odd ones included).
struct OptionalField {
    int16_t CComLine::*field;
    int32_t position;
};

// Applies the fields that the record covers entirely, in order.
void applyFields(CComLine &line, const uint8_t *record, int32_t length, std::initializer_list<OptionalField> fields) {
    for (const OptionalField &f : fields) {
        if (length < f.position + 2) return;
        line.*f.field = int16_t(uint16_t(record[f.position] | record[f.position + 1] << 8));
    }
}

void setKLineDefaults(CComLine &line, int32_t type, bool fast) {
    line.w5Min = 300;
    line.p4Min = 5;
    if (type == 1) {
        line.p3Min = fast ? 1 : 0;
        line.p2Max = 250;
        return;
    }
    // Types 4 and 5.
    line.p3Min = 55;
    line.p2Max = (type == 4 && !fast) ? 250 : 50;
    line.baudRate = fast ? 10400 : 9600;
}

void setCanDefaults(CComLine &line, int32_t type) {
    switch (type) {
    case 3: line.p2Max = 400; break;
    case 8: line.p2Max = 50; line.p3Min = 0; break;
    case 9: case 10: line.p2Max = 350; line.p3Min = 0; break;
    case 11: case 12: case 13: case 14: line.p2Max = 250; break;
    default: break;  // type 7 has no defaults
    }
}

// Binding record: byte 0 the protocol type, then signed 16-bit little-endian
// fields; a field is applied only when the length covers it entirely.
//   1        byte 1 init kind; 2-3 w5Min, 4-5 p3Min, 6-7 p2Max, 8-9 p4Min
//   4, 5     byte 1 init kind; 2-3 baudRate (10400 or 9600), 4-5 w5Min,
//            6-7 p3Min, 8-9 p2Max, 10-11 p4Min
//   6        byte 1 init kind
//   2, 7     nothing more
//   3, 11-14 1-2 p2Max
//   8, 9, 10 1-2 p2Max, 3-4 p3Min
// Init kind: 0 fast (initKind 1), 1 five-baud (initKind 2).
// Example: 04 01 80 25 binds type 4, five-baud, at 9600 baud.
// Returns 0, or -7 when refused. A refused record may already have stored the
// type, code, init kind and timing fields; the caller leaves no protocol bound.
int32_t applyBindingRecord(CComLine &line, const uint8_t *record, int32_t length) {
    int32_t r = 0;
    int32_t type = (record != nullptr && length >= 1) ? record[0] : 0;
    if (type < 1 || type > 14) {
        r = result::kBindingRefused;
    } else if (type == 1 || type == 4 || type == 5 || type == 6) {
        if (line.lineCode == kCanLineCode) {
            r = result::kBindingRefused;
        } else {
            line.protocolType = type;
            std::memcpy(line.protocolCode, kProtocolCodes[type], 2);
            if (length < 2) {
                r = result::kBindingRefused;
            } else {
                if (record[1] == 0 || record[1] == 1) {
                    bool fast = record[1] == 0;
                    line.initKind = fast ? 1 : 2;
                    if (type != 6) setKLineDefaults(line, type, fast);
                } else {
                    r = result::kBindingRefused;
                }
                if (type == 1) {
                    applyFields(line, record, length,
                                {{&CComLine::w5Min, 2}, {&CComLine::p3Min, 4}, {&CComLine::p2Max, 6},
                                 {&CComLine::p4Min, 8}});
                } else if (type != 6) {
                    applyFields(line, record, length,
                                {{&CComLine::baudRate, 2}, {&CComLine::w5Min, 4}, {&CComLine::p3Min, 6},
                                 {&CComLine::p2Max, 8}, {&CComLine::p4Min, 10}});
                    // Stored all the same: the fields after it are applied too.
                    if (length >= 4 && line.baudRate != 10400 && line.baudRate != 9600) r = result::kBindingRefused;
                }
            }
        }
    } else if (type == 2) {
        if (line.lineCode == kCanLineCode) r = result::kBindingRefused;
        line.protocolType = 2;
        std::memcpy(line.protocolCode, kProtocolCodes[2], 2);
    } else {
        if (line.lineCode != kCanLineCode) r = result::kBindingRefused;
        line.protocolType = type;
        std::memcpy(line.protocolCode, kProtocolCodes[type], 2);
        setCanDefaults(line, type);
        if (type == 8 || type == 9 || type == 10) {
            applyFields(line, record, length, {{&CComLine::p2Max, 1}, {&CComLine::p3Min, 3}});
        } else if (type != 7) {
            applyFields(line, record, length, {{&CComLine::p2Max, 1}});
        }
    }
    line.protocolLoaded = 0;
    return r;
}

}  // namespace

}  // namespace dornak

using namespace dornak;

extern "C" DORNAK_API int32_t DORNAK_CALL _bindProtocol(const uint8_t *record, int32_t length) {
    LibraryState &s = state();
    s.protocolBound = 0;

    ApiGuard guard;
    if (auto refusal = guard.enter({})) return *refusal;
    if (s.lineSelected == 0) return result::kNotSetUp;
    if (s.line == nullptr) return result::kLibraryMissing;

    s.line->resetLineParameters();
    int32_t r = applyBindingRecord(*s.line, record, length);
    if (r == 0) {
        s.protocolBound = 1;
        s.line->protocolLoaded = 0;
    }
    return r;
}

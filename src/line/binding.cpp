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

int16_t &timingField(CComLine &line, TimingField field) {
    switch (field) {
    case TimingField::W5Min:
        return line.w5Min;
    case TimingField::P3Min:
        return line.p3Min;
    case TimingField::P2Max:
        return line.p2Max;
    case TimingField::P4Min:
        return line.p4Min;
    case TimingField::BaudRate:
        break;
    }
    return line.baudRate;
}

void applyDefaults(CComLine &line, const TimingDefaults &d) {
    const int16_t values[5] = {d.w5Min, d.p3Min, d.p2Max, d.p4Min, d.baudRate};
    const TimingField fields[5] = {TimingField::W5Min, TimingField::P3Min, TimingField::P2Max, TimingField::P4Min,
                                   TimingField::BaudRate};
    for (int i = 0; i < 5; ++i)
        if (values[i] != kKeep) timingField(line, fields[i]) = values[i];
}

// Applies the fields that the record covers entirely, in order (odd byte
// positions included).
void applyFields(CComLine &line, const uint8_t *record, int32_t length, const BindingLayout &layout) {
    for (int32_t i = 0; i < layout.count; ++i) {
        const int32_t position = layout.start + 2 * i;
        if (length < position + 2) return;
        timingField(line, layout.fields[i]) = int16_t(uint16_t(record[position] | record[position + 1] << 8));
    }
}

// The line's values that a binding record sets.
struct BindingValues {
    int32_t protocolType, initKind;
    char protocolCode[2];
    int16_t w5Min, p3Min, p2Max, p4Min, baudRate;

    static BindingValues of(const CComLine &l) {
        return {l.protocolType, l.initKind, {l.protocolCode[0], l.protocolCode[1]}, l.w5Min, l.p3Min, l.p2Max,
                l.p4Min,        l.baudRate};
    }
    void restore(CComLine &l) const {
        l.protocolType = protocolType;
        l.initKind = initKind;
        std::memcpy(l.protocolCode, protocolCode, 2);
        l.w5Min = w5Min;
        l.p3Min = p3Min;
        l.p2Max = p2Max;
        l.p4Min = p4Min;
        l.baudRate = baudRate;
    }
};

// Binding record: byte 0 the protocol type, then (types with an init kind)
// byte 1 the init kind, 0 fast (initKind 1) or 1 five-baud (initKind 2),
// then the type's timing fields (the table's binding layout); the type's
// defaults are written first.
// Example: 04 01 80 25 binds type 4, five-baud, at 9600 baud.
// Returns 0, or -7 when refused. A refused record may already have stored the
// type, code, init kind and timing fields; the caller puts them back and
// leaves no protocol bound.
// A type with an init kind is refused on a CAN line before anything is stored.
int32_t applyBindingRecord(CComLine &line, const uint8_t *record, int32_t length) {
    const int32_t type = (record != nullptr && length >= 1) ? record[0] : 0;
    const ProtocolTraits &traits = protocolTraits(type);
    const bool canLine = line.lineCode == kCanLineCode;
    int32_t r = 0;
    if (traits.family == Family::Unbound || (traits.takesInitKind && canLine)) {
        r = result::kBindingRefused;
    } else {
        if (canLine != (traits.family == Family::Can)) r = result::kBindingRefused;
        line.protocolType = type;
        std::memcpy(line.protocolCode, traits.code, 2);
        if (!traits.takesInitKind) {
            applyDefaults(line, traits.fastDefaults);
            applyFields(line, record, length, traits.binding);
        } else if (length < 2) {
            r = result::kBindingRefused;
        } else {
            if (record[1] == 0 || record[1] == 1) {
                const bool fast = record[1] == 0;
                line.initKind = fast ? kInitKindFast : kInitKindFiveBaud;
                applyDefaults(line, fast ? traits.fastDefaults : traits.fiveBaudDefaults);
            } else {
                r = result::kBindingRefused;
            }
            applyFields(line, record, length, traits.binding);
            // Stored all the same: the fields after it are applied too.
            if (traits.binding.checksBaud && length >= 4 && line.baudRate != 10400 && line.baudRate != 9600) {
                r = result::kBindingRefused;
            }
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
    // A refused record changes nothing of the binding: the values it stored
    // would otherwise go out with the next accepted type's protocol file.
    const BindingValues kept = BindingValues::of(*s.line);
    int32_t r = applyBindingRecord(*s.line, record, length);
    if (r != 0) kept.restore(*s.line);
    if (r == 0) {
        s.protocolBound = 1;
        s.line->protocolLoaded = 0;
    }
    return r;
}

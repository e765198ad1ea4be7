// ECU addressing and the line switch.
#include "protocol/addressing.h"

#include <cstring>

#include "core/library_state.h"
#include "frames/transport.h"
#include "halven/halven_loader.h"
#include "line/comline.h"
#include "wire.h"

namespace dornak {

namespace {

// Line switch command (wire::kLineSwitch): six payload bytes chosen by
// the line name (compared over all four bytes, terminator included) and the
// direction; the last byte is 01 for the alternative setting, 03 for the
// normal one. Other lines have no alternative setting.
struct LineSwitchPayload {
    char lineName[4];
    uint8_t apply[6];
    uint8_t restore[6];
};

constexpr LineSwitchPayload kLineSwitchPayloads[] = {
    {{'C', '0', '2', 0}, {0x01, 0xA8, 0x02, 0x02, 0x03, 0x01}, {0x01, 0xA8, 0x02, 0x02, 0x03, 0x03}},
    {{'C', '0', '1', 0}, {0x01, 0x68, 0x02, 0x06, 0x03, 0x01}, {0x01, 0x68, 0x02, 0x06, 0x03, 0x03}},
};

}  // namespace

int32_t identifierBytes(int32_t protocolType) { return protocolTraits(protocolType).identifierBytes; }

bool addressedByRecord(int32_t protocolType) { return protocolTraits(protocolType).addressedByRecord; }

// Addressing record by protocol type:
//   9, 10:       bytes 0-3 first identifier, 4-7 second identifier
//   other types: bytes 0-1 first identifier, 2-3 second identifier (the
//                identifier fields' last two bytes keep their values), then
//                type 7:  byte 4 extra byte, byte 5 mode byte
//                type 8:  byte 4 not 0 asks for the alternative line setting
//                type 12: byte 4 extra byte
// Identifier bytes are kept in the host's order.
void storeAddressing(CComLine &line, int32_t &result, const uint8_t *record, int32_t length) {
    line.lineSwitchRequested = 0;
    const ProtocolTraits &traits = protocolTraits(line.protocolType);
    if (traits.identifierBytes == 8) {
        if (record == nullptr || length < 8) {
            result = result::kBusy;
            return;
        }
        std::memcpy(line.canIdFirst, record, 4);
        std::memcpy(line.canIdSecond, record + 4, 4);
        return;
    }
    if (record == nullptr || length < 4) {
        result = result::kBusy;
        return;
    }
    std::memcpy(line.canIdFirst, record, 2);
    std::memcpy(line.canIdSecond, record + 2, 2);
    if (length < 5) return;
    switch (traits.addressingExtra) {
    case AddressingExtra::ExtraAndMode:
        line.type7ExtraByte = record[4];
        if (length >= 6) line.type7ModeByte = record[5];
        break;
    case AddressingExtra::Extra:
        line.type12ExtraByte = record[4];
        break;
    case AddressingExtra::LineSwitch:
        line.lineSwitchRequested = record[4] != 0 ? 1 : 0;
        break;
    case AddressingExtra::NoExtra:
        break;
    }
}

void detachEcu(int32_t &result) {
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvDetachEcu == nullptr || loader->_HvDetachEcu(1) == 0) {
        result = result::kBusy;
    }
}

void attachEcu(int32_t &result, int32_t kind) {
    HalvenLoader *loader = getHalvenLoader();
    // Filled by the communication library and not read afterwards.
    uint8_t record[12] = {};
    if (loader == nullptr || loader->_HvAttachEcu == nullptr || loader->_HvAttachEcu(kind, 1, record) == 0) {
        result = result::kBusy;
    }
}

int32_t switchLineSetting(CComLine &line, LineSwitch direction) {
    bool apply = direction == LineSwitch::Apply;
    bool acts = apply ? (line.lineSwitchRequested != 0 && line.lineSwitched == 0)
                      : (line.lineSwitchRequested == 0 && line.lineSwitched != 0);
    if (!acts) return result::kOk;

    int32_t r = result::kOk;
    for (const LineSwitchPayload &entry : kLineSwitchPayloads) {
        if (std::memcmp(entry.lineName, line.lineName, sizeof line.lineName) != 0) continue;
        Reply reply;  // result bytes of the command are not used
        r = postCommand(wire::kLineSwitch, wire::kLineSwitchTimeoutMs, apply ? entry.apply : entry.restore, 6, reply);
        break;
    }
    if (r != result::kOk) return r;
    line.lineSwitched = apply ? 1 : 0;
    return result::kOk;
}

}  // namespace dornak

// The fourteen protocol types and what each one means to the rest of the
// library, in one table: every place that behaves by protocol type looks its
// trait up here instead of comparing the type with numbers of its own.
#pragma once

#include <climits>
#include <cstdint>

#include "halven/wire.h"

namespace dornak {

// The line code of every CAN line; K-lines carry their own codes.
constexpr int32_t kCanLineCode = 100;

enum class Family : uint8_t { Unbound, KLine, Can };

// The initialisation kind of a bound K-line type (0: none); the binding
// record carries it as 0 and 1.
constexpr int32_t kInitKindFast = 1;
constexpr int32_t kInitKindFiveBaud = 2;

// How an exchange chooses its sub-code.
enum class ExchangeSub : uint8_t {
    KLineHeader,  // wire::kSubKLineRequest, the ECU address taken from the addressing record
    CanRequest,   // wire::kSubRequest
    ModeByte,     // type 7: kSubRequest for mode byte 0, kSubKLineRequest for 1, else refused
    Parameter5,   // type 6: the value of line parameter 5
};

// What the addressing record carries after the identifiers.
enum class AddressingExtra : uint8_t { NoExtra, ExtraAndMode, Extra, LineSwitch };

// An initialisation command: whether one is sent, its time-out, and how
// many of the bytes (ECU address, tester address) it carries.
struct InitCommand {
    bool send;
    int32_t timeoutMs;
    int32_t length;
};

// How extractResponse finds the data part of an answer: after the 3-byte
// header, or at the offset that the header's bytes 3 and 4 give (or, under
// the sender-block type, through the block table).
constexpr int32_t kExtractAfterHeader = 3;
constexpr int32_t kExtractAtOffset = 5;

// The converted-file download: converted for CAN (with the converter's
// mode) or to a binary image, the converter's header bytes skipped, the
// extraction kind of the answer.
struct Conversion {
    bool supported;
    bool toCan;
    int32_t mode;
    int32_t headerBytes;
    int32_t extractionKind;
    bool bracketed;  // the download is opened and closed by a parameter command
};

// What the library patches into a protocol file before the download.
enum FilePatch : uint16_t {
    kPatchNothing = 0,
    kPatchAddress = 1 << 0,      // K-line: the ECU address
    kPatchTimings = 1 << 1,      // K-line: w5Min, p3Min, p2Max, p4Min, baud rate
    kPatchP2Max = 1 << 2,        // CAN timing record 5
    kPatchP3Min = 1 << 3,        // CAN timing record 11
    kPatchParams34 = 1 << 4,     // CAN timing records 4 and 2: line parameters 3 and 4
    kPatchType7Extra = 1 << 5,   // CAN option record 4
    kPatchType12Extra = 1 << 6,  // CAN option record 6
    kPatchOption3 = 1 << 7,      // CAN option record 3: line parameter 1
    kPatchUnchanged = 1 << 8,    // CAN: the file is sent as it stands
};

struct ProtocolFile {
    const char *name;  // nullptr: no file
    uint16_t patch;    // FilePatch bits
};

// Timing fields of the binding record and of the line context.
enum class TimingField : uint8_t { W5Min, P3Min, P2Max, P4Min, BaudRate };

// The binding record after its type byte (and init kind byte): signed 16-bit
// little-endian fields from byte start, each applied only when covered.
struct BindingLayout {
    uint8_t start;
    uint8_t count;
    TimingField fields[5];
    bool checksBaud;  // a baud rate other than 10400 or 9600 is refused
};

// Defaults a binding writes before the record's fields; kKeep leaves a value.
constexpr int16_t kKeep = INT16_MIN;
struct TimingDefaults {
    int16_t w5Min, p3Min, p2Max, p4Min, baudRate;
};

struct ProtocolTraits {
    Family family;
    char code[2];            // protocol code of the line configuration
    bool framedWithAddress;  // frames start with ECU address and tester address
    ExchangeSub exchangeSub;
    int32_t identifierBytes;  // bytes of the addressing record that name the ECU
    bool addressedByRecord;   // the addressing record's first byte is the ECU address
    AddressingExtra addressingExtra;
    bool takesParameters123;   // line parameters 1 to 4 and the pending parameter 2
    bool takesOption3;         // option record 3 carries line parameter 1
    bool multiFrame;           // _writeAndReadMultipleFrames allowed
    bool blockTransfer;        // flash download by blocks
    bool senderBlocks;         // answers come as blocks tagged with their sender
    bool takesParameter5;      // line parameter 5 (the exchange sub-code)
    InitCommand fastInit;      // initialisation kind 1
    InitCommand fiveBaudInit;  // initialisation kind 2
    Conversion conversion;
    bool takesInitKind;         // the protocol file depends on the initialisation kind
    ProtocolFile fastFile;      // the protocol file (for initialisation kind 1)
    ProtocolFile fiveBaudFile;  // for initialisation kind 2
    BindingLayout binding;
    TimingDefaults fastDefaults;  // also the defaults of types without an init kind
    TimingDefaults fiveBaudDefaults;
};

namespace protocol_detail {

constexpr InitCommand kNoInit{false, 0, 0};
constexpr InitCommand kFast{true, wire::kInitFastTimeoutMs, 2};
constexpr InitCommand kFiveBaudAddress{true, wire::kInitFiveBaudTimeoutMs, 1};
constexpr InitCommand kFiveBaudEmpty{true, wire::kInitFiveBaudTimeoutMs, 0};
constexpr Conversion kNoConversion{false, false, 0, 0, 0, false};
using enum TimingField;
constexpr BindingLayout kNoFields{0, 0, {}, false};
constexpr BindingLayout kType1Fields{2, 4, {W5Min, P3Min, P2Max, P4Min}, false};
constexpr BindingLayout kType45Fields{2, 5, {BaudRate, W5Min, P3Min, P2Max, P4Min}, true};
constexpr BindingLayout kCanP2{1, 1, {P2Max}, false};
constexpr BindingLayout kCanP2P3{1, 2, {P2Max, P3Min}, false};
constexpr TimingDefaults kNoDefaults{kKeep, kKeep, kKeep, kKeep, kKeep};
constexpr TimingDefaults kType1Fast{300, 1, 250, 5, kKeep};
constexpr TimingDefaults kType1FiveBaud{300, 0, 250, 5, kKeep};
constexpr TimingDefaults kType45Fast{300, 55, 50, 5, 10400};
constexpr TimingDefaults kType4FiveBaud{300, 55, 250, 5, 9600};
constexpr TimingDefaults kType5FiveBaud{300, 55, 50, 5, 9600};
constexpr TimingDefaults kCan400{kKeep, kKeep, 400, kKeep, kKeep};
constexpr TimingDefaults kCan250{kKeep, kKeep, 250, kKeep, kKeep};
constexpr TimingDefaults kCan50P3{kKeep, 0, 50, kKeep, kKeep};
constexpr TimingDefaults kCan350P3{kKeep, 0, 350, kKeep, kKeep};
constexpr uint16_t kDeltaPatch = kPatchP2Max | kPatchParams34 | kPatchOption3;
constexpr uint16_t kNettlePatch = kPatchP2Max | kPatchParams34 | kPatchType12Extra | kPatchOption3;

using enum Family;
using enum ExchangeSub;
using enum AddressingExtra;

// clang-format off
// Type 0 is the row of no binding. Columns: family, code, framed with the
// address, exchange sub-code, identifier bytes, addressed by the record,
// addressing extra, parameters 1-4, option 3, multi-frame, block transfer,
// sender blocks, parameter 5, fast and five-baud initialisation, conversion;
// then whether the file depends on the initialisation kind, the two files,
// the binding record layout and the fast and five-baud defaults.
constexpr ProtocolTraits kTable[15] = {
    {Unbound, {0, 0},     false, KLineHeader, 4, false, NoExtra,         false, false, false, false, false, false, kNoInit, kNoInit,          kNoConversion,
     false, {nullptr, 0}, {nullptr, 0}, kNoFields, kNoDefaults, kNoDefaults},  // 0
    {KLine, {'K', '1'}, true,  KLineHeader, 1, true,  NoExtra,         false, false, true,  false, false, false, kFast,   kFiveBaudAddress, {true, false, 0, 0, kExtractAfterHeader, true},
     true, {"P_Amber.68K", kPatchAddress | kPatchTimings}, {"P_Birch.68k", kPatchAddress | kPatchTimings}, kType1Fields, kType1Fast, kType1FiveBaud},  // 1
    {KLine, {'P', 'S'}, false, KLineHeader, 1, true,  NoExtra,         false, false, false, false, false, false, kFiveBaudAddress, kFiveBaudAddress, kNoConversion,
     false, {"P_Cedar.68K", kPatchAddress}, {"P_Cedar.68K", kPatchAddress}, kNoFields, kNoDefaults, kNoDefaults},  // 2
    {Can,   {'C', '2'}, false, CanRequest,         4, false, NoExtra,         true,  true,  false, false, false, false, kNoInit, kNoInit,          {true, true, 0, 30, kExtractAtOffset, false},
     false, {"P_Delta.pro", kDeltaPatch}, {"P_Delta.pro", kDeltaPatch}, kCanP2, kCan400, kCan400},  // 3
    {KLine, {'K', '4'}, true,  KLineHeader, 1, true,  NoExtra,         false, false, true,  false, false, false, kFast,   kFiveBaudAddress, kNoConversion,
     true, {"P_Ember.68K", kPatchTimings}, {"P_Fjord.68k", kPatchAddress | kPatchTimings}, kType45Fields, kType45Fast, kType4FiveBaud},  // 4
    {KLine, {'O', '2'}, false, KLineHeader, 1, true,  NoExtra,         false, false, false, false, true,  false, kFast,   kFiveBaudEmpty,   kNoConversion,
     true, {"P_Grove.68K", kPatchTimings}, {"P_Heath.68k", kPatchAddress | kPatchTimings}, kType45Fields, kType45Fast, kType5FiveBaud},  // 5
    {KLine, {'K', '5'}, true,  Parameter5,  1, false, NoExtra,         false, false, false, false, false, true,  kFast,   kFiveBaudAddress, kNoConversion,
     true, {"P_Inlet.68K", kPatchNothing}, {"P_Juniper.68k", kPatchAddress}, kNoFields, kNoDefaults, kNoDefaults},  // 6
    {Can,   {'C', '4'}, false, ModeByte,    4, false, ExtraAndMode, false, false, false, false, false, false, kNoInit, kNoInit,          kNoConversion,
     false, {"P_Kestrel.pro", kPatchType7Extra}, {"P_Kestrel.pro", kPatchType7Extra}, kNoFields, kNoDefaults, kNoDefaults},  // 7
    {Can,   {'C', '5'}, false, CanRequest,         4, false, LineSwitch,   false, false, false, false, false, false, kNoInit, kNoInit,          kNoConversion,
     false, {"P_Larch.pro", kPatchP2Max | kPatchP3Min}, {"P_Larch.pro", kPatchP2Max | kPatchP3Min}, kCanP2P3, kCan50P3, kCan50P3},  // 8
    {Can,   {'C', '6'}, false, CanRequest,         8, false, NoExtra,         false, false, false, false, false, false, kNoInit, kNoInit,          kNoConversion,
     false, {"P_Maple.pro", kPatchP2Max | kPatchP3Min}, {"P_Maple.pro", kPatchP2Max | kPatchP3Min}, kCanP2P3, kCan350P3, kCan350P3},  // 9
    {Can,   {'C', '7'}, false, CanRequest,         8, false, NoExtra,         false, false, false, false, false, false, kNoInit, kNoInit,          kNoConversion,
     false, {"P_Maple.pro", kPatchP2Max | kPatchP3Min}, {"P_Maple.pro", kPatchP2Max | kPatchP3Min}, kCanP2P3, kCan350P3, kCan350P3},  // 10
    {Can,   {'C', '2'}, false, CanRequest,         4, false, NoExtra,         false, false, false, false, false, false, kNoInit, kNoInit,          {true, true, 2, 30, kExtractAtOffset, false},
     false, {"P_Nettle.pro", kNettlePatch}, {"P_Nettle.pro", kNettlePatch}, kCanP2, kCan250, kCan250},  // 11
    {Can,   {'C', '2'}, false, CanRequest,         4, false, Extra,        true,  true,  false, false, false, false, kNoInit, kNoInit,          {true, true, 4, 30, kExtractAtOffset, false},
     false, {"P_Nettle.pro", kNettlePatch}, {"P_Nettle.pro", kNettlePatch}, kCanP2, kCan250, kCan250},  // 12
    {Can,   {'C', '2'}, false, CanRequest,         4, false, NoExtra,         false, true,  false, false, false, false, kNoInit, kNoInit,          kNoConversion,
     false, {"P_Osprey.pro", kNettlePatch}, {"P_Osprey.pro", kNettlePatch}, kCanP2, kCan250, kCan250},  // 13
    {Can,   {'C', '2'}, false, CanRequest,         4, false, NoExtra,         false, true,  false, true,  false, false, kNoInit, kNoInit,          kNoConversion,
     false, {"P_Pine.pro", kPatchUnchanged}, {"P_Pine.pro", kPatchUnchanged}, kCanP2, kCan250, kCan250},  // 14
};
// clang-format on

}  // namespace protocol_detail

// The traits of a protocol type; a type outside 1 to 14 (none bound) gets
// the empty row, of no family.
constexpr const ProtocolTraits &protocolTraits(int32_t protocolType) {
    return protocolType >= 1 && protocolType <= 14 ? protocol_detail::kTable[protocolType] : protocol_detail::kTable[0];
}

constexpr bool isKLineType(int32_t protocolType) { return protocolTraits(protocolType).family == Family::KLine; }
constexpr bool isCanType(int32_t protocolType) { return protocolTraits(protocolType).family == Family::Can; }
// The answers of the types framed with the address and of the CAN types
// start with the interface's header.
constexpr bool answersWithHeader(int32_t protocolType) {
    return protocolTraits(protocolType).framedWithAddress || isCanType(protocolType);
}

}  // namespace dornak

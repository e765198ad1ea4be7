// The fourteen protocol types and what each one means to the rest of the
// library, in one table: every place that behaves by protocol type looks its
// trait up here instead of comparing the type with numbers of its own.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

#include "wire.h"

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
    int32_t type;  // the row's own number, checked against its place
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

// The sixteen protocol files that data/ ships (a unit test holds the folder
// to this list); every protocol type's files are among them.
constexpr const char *kProtocolFileNames[] = {
    "P_Amber.68K", "P_Birch.68k",  "P_Cedar.68K",   "P_Ember.68K", "P_Fjord.68k",   "P_Grove.68K",
    "P_Heath.68k", "P_Inlet.68K",  "P_Juniper.68k", "P_Delta.pro", "P_Kestrel.pro", "P_Larch.pro",
    "P_Maple.pro", "P_Nettle.pro", "P_Osprey.pro",  "P_Pine.pro",
};

namespace protocol_detail {

constexpr InitCommand kNoInit{.send = false, .timeoutMs = 0, .length = 0};
constexpr InitCommand kFast{.send = true, .timeoutMs = wire::kInitFastTimeoutMs, .length = 2};
constexpr InitCommand kFiveBaudAddress{.send = true, .timeoutMs = wire::kInitFiveBaudTimeoutMs, .length = 1};
constexpr InitCommand kFiveBaudEmpty{.send = true, .timeoutMs = wire::kInitFiveBaudTimeoutMs, .length = 0};

constexpr Conversion kNoConversion{
    .supported = false, .toCan = false, .mode = 0, .headerBytes = 0, .extractionKind = 0, .bracketed = false};
// Type 1: to a binary image, the download bracketed by parameter commands.
constexpr Conversion kBinaryConversion{.supported = true,
                                       .toCan = false,
                                       .mode = 0,
                                       .headerBytes = 0,
                                       .extractionKind = kExtractAfterHeader,
                                       .bracketed = true};
// The CAN types: converted for CAN with the converter's mode, its 30 header
// bytes skipped.
constexpr Conversion canConversion(int32_t mode) {
    return {.supported = true,
            .toCan = true,
            .mode = mode,
            .headerBytes = 30,
            .extractionKind = kExtractAtOffset,
            .bracketed = false};
}

using enum TimingField;
constexpr BindingLayout kNoFields{.start = 0, .count = 0, .fields = {}, .checksBaud = false};
constexpr BindingLayout kType1Fields{
    .start = 2, .count = 4, .fields = {W5Min, P3Min, P2Max, P4Min}, .checksBaud = false};
constexpr BindingLayout kType45Fields{
    .start = 2, .count = 5, .fields = {BaudRate, W5Min, P3Min, P2Max, P4Min}, .checksBaud = true};
constexpr BindingLayout kCanP2{.start = 1, .count = 1, .fields = {P2Max}, .checksBaud = false};
constexpr BindingLayout kCanP2P3{.start = 1, .count = 2, .fields = {P2Max, P3Min}, .checksBaud = false};

constexpr TimingDefaults kNoDefaults{.w5Min = kKeep, .p3Min = kKeep, .p2Max = kKeep, .p4Min = kKeep, .baudRate = kKeep};
constexpr TimingDefaults kType1Fast{.w5Min = 300, .p3Min = 1, .p2Max = 250, .p4Min = 5, .baudRate = kKeep};
constexpr TimingDefaults kType1FiveBaud{.w5Min = 300, .p3Min = 0, .p2Max = 250, .p4Min = 5, .baudRate = kKeep};
constexpr TimingDefaults kType45Fast{.w5Min = 300, .p3Min = 55, .p2Max = 50, .p4Min = 5, .baudRate = 10400};
constexpr TimingDefaults kType4FiveBaud{.w5Min = 300, .p3Min = 55, .p2Max = 250, .p4Min = 5, .baudRate = 9600};
constexpr TimingDefaults kType5FiveBaud{.w5Min = 300, .p3Min = 55, .p2Max = 50, .p4Min = 5, .baudRate = 9600};
constexpr TimingDefaults kCan400{.w5Min = kKeep, .p3Min = kKeep, .p2Max = 400, .p4Min = kKeep, .baudRate = kKeep};
constexpr TimingDefaults kCan250{.w5Min = kKeep, .p3Min = kKeep, .p2Max = 250, .p4Min = kKeep, .baudRate = kKeep};
constexpr TimingDefaults kCan50P3{.w5Min = kKeep, .p3Min = 0, .p2Max = 50, .p4Min = kKeep, .baudRate = kKeep};
constexpr TimingDefaults kCan350P3{.w5Min = kKeep, .p3Min = 0, .p2Max = 350, .p4Min = kKeep, .baudRate = kKeep};

constexpr uint16_t kDeltaPatch = kPatchP2Max | kPatchParams34 | kPatchOption3;
constexpr uint16_t kNettlePatch = kPatchP2Max | kPatchParams34 | kPatchType12Extra | kPatchOption3;

using enum Family;
using enum ExchangeSub;
using enum AddressingExtra;

// Row 0 is the row of no binding; row N is protocol type N. A row that
// leaves a field out fails the build instead of taking 0 for it.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
constexpr ProtocolTraits kTable[15] = {
    {
        .type = 0,
        .family = Unbound,
        .code = {0, 0},
        .framedWithAddress = false,
        .exchangeSub = KLineHeader,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = nullptr, .patch = kPatchNothing},
        .fiveBaudFile = {.name = nullptr, .patch = kPatchNothing},
        .binding = kNoFields,
        .fastDefaults = kNoDefaults,
        .fiveBaudDefaults = kNoDefaults,
    },
    {
        .type = 1,
        .family = KLine,
        .code = {'K', '1'},
        .framedWithAddress = true,
        .exchangeSub = KLineHeader,
        .identifierBytes = 1,
        .addressedByRecord = true,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = true,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kFast,
        .fiveBaudInit = kFiveBaudAddress,
        .conversion = kBinaryConversion,
        .takesInitKind = true,
        .fastFile = {.name = "P_Amber.68K", .patch = kPatchAddress | kPatchTimings},
        .fiveBaudFile = {.name = "P_Birch.68k", .patch = kPatchAddress | kPatchTimings},
        .binding = kType1Fields,
        .fastDefaults = kType1Fast,
        .fiveBaudDefaults = kType1FiveBaud,
    },
    {
        .type = 2,
        .family = KLine,
        .code = {'P', 'S'},
        .framedWithAddress = false,
        .exchangeSub = KLineHeader,
        .identifierBytes = 1,
        .addressedByRecord = true,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kFiveBaudAddress,
        .fiveBaudInit = kFiveBaudAddress,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Cedar.68K", .patch = kPatchAddress},
        .fiveBaudFile = {.name = "P_Cedar.68K", .patch = kPatchAddress},
        .binding = kNoFields,
        .fastDefaults = kNoDefaults,
        .fiveBaudDefaults = kNoDefaults,
    },
    {
        .type = 3,
        .family = Can,
        .code = {'C', '2'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = true,
        .takesOption3 = true,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = canConversion(0),
        .takesInitKind = false,
        .fastFile = {.name = "P_Delta.pro", .patch = kDeltaPatch},
        .fiveBaudFile = {.name = "P_Delta.pro", .patch = kDeltaPatch},
        .binding = kCanP2,
        .fastDefaults = kCan400,
        .fiveBaudDefaults = kCan400,
    },
    {
        .type = 4,
        .family = KLine,
        .code = {'K', '4'},
        .framedWithAddress = true,
        .exchangeSub = KLineHeader,
        .identifierBytes = 1,
        .addressedByRecord = true,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = true,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kFast,
        .fiveBaudInit = kFiveBaudAddress,
        .conversion = kNoConversion,
        .takesInitKind = true,
        .fastFile = {.name = "P_Ember.68K", .patch = kPatchTimings},
        .fiveBaudFile = {.name = "P_Fjord.68k", .patch = kPatchAddress | kPatchTimings},
        .binding = kType45Fields,
        .fastDefaults = kType45Fast,
        .fiveBaudDefaults = kType4FiveBaud,
    },
    {
        .type = 5,
        .family = KLine,
        .code = {'O', '2'},
        .framedWithAddress = false,
        .exchangeSub = KLineHeader,
        .identifierBytes = 1,
        .addressedByRecord = true,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = true,
        .takesParameter5 = false,
        .fastInit = kFast,
        .fiveBaudInit = kFiveBaudEmpty,
        .conversion = kNoConversion,
        .takesInitKind = true,
        .fastFile = {.name = "P_Grove.68K", .patch = kPatchTimings},
        .fiveBaudFile = {.name = "P_Heath.68k", .patch = kPatchAddress | kPatchTimings},
        .binding = kType45Fields,
        .fastDefaults = kType45Fast,
        .fiveBaudDefaults = kType5FiveBaud,
    },
    {
        .type = 6,
        .family = KLine,
        .code = {'K', '5'},
        .framedWithAddress = true,
        .exchangeSub = Parameter5,
        .identifierBytes = 1,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = true,
        .fastInit = kFast,
        .fiveBaudInit = kFiveBaudAddress,
        .conversion = kNoConversion,
        .takesInitKind = true,
        .fastFile = {.name = "P_Inlet.68K", .patch = kPatchNothing},
        .fiveBaudFile = {.name = "P_Juniper.68k", .patch = kPatchAddress},
        .binding = kNoFields,
        .fastDefaults = kNoDefaults,
        .fiveBaudDefaults = kNoDefaults,
    },
    {
        .type = 7,
        .family = Can,
        .code = {'C', '4'},
        .framedWithAddress = false,
        .exchangeSub = ModeByte,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = ExtraAndMode,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Kestrel.pro", .patch = kPatchType7Extra},
        .fiveBaudFile = {.name = "P_Kestrel.pro", .patch = kPatchType7Extra},
        .binding = kNoFields,
        .fastDefaults = kNoDefaults,
        .fiveBaudDefaults = kNoDefaults,
    },
    {
        .type = 8,
        .family = Can,
        .code = {'C', '5'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = LineSwitch,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Larch.pro", .patch = kPatchP2Max | kPatchP3Min},
        .fiveBaudFile = {.name = "P_Larch.pro", .patch = kPatchP2Max | kPatchP3Min},
        .binding = kCanP2P3,
        .fastDefaults = kCan50P3,
        .fiveBaudDefaults = kCan50P3,
    },
    {
        .type = 9,
        .family = Can,
        .code = {'C', '6'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 8,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Maple.pro", .patch = kPatchP2Max | kPatchP3Min},
        .fiveBaudFile = {.name = "P_Maple.pro", .patch = kPatchP2Max | kPatchP3Min},
        .binding = kCanP2P3,
        .fastDefaults = kCan350P3,
        .fiveBaudDefaults = kCan350P3,
    },
    {
        .type = 10,
        .family = Can,
        .code = {'C', '7'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 8,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Maple.pro", .patch = kPatchP2Max | kPatchP3Min},
        .fiveBaudFile = {.name = "P_Maple.pro", .patch = kPatchP2Max | kPatchP3Min},
        .binding = kCanP2P3,
        .fastDefaults = kCan350P3,
        .fiveBaudDefaults = kCan350P3,
    },
    {
        .type = 11,
        .family = Can,
        .code = {'C', '2'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = false,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = canConversion(2),
        .takesInitKind = false,
        .fastFile = {.name = "P_Nettle.pro", .patch = kNettlePatch},
        .fiveBaudFile = {.name = "P_Nettle.pro", .patch = kNettlePatch},
        .binding = kCanP2,
        .fastDefaults = kCan250,
        .fiveBaudDefaults = kCan250,
    },
    {
        .type = 12,
        .family = Can,
        .code = {'C', '2'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = Extra,
        .takesParameters123 = true,
        .takesOption3 = true,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = canConversion(4),
        .takesInitKind = false,
        .fastFile = {.name = "P_Nettle.pro", .patch = kNettlePatch},
        .fiveBaudFile = {.name = "P_Nettle.pro", .patch = kNettlePatch},
        .binding = kCanP2,
        .fastDefaults = kCan250,
        .fiveBaudDefaults = kCan250,
    },
    {
        .type = 13,
        .family = Can,
        .code = {'C', '2'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = true,
        .multiFrame = false,
        .blockTransfer = false,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Osprey.pro", .patch = kNettlePatch},
        .fiveBaudFile = {.name = "P_Osprey.pro", .patch = kNettlePatch},
        .binding = kCanP2,
        .fastDefaults = kCan250,
        .fiveBaudDefaults = kCan250,
    },
    {
        .type = 14,
        .family = Can,
        .code = {'C', '2'},
        .framedWithAddress = false,
        .exchangeSub = CanRequest,
        .identifierBytes = 4,
        .addressedByRecord = false,
        .addressingExtra = NoExtra,
        .takesParameters123 = false,
        .takesOption3 = true,
        .multiFrame = false,
        .blockTransfer = true,
        .senderBlocks = false,
        .takesParameter5 = false,
        .fastInit = kNoInit,
        .fiveBaudInit = kNoInit,
        .conversion = kNoConversion,
        .takesInitKind = false,
        .fastFile = {.name = "P_Pine.pro", .patch = kPatchUnchanged},
        .fiveBaudFile = {.name = "P_Pine.pro", .patch = kPatchUnchanged},
        .binding = kCanP2,
        .fastDefaults = kCan250,
        .fiveBaudDefaults = kCan250,
    },
};
#pragma GCC diagnostic pop

// The table's rules, checked when it compiles, so that a value in the wrong
// column or row fails the build.

constexpr bool isListedFile(const char *name) {
    if (name == nullptr) return false;
    for (const char *listed : kProtocolFileNames)
        if (std::string_view(listed) == name) return true;
    return false;
}

constexpr uint16_t kKLinePatches = kPatchAddress | kPatchTimings;

// The first bound type whose row breaks a rule, or -1: a failed assertion
// below shows the type's number in its comparison.
template <typename Rule>
constexpr int32_t firstBreaking(Rule rule) {
    for (int32_t type = 1; type < 15; ++type)
        if (!rule(kTable[type])) return type;
    return -1;
}
constexpr bool isKLine(const ProtocolTraits &row) { return row.family == KLine; }

static_assert(kTable[0].type == 0 && kTable[0].family == Unbound, "row 0 is the row of no binding");
static_assert(firstBreaking([](const ProtocolTraits &row) { return row.type == &row - kTable; }) == -1,
              "row N holds protocol type N");
static_assert(firstBreaking([](const ProtocolTraits &row) { return row.family != Unbound; }) == -1,
              "every protocol type has a family");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return isKLine(row) ? row.identifierBytes == 1 : row.identifierBytes == 4 || row.identifierBytes == 8;
              }) == -1,
              "a K-line ECU is named by one address byte, a CAN ECU by identifiers of 4 or 8 bytes");
static_assert(firstBreaking([](const ProtocolTraits &row) { return !row.addressedByRecord || isKLine(row); }) == -1,
              "only a K-line type takes the ECU address from the addressing record");
static_assert(firstBreaking([](const ProtocolTraits &row) { return !row.multiFrame || isKLine(row); }) == -1,
              "a multi-frame type is a K-line type");
static_assert(firstBreaking([](const ProtocolTraits &row) { return !row.senderBlocks || isKLine(row); }) == -1,
              "only a K-line type answers in sender blocks");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return row.fastInit.send == isKLine(row) && row.fiveBaudInit.send == isKLine(row);
              }) == -1,
              "a K-line type sends both initialisations, a CAN type none");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return isKLine(row) ? !row.blockTransfer && !row.conversion.toCan && row.addressingExtra == NoExtra
                                      : true;
              }) == -1,
              "block transfer, conversion for CAN and extra addressing bytes belong to CAN types");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return isKLine(row) ? row.exchangeSub == KLineHeader || row.exchangeSub == Parameter5
                                      : row.exchangeSub == CanRequest || row.exchangeSub == ModeByte;
              }) == -1,
              "a K-line type exchanges with the K-line header or line parameter 5, a CAN type with a CAN request");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return (row.exchangeSub == ModeByte) == (row.addressingExtra == ExtraAndMode) &&
                         (row.exchangeSub == Parameter5) == row.takesParameter5;
              }) == -1,
              "the mode byte or line parameter 5 chooses the exchange's sub-code exactly where the row takes it");
static_assert(firstBreaking([](const ProtocolTraits &row) { return row.code[0] != 0 && row.code[1] != 0; }) == -1,
              "every protocol type has a two-character protocol code");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return isListedFile(row.fastFile.name) && isListedFile(row.fiveBaudFile.name);
              }) == -1,
              "every protocol type's files are among the files that data/ ships");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  return row.takesInitKind || std::string_view(row.fastFile.name) == row.fiveBaudFile.name;
              }) == -1,
              "a type without a choice of initialisation has one file");
static_assert(firstBreaking([](const ProtocolTraits &row) {
                  const uint16_t patches = row.fastFile.patch | row.fiveBaudFile.patch;
                  return isKLine(row) ? (patches & ~kKLinePatches) == 0 : (patches & kKLinePatches) == 0;
              }) == -1,
              "a K-line file is patched only with K-line values, a CAN file only with CAN records");
static_assert(firstBreaking([](const ProtocolTraits &row) { return row.binding.count <= 5; }) == -1,
              "a binding record has at most five timing fields");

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

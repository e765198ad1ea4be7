// The interface configuration file and the protocol files: read afresh from
// the library's directory for every download, patched in memory, sent with
// _HvLoadProtocolFile. The file on disk is never changed.
#include "protocol/protocol_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "can_records.h"
#include "core/library_state.h"
#include "halven/halven_loader.h"
#include "halven_api.h"
#include "platform/platform.h"

namespace dornak {

namespace {

constexpr const char *kConfigurationFile = "C_Lodge.68k";

// Which loader sends the bytes: the configuration loaders and the protocol
// loaders differ in the code for a missing loader and in what error 41 does.
enum class FileRole { KLineConfiguration, CanConfiguration, Protocol };

// Sends the prepared bytes and maps the outcome:
//   1   accepted
//   -3  no loader (configuration files); -2 no loader (protocol files)
//   -2  entry point missing
//   -1  refused without error information, or with an error code other than
//       30 and 41 (41 also gives -1 for protocol files)
//   -4  error code 30; error code 41 for configuration files, which under a
//       K-line also clears initRequested
int32_t sendFile(int32_t fileKind, const std::vector<uint8_t> &bytes, FileRole role) {
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr) return role == FileRole::Protocol ? result::kBusy : result::kLibraryMissing;
    if (loader->_HvLoadProtocolFile == nullptr) return result::kBusy;

    halven::ErrorInfo error{};
    if (loader->_HvLoadProtocolFile(1, fileKind, bytes.data(), int32_t(bytes.size()), &error) != 0) {
        return result::kOk;
    }
    if (error.errorPresent == 0) return result::kInterfaceFailure;
    if (error.errorCode == halven::kErrorUnreachable) return result::kUnreachable;
    if (error.errorCode == halven::kErrorDownloadRefused && role != FileRole::Protocol) {
        if (role == FileRole::KLineConfiguration) state().initRequested = 0;
        return result::kUnreachable;
    }
    return result::kInterfaceFailure;
}

// Interface configuration file: exactly 28 bytes are patched, any other
// length is sent as stored.
//   bytes 6-8    K-line: byte 6 as stored, 7-8 the line code "%02d"
//                CAN:    the three characters of the line name
//   bytes 13-14  the protocol code, in reading order
// Example: K-line code 7 with protocol "K1" writes '0' '7' at 7-8 and
// 'K' '1' at 13-14.
constexpr size_t kConfigurationLength = 28;

// lineField is written from byte 6 (CAN, three characters) or from byte 7
// (K-line, two digits).
int32_t loadConfiguration(const char *lineField, bool kLine, const char protocolCode[2]) {
    std::vector<uint8_t> file = readModuleFile(kConfigurationFile);
    if (file.empty()) return result::kBusy;
    if (file.size() == kConfigurationLength) {
        if (kLine) {
            std::memcpy(file.data() + 7, lineField, 2);
        } else {
            std::memcpy(file.data() + 6, lineField, 3);
        }
        std::memcpy(file.data() + 13, protocolCode, 2);
    }
    return sendFile(halven::kFileKindConfiguration, file,
                    kLine ? FileRole::KLineConfiguration : FileRole::CanConfiguration);
}

// K-line protocol files are text in lines of 45 bytes; the last line may be
// shorter and is examined only as far as its bytes go.
constexpr size_t kKLineLineLength = 45;
constexpr size_t kTimingColumn = 6;  // columns 6-10 value, 11 'M'
constexpr size_t kBaudColumn = 29;   // columns 29-33
constexpr size_t kFieldWidth = 5;

// Decimal text right-aligned in a five-column field; nothing when the text
// does not fit (five-digit negative values), so the neighbouring columns
// never receive part of a number.
std::optional<std::string> rightAligned(int16_t value) {
    std::string text = std::to_string(value);
    if (text.size() > kFieldWidth) return std::nullopt;
    return std::string(kFieldWidth - text.size(), ' ') + text;
}

bool timingGiven(int16_t value) { return value != -1 && value != 32767; }

void writeTiming(std::vector<uint8_t> &file, size_t lineStart, int16_t value) {
    std::optional<std::string> field = rightAligned(value);
    if (!field) return;
    std::memcpy(file.data() + lineStart + kTimingColumn, field->data(), kFieldWidth);
    file[lineStart + kTimingColumn + kFieldWidth] = 'M';
}

}  // namespace

// Reads the whole file from moduleDirectory in byte mode.
std::vector<uint8_t> readModuleFile(const char *name) {
    return platform::readWholeFile(state().moduleDirectory + name, kMaxDataFileBytes);
}

int32_t loadKLineConfiguration(int32_t lineCode, const char protocolCode[2]) {
    // The line codes are 2 to 46; the file has room for two digits.
    char digits[12] = {};
    std::snprintf(digits, sizeof digits, "%02d", int(lineCode));
    return loadConfiguration(digits, true, protocolCode);
}

int32_t loadCanConfiguration(const char lineName[4], const char protocolCode[2]) {
    return loadConfiguration(lineName, false, protocolCode);
}

// Timing lines of a K-line protocol file, recognised by their columns:
//   W5 minimum  col 0 'W', col 5 '5', col 12 'm', col 14 'N'
//   P3 minimum  col 0 'P', col 5 '3', col 12 'm', col 14 'N'
//   P2 maximum  col 0 'P', col 5 '2', col 12 'M', col 14 'N'
//   P4 minimum  col 0 'P', col 5 '4', col 12 'm', col 14 'N'
// Example: "Wtime5  300Mm N..." takes a W5 value of 25 as "Wtime5   25Mm N".
// -1 and 32767 keep the file's value.
void patchKLineTimings(std::vector<uint8_t> &file, int16_t w5, int16_t p3, int16_t p2, int16_t p4) {
    for (size_t start = 0; start < file.size(); start += kKLineLineLength) {
        if (start + 14 >= file.size()) break;  // the last line is too short to be a timing line
        const uint8_t *line = file.data() + start;
        if (line[14] != 'N') continue;
        if (line[0] == 'W') {
            if (line[5] == '5' && line[12] == 'm' && timingGiven(w5)) writeTiming(file, start, w5);
        } else if (line[0] == 'P') {
            if (line[5] == '3' && line[12] == 'm' && timingGiven(p3)) writeTiming(file, start, p3);
            if (line[5] == '2' && line[12] == 'M' && timingGiven(p2)) writeTiming(file, start, p2);
            if (line[5] == '4' && line[12] == 'm' && timingGiven(p4)) writeTiming(file, start, p4);
        }
    }
}

// Baud column: columns 29-33 of every line receive the baud rate, except in
// lines whose column 29 is '-' or whose columns read "    5". Each line's
// column 29 is written to the debug output as "%c \n". -1 changes nothing.
void patchKLineBaudRate(std::vector<uint8_t> &file, int16_t baud) {
    if (baud == -1) return;
    std::optional<std::string> field = rightAligned(baud);
    for (size_t start = 0; start < file.size(); start += kKLineLineLength) {
        size_t column = start + kBaudColumn;
        if (column >= file.size()) break;
        const char shown[4] = {char(file[column]), ' ', '\n', 0};
        platform::debugOutput(shown);
        if (file[column] == '-') continue;
        // A last line that ends inside the column keeps it.
        if (column + kFieldWidth > file.size()) break;
        if (std::memcmp(file.data() + column, "    5", kFieldWidth) == 0) continue;
        if (field) std::memcpy(file.data() + column, field->data(), kFieldWidth);
    }
}

// The first "XX" of the file becomes the address as "%02X" (0x33 gives "33").
void patchKLineAddress(std::vector<uint8_t> &file, uint8_t address) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i + 1 < file.size(); ++i) {
        if (file[i] == 'X' && file[i + 1] == 'X') {
            file[i] = uint8_t(kDigits[address >> 4]);
            file[i + 1] = uint8_t(kDigits[address & 0x0F]);
            return;
        }
    }
}

int32_t loadKLineProtocol(const char *name, int16_t w5, int16_t p3, int16_t p2, int16_t p4, int16_t baud) {
    std::vector<uint8_t> file = readModuleFile(name);
    if (file.empty()) return result::kBusy;
    patchKLineTimings(file, w5, p3, p2, p4);
    patchKLineBaudRate(file, baud);
    return sendFile(halven::kFileKindKLineProtocol, file, FileRole::Protocol);
}

int32_t loadKLineProtocolWithAddress(const char *name, uint8_t address, int16_t w5, int16_t p3, int16_t p2, int16_t p4,
                                     int16_t baud) {
    std::vector<uint8_t> file = readModuleFile(name);
    if (file.empty()) return result::kBusy;
    patchKLineAddress(file, address);
    patchKLineTimings(file, w5, p3, p2, p4);
    patchKLineBaudRate(file, baud);
    return sendFile(halven::kFileKindKLineProtocol, file, FileRole::Protocol);
}

// CAN protocol files are a sequence of records, each starting with a tag:
//   'A' 'D'    tag, 1 byte                               2 bytes
//   'C'        tag, 5 bytes                              6 bytes
//   'R' 'V'    tag, 3 bytes                              4 bytes
//   'P' 'Q'    tag, subtype, identifier MSB first        4, or 6 with extended identifiers
//   'T'        tag, subtype, 16-bit value low byte first 4 bytes
//   'f'        tag, subtype, data byte, one more byte    4 bytes
//   other      the byte alone                            1 byte
// Option record 0 switches extended identifiers on (data not 0) or off for
// the records after it. Identifier records of subtype 1 take identifier 1,
// subtype 2 identifier 2; timing records 2, 4, 5 and 11 take their values;
// option records 3, 4 and 6 their bytes, and option record 1 the value 3
// when option 6 is written. A record reaching past the end ends the walk.
// Example: with 11-bit identifiers, "P 01 07 E8" and identifier 1 held as
// E8 07 (low byte first) stays "P 01 07 E8"; timing 400 for "T 05" gives
// "T 05 90 01".
namespace {
// Where a value goes: the record's data and the end of the record.
struct CanSlot {
    size_t at;
    size_t end;
};

// The last record of each kind that takes a value, and whether extended
// identifiers are on at the end of the file.
struct CanSlots {
    std::optional<CanSlot> id1, id2, t2, t4, t5, t11, opt1, opt3, opt4, opt6;
    bool extended = false;
};

CanSlots scanCanRecords(const std::vector<uint8_t> &file) {
    CanSlots slots;
    size_t pos = 0;
    while (pos < file.size()) {
        uint8_t tag = file[pos];
        // A byte that starts no record is passed over on its own.
        size_t length = std::max<size_t>(can_records::recordLength(tag, slots.extended), 1);
        if (pos + length > file.size()) break;
        CanSlot slot{pos + 2, pos + length};
        uint8_t subtype = length > 1 ? file[pos + 1] : 0;
        using namespace can_records;
        if (tag == 'P' || tag == 'Q') {
            if (subtype == kIdResponse) slots.id1 = slot;
            if (subtype == kIdRequest) slots.id2 = slot;
        } else if (tag == 'T') {
            if (subtype == kTimingP2Star) slots.t2 = slot;
            if (subtype == kTimingIsoTpTimeout) slots.t4 = slot;
            if (subtype == kTimingP2Max) slots.t5 = slot;
            if (subtype == kTimingP3Min) slots.t11 = slot;
        } else if (tag == 'f') {
            if (subtype == kOptionExtendedIds) slots.extended = file[slot.at] != 0;
            if (subtype == kOptionAddressing) slots.opt1 = slot;
            if (subtype == kOptionBitrate) slots.opt3 = slot;
            if (subtype == kOptionAddressExtension) slots.opt4 = slot;
            if (subtype == kOptionTargetAddress) slots.opt6 = slot;
        }
        pos += length;
    }
    return slots;
}
}  // namespace

void patchCanProtocol(std::vector<uint8_t> &file, const uint8_t identifier1[4], const uint8_t identifier2[4],
                      int16_t timing5, int16_t timing11, int16_t timing4, int16_t timing2, uint8_t option4,
                      uint8_t option6, uint8_t option3) {
    const CanSlots slots = scanCanRecords(file);

    // A value never leaves its record: when a file switches extended
    // identifiers on only after a 4-byte identifier record, that record
    // receives the first two of the four identifier bytes and the record
    // after it stays intact.
    auto put = [&file](const std::optional<CanSlot> &slot, std::initializer_list<uint8_t> bytes) {
        if (!slot) return;
        size_t at = slot->at;
        for (uint8_t b : bytes) {
            if (at >= slot->end) return;
            file[at++] = b;
        }
    };
    auto putIdentifier = [&](const std::optional<CanSlot> &slot, const uint8_t id[4]) {
        if (slots.extended) {
            put(slot, {id[3], id[2], id[1], id[0]});
        } else {
            put(slot, {id[1], id[0]});
        }
    };
    // -1 leaves the record as it is.
    auto putTiming = [&](const std::optional<CanSlot> &slot, int16_t value) {
        if (value != -1) put(slot, {uint8_t(uint16_t(value) & 0xFF), uint8_t(uint16_t(value) >> 8)});
    };

    putIdentifier(slots.id1, identifier1);
    putIdentifier(slots.id2, identifier2);
    putTiming(slots.t5, timing5);
    putTiming(slots.t11, timing11);
    // An option byte 0 leaves its record as it is.
    if (option4 != 0) put(slots.opt4, {option4});
    if (option6 != 0 && slots.opt6) {
        put(slots.opt6, {option6});
        put(slots.opt1, {can_records::kExtendedAddressing});
    }
    if (option3 != 0) put(slots.opt3, {option3});
    putTiming(slots.t4, timing4);
    putTiming(slots.t2, timing2);
}

int32_t loadCanProtocol(const char *name, const uint8_t identifier1[4], const uint8_t identifier2[4], int16_t timing5,
                        int16_t timing11, int16_t timing4, int16_t timing2, uint8_t option4, uint8_t option6,
                        uint8_t option3, bool patch) {
    std::vector<uint8_t> file = readModuleFile(name);
    if (file.empty()) return result::kBusy;
    if (patch)
        patchCanProtocol(file, identifier1, identifier2, timing5, timing11, timing4, timing2, option4, option6,
                         option3);
    return sendFile(halven::kFileKindCanProtocol, file, FileRole::Protocol);
}

}  // namespace dornak

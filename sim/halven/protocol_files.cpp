#include "protocol_files.h"

#include <algorithm>
#include <cstring>

#include "util.h"

namespace dornak::sim {

namespace {

FileError malformed(std::string reason) { return FileError{40, std::move(reason)}; }

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Decimal text right-aligned in a field: blanks on the left, then an optional
// minus and at least one digit up to the field's end. nullopt otherwise.
std::optional<int32_t> rightAligned(const uint8_t *field, std::size_t width) {
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    bool negative = false;
    if (i < width && field[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == width) return std::nullopt;
    int32_t value = 0;
    for (; i < width; ++i) {
        if (!isDigit(field[i])) return std::nullopt;
        value = value * 10 + (field[i] - '0');
    }
    return negative ? -value : value;
}

std::optional<uint8_t> hexByte(const uint8_t *p) {
    auto digit = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int h = digit(p[0]), l = digit(p[1]);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<uint8_t>(h << 4 | l);
}

std::string text(const uint8_t *p, std::size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

std::string trimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

bool isKLineProtocolCode(const std::string &code) {
    return code == "K1" || code == "PS" || code == "K4" || code == "O2" || code == "K5";
}

bool isCanProtocolCode(const std::string &code) {
    return code == "C2" || code == "C4" || code == "C5" || code == "C6" || code == "C7";
}

bool isKnownKLineCode(int32_t code) {
    static const int32_t codes[] = {2, 4, 7, 8, 10, 11, 14, 16, 19, 40, 41, 42, 43, 44, 45, 46};
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool isKnownCanLine(const std::string &name) { return name == "C01" || name == "C02" || name == "C04"; }

// ---------------------------------------------------------------- configuration

ParseResult<LineConfiguration> parseLineConfiguration(const uint8_t *data, std::size_t length) {
    if (data == nullptr || length != 28) return malformed("configuration file is not 28 bytes long");
    if (std::memcmp(data, "LODGE1", 6) != 0) return malformed("configuration file does not start with LODGE1");
    if (data[9] != ' ' || std::memcmp(data + 10, "PC=", 3) != 0 || data[15] != ' ' ||
        std::memcmp(data + 16, "OPT=", 4) != 0 || data[27] != '\n')
        return malformed("configuration file layout broken");
    LineConfiguration config;
    for (int i = 20; i < 27; ++i)
        if (!isDigit(data[i])) return malformed("configuration options are not digits");
    config.options = text(data + 20, 7);
    config.protocolCode = text(data + 13, 2);
    if (data[6] == 'K') {
        if (!isDigit(data[7]) || !isDigit(data[8])) return malformed("K-line code is not two digits");
        config.klineCode = (data[7] - '0') * 10 + (data[8] - '0');
        if (!isKnownKLineCode(config.klineCode))
            return FileError{41, "unknown K-line code " + std::to_string(config.klineCode)};
        if (!isKLineProtocolCode(config.protocolCode))
            return FileError{41, "protocol code " + config.protocolCode + " is not a K-line protocol"};
    } else if (data[6] == 'C') {
        config.canLine = true;
        config.canLineName = text(data + 6, 3);
        if (!isKnownCanLine(config.canLineName)) return FileError{41, "unknown CAN line " + config.canLineName};
        if (!isCanProtocolCode(config.protocolCode))
            return FileError{41, "protocol code " + config.protocolCode + " is not a CAN protocol"};
    } else {
        return malformed("line field starts with neither K nor C");
    }
    return config;
}

// ---------------------------------------------------------------- K-line protocol

// Line layout (columns from 0; every line 44 characters and a line feed):
//   0-5    key: PROTO, Wtime5, Ptime1..Ptime4, SPEED, ADDR, TESTER, END
//   6-10   timing value in ms, right-aligned      (timing lines)
//   11     "M"                                    (timing lines)
//   12     "m" minimum / "M" maximum              (timing lines)
//   14     "N" the library may patch it, "F" fixed (timing lines)
//   29-33  baud column: the line speed right-aligned, or "-" in column 29
//          (PROTO, ADDR of fast-init files, TESTER, END), or "    5" (ADDR
//          of five-baud files: the address goes out at 5 baud)
// PROTO: file id in 6-13, protocol code in 15-16, mode in 18-21 ("KWP ",
// "RAW ", "MULT"), initialisation in 23-26 ("FAST", "5BD ").
// ADDR: the ECU address as two hex digits in 6-7, "XX" until patched.
// TESTER: the tester address as two hex digits in 6-7.
ParseResult<KLineProtocol> parseKLineProtocol(const uint8_t *data, std::size_t length) {
    constexpr std::size_t kLine = 45;
    if (data == nullptr || length == 0 || length % kLine != 0)
        return malformed("K-line protocol file is not made of 45-byte lines");
    std::size_t lines = length / kLine;
    KLineProtocol protocol;
    bool seenProto = false, seenSpeed = false, seenEnd = false;
    bool seen[6] = {};  // timing lines by digit
    std::optional<int32_t> lineBaud;
    std::string keepPattern;  // what the ADDR line must hold in its baud column
    for (std::size_t n = 0; n < lines; ++n) {
        const uint8_t *line = data + n * kLine;
        std::string where = "line " + std::to_string(n + 1);
        if (line[44] != '\n') return malformed(where + ": not ended by a line feed");
        for (std::size_t c = 0; c < 44; ++c)
            if (line[c] < 0x20 || line[c] > 0x7E) return malformed(where + ": control character");
        std::string key = text(line, 6);
        if (seenEnd) return malformed(where + ": text after END");
        if (n == 0 && key != "PROTO ") return malformed("first line is not PROTO");
        const uint8_t *baud = line + 29;
        bool keepsBaud = false;
        if (key == "PROTO ") {
            if (seenProto) return malformed(where + ": second PROTO line");
            seenProto = true;
            protocol.fileId = trimRight(text(line + 6, 8));
            protocol.protocolCode = text(line + 15, 2);
            std::string mode = text(line + 18, 4), init = text(line + 23, 4);
            if (mode == "KWP ")
                protocol.mode = KLineMode::Kwp;
            else if (mode == "RAW ")
                protocol.mode = KLineMode::Raw;
            else if (mode == "MULT")
                protocol.mode = KLineMode::Multi;
            else
                return malformed(where + ": unknown mode");
            if (init == "FAST")
                protocol.init = KLineInit::Fast;
            else if (init == "5BD ")
                protocol.init = KLineInit::FiveBaud;
            else
                return malformed(where + ": unknown initialisation");
            if (!isKLineProtocolCode(protocol.protocolCode)) return malformed(where + ": unknown protocol code");
            keepsBaud = true;
        } else if (key == "TESTER" || key == "END   ") {
            auto address = hexByte(line + 6);
            if (key == "TESTER") {
                if (!address) return malformed(where + ": tester address is not two hex digits");
                protocol.testerAddress = *address;
            } else {
                seenEnd = true;
            }
            keepsBaud = true;
        } else if (key == "ADDR  ") {
            if (protocol.hasAddressLine) return malformed(where + ": second ADDR line");
            protocol.hasAddressLine = true;
            if (line[6] == 'X' && line[7] == 'X') {
                protocol.ecuAddress.reset();
            } else if (auto address = hexByte(line + 6)) {
                protocol.ecuAddress = *address;
            } else {
                return malformed(where + ": ECU address is not two hex digits");
            }
            keepPattern = protocol.init == KLineInit::FiveBaud ? "    5" : "-    ";
            if (text(baud, 5) != keepPattern) return malformed(where + ": address line lost its baud column");
            continue;
        } else if (key == "SPEED ") {
            if (seenSpeed) return malformed(where + ": second SPEED line");
            seenSpeed = true;
        } else if ((line[0] == 'W' || line[0] == 'P') && text(line + 1, 4) == "time" && line[5] >= '1' &&
                   line[5] <= '5') {
            int digit = line[5] - '0';
            bool w = line[0] == 'W';
            if ((w && digit != 5) || (!w && digit > 4)) return malformed(where + ": unknown timing line");
            if (seen[digit]) return malformed(where + ": timing line given twice");
            seen[digit] = true;
            auto value = rightAligned(line + 6, 5);
            if (!value || *value < 0) return malformed(where + ": timing value is not a number");
            if (line[11] != 'M') return malformed(where + ": timing unit is not M");
            char expected = (digit == 2 || digit == 1) ? 'M' : 'm';
            if (line[12] != expected || (line[14] != 'N' && line[14] != 'F'))
                return malformed(where + ": timing line flags broken");
            switch (digit) {
            case 1:
                protocol.p1 = *value;
                break;
            case 2:
                protocol.p2 = *value;
                break;
            case 3:
                protocol.p3 = *value;
                break;
            case 4:
                protocol.p4 = *value;
                break;
            case 5:
                protocol.w5 = *value;
                break;
            default:
                break;
            }
        } else {
            return malformed(where + ": unknown key " + key);
        }
        if (keepsBaud) {
            if (baud[0] != '-') return malformed(where + ": baud column lost its -");
            continue;
        }
        auto value = rightAligned(baud, 5);
        if (!value || *value <= 0) return malformed(where + ": baud column is not a baud rate");
        if (lineBaud && *lineBaud != *value) return malformed(where + ": baud rates differ between lines");
        lineBaud = *value;
    }
    if (!seenProto || !seenSpeed || !seenEnd) return malformed("PROTO, SPEED or END line missing");
    if (!seen[2] || !seen[3] || !seen[4] || !seen[5]) return malformed("a W5, P2, P3 or P4 line is missing");
    protocol.baud = *lineBaud;
    return protocol;
}

// ---------------------------------------------------------------- CAN protocol

// "hcan", then records (tag, then its bytes), then "E" as the last byte:
//   V id c1 c2        file id and a protocol code it serves (one or more)
//   A app             application: 1 UDS, 2 block flash
//   D pad             padding byte of ISO-TP frames
//   C b3 b2 b1 b0 sp  bit rate (big-endian) and sample point in percent
//   R bs st wm        ISO-TP block size, STmin, wait frames
//   f sub data 00     option: 0 extended identifiers, 1 addressing format
//                     (3 extended addressing), 2 padding on, 3 bit-rate
//                     select (1 500k, 2 250k), 4 address extension,
//                     5 broadcasts on the functional identifier, 6 target
//                     address of extended addressing
//   P/Q sub id..      identifier, MSB first, 2 bytes or 4 with extended
//                     identifiers: subtype 1 response, 2 request, 3 functional
//   T sub lo hi       timing in ms: 2 P2* (response pending), 4 ISO-TP
//                     time-out, 5 P2 maximum, 11 P3 minimum, 1 STmin
ParseResult<CanProtocol> parseCanProtocol(const uint8_t *data, std::size_t length) {
    if (data == nullptr || length < 5 || std::memcmp(data, "hcan", 4) != 0)
        return malformed("CAN protocol file does not start with hcan");
    if (data[length - 1] != 'E') return malformed("CAN protocol file does not end with E");
    CanProtocol protocol;
    bool seenA = false, seenC = false, seenId = false;
    std::size_t end = length - 1;
    for (std::size_t pos = 4; pos < end;) {
        uint8_t tag = data[pos];
        const std::size_t size = can_records::recordLength(tag, protocol.extendedIds);
        if (size == 0) return malformed("unknown record tag at byte " + std::to_string(pos));
        if (pos + size > end) return malformed("record at byte " + std::to_string(pos) + " runs past the end");
        const uint8_t *r = data + pos;
        switch (tag) {
        case 'V':
            if (protocol.fileId != 0 && protocol.fileId != static_cast<char>(r[1]))
                return malformed("V records name different files");
            protocol.fileId = static_cast<char>(r[1]);
            protocol.protocolCodes.push_back(text(r + 2, 2));
            if (!isCanProtocolCode(protocol.protocolCodes.back())) return malformed("V record: unknown protocol code");
            break;
        case 'A':
            if (seenA) return malformed("second A record");
            seenA = true;
            protocol.application = r[1];
            if (r[1] != can_records::kApplicationUds && r[1] != can_records::kApplicationBlockFlash)
                return malformed("A record: unknown application");
            break;
        case 'D':
            protocol.padding = r[1];
            break;
        case 'C':
            seenC = true;
            protocol.bitrate = readBe(r + 1, 4);
            protocol.samplePoint = r[5];
            break;
        case 'R':
            protocol.blockSize = r[1];
            protocol.stMin = r[2];
            protocol.waitMax = r[3];
            break;
        case 'f':
            // The identifiers are written with the final width, so the
            // width may not change once an identifier record was seen.
            if (r[1] == can_records::kOptionExtendedIds && seenId && protocol.extendedIds != (r[2] != 0))
                return malformed("identifier width changes after an identifier record");
            if (r[1] == can_records::kOptionExtendedIds) protocol.extendedIds = r[2] != 0;
            protocol.setOption(r[1], r[2]);
            break;
        case 'T':
            protocol.timings[r[1]] = static_cast<uint16_t>(r[2] | r[3] << 8);
            break;
        case 'P':
        case 'Q': {
            seenId = true;
            uint32_t id = readBe(r + 2, size - 2);
            uint32_t max = protocol.extendedIds ? 0x1FFFFFFFu : 0x7FFu;
            if (id > max) return malformed("identifier too wide at byte " + std::to_string(pos));
            std::optional<uint32_t> *slot = r[1] == can_records::kIdResponse     ? &protocol.responseId
                                            : r[1] == can_records::kIdRequest    ? &protocol.requestId
                                            : r[1] == can_records::kIdFunctional ? &protocol.functionalId
                                                                                 : nullptr;
            if (slot == nullptr) return malformed("identifier record of unknown subtype");
            if (slot->has_value()) return malformed("identifier record subtype given twice");
            *slot = id;
            break;
        }
        default:
            break;
        }
        pos += size;
    }
    if (protocol.fileId == 0 || !seenA || !seenC) return malformed("V, A or C record missing");
    if (!protocol.requestId || !protocol.responseId) return malformed("request or response identifier missing");
    return protocol;
}

}  // namespace dornak::sim

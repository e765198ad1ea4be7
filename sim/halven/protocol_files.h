// Parsers of the files that the library downloads with _HvLoadProtocolFile.
// Layouts, with worked examples, are in data/README.md; each parser checks the
// whole file, reads nothing outside the bytes given, and refuses a file that
// does not have its layout (error kErrMalformedFile, 40) or, for the
// configuration, names a line or protocol the interface does not know
// (kErrConfigRefused, 41).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "can_records.h"
#include "wire.h"

namespace dornak::sim {

// Interface configuration file (file kind 5), exactly 28 bytes:
//
//   bytes  0-5   "LODGE1"
//   bytes  6-8   line: "K" and a two-digit K-line code ("K07"), or a CAN
//                line name ("C01", "C02", "C04")
//   byte   9     blank
//   bytes 10-12  "PC="
//   bytes 13-14  protocol code ("K1", "PS", "C2", ...)
//   byte  15     blank
//   bytes 16-19  "OPT="
//   bytes 20-26  seven option digits
//   byte  27     line feed
//
// Example: "LODGE1K07 PC=K1 OPT=0000000\n" selects K-line code 7 with
// protocol code K1.
struct LineConfiguration {
    bool canLine = false;
    int32_t klineCode = -1;    // K-line
    std::string canLineName;   // CAN line
    std::string protocolCode;  // two characters
    std::string options;       // the seven option digits
};

enum class KLineMode { Kwp, Raw, Multi };
enum class KLineInit { Fast, FiveBaud };

// K-line protocol file (file kind 4): text lines of 45 bytes (see data/README.md).
struct KLineProtocol {
    std::string fileId;        // from the PROTO line, e.g. "AMBER"
    std::string protocolCode;  // from the PROTO line
    KLineMode mode = KLineMode::Kwp;
    KLineInit init = KLineInit::Fast;
    int32_t w5 = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;  // ms
    int32_t baud = 0;
    bool hasAddressLine = false;
    std::optional<uint8_t> ecuAddress;             // absent while the line still reads "XX"
    uint8_t testerAddress = wire::kTesterAddress;  // unless a TESTER line names another
};

// CAN protocol file (file kind 22): binary records (see data/README.md).
struct CanProtocol {
    char fileId = 0;                         // from the V records
    std::vector<std::string> protocolCodes;  // from the V records
    uint8_t application = 0;                 // A record: can_records::kApplicationUds or kApplicationBlockFlash
    uint8_t padding = 0;                     // D record
    uint32_t bitrate = 0;                    // C record
    uint8_t samplePoint = 0;
    uint8_t blockSize = 0, stMin = 0, waitMax = 0;  // R record
    bool extendedIds = false;                       // final state of option record 0
    std::optional<uint32_t> requestId;              // identifier record can_records::kIdRequest
    std::optional<uint32_t> responseId;             // identifier record kIdResponse
    std::optional<uint32_t> functionalId;           // identifier record kIdFunctional
    std::map<uint8_t, uint16_t> timings;            // T records by subtype
    std::map<uint8_t, uint8_t> options;             // f records by subtype (data byte)
    // The same as a table, 0 where no record set one: looked up on every
    // command.
    std::array<uint8_t, 256> optionTable{};
    void setOption(uint8_t subtype, uint8_t value) {
        options[subtype] = value;
        optionTable[subtype] = value;
    }

    uint16_t timing(uint8_t subtype, uint16_t fallback) const {
        auto it = timings.find(subtype);
        return it == timings.end() ? fallback : it->second;
    }
    uint8_t option(uint8_t subtype) const { return optionTable[subtype]; }
    // P2 and P2* of the file, 50 and 5000 ms when it has none.
    uint16_t p2Max() const { return timing(can_records::kTimingP2Max, 50); }
    uint16_t p2Star() const { return timing(can_records::kTimingP2Star, 5000); }
};

struct FileError {
    int32_t code = 40;
    std::string reason;
};

template <typename T>
using ParseResult = std::variant<T, FileError>;

ParseResult<LineConfiguration> parseLineConfiguration(const uint8_t *data, std::size_t length);
ParseResult<KLineProtocol> parseKLineProtocol(const uint8_t *data, std::size_t length);
ParseResult<CanProtocol> parseCanProtocol(const uint8_t *data, std::size_t length);

// Whether a protocol code names a K-line protocol (K1, PS, K4, O2, K5) or a
// CAN one (C2, C4, C5, C6, C7); neither for anything else.
bool isKLineProtocolCode(const std::string &code);
bool isCanProtocolCode(const std::string &code);
bool isKnownKLineCode(int32_t code);
bool isKnownCanLine(const std::string &name);

}  // namespace dornak::sim

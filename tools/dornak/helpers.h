// Pure helpers of the dornak command-line host: hex text, names of diagnostic
// services and negative response codes, line and protocol tables, result
// code meanings, progress-bar text and S-record writing. Nothing here talks
// to the library, so all of it can be tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dornak::cli {

using Bytes = std::vector<uint8_t>;

// Hex text to bytes. Accepts "2101", "21 01", "0x21 0x01", "21:01" and
// "21-01"; every byte needs two digits once separators are removed
// ("E007E807" is four bytes). Returns nothing for an empty text, an odd
// number of digits or any other character.
std::optional<Bytes> parseHex(std::string_view text);

// Bytes as upper-case hex pairs separated by blanks: "7F 22 31".
std::string toHex(const Bytes &bytes);
std::string toHex(const uint8_t *bytes, std::size_t length);

// ISO 14229-1 name of a negative response code, or "" when it has none here.
std::string_view nrcName(uint8_t nrc);

// Name of a diagnostic request service id (UDS, KWP2000 and the OBD modes),
// or "" when unknown.
std::string_view serviceName(uint8_t sid);

// One-line decoding of an ECU answer to `request`:
//   7F 22 31        -> "negative response to ReadDataByIdentifier (0x22): 0x31 requestOutOfRange"
//   62 F1 90 ...    -> "positive response to ReadDataByIdentifier (0x22)"
// Answers that are neither give "".
std::string describeAnswer(const Bytes &answer);

// The value of an identification answer as text, when it is printable:
// ReadDataByIdentifier (62 did did value...) and KWP2000
// ReadEcuIdentification (5A id value...). "62 F1 90 57 44 ..." gives "WD...".
std::optional<std::string> identificationText(const Bytes &answer);

// Printable text of bytes (ASCII 0x20..0x7E), or nothing when a byte is not
// printable or the bytes are empty.
std::optional<std::string> printableText(const Bytes &bytes);

// Line numbers the library knows: CAN lines 17, 18, 47, 48, 57, 58; K-lines
// 2, 6, 7, 9-14, 31, 33, 37-39, 41-43.
bool isCanLine(int line);
bool isKLine(int line);
inline bool isKnownLine(int line) { return isCanLine(line) || isKLine(line); }

// Protocol types 1..14: K-line types 1, 2, 4, 5, 6; the others run on CAN.
inline bool isValidProtocol(int type) { return type >= 1 && type <= 14; }
bool isKLineProtocol(int type);
// Types whose binding record carries the initialisation kind byte.
bool protocolTakesInitKind(int type);
// Shortest addressing record the protocol type needs: 1 byte on a K-line,
// 8 under types 9 and 10, 4 under the other CAN types.
std::size_t minimumAddressingLength(int type);

// Binding record: the protocol type, then for types 1, 4, 5 and 6 the
// initialisation kind (0 fast, 1 five-baud).
Bytes bindingRecord(int type, bool fiveBaud);

// Meaning of a library result code -1..-15, or "" for other values.
std::string_view resultCodeMeaning(int32_t code);
// "-9 (no line selected or no protocol bound)"; other values as the number.
std::string describeResultCode(int32_t code);

// A line parameter given as "N=HEX", e.g. "3=F401". N must be 1..5.
struct LineParameter {
    int number = 0;
    Bytes value;
};
std::optional<LineParameter> parseLineParameter(std::string_view text);

// Progress bar for a terminal, e.g. with width 20:
//   "[########------------]  42%  elapsed 0:03  remaining 0:04"
// The remaining time is estimated from the elapsed time and the percent
// ("--:--" until the percent is above 0). Percent is clamped to 0..100.
std::string formatProgressBar(int percent, double elapsedSeconds, int width = 30);
// Minutes and seconds: 0:03, 12:45; hours when needed: 1:02:03.
std::string formatDuration(double seconds);

// One contiguous run of bytes of an S-record image.
struct Segment {
    uint32_t address = 0;
    Bytes data;
};

// Motorola S-record text: an S0 header record with `header`, S3 data records
// (4-byte addresses) of at most `recordBytes` data bytes, and an S7 end
// record with start address 0. Every record carries its checksum: the ones'
// complement of the low byte of the sum of its count, address and data
// bytes. Lines end with a line feed.
std::string makeSrecord(const std::vector<Segment> &segments, const std::string &header, std::size_t recordBytes = 32);

// A float measurement in volts as a double with three decimals, so JSON shows
// 12.6 rather than the float's 12.600000381469727.
double roundedVolts(float volts);

// Key of a four-byte UDS security-access seed by XOR with a constant, most
// significant byte first (the simulated ECU's level 1 algorithm).
Bytes xorKey(const Bytes &seed, uint32_t constant);

}  // namespace dornak::cli

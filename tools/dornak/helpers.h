// Pure helpers of the dornak command-line host: hex text, numbers, answer
// decoding, result code meanings, progress-bar text and S-record writing.
// Nothing here talks to the library, so all of it can be tested on its own.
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

// User input in a message: in quotes, at most its first 200 characters
// ("..." and the count of the rest after them).
std::string quoteInput(std::string_view text);

// Why a file given by the user cannot be read as one: "does not exist", "is a
// directory", "is not a regular file"; empty when it is a regular file.
std::string fileProblem(const std::string &path);

// Bytes as upper-case hex pairs separated by blanks: "7F 22 31"; with
// another separator ("" for "7F2231") between the pairs.
std::string toHex(const Bytes &bytes);
std::string toHex(const uint8_t *bytes, std::size_t length, std::string_view separator = " ");
// The same, cut after `shown` bytes for messages: "36 01 AA ... (1026 bytes)".
std::string shortHex(const Bytes &bytes, std::size_t shown = 16);

// A hex number of one to eight digits, with or without "0x": "7E0", "0x18DA10F1".
std::optional<uint32_t> parseHexNumber(std::string_view text);
// A decimal number, optionally negative, of at most 12 characters.
std::optional<int64_t> parseDecimal(std::string_view text);

// One-line decoding of an ECU answer:
//   7F 22 31        -> "negative response to ReadDataByIdentifier (0x22): 0x31 requestOutOfRange"
//   62 F1 90 ...    -> "positive response to ReadDataByIdentifier (0x22)"
// Answers that are neither give "".
std::string describeAnswer(const Bytes &answer, bool kline = false);
// An answer that starts with the negative-response marker 7F.
bool isNegativeAnswer(const Bytes &answer);

// The value of an identification answer as text, when it is printable:
// ReadDataByIdentifier (62 did did value...) and KWP2000
// ReadEcuIdentification (5A id value...). "62 F1 90 57 44 ..." gives "WD...".
std::optional<std::string> identificationText(const Bytes &answer);

// Printable text of bytes (ASCII 0x20..0x7E), or nothing when a byte is not
// printable or the bytes are empty.
std::optional<std::string> printableText(const Bytes &bytes);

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
// The remaining time is the caller's estimate ("--:--" while there is none).
// Percent is clamped to 0..100.
std::string formatProgressBar(int percent, double elapsedSeconds, std::optional<double> remainingSeconds,
                              int width = 30);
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

}  // namespace dornak::cli

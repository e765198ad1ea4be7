#include "helpers.h"

#include <filesystem>

#include "diagnostic_names.h"
#include "dornak.h"
#include "wire.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace dornak::cli {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '-' || c == ','; }

}  // namespace

std::optional<Bytes> parseHex(std::string_view text) {
    std::string digits;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (isSeparator(c)) {
            ++i;
            continue;
        }
        // A "0x" prefix is allowed at the start of each blank-separated group.
        bool groupStart = i == 0 || isSeparator(text[i - 1]);
        if (groupStart && c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            if (i >= text.size() || hexDigit(text[i]) < 0) return std::nullopt;
            continue;
        }
        if (hexDigit(c) < 0) return std::nullopt;
        digits.push_back(c);
        ++i;
    }
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t k = 0; k < digits.size(); k += 2)
        bytes.push_back(static_cast<uint8_t>(hexDigit(digits[k]) << 4 | hexDigit(digits[k + 1])));
    return bytes;
}

std::string toHex(const uint8_t *bytes, std::size_t length, std::string_view separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * (2 + separator.size()));
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) text += separator;
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string toHex(const Bytes &bytes) { return toHex(bytes.data(), bytes.size()); }

namespace {

std::string serviceLabel(uint8_t sid, bool kline) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", sid);
    std::string_view name = kline ? kwpServiceName(sid) : serviceName(sid);
    if (name.empty()) return std::string("service ") + hex;
    return std::string(name) + " (" + hex + ")";
}

}  // namespace

bool isNegativeAnswer(const Bytes &answer) { return !answer.empty() && answer[0] == wire::kNegativeResponse; }

std::string describeAnswer(const Bytes &answer, bool kline) {
    if (answer.empty()) return "";
    if (isNegativeAnswer(answer)) {
        if (answer.size() < 3) return "negative response (too short to decode)";
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", answer[2]);
        std::string_view name = kline ? kwpNrcName(answer[2]) : nrcName(answer[2]);
        return "negative response to " + serviceLabel(answer[1], kline) + ": " + code + " " +
               (name.empty() ? std::string("(no ISO 14229 name)") : std::string(name));
    }
    // Positive answers carry the request's service id plus 0x40 (OBD modes
    // 0x01..0x0A answer 0x41..0x4A the same way).
    if (answer[0] >= wire::positiveResponse(wire::kSidShowCurrentData) &&
        answer[0] <= wire::positiveResponse(wire::kSidLinkControl)) {
        uint8_t sid = static_cast<uint8_t>(answer[0] - wire::kPositiveOffset);
        if (!serviceName(sid).empty()) return "positive response to " + serviceLabel(sid, kline);
    }
    return "";
}

std::optional<std::string> printableText(const Bytes &bytes) {
    if (bytes.empty()) return std::nullopt;
    std::string text;
    for (uint8_t b : bytes) {
        if (b < 0x20 || b > 0x7E) return std::nullopt;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

std::optional<std::string> identificationText(const Bytes &answer) {
    std::size_t header = 0;
    if (answer.size() > 3 && answer[0] == wire::positiveResponse(wire::kSidReadDataByIdentifier))
        header = 3;
    else if (answer.size() > 2 && answer[0] == wire::positiveResponse(wire::kSidReadEcuIdentification))
        header = 2;
    else
        return std::nullopt;
    return printableText(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(header), answer.end()));
}

std::string_view resultCodeMeaning(int32_t code) {
    switch (code) {
#define DORNAK_RESULT_MEANING(name, internal, value, text) \
    case value:                                            \
        return text;
        DORNAK_RESULT_CODES(DORNAK_RESULT_MEANING)
#undef DORNAK_RESULT_MEANING
    default:
        return "";
    }
}

std::string describeResultCode(int32_t code) {
    std::string text = std::to_string(code);
    std::string_view meaning = resultCodeMeaning(code);
    if (!meaning.empty()) text += " (" + std::string(meaning) + ")";
    return text;
}

std::optional<LineParameter> parseLineParameter(std::string_view text) {
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    std::string_view number = text.substr(0, equals);
    if (number.size() != 1 || number[0] < '1' || number[0] > '5') return std::nullopt;
    auto value = parseHex(text.substr(equals + 1));
    if (!value) return std::nullopt;
    return LineParameter{number[0] - '0', *value};
}

std::string formatDuration(double seconds) {
    if (!(seconds >= 0)) seconds = 0;  // also catches NaN
    auto total = static_cast<long long>(seconds);
    long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char text[32];
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
    return text;
}

std::string formatProgressBar(int percent, double elapsedSeconds, std::optional<double> remainingSeconds, int width) {
    percent = std::clamp(percent, 0, 100);
    width = std::max(width, 1);
    int filled = percent * width / 100;
    // Appended piece by piece: "[" + std::string(...) makes GCC 12 at -O3
    // warn of an overlapping copy that cannot happen.
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '-');
    bar += ']';
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    std::string remaining = "--:--";
    if (remainingSeconds) remaining = formatDuration(*remainingSeconds);
    return bar + " " + pct + "  elapsed " + formatDuration(elapsedSeconds) + "  remaining " + remaining;
}

namespace {

std::string srecordLine(char type, uint32_t address, std::size_t addressBytes, const uint8_t *data,
                        std::size_t length) {
    Bytes record;
    record.push_back(static_cast<uint8_t>(addressBytes + length + 1));  // count: address, data, checksum
    for (std::size_t i = addressBytes; i-- > 0;) record.push_back(static_cast<uint8_t>(address >> (8 * i)));
    record.insert(record.end(), data, data + length);
    unsigned sum = 0;
    for (uint8_t b : record) sum += b;
    record.push_back(static_cast<uint8_t>(~sum & 0xFF));
    return std::string("S") + type + toHex(record.data(), record.size(), "") + "\n";
}

}  // namespace

std::string makeSrecord(const std::vector<Segment> &segments, const std::string &header, std::size_t recordBytes) {
    recordBytes = std::clamp<std::size_t>(recordBytes, 1, 250);
    std::string text = srecordLine('0', 0, 2, reinterpret_cast<const uint8_t *>(header.data()),
                                   std::min<std::size_t>(header.size(), 250));
    for (const Segment &segment : segments) {
        for (std::size_t offset = 0; offset < segment.data.size(); offset += recordBytes) {
            std::size_t n = std::min(recordBytes, segment.data.size() - offset);
            text +=
                srecordLine('3', segment.address + static_cast<uint32_t>(offset), 4, segment.data.data() + offset, n);
        }
    }
    text += srecordLine('7', 0, 4, nullptr, 0);
    return text;
}

double roundedVolts(float volts) { return std::round(static_cast<double>(volts) * 1000.0) / 1000.0; }

std::string shortHex(const Bytes &bytes, std::size_t shown) {
    if (bytes.size() <= shown) return toHex(bytes);
    return toHex(bytes.data(), shown) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string quoteInput(std::string_view text) {
    constexpr std::size_t kShown = 200;
    if (text.size() <= kShown) return "\"" + std::string(text) + "\"";
    return "\"" + std::string(text.substr(0, kShown)) + "...\" (" + std::to_string(text.size()) + " characters)";
}

std::string fileProblem(const std::string &path) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return "does not exist";
    if (error) return "cannot be examined: " + error.message();
    if (status.type() == std::filesystem::file_type::directory) return "is a directory, not a file";
    if (status.type() != std::filesystem::file_type::regular) return "is not a regular file";
    return "";
}

std::optional<uint32_t> parseHexNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    bool negative = text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace dornak::cli

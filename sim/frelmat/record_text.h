// Line splitting and hex decoding shared by the two text readers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dornak::frelmat::sim {

// Walks a text line by line (LF or CR LF), numbering lines from 1 and
// trimming blanks, tabs and CR at both ends.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}

    // False at the end of the text.
    bool next(std::string_view &line) {
        if (position_ >= text_.size()) return false;
        size_t end = text_.find('\n', position_);
        if (end == std::string_view::npos) end = text_.size();
        line = trim(text_.substr(position_, end - position_));
        position_ = end + 1;
        ++number_;
        return true;
    }
    int64_t number() const { return number_; }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
    static std::string_view trim(std::string_view s) {
        while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
        while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
        return s;
    }

    std::string_view text_;
    size_t position_ = 0;
    int64_t number_ = 0;
};

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes pairs of hex digits into out (replacing its content). False when a
// character is not a hex digit or the number of digits is odd.
inline bool decodeHex(std::string_view digits, std::vector<uint8_t> &out) {
    out.clear();
    if (digits.size() % 2 != 0) return false;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int high = hexValue(digits[i]);
        int low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// Big-endian value of bytes[0..count).
inline uint32_t bigEndian(const uint8_t *bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace dornak::frelmat::sim

#include "util.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dornak::sim {

std::string toHex(const uint8_t *data, std::size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(length * 2, '\0');
    char *out = text.data();
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> fromHex(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return bytes;
}

uint32_t readBe(const uint8_t *data, std::size_t length) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value << 8 | data[i];
    return value;
}

void appendBe(Bytes &out, uint32_t value, std::size_t length) {
    for (std::size_t i = length; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int32_t copyText(const std::string &text, char *buffer, int32_t capacity) {
    if (buffer != nullptr && capacity > 0) {
        std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

}  // namespace dornak::sim

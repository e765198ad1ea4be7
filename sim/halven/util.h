// Small helpers shared by the simulated interface: hex text, big-endian
// numbers, CRC-32 and copying text results into callers' buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dornak::sim {

using Bytes = std::vector<uint8_t>;

// Upper-case hex without separators: {0x10, 0xF1} gives "10F1".
std::string toHex(const uint8_t *data, std::size_t length);
inline std::string toHex(const Bytes &bytes) { return toHex(bytes.data(), bytes.size()); }

// Reads hex text, ignoring blanks; nullopt for an odd digit count or a
// character that is neither a hex digit nor a blank.
std::optional<Bytes> fromHex(std::string_view text);

uint32_t readBe(const uint8_t *data, std::size_t length);
void appendBe(Bytes &out, uint32_t value, std::size_t length);

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320).
uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc = 0);

// Set bits of a word, inline: std::popcount calls a library routine where
// the build may not assume the processor's instruction.
inline uint32_t bitCount(uint64_t w) {
    w -= (w >> 1) & 0x5555555555555555ull;
    w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((w * 0x0101010101010101ull) >> 56);
}

// Calls visit(word index, mask) for each 64-bit word of a bit map that the
// bits [first, first + count) touch, with those bits of the word set in mask.
template <typename Visit>
void forEachWordOfBits(uint64_t first, uint64_t count, Visit visit) {
    for (uint64_t at = first, end = first + count; at < end;) {
        const uint32_t from = uint32_t(at % 64);
        const uint32_t to = uint32_t(end - at >= 64 - from ? 64 : from + (end - at));
        const uint64_t high = to == 64 ? ~uint64_t(0) : (uint64_t(1) << to) - 1;
        visit(at / 64, high & ~((uint64_t(1) << from) - 1));
        at += to - from;
    }
}

// Copies text into a caller's buffer: at most capacity - 1 characters and a
// terminating zero when capacity is above 0. Returns the full text length.
int32_t copyText(const std::string &text, char *buffer, int32_t capacity);

}  // namespace dornak::sim

// Appending and storing multi-byte values in the converter's output formats.
#pragma once

#include <cstdint>
#include <vector>

namespace dornak::frelmat::sim {

// The casts keep only bits 15 to 8 and 7 to 0, so higher bits of value are dropped without an
// error; 0x18000 appends 80 00.
inline void appendBigEndian16(std::vector<uint8_t> &out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The high half goes first: 0x00008000 appends 00 00 80 00.
inline void appendBigEndian32(std::vector<uint8_t> &out, uint32_t value) {
    appendBigEndian16(out, value >> 16);
    appendBigEndian16(out, value & 0xFFFF);
}

// Overwrites four bytes that must already exist at out; the shift runs through 24, 16, 8 and 0.
inline void storeBigEndian32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline void storeLittleEndian16(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void storeLittleEndian32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace dornak::frelmat::sim

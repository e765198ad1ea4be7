// CRC-32 as in ISO-HDLC / IEEE 802.3 (the zlib one): reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF. crc32("123456789") is
// 0xCBF43926. Pass the previous result to continue over more bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dornak::frelmat::sim {

uint32_t crc32(const uint8_t *data, size_t size, uint32_t previous = 0);

}  // namespace dornak::frelmat::sim

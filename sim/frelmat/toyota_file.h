// Frames and the file record of the Toyota entry points.
//
// Frame (from _FmToyotaFrame after _FmToyotaSegmentToCanOpt with frame data
// size F): the 32-bit big-endian address of its first byte, the 16-bit
// big-endian data length n, then n data bytes; 6 + n bytes in all. Frame i of
// a segment starts at the segment's address + i * F; all frames carry F bytes
// except the last, which carries the rest. F may be 1 to 1171, so that a
// frame fits the 1177-byte buffer of the caller.
//
//   segment of 0x500 bytes at 0x00A04000, F = 1024: 2 frames
//   00 A0 40 00  04 00  <1024 bytes>      frame 0
//   00 A0 44 00  01 00  <256 bytes>       frame 1
//
// File record (the 2128-byte fileInfo of _FmToyotaOpen), little-endian; only
// the first 108 bytes are written, the rest is left as the caller gave it:
//   0-3    "FMTI"
//   4-5    record layout, 1
//   6-7    source format: 1 Motorola S-record, 2 Intel HEX
//   8-11   block count
//   12-15  segment count
//   16-19  data bytes
//   20-23  lowest address holding data (0 when there is none)
//   24-27  highest address holding data (0 when there is none)
//   28-31  start address (S7/S8/S9; Intel HEX 05, or 03 as CS << 16 | IP)
//   32-35  flags: bit 0 start address given, bit 1 S0 header text not empty
//   36-39  CRC-32 (crc32.h) of the data bytes in address order
//   40-43  data records read
//   44-107 S0 header text, at most 63 bytes, zero-padded
#pragma once

#include <cstdint>
#include <vector>

#include "frelmat_api.h"
#include "image.h"

namespace dornak::frelmat::sim {

constexpr int32_t kFrameHeaderSize = 6;
constexpr int32_t kMaxFrameDataSize = kFrameCapacity - kFrameHeaderSize;
constexpr size_t kFileInfoWritten = 108;

int32_t frameCount(size_t segmentSize, int32_t frameDataSize);
// Frame index (below frameCount) of the segment at address with these bytes:
// its length, and the frame written to out when room holds it (else nothing
// is written).
size_t buildFrame(uint32_t address, const std::vector<uint8_t> &data, int32_t frameDataSize, int32_t index,
                  uint8_t *out, size_t room);
// dataCrc: CRC-32 of the image's bytes in address order.
void fillFileInfo(const Image &image, uint32_t dataCrc, uint8_t *fileInfo);

}  // namespace dornak::frelmat::sim

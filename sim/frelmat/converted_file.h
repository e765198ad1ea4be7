// Converted files of _FmConvertToCan and _FmConvertToBin.
//
// Body (the whole file of _FmConvertToBin): "FMI1", then one record per
// segment in block and segment order: the 32-bit big-endian address, the
// 32-bit big-endian length and that many data bytes.
//
// _FmConvertToCan puts a 30-byte header before the body:
//   0-7   "FRELMAT1"
//   8     'C'
//   9     mode of _FmSetConvertInfo (0, 2 or 4)
//   10    extra byte of _FmSetConvertInfo
//   11    0
//   12-15 body length, big-endian
//   16-19 CRC-32 of the body (crc32.h), big-endian
//   20-29 0
// Mode and extra byte are recorded only; the body is the same in every mode.
//
//   "abc" at 0x8000, mode 2, extra 0:
//   header 46 52 45 4C 4D 41 54 31  43 02 00 00  00 00 00 0F  C2 80 FD 9B  00 * 10
//   body   46 4D 49 31  00 00 80 00  00 00 00 03  61 62 63
#pragma once

#include <cstdint>
#include <vector>

#include "file_io.h"
#include "image.h"

namespace dornak::frelmat::sim {

constexpr size_t kConvertedHeaderSize = 30;

// Writes the converted file of the image: the header first when withHeader
// (with mode and extra), then the body, segment by segment as they are read
// from the source, so that memory holds one segment at a time. Returns 0, a
// readSegment error, or kCannotWrite.
int32_t writeConvertedFile(const Image &image, bool withHeader, uint8_t mode, uint8_t extra, OutputFile &out);

std::vector<uint8_t> buildConvertedHeader(uint8_t mode, uint8_t extra, uint32_t bodyLength, uint32_t bodyCrc);

}  // namespace dornak::frelmat::sim

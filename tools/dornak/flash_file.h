// The flash file as the host summarises and verifies it: Motorola S-record
// and Intel HEX read into address-ordered segments, with the byte count and
// the CRC-32 that the converter reports for a converted download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"

namespace dornak::cli {

// zlib's CRC-32 (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF);
// `crc` continues an earlier result.
uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc = 0);

struct FlashImage {
    std::string format;             // "S-record" or "Intel HEX"
    std::vector<Segment> segments;  // maximal contiguous runs, in address order
    std::size_t bytes = 0;
    std::size_t blocks = 0;  // 64 KiB windows holding data
    uint32_t crc = 0;        // CRC-32 of all data bytes in address order
    uint32_t lowest() const { return segments.empty() ? 0 : segments.front().address; }
};

// What is wrong with a file, and on which line (0: the file as a whole).
struct FileFault {
    int line = 0;
    std::string fault;
};

// Reads the file. Nothing with `unknownFormat` set when the file is neither
// S-record nor Intel HEX (the converter may know other formats); a fault
// otherwise: bad record type, odd digit count, count mismatch, bad checksum,
// overlapping data, a missing end record (Intel HEX), a file that cannot be read.
struct FlashFileResult {
    std::optional<FlashImage> image;
    std::optional<FileFault> fault;
    bool unknownFormat = false;
};
FlashFileResult readFlashFile(const std::string &path);
// A raw binary file whose first byte belongs at address: one segment.
FlashFileResult readBinaryFile(const std::string &path, uint32_t address);
// The image as Motorola S-records: S0, S3 records of 32 data bytes, S7.
std::string toSrecordText(const FlashImage &image);
// The same on text already read.
FlashFileResult parseFlashText(const std::string &text);

}  // namespace dornak::cli

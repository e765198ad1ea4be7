// The memory image that both readers produce, divided into blocks and
// segments.
//
// A segment is a maximal run of contiguous addresses inside one 64 KiB-aligned
// window (address >> 16); a run that crosses a window boundary is cut there.
// A block holds the segments of one window, in address order; blocks are in
// address order and only windows that hold data have a block. So segment
// 0x0001FFF0..0x0002000F becomes two segments: the last of the block for
// window 1 and the first of the block for window 2.
//
// Each segment keeps the address length of the records it came from: 2, 3 or
// 4 for S1, S2 and S3 records (the widest when a segment mixes them), 4 for
// Intel HEX; widened when its start address would not fit (an S1 record
// whose data runs on into 0x10000 gives that part length 3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace dornak::frelmat::sim {

enum class SourceFormat : uint8_t { srecord = 1, intelHex = 2 };

struct Segment {
    uint32_t address = 0;
    uint8_t addressLength = 4;
    std::vector<uint8_t> data;
};

struct Block {
    uint32_t window = 0;  // address >> 16 of every byte in the block
    std::vector<Segment> segments;
};

struct Image {
    SourceFormat format = SourceFormat::srecord;
    std::vector<Block> blocks;
    std::string header;            // S0 text of the first S0 record; empty for Intel HEX
    bool hasStartAddress = false;  // S7/S8/S9 or Intel HEX 03/05 record seen
    uint32_t startAddress = 0;     // Intel HEX 03: CS << 16 | IP
    uint32_t dataRecordCount = 0;  // S1/S2/S3 or Intel HEX 00 records

    size_t segmentCount() const;
    uint64_t dataBytes() const;
};

// Collects data records in file order and divides them into blocks and
// segments. Records may come in any address order; two records that give
// the same address are refused.
class ImageBuilder {
public:
    // With mergeRuns a record that directly continues the one before it
    // (next address, same address length) extends it instead of adding a
    // chunk, so a usual file of millions of records keeps a handful. Overlaps
    // are still found, but reported at the line of the first record of the
    // run; the readers then parse again without merging to name the line.
    explicit ImageBuilder(bool mergeRuns = false) : mergeRuns_(mergeRuns) {}
    // Room for this many data bytes, so that collecting them never copies.
    void reserve(size_t dataBytes) { bytes_.reserve(dataBytes); }

    // data may be empty (a record without data bytes). address + size must
    // not exceed 2^32; the readers check that against each record's own
    // address space first.
    void addData(uint32_t address, const uint8_t *data, size_t size, uint8_t addressLength, int64_t line);

    // Fills image.blocks. Returns 0, or kOverlap with the line of the later
    // of two overlapping records (withLine).
    int32_t build(Image &image);

private:
    struct Chunk {
        uint32_t address;
        uint32_t size;
        size_t offset;  // into bytes_
        uint8_t addressLength;
        int64_t line;
    };
    bool mergeRuns_;
    std::vector<Chunk> chunks_;
    std::vector<uint8_t> bytes_;
};

// Runs a reader's parse(mergeRuns) with runs merged, and once more without
// when it found an overlap, so that the overlap is reported at its exact line.
template <typename Parse>
int32_t parseMergingRuns(Parse parse) {
    int32_t result = parse(true);
    if (codeOf(result) == kOverlap) result = parse(false);
    return result;
}

}  // namespace dornak::frelmat::sim

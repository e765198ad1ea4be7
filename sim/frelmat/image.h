// The memory image that both readers produce, divided into blocks and
// segments, and where its bytes lie in the source.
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
//
// The image holds no data bytes. Reading the source checks every record and
// notes, for each chunk (a run of records that follow each other in the file
// and in address, inside one window), where its first record lies, the
// reader's state there and a hash of its bytes. A segment's bytes are read
// again from those records when they are asked for (readSegment in
// image_reader.h), and a source whose chunk no longer gives the same bytes
// is refused, so that memory does not grow with the image and a file changed
// after it was read never passes for the one that was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace dornak::frelmat::sim {

enum class SourceFormat : uint8_t { srecord = 1, intelHex = 2 };

// Where a record lies and the reader's state before it: what a reader needs
// to start again at that record.
struct RecordPlace {
    int64_t line = 0;          // 1-based
    uint64_t offset = 0;       // of the start of its line in the source
    uint64_t end = 0;          // just past its line
    uint32_t base = 0;         // Intel HEX: base address in force
    bool segmentMode = false;  // Intel HEX: the base came from a 02 record (offsets wrap)
    uint8_t piece = 0;         // which data piece of the record (an Intel HEX record can wrap into two)
};

struct Chunk {
    uint32_t address = 0;
    uint32_t size = 0;
    uint8_t addressLength = 4;
    RecordPlace first;     // of its first data piece
    uint64_t textEnd = 0;  // just past the line of its last record
    uint64_t hash = 0;     // chunkHash of its bytes
};

struct Segment {
    uint32_t address = 0;
    uint8_t addressLength = 4;
    uint32_t size = 0;
    size_t firstChunk = 0;  // the chunks holding its bytes start here (image chunks are in address order)
};

struct Block {
    uint32_t window = 0;  // address >> 16 of every byte in the block
    std::vector<Segment> segments;
};

// The text that an image was read from: a file (path and size when read) or
// a text in memory.
struct Source {
    std::string path;
    std::shared_ptr<const std::string> text;
    uint64_t size = 0;
};

struct Image {
    SourceFormat format = SourceFormat::srecord;
    Source source;
    std::vector<Block> blocks;
    std::vector<Chunk> chunks;     // in address order, disjoint
    std::string header;            // S0 text of the first S0 record; empty for Intel HEX
    bool hasStartAddress = false;  // S7/S8/S9 or Intel HEX 03/05 record seen
    uint32_t startAddress = 0;     // Intel HEX 03: CS << 16 | IP
    uint32_t dataRecordCount = 0;  // S1/S2/S3 or Intel HEX 00 records
    // CRC-32 of all data bytes in address order, taken while reading when
    // it was asked for and the records came in address order (else none:
    // the bytes must then be read again in address order).
    std::optional<uint32_t> dataCrc;

    size_t segmentCount() const;
    uint64_t dataBytes() const;
};

// 64-bit hash of a run of bytes, the same whether the bytes come in one
// piece or in many (a run of records).
class RunHash {
public:
    void add(const uint8_t *data, size_t size);
    uint64_t value() const;

private:
    void mix(uint64_t word) {
        state_ = (state_ ^ word) * 0x9E3779B97F4A7C15ull;
        state_ ^= state_ >> 29;
    }
    uint64_t state_ = 0x243F6A8885A308D3ull;
    uint64_t pending_ = 0;
    unsigned pendingBytes_ = 0;
    uint64_t count_ = 0;
};

inline uint64_t chunkHash(const uint8_t *data, size_t size) {
    RunHash hash;
    hash.add(data, size);
    return hash.value();
}

// What a reader does with the data of the records it reads.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // size data bytes at address from the record at place, whose type has
    // addressLength address bytes. False ends the reading early.
    virtual bool data(uint32_t address, const uint8_t *bytes, size_t size, uint8_t addressLength,
                      const RecordPlace &place) = 0;
};

// Collects data records in file order and divides them into blocks and
// segments. Records may come in any address order; two records that give
// the same address are refused.
class ImageBuilder : public RecordSink {
public:
    // With mergeRuns a record that directly continues the one before it
    // (next address, same address length, same window) extends its chunk
    // instead of adding one, so a usual file of millions of records keeps a
    // chunk per window. Overlaps are still found, but reported at the line
    // of the first record of the chunk; the readers then read again without
    // merging to name the line.
    // With withCrc it also takes the CRC-32 of the data while the records
    // come in address order (Image::dataCrc).
    explicit ImageBuilder(bool mergeRuns = false, bool withCrc = false) : mergeRuns_(mergeRuns), crcOn_(withCrc) {}

    // data may be empty (a record without data bytes). address + size must
    // not exceed 2^32; the readers check that against each record's own
    // address space first.
    bool data(uint32_t address, const uint8_t *bytes, size_t size, uint8_t addressLength,
              const RecordPlace &place) override;
    // For tests: a record at line `line`.
    void addData(uint32_t address, const uint8_t *bytes, size_t size, uint8_t addressLength, int64_t line) {
        RecordPlace place;
        place.line = line;
        data(address, bytes, size, addressLength, place);
    }

    // Fills image.blocks and image.chunks. Returns 0, or kOverlap with the
    // line of the later of two overlapping records (withLine).
    int32_t build(Image &image);

private:
    bool mergeRuns_;
    void closeChunk();

    std::vector<Chunk> chunks_;
    RunHash lastHash_;  // of the last chunk, which may still grow
    bool crcOn_;          // taking the CRC of the data in file order, which is address order so far
    uint32_t crc_ = 0;
    uint64_t dataEnd_ = 0;  // just past the last data byte so far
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

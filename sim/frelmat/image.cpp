#include "image.h"

#include <algorithm>

namespace dornak::frelmat::sim {

namespace {

// Address bytes needed to hold an address, at least 2.
uint8_t bytesFor(uint32_t address) { return address > 0xFFFFFF ? 4 : address > 0xFFFF ? 3 : 2; }

}  // namespace

size_t Image::segmentCount() const {
    size_t count = 0;
    for (const Block &block : blocks) count += block.segments.size();
    return count;
}

uint64_t Image::dataBytes() const {
    uint64_t bytes = 0;
    for (const Block &block : blocks)
        for (const Segment &segment : block.segments) bytes += segment.data.size();
    return bytes;
}

void ImageBuilder::addData(uint32_t address, const uint8_t *data, size_t size, uint8_t addressLength,
                           int64_t line) {
    if (size == 0) return;
    if (mergeRuns_ && !chunks_.empty()) {
        Chunk &last = chunks_.back();
        if (uint64_t{last.address} + last.size == address && last.addressLength == addressLength &&
            uint64_t{last.size} + size <= UINT32_MAX) {
            last.size += static_cast<uint32_t>(size);
            bytes_.insert(bytes_.end(), data, data + size);
            return;
        }
    }
    chunks_.push_back({address, static_cast<uint32_t>(size), bytes_.size(), addressLength, line});
    bytes_.insert(bytes_.end(), data, data + size);
}

int32_t ImageBuilder::build(Image &image) {
    image.blocks.clear();
    std::stable_sort(chunks_.begin(), chunks_.end(),
                     [](const Chunk &a, const Chunk &b) { return a.address < b.address; });

    // The chunk reaching furthest so far: a chunk starting below its end
    // overlaps it (or one before it).
    uint64_t reachedEnd = 0;
    int64_t reachedLine = 0;
    bool first = true;
    for (const Chunk &chunk : chunks_) {
        if (!first && chunk.address < reachedEnd) return withLine(kOverlap, std::max(chunk.line, reachedLine));
        first = false;
        uint64_t end = uint64_t{chunk.address} + chunk.size;
        if (end > reachedEnd) {
            reachedEnd = end;
            reachedLine = chunk.line;
        }
    }

    // Chunks are now in address order and disjoint: append them piece by
    // piece, one piece per 64 KiB window.
    bool haveSegment = false;
    uint64_t segmentEnd = 0;
    for (const Chunk &chunk : chunks_) {
        uint64_t address = chunk.address;
        const uint8_t *data = bytes_.data() + chunk.offset;
        uint64_t left = chunk.size;
        while (left > 0) {
            uint32_t window = static_cast<uint32_t>(address >> 16);
            uint64_t windowEnd = (uint64_t{window} + 1) << 16;
            uint64_t piece = std::min(left, windowEnd - address);
            bool continues = haveSegment && address == segmentEnd && image.blocks.back().window == window;
            if (!continues) {
                if (image.blocks.empty() || image.blocks.back().window != window) image.blocks.push_back({window, {}});
                image.blocks.back().segments.push_back({static_cast<uint32_t>(address), chunk.addressLength, {}});
                haveSegment = true;
            }
            Segment &segment = image.blocks.back().segments.back();
            segment.addressLength = std::max({segment.addressLength, chunk.addressLength, bytesFor(segment.address)});
            segment.data.insert(segment.data.end(), data, data + piece);
            address += piece;
            data += piece;
            left -= piece;
            segmentEnd = address;
        }
    }
    chunks_.clear();
    bytes_.clear();
    return kOk;
}

}  // namespace dornak::frelmat::sim

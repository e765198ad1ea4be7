#include "image.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crc32.h"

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
        for (const Segment &segment : block.segments) bytes += segment.size;
    return bytes;
}

void RunHash::add(const uint8_t *data, size_t size) {
    count_ += size;
    while (size > 0 && pendingBytes_ != 0) {
        pending_ |= uint64_t{*data++} << (8 * pendingBytes_);
        --size;
        if (++pendingBytes_ == 8) {
            mix(pending_);
            pending_ = 0;
            pendingBytes_ = 0;
        }
    }
    for (; size >= 8; data += 8, size -= 8) {
        // The bytes in little-endian order, as the pending word collects them.
        uint64_t word = 0;
        std::memcpy(&word, data, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        mix(word);
    }
    for (; size > 0; --size) pending_ |= uint64_t{*data++} << (8 * pendingBytes_++);
}

uint64_t RunHash::value() const {
    RunHash last = *this;
    last.mix(last.pending_ ^ uint64_t{last.pendingBytes_} << 56);
    last.mix(count_);
    return last.state_;
}

void ImageBuilder::closeChunk() {
    if (chunks_.empty()) return;
    chunks_.back().hash = lastHash_.value();
    lastHash_ = RunHash{};
}

bool ImageBuilder::data(uint32_t address, const uint8_t *bytes, size_t size, uint8_t addressLength,
                        const RecordPlace &place) {
    if (size == 0) return true;
    if (crcOn_) {
        // Records in ascending address order give the bytes in address
        // order; one that goes back ends it.
        if (address < dataEnd_) {
            crcOn_ = false;
        } else {
            crc_ = crc32(bytes, size, crc_);
            dataEnd_ = uint64_t{address} + size;
        }
    }
    if (mergeRuns_ && !chunks_.empty()) {
        Chunk &last = chunks_.back();
        const uint64_t end = uint64_t{last.address} + last.size;
        if (end == address && last.addressLength == addressLength && (last.address >> 16) == (address >> 16) &&
            ((end + size - 1) >> 16) == (address >> 16)) {
            last.size += static_cast<uint32_t>(size);
            last.textEnd = place.end;
            lastHash_.add(bytes, size);
            return true;
        }
    }
    closeChunk();
    chunks_.push_back({address, static_cast<uint32_t>(size), addressLength, place, place.end, 0});
    lastHash_.add(bytes, size);
    return true;
}

int32_t ImageBuilder::build(Image &image) {
    closeChunk();
    image.blocks.clear();
    std::stable_sort(chunks_.begin(), chunks_.end(),
                     [](const Chunk &a, const Chunk &b) { return a.address < b.address; });

    // The chunk reaching furthest so far: a chunk starting below its end
    // overlaps it (or one before it).
    uint64_t reachedEnd = 0;
    int64_t reachedLine = 0;
    bool first = true;
    for (const Chunk &chunk : chunks_) {
        if (!first && chunk.address < reachedEnd) return withLine(kOverlap, std::max(chunk.first.line, reachedLine));
        first = false;
        uint64_t end = uint64_t{chunk.address} + chunk.size;
        if (end > reachedEnd) {
            reachedEnd = end;
            reachedLine = chunk.first.line;
        }
    }

    // Chunks are now in address order and disjoint: lay them out piece by
    // piece, one piece per 64 KiB window.
    bool haveSegment = false;
    uint64_t segmentEnd = 0;
    for (size_t index = 0; index < chunks_.size(); ++index) {
        const Chunk &chunk = chunks_[index];
        uint64_t address = chunk.address;
        uint64_t left = chunk.size;
        while (left > 0) {
            uint32_t window = static_cast<uint32_t>(address >> 16);
            uint64_t windowEnd = (uint64_t{window} + 1) << 16;
            uint64_t piece = std::min(left, windowEnd - address);
            bool continues = haveSegment && address == segmentEnd && image.blocks.back().window == window;
            if (!continues) {
                if (image.blocks.empty() || image.blocks.back().window != window) image.blocks.push_back({window, {}});
                image.blocks.back().segments.push_back({static_cast<uint32_t>(address), chunk.addressLength, 0, index});
                haveSegment = true;
            }
            Segment &segment = image.blocks.back().segments.back();
            segment.addressLength = std::max({segment.addressLength, chunk.addressLength, bytesFor(segment.address)});
            segment.size += static_cast<uint32_t>(piece);
            address += piece;
            left -= piece;
            segmentEnd = address;
        }
    }
    image.chunks = std::move(chunks_);
    chunks_.clear();
    if (crcOn_) image.dataCrc = crc_;
    return kOk;
}

}  // namespace dornak::frelmat::sim

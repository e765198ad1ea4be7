#include "toyota_file.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace dornak::frelmat::sim {

int32_t frameCount(size_t segmentSize, int32_t frameDataSize) {
    const size_t size = static_cast<size_t>(frameDataSize);
    return static_cast<int32_t>((segmentSize + size - 1) / size);
}

size_t buildFrame(uint32_t address, const std::vector<uint8_t> &data, int32_t frameDataSize, int32_t index,
                  uint8_t *out, size_t room) {
    const size_t offset = static_cast<size_t>(index) * static_cast<size_t>(frameDataSize);
    const size_t length = std::min(static_cast<size_t>(frameDataSize), data.size() - offset);
    const size_t total = kFrameHeaderSize + length;
    if (room < total) return total;
    storeBigEndian32(out, address + static_cast<uint32_t>(offset));
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    std::memcpy(out + kFrameHeaderSize, data.data() + offset, length);
    return total;
}

void fillFileInfo(const Image &image, uint32_t dataCrc, uint8_t *fileInfo) {
    std::memset(fileInfo, 0, kFileInfoWritten);
    std::memcpy(fileInfo, "FMTI", 4);
    storeLittleEndian16(fileInfo + 4, 1);
    storeLittleEndian16(fileInfo + 6, static_cast<uint32_t>(image.format));
    storeLittleEndian32(fileInfo + 8, static_cast<uint32_t>(image.blocks.size()));
    storeLittleEndian32(fileInfo + 12, static_cast<uint32_t>(image.segmentCount()));
    storeLittleEndian32(fileInfo + 16, static_cast<uint32_t>(image.dataBytes()));
    if (!image.blocks.empty()) {
        const Segment &first = image.blocks.front().segments.front();
        const Segment &last = image.blocks.back().segments.back();
        storeLittleEndian32(fileInfo + 20, first.address);
        storeLittleEndian32(fileInfo + 24, last.address + (last.size - 1));
    }
    storeLittleEndian32(fileInfo + 28, image.startAddress);
    storeLittleEndian32(fileInfo + 32, (image.hasStartAddress ? 1u : 0u) | (image.header.empty() ? 0u : 2u));
    storeLittleEndian32(fileInfo + 36, dataCrc);
    storeLittleEndian32(fileInfo + 40, image.dataRecordCount);
    std::memcpy(fileInfo + 44, image.header.data(), std::min<size_t>(image.header.size(), 63));
}

}  // namespace dornak::frelmat::sim

#include "converted_file.h"

#include <cstring>

#include "byte_order.h"
#include "crc32.h"

namespace dornak::frelmat::sim {

std::vector<uint8_t> buildConvertedBody(const Image &image) {
    std::vector<uint8_t> body = {'F', 'M', 'I', '1'};
    body.reserve(static_cast<size_t>(4 + image.dataBytes() + 8 * image.segmentCount()));
    for (const Block &block : image.blocks) {
        for (const Segment &segment : block.segments) {
            appendBigEndian32(body, segment.address);
            appendBigEndian32(body, static_cast<uint32_t>(segment.data.size()));
            body.insert(body.end(), segment.data.begin(), segment.data.end());
        }
    }
    return body;
}

std::vector<uint8_t> buildConvertedHeader(uint8_t mode, uint8_t extra, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> header(kConvertedHeaderSize, 0);
    std::memcpy(header.data(), "FRELMAT1", 8);
    header[8] = 'C';
    header[9] = mode;
    header[10] = extra;
    storeBigEndian32(header.data() + 12, static_cast<uint32_t>(body.size()));
    storeBigEndian32(header.data() + 16, crc32(body.data(), body.size()));
    return header;
}

}  // namespace dornak::frelmat::sim

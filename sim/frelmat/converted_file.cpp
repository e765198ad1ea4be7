/*
 * Serialises an image as a stream of address, length and data records, optionally preceded by a
 * header that describes that stream. The body is written in one pass while its length and CRC are
 * accumulated, and the header is then written over space reserved at the start. The first error
 * ends the writing and is returned, leaving what was already written for the caller to deal with.
 */
#include "converted_file.h"

#include <cstring>

#include "byte_order.h"
#include "crc32.h"
#include "image_reader.h"

namespace dornak::frelmat::sim {

int32_t writeConvertedFile(const Image &image, bool withHeader, uint8_t mode, uint8_t extra, OutputFile &out) {
    if (withHeader) {
        // Completed once the body's length and CRC are known.
        const std::vector<uint8_t> placeholder(kConvertedHeaderSize, 0);
        if (!out.append(placeholder)) return kCannotWrite;
    }
    const uint8_t magic[4] = {'F', 'M', 'I', '1'};
    if (!out.append(magic, sizeof magic)) return kCannotWrite;
    // The CRC starts with the magic and is carried through each later call, so it equals one CRC
    // over the whole body.
    uint32_t crc = crc32(magic, sizeof magic);
    uint64_t bodyLength = sizeof magic;
    std::vector<uint8_t> data;
    for (const Block &block : image.blocks) {
        for (const Segment &segment : block.segments) {
            if (int32_t result = readSegment(image, segment, data); result != kOk) return result;
            std::vector<uint8_t> recordHeader;
            appendBigEndian32(recordHeader, segment.address);
            appendBigEndian32(recordHeader, static_cast<uint32_t>(data.size()));
            if (!out.append(recordHeader) || !out.append(data)) return kCannotWrite;
            crc = crc32(recordHeader.data(), recordHeader.size(), crc);
            crc = crc32(data.data(), data.size(), crc);
            // Each record adds 8 header bytes plus its data: for 3 data bytes the body grows from
            // 4 to 15.
            bodyLength += recordHeader.size() + data.size();
        }
    }
    if (withHeader) {
        const std::vector<uint8_t> header = buildConvertedHeader(mode, extra, static_cast<uint32_t>(bodyLength), crc);
        if (!out.writeAt(0, header.data(), header.size())) return kCannotWrite;
    }
    return kOk;
}

std::vector<uint8_t> buildConvertedHeader(uint8_t mode, uint8_t extra, uint32_t bodyLength, uint32_t bodyCrc) {
    // Zero filling also sets byte 11 and bytes 20 to 29, which are not assigned below.
    std::vector<uint8_t> header(kConvertedHeaderSize, 0);
    std::memcpy(header.data(), "FRELMAT1", 8);
    header[8] = 'C';
    header[9] = mode;
    header[10] = extra;
    storeBigEndian32(header.data() + 12, bodyLength);
    storeBigEndian32(header.data() + 16, bodyCrc);
    return header;
}

}  // namespace dornak::frelmat::sim

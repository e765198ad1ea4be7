// Intel HEX reader.
//
// Record: ':', a count LL of data bytes, a 16-bit offset, the type, LL data
// bytes, and a checksum: the two's complement of the low byte of the sum of
// all bytes before it, so that all bytes of a record add up to 0 modulo 256.
//
//   :03 0000 00 616263 D7     3 data bytes "abc" at offset 0,
//                             03+61+62+63 = 0x129, -0x29 = 0xD7
//
// Types:
// - 00 data at base + offset.
// - 01 end of file, no data. Required, and only blank lines may follow.
// - 02 extended segment address, 2 bytes: base = value * 16. Offsets wrap
//   within the 64 KiB segment, as on the 8086.
// - 03 start segment address, 4 bytes CS:IP (kept as CS << 16 | IP).
// - 04 extended linear address, 2 bytes: base = value << 16. A record may run
//   across a 64 KiB boundary but not past 4 GiB.
// - 05 start linear address, 4 bytes.
// Other types are refused. Lines end in LF or CR LF; blanks and tabs around a
// record and blank lines are ignored; hex digits may be upper or lower case.
// A line of a MiB or more is a length error, or a syntax error when its
// first MiB is not all hex.
// Two records giving the same address are refused.
//
// Returns 0, or withLine(code, line) with kSyntax (not a record, not hex,
// odd digit count, unknown type), kLength (line length against LL, or LL
// wrong for the type), kChecksum, kAddressRange, kEndRecord (missing, or a
// record after it; the line of a missing one is the line after the last) or
// kOverlap; kCannotRead when the file could not be read to its end.
#include "image_reader.h"

namespace dornak::frelmat::sim {

int32_t readIntelHexRecords(LineReader &lines, RecordSink &sink, Image *image, uint32_t base, bool segmentMode) {
    std::string_view line;
    RecordLine record;
    record.bytes.reserve(260);
    const std::vector<uint8_t> &bytes = record.bytes;
    bool ended = false;
    uint32_t dataRecords = 0;

    while (lines.next(line)) {
        if (line.empty()) continue;
        if (int32_t result = takeRecordLine(lines, line, ended, line[0] == ':', 1, record); result != kOk)
            return result;
        const int64_t number = record.place.line;
        // bytes: count, offset high, offset low, type, data, checksum.
        if (bytes.size() < 5 || bytes.size() != size_t{bytes[0]} + 5u) return withLine(kLength, number);
        if ((record.sum & 0xFF) != 0) return withLine(kChecksum, number);

        const size_t count = bytes[0];
        const uint32_t offset = bigEndian(bytes.data() + 1, 2);
        const uint8_t type = bytes[3];
        const uint8_t *data = bytes.data() + 4;
        RecordPlace place = record.place;
        place.base = base;
        place.segmentMode = segmentMode;
        switch (type) {
        case 0x00:
            ++dataRecords;
            if (segmentMode && offset + count > 0x10000) {
                // The part past the segment's end wraps to its start.
                const size_t first = 0x10000 - offset;
                if (!sink.data(base + offset, data, first, 4, place)) return kOk;
                place.piece = 1;
                if (!sink.data(base, data + first, count - first, 4, place)) return kOk;
            } else {
                if (uint64_t{base} + offset + count > (uint64_t{1} << 32)) return withLine(kAddressRange, number);
                if (!sink.data(base + offset, data, count, 4, place)) return kOk;
            }
            break;
        case 0x01:
            if (count != 0) return withLine(kLength, number);
            if (image == nullptr) return withLine(kEndRecord, number);  // the chunk ended before its bytes
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2) return withLine(kLength, number);
            segmentMode = type == 0x02;
            base = segmentMode ? bigEndian(data, 2) << 4 : bigEndian(data, 2) << 16;
            break;
        case 0x03:
        case 0x05:
            if (count != 4) return withLine(kLength, number);
            if (image != nullptr) {
                image->hasStartAddress = true;
                image->startAddress = bigEndian(data, 4);
            }
            break;
        default:
            return withLine(kSyntax, number);
        }
    }
    if (lines.failed()) return kCannotRead;
    if (image == nullptr) return kOk;
    if (!ended) return withLine(kEndRecord, lines.number() + 1);
    image->dataRecordCount = dataRecords;
    return kOk;
}

}  // namespace dornak::frelmat::sim

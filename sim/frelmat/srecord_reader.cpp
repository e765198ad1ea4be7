// Motorola S-record reader.
//
// Record: 'S', the type digit, a count (bytes of address, data and checksum),
// the address (2, 3 or 4 bytes by type), the data, and a checksum: the ones'
// complement of the low byte of the sum of count, address and data bytes.
//
//   S1 07 0810 AAAAAAAA 38    type 1, 7 bytes follow, 4 bytes AA at 0x0810,
//                             07+08+10+AA*4 = 0x3C7, ~0xC7 = 0x38
//
// Rules:
// - Lines end in LF or CR LF; blanks and tabs around a record and blank lines
//   are ignored; hex digits may be upper or lower case.
// - S0: header, address 0000; the text of the first S0 is kept.
// - S1, S2, S3: data with a 2-, 3- or 4-byte address. The data may run past
//   the end of the type's address space (srec_cat writes an S1 record at
//   0xFFF0 with 32 bytes for data that continues at 0x10000) but not past
//   4 GiB. Two records giving the same address are refused.
// - S4: reserved, refused.
// - S5, S6: 16- or 24-bit count of the S1/S2/S3 records before it, no data;
//   the count must match.
// - S7, S8, S9: start address of 4, 3 or 2 bytes, no data. It ends the file:
//   only blank lines may follow. It may be missing (srec_cat leaves it out
//   when it knows no start address).
// - The length of the line must match the count exactly, and the count must
//   cover at least the address and the checksum. A line of a MiB or more is
//   a length error, or a syntax error when its first MiB is not all hex.
//
// Returns 0, or withLine(code, line) with kSyntax (not a record, not hex,
// odd digit count, type S4 or not a digit), kLength, kChecksum, kRecordCount,
// kAddressRange, kEndRecord (record after S7/S8/S9) or kOverlap; kCannotRead
// when the file could not be read to its end.
#include "image_reader.h"

namespace dornak::frelmat::sim {

namespace {

// Address bytes of each record type S0..S9; 0 for the reserved S4.
constexpr uint8_t kAddressLength[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

}  // namespace

int32_t readSrecordRecords(LineReader &lines, RecordSink &sink, Image *image) {
    std::string_view line;
    RecordLine record;
    record.bytes.reserve(260);
    const std::vector<uint8_t> &bytes = record.bytes;
    bool headerSeen = false;
    bool ended = false;
    uint32_t dataRecords = 0;

    while (lines.next(line)) {
        if (line.empty()) continue;
        // 'S' and the type digit, of a type that is not the reserved S4.
        const bool isRecord = line.size() >= 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9' &&
                              kAddressLength[line[1] - '0'] != 0;
        if (int32_t result = takeRecordLine(lines, line, ended, isRecord, 2, record); result != kOk) return result;
        const int64_t number = record.place.line;
        const int type = line[1] - '0';
        const uint8_t addressLength = kAddressLength[type];
        const unsigned sum = record.sum;
        // bytes: count, address, data, checksum.
        if (bytes.empty() || bytes.size() != size_t{bytes[0]} + 1u) return withLine(kLength, number);
        if (bytes[0] < addressLength + 1u) return withLine(kLength, number);
        if (static_cast<uint8_t>(~(sum - bytes.back())) != bytes.back()) return withLine(kChecksum, number);

        const uint8_t *data = bytes.data() + 1 + addressLength;
        const size_t dataSize = bytes.size() - 2 - addressLength;
        const uint32_t address = bigEndian(bytes.data() + 1, addressLength);
        switch (type) {
        case 0:
            if (image != nullptr && !headerSeen) image->header.assign(reinterpret_cast<const char *>(data), dataSize);
            headerSeen = true;
            break;
        case 1:
        case 2:
        case 3: {
            if (uint64_t{address} + dataSize > (uint64_t{1} << 32)) return withLine(kAddressRange, number);
            ++dataRecords;
            if (!sink.data(address, data, dataSize, addressLength, record.place)) return kOk;
            break;
        }
        case 5:
        case 6:
            if (dataSize != 0) return withLine(kLength, number);
            if (image != nullptr && address != dataRecords) return withLine(kRecordCount, number);
            break;
        default:  // 7, 8, 9
            if (dataSize != 0) return withLine(kLength, number);
            if (image == nullptr) return withLine(kEndRecord, number);  // the chunk ended before its bytes
            image->hasStartAddress = true;
            image->startAddress = address;
            ended = true;
            break;
        }
    }
    if (lines.failed()) return kCannotRead;
    if (image != nullptr) image->dataRecordCount = dataRecords;
    return kOk;
}

}  // namespace dornak::frelmat::sim

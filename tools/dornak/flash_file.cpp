#include "flash_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace dornak::cli {

// The common reflected CRC-32, which gives 0xCBF43926 for the text "123456789". The crc argument
// is the result for the bytes before these, 0 at the start: the first inversion undoes the last
// one of the previous call, so chained calls equal one call over all the bytes.
uint32_t crc32(const uint8_t *data, std::size_t length, uint32_t crc) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

constexpr std::size_t kMaximumFileBytes = 64u << 20;

// The address has 64 bits so that address plus size can pass 4 GiB without wrapping and be caught.
// The line number is kept because problems between records show up only after sorting.
struct Record {
    uint64_t address;
    Bytes data;
    int line;
};

FileFault fault(int line, const std::string &text) { return {line, text}; }

// One S-record line: S, type, count, address, data, checksum.
std::optional<FileFault> parseSrecordLine(const std::string &line, int number, std::vector<Record> &records,
                                          long &dataRecords, bool &ended) {
    if (ended) return fault(number, "a record after the end record");
    if (line.size() < 2 || line[0] != 'S') return fault(number, "not an S-record");
    char type = line[1];
    if (type < '0' || type > '9' || type == '4') return fault(number, std::string("bad record type S") + type);
    auto bytes = line.size() > 2 ? parseHex(line.substr(2)) : std::nullopt;
    if (!bytes) return fault(number, "odd digit count or a character that is not a hex digit");
    // The count covers all that follows it. In S1051234ABCD3C it is 05: two address bytes, two
    // data bytes and the checksum. The bytes 05 to CD add up to 0x1C3, and the inverse of C3 is
    // the checksum 3C.
    if (bytes->empty() || (*bytes)[0] != bytes->size() - 1)
        return fault(number, "count byte does not match the record length");
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes->size(); ++i) sum += (*bytes)[i];
    if (static_cast<uint8_t>(~sum & 0xFF) != bytes->back()) return fault(number, "bad checksum");
    std::size_t addressBytes = type == '2' || type == '8' ? 3 : type == '3' || type == '7' ? 4 : 2;
    // The 2 stands for the count byte and the checksum. Without this test the address loop and the
    // data range below could run past the record.
    if (bytes->size() < 2 + addressBytes) return fault(number, "record too short for its address");
    uint64_t address = 0;
    for (std::size_t i = 0; i < addressBytes; ++i) address = address << 8 | (*bytes)[1 + i];
    Bytes data(bytes->begin() + 1 + static_cast<std::ptrdiff_t>(addressBytes), bytes->end() - 1);
    // An S0 header matches none of these branches: its form and checksum are checked and its
    // content is dropped.
    if (type >= '1' && type <= '3') {
        records.push_back({address, std::move(data), number});
        ++dataRecords;
    } else if (type == '5' || type == '6') {
        // A count record carries the number of data records in its address field, so it is
        // compared with those read up to this line: after three of them S5030003F9 fits.
        if (static_cast<long>(address) != dataRecords)
            return fault(number, "count record does not match the data records");
    } else if (type >= '7') {
        ended = true;
    }
    return std::nullopt;
}

// One Intel HEX line: ':', count, offset, type, data, checksum.
std::optional<FileFault> parseIntelHexLine(const std::string &line, int number, std::vector<Record> &records,
                                           uint64_t &base, bool &ended) {
    if (ended) return fault(number, "a record after the end-of-file record");
    auto bytes = line.size() > 1 ? parseHex(line.substr(1)) : std::nullopt;
    // Reads line[0] without a length test, so the caller must not pass an empty line.
    if (line[0] != ':' || !bytes) return fault(number, "odd digit count or a character that is not a hex digit");
    // The 5 are the count, two offset bytes, the type and the checksum. :0300300002337A1E has 8
    // bytes and so 3 of data, and all 8 add up to 0x100, whose low byte is 0 as required.
    if (bytes->size() < 5 || (*bytes)[0] != bytes->size() - 5)
        return fault(number, "count byte does not match the record length");
    unsigned sum = 0;
    for (uint8_t b : *bytes) sum += b;
    if ((sum & 0xFF) != 0) return fault(number, "bad checksum");
    uint32_t offset = static_cast<uint32_t>((*bytes)[1] << 8 | (*bytes)[2]);
    uint8_t type = (*bytes)[3];
    Bytes data(bytes->begin() + 4, bytes->end() - 1);
    switch (type) {
    case 0x00:
        records.push_back({base + offset, std::move(data), number});
        break;
    case 0x01:
        if (!data.empty()) return fault(number, "end-of-file record with data");
        ended = true;
        break;
    case 0x02:
    case 0x04:
        if (data.size() != 2) return fault(number, "address record without 2 bytes");
        // The new base holds for the data records that follow until the next address record. Type
        // 02 with 1000 gives 0x10000, type 04 with 0800 gives 0x08000000.
        base = static_cast<uint64_t>(data[0] << 8 | data[1]) << (type == 0x02 ? 4 : 16);
        break;
    case 0x03:
    case 0x05:
        // Start addresses are checked for length and then ignored, as the image has no use for an
        // entry point.
        if (data.size() != 4) return fault(number, "start address record without 4 bytes");
        break;
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "bad record type %02X", type);
        return fault(number, text);
    }
    }
    return std::nullopt;
}

}  // namespace

FlashFileResult parseFlashText(const std::string &text) {
    FlashFileResult result;
    std::size_t first = text.find_first_not_of(" \t\r\n");
    // Not a fault: the caller can still hand such a file on. Empty text ends here too.
    if (first == std::string::npos || (text[first] != 'S' && text[first] != ':')) {
        result.unknownFormat = true;
        return result;
    }
    bool srecord = text[first] == 'S';
    std::vector<Record> records;
    long dataRecords = 0;
    uint64_t base = 0;
    bool ended = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::size_t start = line.find_first_not_of(" \t\r");
        // Blank lines are skipped after they are counted, so the number in a fault matches the
        // line in the file.
        if (start == std::string::npos) continue;
        std::size_t end = line.find_last_not_of(" \t\r");
        line = line.substr(start, end - start + 1);
        auto problem = srecord ? parseSrecordLine(line, number, records, dataRecords, ended)
                               : parseIntelHexLine(line, number, records, base, ended);
        if (problem) {
            result.fault = problem;
            return result;
        }
    }
    // An end record is demanded of Intel HEX alone; S-records without one are accepted.
    if (!srecord && !ended) {
        result.fault = fault(0, "no end-of-file record (the file may be cut short)");
        return result;
    }
    // A stable sort keeps records with the same address in file order, so the overlap fault below
    // names the later line.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record &a, const Record &b) { return a.address < b.address; });
    FlashImage image;
    image.format = srecord ? "S-record" : "Intel HEX";
    uint64_t next = 0;
    std::set<uint64_t> windows;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        if (r.data.empty()) continue;
        // An end of exactly 4 GiB is allowed: 16 bytes at 0xFFFFFFF0 still fit.
        if (r.address + r.data.size() > 0x100000000ull) {
            result.fault = fault(r.line, "data runs past 4 GiB");
            return result;
        }
        // Thanks to the sorting, comparing with the end of the previous record is enough. Repeated
        // data is refused even if its bytes are the same.
        if (!image.segments.empty() && r.address < next) {
            result.fault = fault(r.line, "data overlaps an earlier record");
            return result;
        }
        // A gap opens a new segment. After 16 bytes at 0x1000, a record at 0x1010 joins them and
        // one at 0x1030 starts the next segment.
        if (image.segments.empty() || r.address != next)
            image.segments.push_back({static_cast<uint32_t>(r.address), {}});
        Bytes &data = image.segments.back().data;
        data.insert(data.end(), r.data.begin(), r.data.end());
        // A record may touch two windows: 16 bytes at 0x1FFF8 end at 0x20007 and count for windows
        // 1 and 2. The set counts a window once however many records lie in it.
        for (uint64_t w = r.address >> 16; w <= (r.address + r.data.size() - 1) >> 16; ++w) windows.insert(w);
        next = r.address + r.data.size();
    }
    for (const Segment &s : image.segments) {
        image.bytes += s.data.size();
        image.crc = crc32(s.data.data(), s.data.size(), image.crc);
    }
    image.blocks = windows.size();
    result.image = std::move(image);
    return result;
}

namespace {

// The whole file, at most 64 MiB; a fault otherwise.
std::optional<FileFault> readWhole(const std::string &path, std::string &content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fault(0, "cannot be opened");
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    if (size > kMaximumFileBytes) return fault(0, "larger than 64 MiB");
    in.seekg(0);
    content.assign(size, '\0');
    in.read(content.data(), static_cast<std::streamsize>(size));
    if (!in) return fault(0, "cannot be read");
    return std::nullopt;
}

}  // namespace

FlashFileResult readBinaryFile(const std::string &path, uint32_t address) {
    FlashFileResult result;
    std::string content;
    if ((result.fault = readWhole(path, content))) return result;
    if (static_cast<uint64_t>(address) + content.size() > 0x100000000ull) {
        result.fault = fault(0, "runs past 4 GiB from its load address");
        return result;
    }
    FlashImage image;
    image.format = "raw binary";
    if (!content.empty()) {
        const std::size_t size = content.size();
        image.blocks =
            static_cast<std::size_t>(((static_cast<uint64_t>(address) + size - 1) >> 16) - (address >> 16) + 1);
        image.bytes = size;
        image.segments.push_back({address, Bytes(content.begin(), content.end())});
        image.crc = crc32(image.segments[0].data.data(), size);
    }
    result.image = std::move(image);
    return result;
}

std::string toSrecordText(const FlashImage &image) { return makeSrecord(image.segments, "HDR"); }

FlashFileResult readFlashFile(const std::string &path) {
    FlashFileResult result;
    std::string text;
    if ((result.fault = readWhole(path, text))) return result;
    return parseFlashText(text);
}

}  // namespace dornak::cli

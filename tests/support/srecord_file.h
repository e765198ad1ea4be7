// Motorola S-record files of test images: S3 records of 32 data bytes each
// and an S7 end record, with correct checksums.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace dornak::test {

struct ImageSegment {
    uint32_t address;
    std::vector<uint8_t> data;
};

inline void writeSrecordFile(const std::string &path, const std::vector<ImageSegment> &image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto record = [&out](char type, uint32_t address, const uint8_t *data, size_t n) {
        uint32_t sum = uint32_t(4 + n + 1);
        char text[8];
        std::snprintf(text, sizeof text, "S%c%02X", type, unsigned(4 + n + 1));
        out << text;
        for (int shift = 24; shift >= 0; shift -= 8) {
            uint8_t b = uint8_t(address >> shift);
            sum += b;
            std::snprintf(text, sizeof text, "%02X", b);
            out << text;
        }
        for (size_t i = 0; i < n; ++i) {
            sum += data[i];
            std::snprintf(text, sizeof text, "%02X", data[i]);
            out << text;
        }
        std::snprintf(text, sizeof text, "%02X", unsigned(uint8_t(~sum)));
        out << text << "\n";
    };
    for (const ImageSegment &s : image)
        for (size_t offset = 0; offset < s.data.size(); offset += 32)
            record('3', s.address + uint32_t(offset), s.data.data() + offset,
                   std::min<size_t>(32, s.data.size() - offset));
    record('7', 0, nullptr, 0);
}

}  // namespace dornak::test

// Motorola S-record files of test images: S3 records of 32 data bytes each
// and an S7 end record, with correct checksums.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace dornak::test {

struct ImageSegment {
    uint32_t address;
    std::vector<uint8_t> data;
};

// Bytes of a test image that differ with the seed (a linear congruential
// sequence), so that one segment or image is never mistaken for another.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return bytes;
}

inline void writeSrecordFile(const std::string &path, const std::vector<ImageSegment> &image) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    auto record = [&text](char type, uint32_t address, const uint8_t *data, size_t n) {
        auto put = [&text](uint8_t b) {
            text += digits[b >> 4];
            text += digits[b & 0xF];
        };
        const uint8_t count = uint8_t(4 + n + 1);
        uint32_t sum = count;
        text += 'S';
        text += type;
        put(count);
        for (int shift = 24; shift >= 0; shift -= 8) {
            uint8_t b = uint8_t(address >> shift);
            sum += b;
            put(b);
        }
        for (size_t i = 0; i < n; ++i) {
            sum += data[i];
            put(data[i]);
        }
        put(uint8_t(~sum));
        text += '\n';
    };
    for (const ImageSegment &s : image)
        for (size_t offset = 0; offset < s.data.size(); offset += 32)
            record('3', s.address + uint32_t(offset), s.data.data() + offset,
                   std::min<size_t>(32, s.data.size() - offset));
    record('7', 0, nullptr, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The data bytes of an S-record file (S1, S2 and S3 records) by address;
// checksums are not checked: the files come from the simulated interface.
inline std::map<uint32_t, uint8_t> readSrecordBytes(const std::string &path) {
    std::map<uint32_t, uint8_t> bytes;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    auto byteAt = [&line](size_t i) { return uint8_t(std::stoul(line.substr(2 + 2 * i, 2), nullptr, 16)); };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 4 || line[0] != 'S' || line[1] < '1' || line[1] > '3') continue;
        const size_t addressLength = size_t(line[1] - '0') + 1;
        const size_t count = byteAt(0);
        if (line.size() < 2 + 2 * (count + 1) || count < addressLength + 1) continue;
        uint32_t address = 0;
        for (size_t i = 0; i < addressLength; ++i) address = address << 8 | byteAt(1 + i);
        for (size_t i = 0; i + addressLength + 1 < count; ++i)
            bytes[address + uint32_t(i)] = byteAt(1 + addressLength + i);
    }
    return bytes;
}

inline std::map<uint32_t, uint8_t> imageBytes(const std::vector<ImageSegment> &image) {
    std::map<uint32_t, uint8_t> bytes;
    for (const ImageSegment &s : image)
        for (size_t i = 0; i < s.data.size(); ++i) bytes[s.address + uint32_t(i)] = s.data[i];
    return bytes;
}

}  // namespace dornak::test

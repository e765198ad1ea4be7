// Shared helpers of the converter tests: the generated flash files (made by
// tests/CMakeLists.txt with srec_cat and objcopy), a scratch folder, file
// access.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "image.h"

namespace dornak::frelmat::sim::test {

// multi.s37 (S3, S7), multi.s19 (S1 and S2 as srec_cat picks them, no
// termination record) and multi.hex hold the same three ranges; the tests
// run in the fixture folder.
struct Range {
    uint32_t begin;
    uint32_t end;
    std::vector<uint8_t> pattern;  // repeated from begin
};
inline const std::vector<Range> kMultiRanges = {
    {0xFF00, 0x10100, {0x11, 0x22, 0x33}},
    {0x10400, 0x10410, {0x5A}},
    {0x30000, 0x30800, {1, 2, 3, 4, 5, 6, 7}},
};
inline uint8_t multiByte(uint32_t address) {
    for (const Range &range : kMultiRanges)
        if (address >= range.begin && address < range.end)
            return range.pattern[(address - range.begin) % range.pattern.size()];
    return 0;
}

// frames.s28: objcopy's S2 records of 0x500 bytes counting 0..250 and again,
// at 0x00A04000, with an S0 header naming "frames.s28" and an S8 record.
constexpr uint32_t kFramesAddress = 0x00A04000;
constexpr size_t kFramesSize = 0x500;
inline uint8_t framesByte(size_t offset) { return static_cast<uint8_t>(offset % 251); }

inline std::vector<uint8_t> readBytes(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void writeText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A folder of its own under the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder() {
        // A name no earlier run used: the clock's count and a counter.
        static std::atomic<int> counter{0};
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("frelmat_test_" + std::to_string(now) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
    // Writes text into a file of the folder and returns its path as a string.
    std::string file(const std::string &name, const std::string &text) const {
        writeText(path_ / name, text);
        return (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

// (address, size) of every segment, block by block.
struct SegmentShape {
    uint32_t address;
    size_t size;
    uint8_t addressLength;
    bool operator==(const SegmentShape &) const = default;
};
inline void PrintTo(const SegmentShape &shape, std::ostream *out) {
    *out << std::hex << "{0x" << shape.address << ", 0x" << shape.size << ", " << std::dec << int{shape.addressLength}
         << "}";
}
inline std::vector<std::vector<SegmentShape>> shapeOf(const Image &image) {
    std::vector<std::vector<SegmentShape>> shape;
    for (const Block &block : image.blocks) {
        shape.emplace_back();
        for (const Segment &segment : block.segments)
            shape.back().push_back({segment.address, segment.size, segment.addressLength});
    }
    return shape;
}

}  // namespace dornak::frelmat::sim::test

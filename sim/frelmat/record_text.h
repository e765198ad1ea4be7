// Line reading and hex decoding shared by the two text readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace dornak::frelmat::sim {

// Walks a text line by line (LF or CR LF), numbering lines from 1 and
// trimming blanks, tabs and CR at both ends. The text is either in memory or
// a file read in blocks, so a file of any size needs only a buffer as long
// as its longest line. A reader can start at any line's offset (a replay of
// part of a file), numbering on from the lines before it.
//
// A line returned by next() stays valid until the next call. A line of
// kMaxLine characters or more (never a record: those have at most 521) is
// returned as its first kMaxLine characters with overlong() set, and the
// rest of it is skipped, so that a file without line ends costs no more
// memory than that.
class LineReader {
public:
    static constexpr size_t kMaxLine = 1u << 20;

    // The text in memory, from offset on.
    explicit LineReader(std::string_view text, uint64_t offset = 0, int64_t linesBefore = 0);
    // The file from its current position, which is offset.
    LineReader(std::FILE *file, uint64_t offset, int64_t linesBefore);

    // Goes on from another line's offset, numbering on from linesBefore:
    // within the bytes already read without reading again. wantedEnd, when
    // not 0, is where the caller expects to stop: the next read of the file
    // goes no further. False when the file cannot be positioned there.
    bool restart(uint64_t offset, int64_t linesBefore, uint64_t wantedEnd = 0);

    // False at the end of the text, or when reading the file failed.
    bool next(std::string_view &line);
    int64_t number() const { return number_; }
    // Offset in the text of the start of the line that next() returned.
    uint64_t lineOffset() const { return lineOffset_; }
    // Offset just past the line that next() returned (and its line end).
    uint64_t nextOffset() const { return dataOffset_ + begin_; }
    // Reading the file failed (next() then gave false before its end).
    bool failed() const { return failed_; }
    // The line that next() returned was cut at kMaxLine characters.
    bool overlong() const { return overlong_; }

private:
    bool fill();
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
    static std::string_view trim(std::string_view s) {
        while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
        while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
        return s;
    }

    std::FILE *file_ = nullptr;
    std::vector<char> buffer_;
    const char *data_ = nullptr;  // the text, or buffer_
    size_t begin_ = 0;            // first byte not yet returned
    size_t end_ = 0;              // end of the bytes at data_
    uint64_t dataOffset_ = 0;     // text offset of data_[0]
    uint64_t wantedEnd_ = 0;      // limit of the next read (restart), 0 for none
    bool atEnd_ = false;          // no more bytes beyond end_
    bool failed_ = false;
    bool overlong_ = false;
    bool skipping_ = false;  // the rest of an overlong line is still to be skipped
    int64_t number_ = 0;
    uint64_t lineOffset_ = 0;
};

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes pairs of hex digits into out (replacing its content) and adds up
// the bytes into sum. False when a character is not a hex digit or the
// number of digits is odd.
bool decodeHex(std::string_view digits, std::vector<uint8_t> &out, unsigned &sum);
// Whether every character is a hex digit.
bool allHex(std::string_view digits);

// Big-endian value of bytes[0..count).
inline uint32_t bigEndian(const uint8_t *bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace dornak::frelmat::sim

// File access of the converter: the only code that knows the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace dornak::frelmat::sim {

// Reading a file as a stream: position and size with 64-bit offsets.
bool seekFile(std::FILE *file, uint64_t offset);
// The file's size (the position is left at its end), or -1.
int64_t fileSize(std::FILE *file);

// Creates or truncates the file and writes bytes into it: 0 or kCannotWrite.
int32_t writeWholeFile(const std::string &path, const std::vector<uint8_t> &bytes);

// Longest path that fits the callers' 260-byte buffers with their zero.
constexpr size_t kMaxPathLength = 259;

// A file being written: bytes appended in order, and bytes written again at
// an offset already written (a header completed at the end).
class OutputFile {
public:
    virtual ~OutputFile() = default;
    virtual bool append(const uint8_t *data, size_t size) = 0;
    virtual bool writeAt(uint64_t offset, const uint8_t *data, size_t size) = 0;
    bool append(const std::vector<uint8_t> &bytes) { return append(bytes.data(), bytes.size()); }
};

// Writes a file's content and returns 0 or an error code.
using FileContent = std::function<int32_t(OutputFile &)>;

// Creates a new file in directory, named prefix + a number unique to this
// process and call + extension, without ever opening an existing file, and
// writes the content into it. 0 with path set, kBadArgument for an empty
// directory, kPathTooLong when the name would exceed kMaxPathLength,
// kCannotWrite, or the content's own error; on any failure the partly
// written file is removed.
int32_t createUniqueFile(const std::string &directory, const std::string &prefix, const std::string &extension,
                         const FileContent &content, std::string &path);

}  // namespace dornak::frelmat::sim

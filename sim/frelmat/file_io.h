// File access of the converter: the only code that knows the platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dornak::frelmat::sim {

// Reads a whole file: 0, kCannotRead, or kTooLarge when it holds more than
// limit bytes (checked before reading).
int32_t readWholeFile(const std::string &path, uint64_t limit, std::string &content);

// Creates or truncates the file and writes bytes into it: 0 or kCannotWrite.
int32_t writeWholeFile(const std::string &path, const std::vector<uint8_t> &bytes);

// Longest path that fits the callers' 260-byte buffers with their zero.
constexpr size_t kMaxPathLength = 259;

// Creates a new file in directory, named prefix + a number unique to this
// process and call + extension, without ever opening an existing file, and
// writes bytes into it. 0 with path set, kBadArgument for an empty
// directory, kPathTooLong when the name would exceed kMaxPathLength, or
// kCannotWrite (the partly written file is removed).
int32_t createUniqueFile(const std::string &directory, const std::string &prefix, const std::string &extension,
                         const std::vector<uint8_t> &bytes, std::string &path);

}  // namespace dornak::frelmat::sim

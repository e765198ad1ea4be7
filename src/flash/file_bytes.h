// Reads a file whole, less a header, into an owned buffer.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "core/library_state.h"

namespace dornak::flash {

struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;
};

// Reads the bytes after the first skip bytes of the file in binary mode.
// Gives 1, or -3 when the file cannot be opened, is shorter than skip or
// larger than one command can carry, or the buffer cannot be allocated.
inline int32_t readFileBytes(const std::string &path, int64_t skip, FileBytes &out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return result::kLibraryMissing;
    file.seekg(0, std::ios::end);
    const int64_t size = int64_t(file.tellg());
    if (size < skip || size - skip > 0x7FFFFFFF) return result::kLibraryMissing;
    const int64_t length = size - skip;
    out.data.reset(new (std::nothrow) uint8_t[size_t(length) + 1]());
    if (!out.data) return result::kLibraryMissing;
    file.seekg(skip, std::ios::beg);
    if (length > 0 && !file.read(reinterpret_cast<char *>(out.data.get()), std::streamsize(length))) {
        out.data.reset();
        return result::kLibraryMissing;
    }
    out.length = int32_t(length);
    return result::kOk;
}

}  // namespace dornak::flash

// Readers of flash files: Motorola S-record and Intel HEX text into an Image.
#pragma once

#include <cstdint>
#include <string_view>

#include "image.h"

namespace dornak::frelmat::sim {

// Flash files above this size are refused (kTooLarge) before they are read.
constexpr uint64_t kMaxSourceFileBytes = 64u << 20;

int32_t parseSrecord(std::string_view text, Image &image);
int32_t parseIntelHex(std::string_view text, Image &image);

// Picks the reader by the first character that is not blank: 'S' for
// S-record, ':' for Intel HEX; anything else (or nothing) is kUnknownFormat.
int32_t parseImage(std::string_view text, Image &image);

// Reads the file whole and parses it: 0, kCannotRead, kTooLarge, or the
// reader's error.
int32_t readImageFile(const char *path, Image &image);

}  // namespace dornak::frelmat::sim

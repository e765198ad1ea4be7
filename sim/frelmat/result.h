// Result codes of the converter stand-in.
//
// Every entry point that reports a status returns 0 for success or one of
// these codes. Codes are small positive numbers, so the low 16 bits of a
// failure are never 0. Errors found while reading a flash file also carry the
// 1-based line number of the offending record in bits 16-30 (0 when no line
// applies, 0x7FFF for line 32767 and beyond): result = code | line << 16.
// The two block-count entry points return a count, so they report a failure
// as the negated code.
#pragma once

#include <algorithm>
#include <cstdint>

namespace dornak::frelmat::sim {

enum FmError : int32_t {
    kOk = 0,
    kNoImage = 1,          // no file opened (or it was closed)
    kBadArgument = 2,      // null pointer, unknown mode, wrong room, block length below 3
    kOutOfRange = 3,       // block, segment or frame number outside the image
    kCannotRead = 4,       // source file missing or unreadable
    kCannotWrite = 5,      // output file cannot be created or written
    kUnknownFormat = 6,    // neither Motorola S-record nor Intel HEX, or an empty file
    kSyntax = 7,           // character that is not a hex digit, odd digit count, unknown record type
    kLength = 8,           // record length differs from its count byte, or wrong for its type
    kChecksum = 9,         // record checksum wrong
    kRecordCount = 10,     // S5/S6 count differs from the data records read
    kOverlap = 11,         // two records give the same address
    kAddressRange = 12,    // record runs past 4 GiB
    kEndRecord = 13,       // end-of-file record missing, repeated, or followed by records
    kTooLarge = 14,        // source file above the size limit
    kNotPrepared = 15,     // frame asked for before _FmToyotaSegmentToCanOpt
    kBufferTooSmall = 16,  // caller's buffer or length room too small
    kPathTooLong = 17,     // output path would not fit into 259 characters
    kInternal = 18,        // out of memory or another unexpected failure
    kSourceChanged = 19,   // source file no longer holds what was read when it was opened
};

// A reader error with the line it was found on.
constexpr int32_t withLine(int32_t code, int64_t line) {
    return code | static_cast<int32_t>(std::clamp<int64_t>(line, 0, 0x7FFF) << 16);
}

// The code part of a result, without the line.
constexpr int32_t codeOf(int32_t result) { return result & 0xFFFF; }
constexpr int32_t lineOf(int32_t result) { return (result >> 16) & 0x7FFF; }

}  // namespace dornak::frelmat::sim

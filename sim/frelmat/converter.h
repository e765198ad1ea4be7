// The converter's operations behind its 22 entry points, with the entry
// points' own signatures (frelmat_exports.cpp only forwards to them).
//
// One process-wide state, guarded by one mutex: the S-record image, the
// Toyota image with the frame data size prepared for each of its segments,
// and the mode and extra byte of _FmSetConvertInfo. The S-record and the
// Toyota entry points work on separate images; opening one replaces the
// image that was open, and a failed open leaves none. Every operation is
// safe to call from any thread and never throws.
//
// Results: 0 or an FmError code (result.h); the block counts return the
// count or the negated code. Out values are set to 0 on failure, except a
// length room found too small, which receives the length needed.
#pragma once

#include <cstdint>

namespace dornak::frelmat::sim {

// Frees the converter's state when the library is unloaded (not at a
// process exit, where a flash may still convert through it).
void releaseConverterState();

// Conversions. mode must be 0, 2 or 4 (else kBadArgument, nothing changed);
// mode and extra stay set for every later _FmConvertToCan. zero, zero2 and
// zero3 are reserved. The converted file goes into tempDirectory under a new
// name "Frelmat_<process>_<n>.can" (".bin" for convertToBin); outPath (260
// bytes) receives its path, or an empty string on failure.
int32_t setConvertInfo(int32_t mode, uint8_t extra);
int32_t convertToCan(int32_t zero, const char *source, const char *tempDirectory, char *outPath, int32_t zero2,
                     int32_t zero3);
int32_t convertToBin(int32_t zero, const char *source, const char *tempDirectory, char *outPath, int32_t zero2,
                     int32_t zero3);

// S-record image. mode must be 2; reserved1 and reserved2 are not used.
// four (the room of *bytes) must be 4. *length comes in as the room for the
// address (at least the segment's address length) and goes out as the
// address length 2, 3 or 4. srecSegmentData writes the transfer-data file
// (transfer_data.h) to filePath, creating or truncating it; one and one2 are
// reserved.
int32_t srecOpen(const char *source, const char *reserved1, const char *reserved2, int32_t mode);
int32_t srecClose();
int32_t srecBlockCount();
int32_t srecSegmentCount(int32_t block, int32_t *count);
int32_t srecSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four);
int32_t srecSegmentAddress(int32_t block, int32_t segment, uint32_t *address, int32_t *length);
int32_t srecSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength, const char *filePath, int32_t one,
                        int32_t one2);

// Toyota image: the same readers and division. mode must be 2, fileInfo
// (2128 bytes) receives the file record (toyota_file.h); tempDirectory and
// zero are not used. toyotaSegmentToCanOpt prepares the segment's frames with
// frameDataSize (1 to 1171) data bytes each, toyotaSegmentToCan with 1024;
// toyotaFrameCount and toyotaFrame then use the size last prepared for that
// segment (kNotPrepared before). *length of toyotaFrame comes in as the
// room of buffer and goes out as the frame's length; nothing is written
// past the room. toyotaSegmentStartEx reports the address length like
// srecSegmentAddress.
int32_t toyotaOpen(const char *source, const char *tempDirectory, int32_t zero, int32_t mode, uint8_t *fileInfo);
int32_t toyotaClose();
int32_t toyotaBlockCount();
int32_t toyotaSegmentCount(int32_t block, int32_t *count);
int32_t toyotaSegmentToCan(int32_t block, int32_t segment);
int32_t toyotaSegmentToCanOpt(int32_t block, int32_t segment, int32_t frameDataSize);
int32_t toyotaFrameCount(int32_t block, int32_t segment, int32_t *count);
int32_t toyotaFrame(int32_t block, int32_t segment, int32_t frame, uint8_t *buffer, int32_t *length);
int32_t toyotaSegmentStart(int32_t block, int32_t segment, uint32_t *address, int32_t four);
int32_t toyotaSegmentStartEx(int32_t block, int32_t segment, uint32_t *address, int32_t *length);
int32_t toyotaSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four);
int32_t toyotaSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength, const char *filePath, int32_t one,
                          int32_t one2);

}  // namespace dornak::frelmat::sim

// The flash-file converter library's binary interface: the entry points that
// the library looks up by name. Shared by the library and by the converter
// stand-in, which implements the same entry points.
//
// Block, segment and frame numbers count from 0. Unless stated, an entry
// point returns 0 for success and a non-zero converter error otherwise.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define FM_CALL __cdecl
#else
#define FM_CALL
#endif

namespace dornak::frelmat {

constexpr int kPathCapacity = 260;    // output path buffer of the conversions
constexpr int kFileInfoSize = 2128;   // fileInfo record of _FmToyotaOpen
constexpr int kFrameCapacity = 1177;  // largest frame _FmToyotaFrame hands out

// mode 0, 2 or 4; sets up the next _FmConvertToCan. Result not relied on.
using FmSetConvertInfoFn = int32_t(FM_CALL *)(int32_t mode, uint8_t extra);
// (0, source path, temporary directory, out path: 260 bytes, 0, 0): writes the
// converted file and puts its path into outPath. Success: low 16 bits 0.
using FmConvertFn = int32_t(FM_CALL *)(int32_t zero, const char *source, const char *tempDirectory, char *outPath,
                                       int32_t zero2, int32_t zero3);
// (source path, "", "", 2). Success: low 16 bits 0.
using FmSrecOpenFn = int32_t(FM_CALL *)(const char *source, const char *reserved1, const char *reserved2, int32_t mode);
using FmCloseFn = int32_t(FM_CALL *)();
using FmBlockCountFn = int32_t(FM_CALL *)();
using FmSegmentCountFn = int32_t(FM_CALL *)(int32_t block, int32_t *count);
using FmSegmentSizeFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, uint32_t *bytes, int32_t four);
// length: in 4 (room), out the address length 2, 3 or 4.
using FmSegmentAddressFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, uint32_t *address, int32_t *length);
// Writes the segment's transfer data into filePath.
using FmSegmentDataFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, int32_t maxBlockLength, const char *filePath,
                                           int32_t one, int32_t one2);
// (source path, temporary directory, 0, 2, fileInfo of 2128 bytes).
using FmToyotaOpenFn = int32_t(FM_CALL *)(const char *source, const char *tempDirectory, int32_t zero, int32_t mode,
                                          uint8_t *fileInfo);
using FmFrameCountFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, int32_t *count);
// length: in the buffer's room (1177), out the frame's length.
using FmFrameFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, int32_t frame, uint8_t *buffer, int32_t *length);
using FmSegmentStartFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, uint32_t *address, int32_t four);
using FmSegmentStartExFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, uint32_t *address, int32_t *length);
using FmSegmentToCanFn = int32_t(FM_CALL *)(int32_t block, int32_t segment);
// Prepares the segment's frames with frameDataSize (1024 or 256) data bytes each.
using FmSegmentToCanOptFn = int32_t(FM_CALL *)(int32_t block, int32_t segment, int32_t frameDataSize);

#define DORNAK_FRELMAT_ENTRY_POINTS(X)             \
    X(_FmConvertToCan, FmConvertFn)                \
    X(_FmConvertToBin, FmConvertFn)                \
    X(_FmSetConvertInfo, FmSetConvertInfoFn)       \
    X(_FmSrecOpen, FmSrecOpenFn)                   \
    X(_FmSrecClose, FmCloseFn)                     \
    X(_FmSrecBlockCount, FmBlockCountFn)           \
    X(_FmSrecSegmentCount, FmSegmentCountFn)       \
    X(_FmSrecSegmentSize, FmSegmentSizeFn)         \
    X(_FmSrecSegmentAddress, FmSegmentAddressFn)   \
    X(_FmSrecSegmentData, FmSegmentDataFn)         \
    X(_FmToyotaOpen, FmToyotaOpenFn)               \
    X(_FmToyotaClose, FmCloseFn)                   \
    X(_FmToyotaBlockCount, FmBlockCountFn)         \
    X(_FmToyotaSegmentCount, FmSegmentCountFn)     \
    X(_FmToyotaFrameCount, FmFrameCountFn)         \
    X(_FmToyotaFrame, FmFrameFn)                   \
    X(_FmToyotaSegmentStart, FmSegmentStartFn)     \
    X(_FmToyotaSegmentStartEx, FmSegmentStartExFn) \
    X(_FmToyotaSegmentSize, FmSegmentSizeFn)       \
    X(_FmToyotaSegmentData, FmSegmentDataFn)       \
    X(_FmToyotaSegmentToCan, FmSegmentToCanFn)     \
    X(_FmToyotaSegmentToCanOpt, FmSegmentToCanOptFn)

}  // namespace dornak::frelmat

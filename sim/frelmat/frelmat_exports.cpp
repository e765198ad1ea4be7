// The 22 exported entry points of the converter: extern "C", cdecl, named
// exactly as the library looks them up (Frelmat.def lists them for Win32).
// Each forwards to the operation of the same name in converter.h.
#include <type_traits>

#include "converter.h"
#include "frelmat/frelmat_api.h"

#if defined(_WIN32)
#define FM_EXPORT
#else
#define FM_EXPORT __attribute__((visibility("default")))
#endif

namespace sim = dornak::frelmat::sim;

extern "C" {

FM_EXPORT int32_t FM_CALL _FmConvertToCan(int32_t zero, const char *source, const char *tempDirectory,
                                          char *outPath, int32_t zero2, int32_t zero3) {
    return sim::convertToCan(zero, source, tempDirectory, outPath, zero2, zero3);
}
FM_EXPORT int32_t FM_CALL _FmConvertToBin(int32_t zero, const char *source, const char *tempDirectory,
                                          char *outPath, int32_t zero2, int32_t zero3) {
    return sim::convertToBin(zero, source, tempDirectory, outPath, zero2, zero3);
}
FM_EXPORT int32_t FM_CALL _FmSetConvertInfo(int32_t mode, uint8_t extra) { return sim::setConvertInfo(mode, extra); }

FM_EXPORT int32_t FM_CALL _FmSrecOpen(const char *source, const char *reserved1, const char *reserved2,
                                      int32_t mode) {
    return sim::srecOpen(source, reserved1, reserved2, mode);
}
FM_EXPORT int32_t FM_CALL _FmSrecClose() { return sim::srecClose(); }
FM_EXPORT int32_t FM_CALL _FmSrecBlockCount() { return sim::srecBlockCount(); }
FM_EXPORT int32_t FM_CALL _FmSrecSegmentCount(int32_t block, int32_t *count) {
    return sim::srecSegmentCount(block, count);
}
FM_EXPORT int32_t FM_CALL _FmSrecSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four) {
    return sim::srecSegmentSize(block, segment, bytes, four);
}
FM_EXPORT int32_t FM_CALL _FmSrecSegmentAddress(int32_t block, int32_t segment, uint32_t *address,
                                                int32_t *length) {
    return sim::srecSegmentAddress(block, segment, address, length);
}
FM_EXPORT int32_t FM_CALL _FmSrecSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength,
                                             const char *filePath, int32_t one, int32_t one2) {
    return sim::srecSegmentData(block, segment, maxBlockLength, filePath, one, one2);
}

FM_EXPORT int32_t FM_CALL _FmToyotaOpen(const char *source, const char *tempDirectory, int32_t zero, int32_t mode,
                                        uint8_t *fileInfo) {
    return sim::toyotaOpen(source, tempDirectory, zero, mode, fileInfo);
}
FM_EXPORT int32_t FM_CALL _FmToyotaClose() { return sim::toyotaClose(); }
FM_EXPORT int32_t FM_CALL _FmToyotaBlockCount() { return sim::toyotaBlockCount(); }
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentCount(int32_t block, int32_t *count) {
    return sim::toyotaSegmentCount(block, count);
}
FM_EXPORT int32_t FM_CALL _FmToyotaFrameCount(int32_t block, int32_t segment, int32_t *count) {
    return sim::toyotaFrameCount(block, segment, count);
}
FM_EXPORT int32_t FM_CALL _FmToyotaFrame(int32_t block, int32_t segment, int32_t frame, uint8_t *buffer,
                                         int32_t *length) {
    return sim::toyotaFrame(block, segment, frame, buffer, length);
}
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentStart(int32_t block, int32_t segment, uint32_t *address, int32_t four) {
    return sim::toyotaSegmentStart(block, segment, address, four);
}
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentStartEx(int32_t block, int32_t segment, uint32_t *address,
                                                  int32_t *length) {
    return sim::toyotaSegmentStartEx(block, segment, address, length);
}
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four) {
    return sim::toyotaSegmentSize(block, segment, bytes, four);
}
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength,
                                               const char *filePath, int32_t one, int32_t one2) {
    return sim::toyotaSegmentData(block, segment, maxBlockLength, filePath, one, one2);
}
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentToCan(int32_t block, int32_t segment) {
    return sim::toyotaSegmentToCan(block, segment);
}
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentToCanOpt(int32_t block, int32_t segment, int32_t frameDataSize) {
    return sim::toyotaSegmentToCanOpt(block, segment, frameDataSize);
}

}  // extern "C"

// Every entry point of the interface exists here with exactly its type.
#define FM_CHECK_SIGNATURE(name, type) \
    static_assert(std::is_same_v<decltype(&name), dornak::frelmat::type>, #name " has the wrong signature");
DORNAK_FRELMAT_ENTRY_POINTS(FM_CHECK_SIGNATURE)
#undef FM_CHECK_SIGNATURE

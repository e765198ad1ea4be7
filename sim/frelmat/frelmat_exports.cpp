// The 22 exported entry points of the converter: extern "C", cdecl, named
// exactly as the library looks them up (Frelmat.def lists them for Win32).
// Each forwards to the operation of the same name in converter.h.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "converter.h"
#include "frelmat_api.h"
#include "result.h"

#if defined(_WIN32)
#include <windows.h>
#define FM_EXPORT
#else
#define FM_EXPORT __attribute__((visibility("default")))
#endif

namespace sim = dornak::frelmat::sim;

namespace {

// What the last entry point that read a source file found wrong with it,
// for FmSimErrorText; "" after it read one without fault.
std::mutex errorTextMutex;
std::string errorText;

const char *faultName(int32_t code) {
    switch (code) {
    case sim::kCannotRead:
        return "cannot be read";
    case sim::kUnknownFormat:
        return "neither an S-record nor an Intel HEX file, or empty";
    case sim::kSyntax:
        return "not a record: a character that is no hex digit, an odd digit count or an unknown record type";
    case sim::kLength:
        return "record length differs from its count byte or is wrong for its type";
    case sim::kChecksum:
        return "bad checksum";
    case sim::kRecordCount:
        return "count record does not match the data records read";
    case sim::kOverlap:
        return "overlap: two records give the same address";
    case sim::kAddressRange:
        return "record runs past 4 GiB";
    case sim::kEndRecord:
        return "end record missing, repeated or followed by records";
    case sim::kTooLarge:
        return "larger than the size limit";
    case sim::kSourceChanged:
        return "changed while it was read";
    case sim::kCannotWrite:
        return "converted file cannot be written";
    default:
        return "cannot be converted";
    }
}

// Keeps the text of a file-reading entry point's result and gives the result.
int32_t noteSource(const char *source, int32_t result) {
    std::string text;
    if (sim::codeOf(result) != 0) {
        char line[768];
        const int32_t number = (result >> 16) & 0x7FFF;
        if (number != 0)
            std::snprintf(line, sizeof line, "%.500s: line %d: %s (error %d)", source != nullptr ? source : "",
                          int(number), faultName(sim::codeOf(result)), int(sim::codeOf(result)));
        else
            std::snprintf(line, sizeof line, "%.500s: %s (error %d)", source != nullptr ? source : "",
                          faultName(sim::codeOf(result)), int(sim::codeOf(result)));
        text = line;
    }
    std::lock_guard<std::mutex> lock(errorTextMutex);
    errorText = std::move(text);
    return result;
}

}  // namespace

extern "C" {

FM_EXPORT int32_t FM_CALL _FmConvertToCan(int32_t zero, const char *source, const char *tempDirectory, char *outPath,
                                          int32_t zero2, int32_t zero3) {
    return noteSource(source, sim::convertToCan(zero, source, tempDirectory, outPath, zero2, zero3));
}
FM_EXPORT int32_t FM_CALL _FmConvertToBin(int32_t zero, const char *source, const char *tempDirectory, char *outPath,
                                          int32_t zero2, int32_t zero3) {
    return noteSource(source, sim::convertToBin(zero, source, tempDirectory, outPath, zero2, zero3));
}
FM_EXPORT int32_t FM_CALL _FmSetConvertInfo(int32_t mode, uint8_t extra) { return sim::setConvertInfo(mode, extra); }

FM_EXPORT int32_t FM_CALL _FmSrecOpen(const char *source, const char *reserved1, const char *reserved2, int32_t mode) {
    return noteSource(source, sim::srecOpen(source, reserved1, reserved2, mode));
}
FM_EXPORT int32_t FM_CALL _FmSrecClose() { return sim::srecClose(); }
FM_EXPORT int32_t FM_CALL _FmSrecBlockCount() { return sim::srecBlockCount(); }
FM_EXPORT int32_t FM_CALL _FmSrecSegmentCount(int32_t block, int32_t *count) {
    return sim::srecSegmentCount(block, count);
}
FM_EXPORT int32_t FM_CALL _FmSrecSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four) {
    return sim::srecSegmentSize(block, segment, bytes, four);
}
FM_EXPORT int32_t FM_CALL _FmSrecSegmentAddress(int32_t block, int32_t segment, uint32_t *address, int32_t *length) {
    return sim::srecSegmentAddress(block, segment, address, length);
}
FM_EXPORT int32_t FM_CALL _FmSrecSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength,
                                             const char *filePath, int32_t one, int32_t one2) {
    return sim::srecSegmentData(block, segment, maxBlockLength, filePath, one, one2);
}

FM_EXPORT int32_t FM_CALL _FmToyotaOpen(const char *source, const char *tempDirectory, int32_t zero, int32_t mode,
                                        uint8_t *fileInfo) {
    return noteSource(source, sim::toyotaOpen(source, tempDirectory, zero, mode, fileInfo));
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
FM_EXPORT int32_t FM_CALL _FmToyotaSegmentStartEx(int32_t block, int32_t segment, uint32_t *address, int32_t *length) {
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

// The stand-in's own query: why the last conversion or open of a source file
// failed ("<file>: line <n>: <fault> (error <code>)"), "" after a success.
// Copies at most capacity - 1 characters and a terminating zero; returns the
// text's full length.
FM_EXPORT int32_t FM_CALL FmSimErrorText(char *buffer, int32_t capacity) {
    std::lock_guard<std::mutex> lock(errorTextMutex);
    if (buffer != nullptr && capacity > 0) {
        const size_t n = std::min(errorText.size(), size_t(capacity - 1));
        std::memcpy(buffer, errorText.data(), n);
        buffer[n] = '\0';
    }
    return int32_t(errorText.size());
}

}  // extern "C"

// Every entry point of the interface exists here with exactly its type.
#define FM_CHECK_SIGNATURE(name, type) \
    static_assert(std::is_same_v<decltype(&name), dornak::frelmat::type>, #name " has the wrong signature");
DORNAK_FRELMAT_ENTRY_POINTS(FM_CHECK_SIGNATURE)
#undef FM_CHECK_SIGNATURE

#if defined(_WIN32)
// Unloaded by FreeLibrary (reserved is null; at a process exit it is not):
// the converter's state goes with the library, so that a host that loads it
// for each vehicle keeps nothing of it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) sim::releaseConverterState();
    return TRUE;
}
#endif

// Test fixture: a converter library that forwards every entry point to the
// real one (FLIPPING_CONVERTER_TARGET) and flips one data byte of the first
// TransferData record of the first segment it writes. The download then
// succeeds with every answer positive while the ECU keeps a wrong byte: the
// case that only a check of the ECU's memory can find.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frelmat_api.h"

using namespace dornak::frelmat;

namespace {

void *target() {
    static void *handle = [] {
        const char *path = std::getenv("FLIPPING_CONVERTER_TARGET");
        void *h = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (h == nullptr) std::fprintf(stderr, "flipping converter: cannot load the real converter\n");
        return h;
    }();
    return handle;
}

template <typename Fn>
Fn real(const char *name) {
    void *h = target();
    return h == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(h, name));
}

bool flipped = false;

// Records of a 16-bit big-endian length and a TransferData request (36,
// counter, data): the first data byte of the first record is inverted.
void flipFirstDataByte(const char *path) {
    std::FILE *f = std::fopen(path, "r+b");
    if (f == nullptr) return;
    unsigned char head[5];
    if (std::fread(head, 1, sizeof head, f) == sizeof head && (head[0] << 8 | head[1]) >= 3 && head[2] == 0x36) {
        unsigned char b = static_cast<unsigned char>(~head[4]);
        std::fseek(f, 4, SEEK_SET);
        std::fwrite(&b, 1, 1, f);
        flipped = true;
    }
    std::fclose(f);
}

}  // namespace

#define EXPORTED extern "C" __attribute__((visibility("default"))) int32_t
#define CALL(Fn, name, ...)               \
    static const Fn fn = real<Fn>(#name); \
    return fn == nullptr ? -1 : fn(__VA_ARGS__)

EXPORTED _FmConvertToCan(int32_t a, const char *b, const char *c, char *d, int32_t e, int32_t f) {
    CALL(FmConvertFn, _FmConvertToCan, a, b, c, d, e, f);
}
EXPORTED _FmConvertToBin(int32_t a, const char *b, const char *c, char *d, int32_t e, int32_t f) {
    CALL(FmConvertFn, _FmConvertToBin, a, b, c, d, e, f);
}
EXPORTED _FmSetConvertInfo(int32_t a, uint8_t b) { CALL(FmSetConvertInfoFn, _FmSetConvertInfo, a, b); }
EXPORTED _FmSrecOpen(const char *a, const char *b, const char *c, int32_t d) {
    CALL(FmSrecOpenFn, _FmSrecOpen, a, b, c, d);
}
EXPORTED _FmSrecClose() { CALL(FmCloseFn, _FmSrecClose); }
EXPORTED _FmSrecBlockCount() { CALL(FmBlockCountFn, _FmSrecBlockCount); }
EXPORTED _FmSrecSegmentCount(int32_t a, int32_t *b) { CALL(FmSegmentCountFn, _FmSrecSegmentCount, a, b); }
EXPORTED _FmSrecSegmentSize(int32_t a, int32_t b, uint32_t *c, int32_t d) {
    CALL(FmSegmentSizeFn, _FmSrecSegmentSize, a, b, c, d);
}
EXPORTED _FmSrecSegmentAddress(int32_t a, int32_t b, uint32_t *c, int32_t *d) {
    CALL(FmSegmentAddressFn, _FmSrecSegmentAddress, a, b, c, d);
}
EXPORTED _FmSrecSegmentData(int32_t a, int32_t b, int32_t c, const char *d, int32_t e, int32_t f) {
    static const FmSegmentDataFn fn = real<FmSegmentDataFn>("_FmSrecSegmentData");
    int32_t r = fn == nullptr ? -1 : fn(a, b, c, d, e, f);
    if (r == 0 && !flipped) flipFirstDataByte(d);
    return r;
}
EXPORTED _FmToyotaOpen(const char *a, const char *b, int32_t c, int32_t d, uint8_t *e) {
    CALL(FmToyotaOpenFn, _FmToyotaOpen, a, b, c, d, e);
}
EXPORTED _FmToyotaClose() { CALL(FmCloseFn, _FmToyotaClose); }
EXPORTED _FmToyotaBlockCount() { CALL(FmBlockCountFn, _FmToyotaBlockCount); }
EXPORTED _FmToyotaSegmentCount(int32_t a, int32_t *b) { CALL(FmSegmentCountFn, _FmToyotaSegmentCount, a, b); }
EXPORTED _FmToyotaFrameCount(int32_t a, int32_t b, int32_t *c) { CALL(FmFrameCountFn, _FmToyotaFrameCount, a, b, c); }
EXPORTED _FmToyotaFrame(int32_t a, int32_t b, int32_t c, uint8_t *d, int32_t *e) {
    CALL(FmFrameFn, _FmToyotaFrame, a, b, c, d, e);
}
EXPORTED _FmToyotaSegmentStart(int32_t a, int32_t b, uint32_t *c, int32_t d) {
    CALL(FmSegmentStartFn, _FmToyotaSegmentStart, a, b, c, d);
}
EXPORTED _FmToyotaSegmentStartEx(int32_t a, int32_t b, uint32_t *c, int32_t *d) {
    CALL(FmSegmentStartExFn, _FmToyotaSegmentStartEx, a, b, c, d);
}
EXPORTED _FmToyotaSegmentSize(int32_t a, int32_t b, uint32_t *c, int32_t d) {
    CALL(FmSegmentSizeFn, _FmToyotaSegmentSize, a, b, c, d);
}
EXPORTED _FmToyotaSegmentData(int32_t a, int32_t b, int32_t c, const char *d, int32_t e, int32_t f) {
    CALL(FmSegmentDataFn, _FmToyotaSegmentData, a, b, c, d, e, f);
}
EXPORTED _FmToyotaSegmentToCan(int32_t a, int32_t b) { CALL(FmSegmentToCanFn, _FmToyotaSegmentToCan, a, b); }
EXPORTED _FmToyotaSegmentToCanOpt(int32_t a, int32_t b, int32_t c) {
    CALL(FmSegmentToCanOptFn, _FmToyotaSegmentToCanOpt, a, b, c);
}

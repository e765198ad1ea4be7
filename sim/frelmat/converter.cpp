#include "converter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "converted_file.h"
#include "crc32.h"
#include "file_io.h"
#include "image_reader.h"
#include "result.h"
#include "toyota_file.h"
#include "transfer_data.h"

namespace dornak::frelmat::sim {

namespace {

// frameDataSize has the same shape as image.blocks, so a block and segment index accepted by
// findSegment is valid in it too. Both must be replaced together.
struct ToyotaFile {
    Image image;
    // Frame data size prepared per block and segment; 0 while unprepared.
    std::vector<std::vector<int32_t>> frameDataSize;
    // The bytes of the segment whose frames were asked for last, so that a
    // segment is read once for all of its frames.
    int32_t cachedBlock = -1;
    // -1 equals no index that findSegment accepts, so the first frame request after an open has to
    // read its segment.
    int32_t cachedSegment = -1;
    std::vector<uint8_t> cachedData;
};

// Every member below the mutex is read and written only while it is held. An empty optional means
// that no file of that kind is open.
struct ConverterState {
    std::mutex mutex;
    std::optional<Image> srecImage;
    std::optional<ToyotaFile> toyota;
    // Lets toyotaFrame notice that the file was closed or replaced while it read without the lock.
    // A failed open counts too, since it also drops the former file.
    uint64_t toyotaGeneration = 0;  // counts Toyota opens and closes
    uint8_t convertMode = 0;
    uint8_t convertExtra = 0;
};

// Not destroyed at process exit: a flash that runs on while the process
// exits still converts through it. Unloading the library (dlclose) frees it.
// Win32: freed when FreeLibrary unloads the library (frelmat_exports.cpp),
// kept at a process exit.
std::atomic<ConverterState *> createdState{nullptr};

#if !defined(_WIN32)
// Tied to this library (__cxa_atexit with its own __dso_handle, as glibc's
// atexit in a shared library is): a dlclose runs it, so it never runs after
// the library is unmapped, also under ThreadSanitizer, whose atexit
// interceptor registers for the program.
extern "C" int __cxa_atexit(void (*)(void *), void *, void *);
extern "C" void *__dso_handle;
// glibc runs a dlopened library's teardown in one of two orders: dlclose
// runs the destructor functions first, then the library's exit handlers;
// exit() runs the exit handlers registered after the program started (as
// the one the first use registers), while other threads may still convert,
// and the destructor functions afterwards, when the loader finalises the
// libraries. That handler having run first therefore means process exit:
// the state stays.
std::atomic<bool> exitHandlersRan{false};
void noteExitHandlers(void *) { exitHandlersRan = true; }
void watchForExit() { __cxa_atexit(noteExitHandlers, nullptr, &__dso_handle); }
#else
void watchForExit() {}
#endif

ConverterState &converterState() {
    static ConverterState *state = [] {
        watchForExit();
        auto *made = new ConverterState;
        createdState = made;
        return made;
    }();
    return *state;
}

#if !defined(_WIN32)
__attribute__((destructor)) void releaseAtUnload() {
    if (!exitHandlersRan) delete createdState.exchange(nullptr);
}
#endif

// Runs an operation, turning an escaping exception (out of memory) into
// kInternal: no exception crosses the entry points.
template <typename Operation>
int32_t guarded(Operation operation) {
    try {
        return operation();
    } catch (...) {
        return kInternal;
    }
}

// Run before the argument checks, so an early error return leaves 0 in the caller's variable. Null
// is tolerated because the null check comes later.
template <typename T>
void clearOut(T *out) {
    if (out != nullptr) *out = 0;
}

// The returned pointer refers into the state, so it may be used only while the caller holds the
// mutex.
const Image *srecImage(const ConverterState &state) { return state.srecImage ? &*state.srecImage : nullptr; }
const Image *toyotaImage(const ConverterState &state) { return state.toyota ? &state.toyota->image : nullptr; }

// On success found points into the image and is valid only as long as the image is neither
// replaced nor closed. On an error it is null. With two segments in block 0, segments 0 and 1 are
// found and segment 2 gives kOutOfRange.
int32_t findSegment(const Image *image, int32_t block, int32_t segment, const Segment *&found) {
    found = nullptr;
    if (image == nullptr) return kNoImage;
    if (block < 0 || static_cast<size_t>(block) >= image->blocks.size()) return kOutOfRange;
    const std::vector<Segment> &segments = image->blocks[static_cast<size_t>(block)].segments;
    if (segment < 0 || static_cast<size_t>(segment) >= segments.size()) return kOutOfRange;
    found = &segments[static_cast<size_t>(segment)];
    return kOk;
}

// The return value carries the count itself, so the error code is negated here, unlike in the
// other queries.
int32_t blockCount(const Image *image) {
    if (image == nullptr) return -kNoImage;
    return static_cast<int32_t>(image->blocks.size());
}

int32_t segmentCount(const Image *image, int32_t block, int32_t *count) {
    clearOut(count);
    if (count == nullptr) return kBadArgument;
    if (image == nullptr) return kNoImage;
    if (block < 0 || static_cast<size_t>(block) >= image->blocks.size()) return kOutOfRange;
    *count = static_cast<int32_t>(image->blocks[static_cast<size_t>(block)].segments.size());
    return kOk;
}

// The argument four must be exactly 4, the size in bytes of the value written to bytes.
int32_t segmentSize(const Image *image, int32_t block, int32_t segment, uint32_t *bytes, int32_t four) {
    clearOut(bytes);
    if (bytes == nullptr || four != 4) return kBadArgument;
    const Segment *found = nullptr;
    if (int32_t result = findSegment(image, block, segment, found); result != kOk) return result;
    *bytes = found->size;
    return kOk;
}

// length is both input and output: the caller passes the room it has and gets back the address
// length of the segment. With room 2 and an address length of 4 the call sets *length to 4, leaves
// *address at 0 and returns kBufferTooSmall.
int32_t segmentAddress(const Image *image, int32_t block, int32_t segment, uint32_t *address, int32_t *length) {
    clearOut(address);
    if (address == nullptr || length == nullptr) return kBadArgument;
    const Segment *found = nullptr;
    if (int32_t result = findSegment(image, block, segment, found); result != kOk) {
        *length = 0;
        return result;
    }
    // Must be saved before the next line overwrites it with the needed length.
    const int32_t room = *length;
    *length = found->addressLength;
    if (room < found->addressLength) return kBufferTooSmall;
    *address = found->address;
    return kOk;
}

// Finds the segment under the lock, then reads its bytes, builds the
// transfer data and writes it after releasing it.
int32_t segmentData(const Image *(*imageOf)(const ConverterState &), int32_t block, int32_t segment,
                    int32_t maxBlockLength, const char *filePath) {
    if (filePath == nullptr || *filePath == '\0') return kBadArgument;
    SegmentSource source;
    {
        ConverterState &state = converterState();
        std::lock_guard lock(state.mutex);
        const Segment *found = nullptr;
        if (int32_t result = findSegment(imageOf(state), block, segment, found); result != kOk) return result;
        // found points into the shared image, which another thread may replace once the lock is
        // gone, so only source is used after this block.
        source = segmentSource(*imageOf(state), *found);
    }
    // Tested after the lookup, so a missing image or segment is reported ahead of a bad block
    // length.
    if (maxBlockLength < 3) return kBadArgument;
    std::vector<uint8_t> data;
    if (int32_t result = readSegment(source, data); result != kOk) return result;
    std::vector<uint8_t> transferData;
    if (int32_t result = buildTransferData(data, maxBlockLength, transferData); result != kOk) return result;
    // The target file is touched only after reading and building have succeeded.
    return writeWholeFile(filePath, transferData);
}

int32_t convert(bool withHeader, const char *source, const char *tempDirectory, char *outPath) {
    if (outPath != nullptr) outPath[0] = '\0';
    if (source == nullptr || *source == '\0' || tempDirectory == nullptr || outPath == nullptr) return kBadArgument;
    Image image;
    // The image is local, so a conversion neither needs nor disturbs the files opened by srecOpen
    // and toyotaOpen.
    if (int32_t result = readImageFile(source, image); result != kOk) return result;

    uint8_t mode = 0;
    uint8_t extra = 0;
    {
        ConverterState &state = converterState();
        std::lock_guard lock(state.mutex);
        // Both values are copied under one lock, so they come from the same setConvertInfo call.
        mode = state.convertMode;
        extra = state.convertExtra;
    }
    std::string path;
    // Supplies the file's content to createUniqueFile. It captures by reference, so it must not
    // outlive this call.
    auto content = [&](OutputFile &out) { return writeConvertedFile(image, withHeader, mode, extra, out); };
    if (int32_t result = createUniqueFile(tempDirectory, "Frelmat_", withHeader ? ".can" : ".bin", content, path);
        result != kOk)
        return result;
    // size() + 1 includes the terminating zero, for which the caller's buffer must have room. On
    // any earlier error outPath stays an empty string.
    std::memcpy(outPath, path.c_str(), path.size() + 1);
    return kOk;
}

// CRC-32 of all of the image's bytes in address order, read from its source.
int32_t imageCrc(const Image &image, uint32_t &crc) {
    // Each segment continues the CRC of the one before, so the result equals one CRC over the
    // joined data. Gaps between segments contribute nothing.
    crc = 0;
    std::vector<uint8_t> data;
    for (const Block &block : image.blocks)
        for (const Segment &segment : block.segments) {
            if (int32_t result = readSegment(image, segment, data); result != kOk) return result;
            crc = crc32(data.data(), data.size(), crc);
        }
    return kOk;
}

// Reads the file outside the lock, then installs the image (none on
// failure) under it.
template <typename Install>
int32_t openImage(const char *source, bool argumentsValid, Install install) {
    Image image;
    // Invalid arguments skip the read but not the installation below, so a rejected open also
    // closes the file that was open before.
    int32_t result = argumentsValid ? readImageFile(source, image) : kBadArgument;
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    // install runs with the mutex held and must not call a function that locks it again. It may
    // move from the image, which is not used afterwards.
    install(state, result == kOk ? &image : nullptr);
    return result;
}

}  // namespace

void releaseConverterState() { delete createdState.exchange(nullptr); }

int32_t setConvertInfo(int32_t mode, uint8_t extra) {
    // A refused mode leaves both the former mode and the former extra byte in force.
    if (mode != 0 && mode != 2 && mode != 4) return kBadArgument;
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    state.convertMode = static_cast<uint8_t>(mode);
    state.convertExtra = extra;
    return kOk;
}

// The unnamed arguments are ignored. The result is a file with the header, ending in .can.
int32_t convertToCan(int32_t, const char *source, const char *tempDirectory, char *outPath, int32_t, int32_t) {
    return guarded([&] { return convert(true, source, tempDirectory, outPath); });
}

// Writes the same body as convertToCan but without the header, into a file ending in .bin; the
// mode and extra byte have no effect here.
int32_t convertToBin(int32_t, const char *source, const char *tempDirectory, char *outPath, int32_t, int32_t) {
    return guarded([&] { return convert(false, source, tempDirectory, outPath); });
}

// ---------------------------------------------------------------- S-record

int32_t srecOpen(const char *source, const char *, const char *, int32_t mode) {
    return guarded([&] {
        // Only mode 2 is accepted; another value gives kBadArgument and leaves no S-record image
        // open.
        return openImage(source, mode == 2, [](ConverterState &state, Image *image) {
            state.srecImage.reset();
            if (image != nullptr) state.srecImage = std::move(*image);
        });
    });
}

int32_t srecClose() {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    // Closing twice, or after a failed open, gives kNoImage.
    if (!state.srecImage) return kNoImage;
    state.srecImage.reset();
    return kOk;
}

// Returns the count, or the negated kNoImage when no file is open.
int32_t srecBlockCount() {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return blockCount(srecImage(state));
}

int32_t srecSegmentCount(int32_t block, int32_t *count) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return segmentCount(srecImage(state), block, count);
}

int32_t srecSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return segmentSize(srecImage(state), block, segment, bytes, four);
}

int32_t srecSegmentAddress(int32_t block, int32_t segment, uint32_t *address, int32_t *length) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return segmentAddress(srecImage(state), block, segment, address, length);
}

// Passes srecImage as the selector, so that segmentData can look the image up under its own lock;
// taking the mutex here as well would deadlock.
int32_t srecSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength, const char *filePath, int32_t,
                        int32_t) {
    return guarded([&] { return segmentData(srecImage, block, segment, maxBlockLength, filePath); });
}

// ---------------------------------------------------------------- Toyota

int32_t toyotaOpen(const char *source, const char *, int32_t, int32_t mode, uint8_t *fileInfo) {
    return guarded([&] {
        // The file record's CRC covers every byte in address order: taken
        // while the file is read when its records come in that order, else
        // by reading the segments again; both outside the lock.
        Image image;
        uint32_t crc = 0;
        int32_t result = mode == 2 && fileInfo != nullptr ? readImageFile(source, image, true) : kBadArgument;
        if (result == kOk && image.dataCrc) crc = *image.dataCrc;
        else if (result == kOk) result = imageCrc(image, crc);
        ConverterState &state = converterState();
        std::lock_guard lock(state.mutex);
        state.toyota.reset();
        ++state.toyotaGeneration;
        if (result != kOk) return result;
        fillFileInfo(image, crc, fileInfo);
        ToyotaFile file;
        for (const Block &block : image.blocks) file.frameDataSize.emplace_back(block.segments.size(), 0);
        file.image = std::move(image);
        state.toyota = std::move(file);
        return static_cast<int32_t>(kOk);
    });
}

int32_t toyotaClose() {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    if (!state.toyota) return kNoImage;
    state.toyota.reset();
    // Makes a toyotaFrame call that is reading outside the lock discard its data when it returns.
    ++state.toyotaGeneration;
    return kOk;
}

int32_t toyotaBlockCount() {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return blockCount(toyotaImage(state));
}

int32_t toyotaSegmentCount(int32_t block, int32_t *count) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return segmentCount(toyotaImage(state), block, count);
}

int32_t toyotaSegmentToCanOpt(int32_t block, int32_t segment, int32_t frameDataSize) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    const Segment *found = nullptr;
    if (int32_t result = findSegment(toyotaImage(state), block, segment, found); result != kOk) return result;
    // A reference, so that the assignments below change the stored size. findSegment has already
    // checked both indexes and that a file is open.
    int32_t &prepared = state.toyota->frameDataSize[static_cast<size_t>(block)][static_cast<size_t>(segment)];
    if (frameDataSize < 1 || frameDataSize > kMaxFrameDataSize) {
        // A refused size also withdraws an earlier preparation: after 1024 and then 0,
        // toyotaFrameCount returns kNotPrepared.
        prepared = 0;
        return kBadArgument;
    }
    // The cached segment bytes stay valid when the size changes, because frames are cut from them
    // anew on each request.
    prepared = frameDataSize;
    return kOk;
}

int32_t toyotaSegmentToCan(int32_t block, int32_t segment) { return toyotaSegmentToCanOpt(block, segment, 1024); }

int32_t toyotaFrameCount(int32_t block, int32_t segment, int32_t *count) {
    clearOut(count);
    if (count == nullptr) return kBadArgument;
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    const Segment *found = nullptr;
    if (int32_t result = findSegment(toyotaImage(state), block, segment, found); result != kOk) return result;
    const int32_t prepared = state.toyota->frameDataSize[static_cast<size_t>(block)][static_cast<size_t>(segment)];
    // Reported only for an existing segment; a bad index has already given kOutOfRange.
    if (prepared == 0) return kNotPrepared;
    *count = frameCount(found->size, prepared);
    return kOk;
}

int32_t toyotaFrame(int32_t block, int32_t segment, int32_t frame, uint8_t *buffer, int32_t *length) {
    return guarded([&] {
        if (buffer == nullptr || length == nullptr) return static_cast<int32_t>(kBadArgument);
        const int32_t room = *length;
        *length = 0;
        ConverterState &state = converterState();
        std::unique_lock lock(state.mutex);
        const Segment *found = nullptr;
        if (int32_t result = findSegment(toyotaImage(state), block, segment, found); result != kOk) return result;
        const int32_t prepared = state.toyota->frameDataSize[static_cast<size_t>(block)][static_cast<size_t>(segment)];
        if (prepared == 0) return static_cast<int32_t>(kNotPrepared);
        if (frame < 0 || frame >= frameCount(found->size, prepared)) return static_cast<int32_t>(kOutOfRange);
        const uint32_t address = found->address;
        if (state.toyota->cachedBlock != block || state.toyota->cachedSegment != segment) {
            // Read the segment outside the lock; keep it unless the file was
            // replaced meanwhile.
            SegmentSource source = segmentSource(state.toyota->image, *found);
            const uint64_t generation = state.toyotaGeneration;
            lock.unlock();
            std::vector<uint8_t> data;
            if (int32_t result = readSegment(source, data); result != kOk) return result;
            lock.lock();
            if (state.toyotaGeneration != generation || !state.toyota) return static_cast<int32_t>(kNoImage);
            state.toyota->cachedBlock = block;
            state.toyota->cachedSegment = segment;
            state.toyota->cachedData = std::move(data);
        }
        const size_t made = buildFrame(address, state.toyota->cachedData, prepared, frame, buffer,
                                       room > 0 ? static_cast<size_t>(room) : 0);
        *length = static_cast<int32_t>(made);
        if (room < *length) return static_cast<int32_t>(kBufferTooSmall);
        return static_cast<int32_t>(kOk);
    });
}

// Takes no lock itself, because toyotaSegmentStartEx locks the same non-recursive mutex. The local
// length offers room for 4 address bytes, and the segment's own address length is not passed back.
int32_t toyotaSegmentStart(int32_t block, int32_t segment, uint32_t *address, int32_t four) {
    clearOut(address);
    if (four != 4) return kBadArgument;
    int32_t length = 4;
    return toyotaSegmentStartEx(block, segment, address, &length);
}

// length must hold the caller's room on entry, as segmentAddress describes.
int32_t toyotaSegmentStartEx(int32_t block, int32_t segment, uint32_t *address, int32_t *length) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return segmentAddress(toyotaImage(state), block, segment, address, length);
}

int32_t toyotaSegmentSize(int32_t block, int32_t segment, uint32_t *bytes, int32_t four) {
    ConverterState &state = converterState();
    std::lock_guard lock(state.mutex);
    return segmentSize(toyotaImage(state), block, segment, bytes, four);
}

// Works on the file's raw segment and needs no preparation by toyotaSegmentToCan.
int32_t toyotaSegmentData(int32_t block, int32_t segment, int32_t maxBlockLength, const char *filePath, int32_t,
                          int32_t) {
    return guarded([&] { return segmentData(toyotaImage, block, segment, maxBlockLength, filePath); });
}

}  // namespace dornak::frelmat::sim

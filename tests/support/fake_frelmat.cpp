#include "fake_frelmat.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include "core/library_state.h"
#include "flash/block_transfer.h"
#include "host_os.h"
#include "line/comline.h"
#include "operations/ccmde.h"
#include "platform/platform.h"

namespace dornak::test {

namespace {
// The slots are plain function pointers without a context argument, so the fakes can reach a
// test's settings only through this one object.
FakeFrelmat fakeInstance;

// Records the call; gives the injected error code, or 0.
int32_t record(const char *name) {
    // Logged before the failure is decided, so a call that was made to fail still counts in
    // callCount().
    fakeInstance.calls.push_back(name);
    int32_t code = 0;
    return fakeInstance.shouldFail(name, code) ? code : 0;
}

// Gives null for a negative index or one past the end, which the callers turn into error 1. The
// pointer goes into the blocks vector, so it holds only until the test changes the image.
const FakeSegment *segmentAt(int32_t block, int32_t segment) {
    if (block < 0 || size_t(block) >= fakeInstance.blocks.size()) return nullptr;
    const auto &segments = fakeInstance.blocks[size_t(block)].segments;
    if (segment < 0 || size_t(segment) >= segments.size()) return nullptr;
    return &segments[size_t(segment)];
}

// Stores the settings even when the call is made to fail.
int32_t FM_CALL fake_FmSetConvertInfo(int32_t mode, uint8_t extra) {
    fakeInstance.convertMode = mode;
    fakeInstance.convertExtra = extra;
    return record("_FmSetConvertInfo");
}
// Shared by both conversions. An injected failure returns first, so it writes no file and adds no
// source path. The file name is appended directly, so tempDirectory must end with its separator.
int32_t convert(const char *name, const char *source, const char *tempDirectory, char *outPath) {
    if (int32_t code = record(name); code != 0) return code;
    fakeInstance.convertSources.push_back(source);
    fakeInstance.convertedPath = std::string(tempDirectory) + "fake_converted.bin";
    std::ofstream out(fakeInstance.convertedPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(fakeInstance.convertedFile.data()),
              std::streamsize(fakeInstance.convertedFile.size()));
    // strncpy fills the unused part with zeros, so outPath needs room for 259 bytes even when the
    // path is short.
    std::strncpy(outPath, fakeInstance.convertedPath.c_str(), 259);
    return 0;
}
int32_t FM_CALL fake_FmConvertToCan(int32_t, const char *source, const char *temp, char *out, int32_t, int32_t) {
    return convert("_FmConvertToCan", source, temp, out);
}
int32_t FM_CALL fake_FmConvertToBin(int32_t, const char *source, const char *temp, char *out, int32_t, int32_t) {
    return convert("_FmConvertToBin", source, temp, out);
}
int32_t FM_CALL fake_FmSrecOpen(const char *, const char *, const char *, int32_t) { return record("_FmSrecOpen"); }
int32_t FM_CALL fake_FmSrecClose() { return record("_FmSrecClose"); }
int32_t FM_CALL fake_FmToyotaClose() { return record("_FmToyotaClose"); }
int32_t blockCount(const char *name) {
    // The return value is the count itself, so an injected code is used up here without changing
    // the result. Tests shape the count with blockCountOverride, where 0 is a real override and -1
    // means none.
    record(name);
    return fakeInstance.blockCountOverride >= 0 ? fakeInstance.blockCountOverride : int32_t(fakeInstance.blocks.size());
}
int32_t FM_CALL fake_FmSrecBlockCount() { return blockCount("_FmSrecBlockCount"); }
int32_t FM_CALL fake_FmToyotaBlockCount() { return blockCount("_FmToyotaBlockCount"); }
int32_t segmentCount(const char *name, int32_t block, int32_t *count) {
    if (int32_t code = record(name); code != 0) return code;
    // On this error, as on an injected one, count is left as the caller had it.
    if (block < 0 || size_t(block) >= fakeInstance.blocks.size()) return 1;
    *count = int32_t(fakeInstance.blocks[size_t(block)].segments.size());
    return 0;
}
int32_t FM_CALL fake_FmSrecSegmentCount(int32_t b, int32_t *c) { return segmentCount("_FmSrecSegmentCount", b, c); }
int32_t FM_CALL fake_FmToyotaSegmentCount(int32_t b, int32_t *c) { return segmentCount("_FmToyotaSegmentCount", b, c); }
int32_t segmentSize(const char *name, int32_t b, int32_t s, uint32_t *bytes) {
    if (int32_t code = record(name); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    if (segment == nullptr) return 1;
    *bytes = uint32_t(segment->data.size());
    return 0;
}
int32_t FM_CALL fake_FmSrecSegmentSize(int32_t b, int32_t s, uint32_t *bytes, int32_t) {
    return segmentSize("_FmSrecSegmentSize", b, s, bytes);
}
int32_t FM_CALL fake_FmToyotaSegmentSize(int32_t b, int32_t s, uint32_t *bytes, int32_t) {
    return segmentSize("_FmToyotaSegmentSize", b, s, bytes);
}
int32_t FM_CALL fake_FmSrecSegmentAddress(int32_t b, int32_t s, uint32_t *address, int32_t *length) {
    if (int32_t code = record("_FmSrecSegmentAddress"); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    if (segment == nullptr) return 1;
    *address = segment->address;
    *length = segment->addressLength;
    return 0;
}
// Writes the segment's bytes as the transfer data.
int32_t FM_CALL fake_FmSrecSegmentData(int32_t b, int32_t s, int32_t maxBlockLength, const char *path, int32_t,
                                       int32_t) {
    // Taken before the failure check and before the file is opened for writing below. Failed calls
    // are therefore listed too, and existed tells whether the caller had already made the file.
    fakeInstance.segmentDataCalls.push_back({path, maxBlockLength, std::ifstream(path).good()});
    if (int32_t code = record("_FmSrecSegmentData"); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    if (segment == nullptr) return 1;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(segment->data.data()), std::streamsize(segment->data.size()));
    return 0;
}
int32_t FM_CALL fake_FmToyotaOpen(const char *, const char *, int32_t, int32_t, uint8_t *) {
    return record("_FmToyotaOpen");
}
int32_t FM_CALL fake_FmToyotaSegmentToCanOpt(int32_t b, int32_t s, int32_t size) {
    if (int32_t code = record("_FmToyotaSegmentToCanOpt"); code != 0) return code;
    if (segmentAt(b, s) == nullptr) return 1;
    // Preparing the same segment again replaces its size. Until this has run for a segment, its
    // frame count and frame calls give error 1.
    fakeInstance.frameSize[{b, s}] = size;
    return 0;
}
int32_t FM_CALL fake_FmToyotaSegmentToCan(int32_t, int32_t) { return record("_FmToyotaSegmentToCan"); }
// Gives 0 for a segment that was not prepared, which the callers treat as an error before they
// divide by it.
int32_t preparedFrameSize(int32_t b, int32_t s) {
    auto found = fakeInstance.frameSize.find({b, s});
    return found == fakeInstance.frameSize.end() ? 0 : found->second;
}
int32_t FM_CALL fake_FmToyotaFrameCount(int32_t b, int32_t s, int32_t *count) {
    if (int32_t code = record("_FmToyotaFrameCount"); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    const int32_t size = preparedFrameSize(b, s);
    // The count below rounds up so that a short last frame is included: 0x100 bytes at size 100
    // give (256 + 99) / 100 = 3 frames. An empty segment gives 0 frames.
    if (segment == nullptr || size == 0) return 1;
    *count = int32_t((segment->data.size() + size_t(size) - 1) / size_t(size));
    return 0;
}
int32_t FM_CALL fake_FmToyotaFrame(int32_t b, int32_t s, int32_t frame, uint8_t *buffer, int32_t *length) {
    if (int32_t code = record("_FmToyotaFrame"); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    const int32_t size = preparedFrameSize(b, s);
    if (segment == nullptr || size == 0) return 1;
    // Frames count from 0. With 256 bytes at size 100, frame 2 starts at offset 200 and carries
    // the last 56 bytes, while frame 3 would start at 300 and gives error 1.
    const size_t offset = size_t(frame) * size_t(size);
    if (offset >= segment->data.size()) return 1;
    const size_t n = std::min(size_t(size), segment->data.size() - offset);
    std::vector<uint8_t> bytes = toyotaFrame(segment->address + uint32_t(offset), segment->data.data() + offset, n);
    // On entry length is the buffer's capacity, and on success it becomes the bytes written. The 6
    // header bytes count too, so the 56-byte frame above needs 62.
    if (int32_t(bytes.size()) > *length) return 1;
    std::memcpy(buffer, bytes.data(), bytes.size());
    *length = int32_t(bytes.size());
    return 0;
}
int32_t FM_CALL fake_FmToyotaSegmentStart(int32_t b, int32_t s, uint32_t *address, int32_t) {
    if (int32_t code = record("_FmToyotaSegmentStart"); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    if (segment == nullptr) return 1;
    *address = segment->address;
    return 0;
}
// Reports an address length of 4 whatever the segment's addressLength says; only the Srec address
// call uses that field.
int32_t FM_CALL fake_FmToyotaSegmentStartEx(int32_t b, int32_t s, uint32_t *address, int32_t *length) {
    if (int32_t code = record("_FmToyotaSegmentStartEx"); code != 0) return code;
    const FakeSegment *segment = segmentAt(b, s);
    if (segment == nullptr) return 1;
    *address = segment->address;
    *length = 4;
    return 0;
}
int32_t FM_CALL fake_FmToyotaSegmentData(int32_t, int32_t, int32_t, const char *, int32_t, int32_t) {
    return record("_FmToyotaSegmentData");
}
}  // namespace

FakeFrelmat &frelmat() { return fakeInstance; }

std::vector<uint8_t> toyotaFrame(uint32_t address, const uint8_t *data, size_t n) {
    // Sized once and copied into: GCC 12 reports a false -Wstringop-overread
    // when a vector filled from a list grows by insert.
    std::vector<uint8_t> bytes(6 + n);
    // Both numbers go highest byte first: address 0x00012345 with n = 2 gives 00 01 23 45 00 02.
    // The length field has 16 bits, so n must stay below 65536.
    const uint8_t header[6] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                               uint8_t(address),       uint8_t(n >> 8),        uint8_t(n)};
    std::copy(header, header + 6, bytes.begin());
    if (n > 0) std::copy(data, data + n, bytes.begin() + 6);
    return bytes;
}

// Assigning a new object also clears the private failures. The installed loader belongs to
// LibraryState and is not touched, so its removed slots stay removed until the next install().
void FakeFrelmat::reset() { *this = FakeFrelmat(); }

// Each slot gets the fake named after it, as in the communication fake.
FrelmatLoader &FakeFrelmat::install() {
    // The reference is taken while loader still owns the object, because loader is empty after the
    // move into the state.
    auto loader = std::make_unique<FrelmatLoader>(FrelmatLoader::Empty{});
    FrelmatLoader &installed = *loader;
// Slot names begin with an underscore, so _FmSrecOpen pastes to fake_FmSrecOpen.
#define DORNAK_FAKE_FILL(slot, type) loader->slot = fake##slot;
    DORNAK_FRELMAT_ENTRY_POINTS(DORNAK_FAKE_FILL)
#undef DORNAK_FAKE_FILL
    state().frelmatLoader.replace(std::move(loader));
    return installed;
}

void FakeFrelmat::uninstall() { state().frelmatLoader.replace(nullptr); }

void FakeFrelmat::removeSlot(const std::string &name) {
    // Needs an installed loader, since the pointer is used unchecked. A name that matches no slot
    // changes nothing and gives no sign of it, so spell it with its leading underscore.
    FrelmatLoader &fm = *state().frelmatLoader.get();
#define DORNAK_FAKE_REMOVE(slot, type) \
    if (name == #slot) fm.slot = nullptr;
    DORNAK_FRELMAT_ENTRY_POINTS(DORNAK_FAKE_REMOVE)
#undef DORNAK_FAKE_REMOVE
}

// Replaces what was left of an earlier setting for the same name; a count of 0 cancels it.
void FakeFrelmat::failNext(const std::string &name, int count, int32_t code) { failures_[name] = {count, code}; }

// Each true answer uses up one failure. The code is written only then, so record() starts from its
// own 0.
bool FakeFrelmat::shouldFail(const char *name, int32_t &code) {
    auto found = failures_.find(name);
    if (found == failures_.end() || found->second.first <= 0) return false;
    --found->second.first;
    code = found->second.second;
    return true;
}

int FakeFrelmat::callCount(const std::string &name) const { return int(std::count(calls.begin(), calls.end(), name)); }

namespace {
// The variable that the platform's temporary directory comes from.
void setTempVariable(const std::string &value) { host::setEnvironment(host::kTempDirectoryVariable, value); }
void clearTempVariable() { host::unsetEnvironment(host::kTempDirectoryVariable); }
}  // namespace

void FlashTest::SetUp() {
    LibraryTest::SetUp();
    frelmat().reset();
    frelmat().install();
    setWaitEndOfOperationLimitMs(120000);
    const char *saved = std::getenv(host::kTempDirectoryVariable);
    hadTemp_ = saved != nullptr;
    if (hadTemp_) savedTemp_ = saved;
    std::random_device random;
    std::filesystem::path dir = std::filesystem::path(platform::tempDirectory()) /
                                ("dornak_flash_" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir);
    setTempVariable(dir.string());
    tempDir = platform::tempDirectory();
    ASSERT_EQ(std::filesystem::path(tempDir).parent_path(), dir);
    platform::setDebugSink([this](const char *text) {
        std::lock_guard<std::mutex> lock(debugMutex_);
        debugLines_.push_back(text);
    });
}

void FlashTest::TearDown() {
    LibraryTest::TearDown();  // the line's worker has finished after this
    // The sink holds this fixture's address, so it must be gone before the fixture is destroyed.
    platform::setDebugSink(nullptr);
    frelmat().uninstall();
    frelmat().reset();
    setWaitEndOfOperationLimitMs(120000);
    std::error_code ignored;
    // The error_code form does not throw, so a file that can't be deleted doesn't fail the test.
    std::filesystem::remove_all(std::filesystem::path(tempDir), ignored);
    // A variable that was not set must not come back empty: an empty TMPDIR
    // makes the standard library's temporary directory fail.
    if (hadTemp_) {
        setTempVariable(savedTemp_);
    } else {
        clearTempVariable();
    }
}

// The line belongs to the library state. A second call replaces it, so a reference from an earlier
// call must not be used afterwards.
CComLine &FlashTest::givenLine(int32_t protocolType) {
    givenOpenSession();
    state().line = std::make_unique<CComLine>();
    state().line->protocolType = protocolType;
    state().protocolBound = 1;
    return *state().line;
}

// Polls the status, where 1 means still running. Gives -1 when the line has no operation with this
// handle, and 1 when the time runs out first. Needs a line, as from givenLine().
int32_t FlashTest::waitEnded(const void *handle, int timeoutMs) {
    CCmde *operation = findOperationByHandle(*state().line, handle);
    if (operation == nullptr) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int32_t status = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        operation->readStatus(&status, nullptr);
        if (status != 1) return status;
        platform::yieldProcessor();
    }
    return status;
}

// Matches a whole debug line, not a part of one.
bool FlashTest::debugged(const std::string &text) {
    std::lock_guard<std::mutex> lock(debugMutex_);
    return std::find(debugLines_.begin(), debugLines_.end(), text) != debugLines_.end();
}

bool FlashTest::debuggedStartingWith(const std::string &text) {
    std::lock_guard<std::mutex> lock(debugMutex_);
    // rfind with position 0 can match only at the start of the line, so it works as a prefix test.
    return std::any_of(debugLines_.begin(), debugLines_.end(),
                       [&text](const std::string &line) { return line.rfind(text, 0) == 0; });
}

std::vector<std::string> FlashTest::filesInTemp() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(tempDir))) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets a test compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dornak::test

#include "operations/ccmde.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/library_state.h"
#include "line/comline.h"
#include "platform/platform.h"

namespace dornak {

void ByteBuffer::clear() {
    storage_.reset();
    data = nullptr;
    length = 0;
    allocFailed = 0;
}

bool ByteBuffer::append(const uint8_t *bytes, int32_t count) {
    if (allocFailed != 0) return false;
    if (count == 0) return true;
    if (count < 0 || bytes == nullptr) return false;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t(length) + size_t(count)]());
    if (!block) return false;
    if (length > 0 && data != nullptr) std::memcpy(block.get(), data, size_t(length));
    std::memcpy(block.get() + length, bytes, size_t(count));
    storage_ = std::move(block);
    data = storage_.get();
    length += count;
    return true;
}

void ByteBuffer::assign(const ByteBuffer &source) {
    if (&source == this) return;
    clear();
    allocFailed = source.allocFailed;
    if (allocFailed != 0) return;
    if (source.length > 0) {
        storage_.reset(new (std::nothrow) uint8_t[size_t(source.length)]);
        if (!storage_) {
            allocFailed = 1;
            return;
        }
        data = storage_.get();
        std::memcpy(data, source.data, size_t(source.length));
        length = source.length;
    }
}

namespace {
// The next operation's handle; 0 is skipped, it means "no operation".
std::atomic<uintptr_t> nextHandle{1};

uintptr_t takeHandle() {
    uintptr_t handle = nextHandle++;
    while (handle == 0) handle = nextHandle++;
    return handle;
}
}  // namespace

CCmde::CCmde() : handle(takeHandle()) { setProgressPercent(0); }

CCmde::~CCmde() = default;

int32_t CCmde::readStatus(int32_t *statusOut, int32_t *progressOut) {
    platform::YieldLock lock(*state().operationsMutex);
    if (statusOut != nullptr) *statusOut = status;
    if (progressOut != nullptr) *progressOut = state().progressPercent;
    if (status != 1 && resultCode == 0) return result.length;
    return resultCode;
}

int32_t CCmde::copyResult(uint8_t *destination, uint32_t capacity) {
    platform::YieldLock lock(*state().operationsMutex);
    if (uint32_t(result.length) > capacity) return result::kLibraryMissing;
    // No buffer has no room for a result either.
    if (result.length > 0 && destination == nullptr) return result::kLibraryMissing;
    if (result.length > 0) std::memcpy(destination, result.data, size_t(result.length));
    return 0;
}

void CCmde::setResult(int32_t code, const ByteBuffer &bytes) {
    platform::YieldLock lock(*state().operationsMutex);
    resultCode = code;
    result.assign(bytes);
}

CCmde *findOperationByHandle(CComLine &line, const void *handle) {
    if (handle == nullptr) return nullptr;
    platform::YieldLock lock(*line.operationListMutex);
    for (const std::unique_ptr<CCmde> &operation : line.operationList) {
        if (reinterpret_cast<const void *>(operation->handle) == handle) return operation.get();
    }
    return nullptr;
}

void setProgressPercent(int32_t percent) {
    platform::YieldLock lock(*state().operationsMutex);
    state().progressPercent = percent;
}

int32_t readProgressPercent() {
    platform::YieldLock lock(*state().operationsMutex);
    return state().progressPercent;
}

}  // namespace dornak

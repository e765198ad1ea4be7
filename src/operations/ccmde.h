// The base of background operations and the byte buffer that carries their
// results and data.
#pragma once

#include <cstdint>
#include <memory>

namespace dornak {

struct CComLine;

// An owned byte array. An assignment that fails to allocate leaves it empty
// with allocFailed set; such a buffer refuses appends.
struct ByteBuffer {
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    void clear();
    bool append(const uint8_t *bytes, int32_t count);
    void assign(const ByteBuffer &source);

    uint8_t *data = nullptr;  // the bytes of storage_, or null when empty
    int32_t length = 0;
    uint8_t allocFailed = 0;

private:
    std::unique_ptr<uint8_t[]> storage_;
};

// A background operation: runs on the line's worker thread, reports status
// (1 queued or running, 2 success, 0 failure), a result code and result bytes.
// The status, result and the shared progress are guarded by operationsMutex.
class CCmde {
public:
    CCmde();  // status 1, progress 0
    virtual ~CCmde();
    CCmde(const CCmde &) = delete;
    CCmde &operator=(const CCmde &) = delete;

    // Runs the whole operation; true for success.
    virtual bool Execute() = 0;

    // Writes status and progress; gives resultCode, or the result length once
    // the operation has ended with code 0.
    int32_t readStatus(int32_t *statusOut, int32_t *progressOut);
    // 0 after copying the whole result; -3 when it does not fit.
    int32_t copyResult(uint8_t *destination, uint32_t capacity);
    void setResult(int32_t code, const ByteBuffer &bytes);

    int32_t status = 1;
    // What the host holds: a number that no other operation gets while the
    // library is loaded (counted from 1), so that the handle of a collected
    // operation never reaches a later one whose object took its memory.
    const uintptr_t handle;
    CComLine *ownerLine = nullptr;
    int32_t resultCode = 0;
    ByteBuffer result;
};

// The operation of the line's operationList that carries the handle, or null.
// The caller holds operationListMutex while it uses the operation.
CCmde *findOperationByHandle(CComLine &line, const void *handle);

// progressPercent of LibraryState, under operationsMutex.
void setProgressPercent(int32_t percent);
int32_t readProgressPercent();

}  // namespace dornak

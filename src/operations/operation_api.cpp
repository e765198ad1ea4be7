// The three operation functions: start a flash download in the background,
// poll its status and progress, collect its result bytes. They take no
// apiMutex and run no entry discipline; they only need a line context.
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/library_state.h"
#include "dornak.h"
#include "flash/block_transfer.h"
#include "flash/transfer_data.h"
#include "frelmat/frelmat_loader.h"
#include "line/comline.h"
#include "operations/ccmde.h"

using namespace dornak;

extern "C" DORNAK_API DORNAK_OPERATION DORNAK_CALL _performTransferData(const uint8_t *data, int32_t length,
                                                                        const char *text) {
    // The converter is bound here, on the host's thread, and never by the
    // worker: unloading this library runs its teardown under the system's
    // loader lock and waits for the worker to finish its queue, so a worker
    // inside dlopen or LoadLibrary at that moment would wait forever.
    getFrelmatLoader();
    std::lock_guard<std::mutex> lineLock(state().lineMutex);
    CComLine *line = state().line.get();
    if (line == nullptr) return nullptr;
    // One read of the bound type: _bindProtocol may write it meanwhile under
    // apiMutex, which these functions never take.
    const int32_t protocolType = line->protocolType.load();
    std::unique_ptr<CCmde> made;
    if (protocolTraits(protocolType).blockTransfer) {
        made.reset(new (std::nothrow) CCmde_PerformTransferData_1KR(data, length, text));
    } else {
        made.reset(new (std::nothrow) CCmde_PerformTransferData(data, length, text));
    }
    if (!made) return nullptr;
    made->ownerLine = line;
    CCmde *operation = line->addOperation(std::move(made));  // the list owns it now
    if (operation == nullptr) return nullptr;
    // Read before the operation is queued: from then on the object is the
    // worker's.
    const uintptr_t handle = operation->handle;
    if (!line->queueOperation(operation)) {
        // Not queued, or no worker to run it: it would never end, so it must
        // not stay listed either.
        line->removeOperation(operation);
        return nullptr;
    }
    return reinterpret_cast<DORNAK_OPERATION>(handle);
}

// Gives the result code, or the number of result bytes waiting once the
// operation has ended with code 0. An ended operation with nothing to
// collect (value 0 or below) is removed here.
extern "C" DORNAK_API int32_t DORNAK_CALL _getOperationStatus(DORNAK_OPERATION handle, int32_t *status,
                                                              int32_t *progress) {
    if (status != nullptr) *status = 0;
    std::lock_guard<std::mutex> lineLock(state().lineMutex);
    CComLine *line = state().line.get();
    if (line == nullptr || handle == nullptr) return result::kNotSetUp;
    // The list stays locked while the operation is used, so that another
    // host thread that collects it cannot destroy it in between. The lock
    // order is always list, then operationsMutex; nothing takes them the
    // other way round.
    platform::YieldLock listLock(*line->operationListMutex);
    CCmde *operation = findOperationByHandle(*line, handle);
    if (operation == nullptr) return result::kUnknownOperation;
    int32_t current = 1;
    int32_t percent = 0;
    int32_t value = operation->readStatus(&current, &percent);
    if (status != nullptr) *status = current;
    if (progress != nullptr) *progress = percent;
    // Once the status is final the worker no longer touches the operation.
    if (current != 1 && value <= 0) line->removeOperation(operation);
    return value;
}

// 0 after copying the result, -3 when it does not fit (the result is lost
// then too). An operation still queued or running answers -2 and stays: it
// must not be destroyed under the worker, and the host collects it later.
extern "C" DORNAK_API int32_t DORNAK_CALL _getOperationResult(DORNAK_OPERATION handle, uint8_t *buffer,
                                                              uint32_t capacity) {
    std::lock_guard<std::mutex> lineLock(state().lineMutex);
    CComLine *line = state().line.get();
    if (line == nullptr || handle == nullptr) return result::kNotSetUp;
    platform::YieldLock listLock(*line->operationListMutex);  // as in _getOperationStatus
    CCmde *operation = findOperationByHandle(*line, handle);
    if (operation == nullptr) return result::kUnknownOperation;
    int32_t current = 1;
    operation->readStatus(&current, nullptr);
    if (current == 1) return result::kBusy;
    int32_t value = operation->copyResult(buffer, capacity);
    line->removeOperation(operation);
    return value;
}

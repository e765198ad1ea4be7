// The line context: creation values, the worker thread and the lists of
// background operations.
#include "line/comline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/library_state.h"
#include "operations/ccmde.h"
#include "wire.h"

namespace dornak {

CComLine::CComLine()
    : operationListMutex(new (std::nothrow) platform::RecursiveMutex),
      pendingQueueMutex(new (std::nothrow) platform::RecursiveMutex),
      workerIdle(new (std::nothrow) platform::Event(true)) {
    setCreationValues();
    resetLineParameters();
    if (workerIdle && workerIdle->valid()) workerIdle->set();  // no worker yet
}

bool CComLine::ready() const {
    return operationListMutex && operationListMutex->valid() && pendingQueueMutex && pendingQueueMutex->valid() &&
           workerIdle && workerIdle->valid();
}

CComLine::~CComLine() {
    if (ready()) {
        workerIdle->wait(platform::kInfinite);  // a running worker runs the queue, then ends
        workerThread.release();
        destroyAllOperations();
    }
    setCreationValues();
    resetLineParameters();
    pendingQueue.clear();
    pendingQueue.shrink_to_fit();
    operationList.clear();
    operationList.shrink_to_fit();
}

void CComLine::setCreationValues() {
    ecuAddress = 0;
    type7ExtraByte = 0;
    type12ExtraByte = 0;
    type7ModeByte = 0;
    std::memset(canIdSecond, 0, sizeof canIdSecond);
    std::memset(canIdFirst, 0, sizeof canIdFirst);
    std::memset(lineName, 0, sizeof lineName);
    w5Min = p3Min = p2Max = p4Min = baudRate = -1;
    protocolCode[0] = protocolCode[1] = 0;
    lineCode = -1;
    protocolType = 0;
    initKind = 0;
    lineConfigured = protocolLoaded = initRunning = lineSwitchRequested = lineSwitched = 0;
}

void CComLine::resetLineParameters() {
    std::memset(param1Data, 0, sizeof param1Data);
    param1Set = 0;
    param3Value = -1;
    param4Value = -1;
    std::memset(param2Data, 0, sizeof param2Data);
    param2Pending = 0;
    resetParam5();
}

void CComLine::resetParam5() {
    std::memset(param5Data, 0, sizeof param5Data);
    param5Data[0] = wire::kSubExchangeModeFirst;
    param5Set = 0;
}

namespace {
auto listed(std::vector<std::unique_ptr<CCmde>> &list, const void *operation) {
    return std::find_if(list.begin(), list.end(),
                        [operation](const std::unique_ptr<CCmde> &entry) { return entry.get() == operation; });
}
}  // namespace

CCmde *CComLine::addOperation(std::unique_ptr<CCmde> operation) {
    CCmde *added = operation.get();
    platform::YieldLock lock(*operationListMutex);
    try {
        // A push_back that cannot allocate leaves the list and operation as
        // they were; the operation is then destroyed on return.
        operationList.push_back(std::move(operation));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return added;
}

CCmde *CComLine::findOperation(const void *handle) {
    if (handle == nullptr) return nullptr;
    platform::YieldLock lock(*operationListMutex);
    auto found = listed(operationList, handle);
    return found == operationList.end() ? nullptr : found->get();
}

void CComLine::removeOperation(const void *handle) {
    platform::YieldLock lock(*operationListMutex);
    auto found = listed(operationList, handle);
    if (found != operationList.end()) operationList.erase(found);
}

void CComLine::destroyAllOperations() {
    platform::YieldLock lock(*operationListMutex);
    operationList.clear();
}

bool CComLine::queueOperation(CCmde *operation) {
    platform::YieldLock lock(*pendingQueueMutex);
    try {
        pendingQueue.push_back(operation);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (workerRunning) return true;  // it finds the operation before it ends
    // A previous worker has seen the queue empty and is ending; it needs no
    // lock of the context for that.
    workerThread.join();
    workerIdle->reset();
    workerRunning = true;
    // The worker holds the library's module while it runs, so that unloading
    // the library never unmaps its code under the thread.
    if (workerThread.start(&CComLine::workerLoop, this, true)) {
        workerThreadId = workerThread.id();
        return true;
    }
    workerRunning = false;
    workerIdle->set();
    pendingQueue.pop_back();
    platform::debugOutput("DORNAK - no worker thread could be started for the operation\n");
    return false;
}

void CComLine::joinEndedWorkerAtExit() {
    if (!ready() || !pendingQueueMutex->tryLock()) return;
    if (!workerRunning) workerThread.join();
    pendingQueueMutex->unlock();
}

// Runs queued operations one at a time in start order, including those
// queued while it runs, and ends when it finds the queue empty.
uint32_t CComLine::workerLoop(void *argument) {
    auto *line = static_cast<CComLine *>(argument);
    line->runQueue();
    line->workerIdle->set();  // nothing of the context is touched after this
    return 0;
}

void CComLine::runQueue() {
    lockWithYield(*pendingQueueMutex);
    while (!pendingQueue.empty()) {
        CCmde *operation = pendingQueue.front();
        pendingQueueMutex->unlock();
        bool succeeded = operation->Execute();
        {
            platform::YieldLock lock(*state().operationsMutex);
            operation->status = succeeded ? 2 : 0;
            if (succeeded) state().progressPercent = 100;
        }
        lockWithYield(*pendingQueueMutex);
        pendingQueue.erase(pendingQueue.begin());
    }
    workerRunning = false;
    pendingQueueMutex->unlock();
}

}  // namespace dornak

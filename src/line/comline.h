// The line context: the selected line, the bound protocol, timing values,
// addressing, line parameters, preparation flags, and the machinery of
// background operations (two lists, their mutexes, a worker thread and the
// event that says it has ended). At most one exists, in LibraryState::line.
//
// The worker runs only while there is work: queueOperation starts it when it
// is not running, and it ends when it finds the queue empty. An idle line
// therefore has no thread, and on Win32 holds no reference to the DLL, so the
// host's FreeLibrary unloads it; a worker that runs keeps the DLL mapped
// until it has run the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "protocol_types.h"

namespace dornak {

class CCmde;

struct CComLine {
    // Creation values, mutexes and the worker's event; never throws. A
    // context whose mutexes or event could not be made is not ready() and is
    // destroyed again unused.
    CComLine();
    // Waits until a running worker has run every queued operation.
    ~CComLine();
    CComLine(const CComLine &) = delete;
    CComLine &operator=(const CComLine &) = delete;

    bool ready() const;

    // Every operation created on this line and not yet collected.
    std::vector<std::unique_ptr<CCmde>> operationList;
    std::unique_ptr<platform::RecursiveMutex> operationListMutex;
    // Operations waiting for the worker, oldest first; the running one stays
    // at the front until it has ended. Owns nothing.
    std::vector<CCmde *> pendingQueue;
    std::unique_ptr<platform::RecursiveMutex> pendingQueueMutex;

    char lineName[4] = {0, 0, 0, 0};  // "C01", "C02", "C04" or all zero
    int32_t lineCode = -1;            // -1 none, 100 CAN line, else K-line code
    uint8_t ecuAddress = 0;
    uint8_t canIdSecond[4] = {0, 0, 0, 0};
    uint8_t canIdFirst[4] = {0, 0, 0, 0};
    uint8_t type7ExtraByte = 0;
    uint8_t type12ExtraByte = 0;
    uint8_t type7ModeByte = 0;
    std::atomic<int32_t> protocolType{0};  // also read by _performTransferData without apiMutex
    int32_t initKind = 0;                  // 1 fast, 2 five-baud
    uint8_t protocolLoaded = 0;
    uint8_t lineConfigured = 0;
    uint8_t initRunning = 0;
    uint8_t lineSwitchRequested = 0;
    uint8_t lineSwitched = 0;
    int16_t w5Min = -1;
    int16_t p3Min = -1;
    int16_t p4Min = -1;
    int16_t p2Max = -1;
    int16_t param3Value = -1;
    int16_t param4Value = -1;
    int16_t baudRate = -1;
    char protocolCode[2] = {0, 0};
    uint8_t param1Data[255] = {};
    int32_t param1Set = 0;
    uint8_t param2Data[255] = {};
    int32_t param2Pending = 0;
    uint8_t param5Data[255] = {};
    int32_t param5Set = 0;

    // The worker, started by queueOperation; workerRunning (under
    // pendingQueueMutex) from its start until it has seen the queue empty.
    platform::Thread workerThread;
    bool workerRunning = false;
    // Manual reset; signalled while no worker runs, set by an ending worker
    // as its last use of the context.
    std::unique_ptr<platform::Event> workerIdle;
    uint32_t workerThreadId = 0;  // of the last worker started

    void resetLineParameters();
    void resetParam5();

    // Appends the operation (already in operationList) to pendingQueue and
    // starts the worker when it does not run. False, with nothing queued,
    // when the queue cannot grow or no worker can be started.
    bool queueOperation(CCmde *operation);
    // At process exit: joins a worker that has ended, when no call holds
    // the queue; it never waits for a lock or for a running worker.
    void joinEndedWorkerAtExit();

    // Operations on the lists, each under operationListMutex.
    // Lists the operation, which the line owns from then on; null, with the
    // operation destroyed, when the list cannot grow.
    CCmde *addOperation(std::unique_ptr<CCmde> operation);
    CCmde *findOperation(const void *handle);
    void removeOperation(const void *handle);
    void destroyAllOperations();

private:
    void setCreationValues();
    static uint32_t workerLoop(void *argument);
    void runQueue();
};

}  // namespace dornak

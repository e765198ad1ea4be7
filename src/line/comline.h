// The line context: the selected line, the bound protocol, timing values,
// addressing, line parameters, preparation flags, and the machinery of
// background operations (two lists, their mutexes, a worker thread and its
// two events). At most one exists, in LibraryState::line.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace dornak {

class CCmde;

struct CComLine {
    CComLine();   // creation values, mutexes, events, worker thread
    ~CComLine();  // stops the worker after it has run every queued operation
    CComLine(const CComLine &) = delete;
    CComLine &operator=(const CComLine &) = delete;

    // Every operation created on this line and not yet collected; owns them.
    std::vector<CCmde *> operationList;
    platform::RecursiveMutex *operationListMutex = nullptr;
    // Operations waiting for the worker, oldest first; the running one stays
    // at the front until it has ended. Owns nothing.
    std::vector<CCmde *> pendingQueue;
    platform::RecursiveMutex *pendingQueueMutex = nullptr;

    char lineName[4] = {0, 0, 0, 0};  // "C01", "C02", "C04" or all zero
    int32_t lineCode = -1;            // -1 none, 100 CAN line, else K-line code
    uint8_t ecuAddress = 0;
    uint8_t canIdSecond[4] = {0, 0, 0, 0};
    uint8_t canIdFirst[4] = {0, 0, 0, 0};
    uint8_t type7ExtraByte = 0;
    uint8_t type12ExtraByte = 0;
    uint8_t type7ModeByte = 0;
    std::atomic<int32_t> protocolType{0};  // also read by _performTransferData without apiMutex
    int32_t initKind = 0;  // 1 fast, 2 five-baud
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

    platform::Thread *workerThread = nullptr;
    platform::Event *stopEvent = nullptr;
    platform::Event *workEvent = nullptr;
    uint32_t workerThreadId = 0;

    void resetLineParameters();
    void resetParam5();

    // Operations on the lists, each under operationListMutex.
    CCmde *findOperation(const void *handle);
    void removeOperation(const void *handle);
    void destroyAllOperations();

private:
    void setCreationValues();
    static uint32_t workerLoop(void *argument);
    void runQueue();
};

// Protocol families.
bool isKLineType(int32_t protocolType);  // 1, 2, 4, 5, 6
bool isCanType(int32_t protocolType);    // 3, 7 to 14

}  // namespace dornak

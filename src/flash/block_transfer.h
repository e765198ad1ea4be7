// The block transfer of protocol type 14: per block a space check, an erase
// when the ECU asks for one, a write pass in 1024-byte frames, an internal
// check, and a check pass in 256-byte frames after a request to check the
// written data. Progress counts frames.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "flash/transfer_data.h"
#include "frames/transport.h"
#include "frelmat/frelmat_api.h"

namespace dornak {

class CCmde_PerformTransferData_1KR : public CCmde_PerformTransferData {
public:
    CCmde_PerformTransferData_1KR(const uint8_t *data, int32_t length, const char *text);
    ~CCmde_PerformTransferData_1KR() override;

    bool Execute() override;

    // Where a block lies, in 1 KiB units counted from baseAddress.
    struct BlockPlan {
        uint32_t baseAddress = 0;
        uint32_t startId = 0;
        uint32_t endId = 0;
    };

    // Each gives true to go on; on false the code is stored already (or, for
    // the id-range refusals, deliberately not).
    bool prepareTransfer();
    bool planBlock(int32_t block, BlockPlan &plan);
    bool WriteByBlock(int32_t block, const BlockPlan &plan);
    bool CheckByBlock(int32_t block, const BlockPlan &plan);
    void resetFrameProgress();
    void countFrameProgress();

    // ECU commands.
    bool SendCmd(uint8_t commandCode, uint8_t subCode, int32_t timeoutMs);
    bool CheckLastOpStatus(bool &running);
    bool WaitEndOfOperation();
    bool CheckSpace(uint32_t startId, uint32_t endId);
    bool EraseBlock(uint32_t startId, uint32_t endId);
    bool AskFastWrite();
    bool SendAddressToWrite(uint32_t baseAddress);
    bool DownloadBuffFrame();
    bool NextFastWrite();
    bool InternalCheck(uint32_t startId, uint32_t endId);
    bool RequestCheckDataWritten(uint32_t startId, uint32_t endId);

    ByteBuffer resultBytes;  // stays empty: the operation delivers no bytes
    Reply reply;             // reply of the last command
    char tempDirectory[260] = {};
    uint8_t fileInfo[frelmat::kFileInfoSize] = {};
    int32_t converterStatus = 2;
    int32_t blockCount = 0;
    int32_t checkFrameCount = 0;
    int32_t writeFrameCount = 0;
    int32_t totalFrameCount = 0;
    int32_t framesDone = 0;
    uint8_t commandData[frelmat::kFrameCapacity] = {};
    int32_t commandLength = 0;
    uint8_t lastOpStatus = 0xFF;

private:
    void setCommand(std::initializer_list<uint8_t> bytes);
    void setIdCommand(uint8_t command, uint32_t startId, uint32_t endId);
    bool sendFrames(int32_t block, int32_t segments, int32_t frameDataSize, bool askNext);
    void failTransfer();
};

// Overall limit of WaitEndOfOperation (120 s unless a test lowers it).
void setWaitEndOfOperationLimitMs(uint32_t limitMs);
uint32_t waitEndOfOperationLimitMs();

}  // namespace dornak

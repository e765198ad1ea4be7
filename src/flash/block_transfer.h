// The block transfer of protocol type 14: per block a space check, an erase
// when the ECU asks for one, a write pass in 1024-byte frames, an internal
// check, and a check pass in 256-byte frames after a request to check the
// written data. Progress counts frames.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "flash/transfer_data.h"
#include "frames/transport.h"
#include "frelmat_api.h"

namespace dornak {

struct BlockCommand;

class CCmde_PerformTransferData_1KR : public CCmde_PerformTransferData {
public:
    CCmde_PerformTransferData_1KR(const uint8_t *data, int32_t length, const char *text);
    ~CCmde_PerformTransferData_1KR() override;

    bool Execute() override;

    // Units u..v of 1 KiB, numbered from baseAddress.
    struct UnitRange {
        uint32_t first = 0;
        uint32_t last = 0;
    };
    // Where a block lies: baseAddress is the start of block 0's segment 0;
    // startId..endId the first and last unit that the block's data touches;
    // eraseRanges the runs of units that hold the block's data and no data
    // of an earlier block: each is space-checked and, when the ECU asks for
    // it, erased. A unit without a byte of the image is in none of them.
    struct BlockPlan {
        uint32_t baseAddress = 0;
        uint32_t startId = 0;
        uint32_t endId = 0;
        std::vector<UnitRange> eraseRanges;
    };

    // Each gives true to go on; on false the code is stored already (or, for
    // the id-range refusals of the commands, deliberately not).
    bool prepareTransfer();
    // Plans every block before anything is sent, so that a block that the
    // commands cannot address refuses the transfer before any erase.
    bool planTransfer();
    // covered: the units of the blocks planned before, merged; the block's
    // units are added.
    bool planBlock(int32_t block, BlockPlan &plan, std::vector<UnitRange> &covered);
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

    std::vector<BlockPlan> plans;  // one for each block, from planTransfer
    ByteBuffer resultBytes;        // stays empty: the operation delivers no bytes
    Reply reply;                   // reply of the last command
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
    bool toyotaOpened = false;  // _FmToyotaOpen was called: the image is closed at the end

private:
    void setCommand(std::initializer_list<uint8_t> bytes);
    void setIdCommand(uint8_t command, uint32_t startId, uint32_t endId);
    bool sendFrames(int32_t block, int32_t segments, int32_t frameDataSize, bool askNext);
    // After a wire::kEcuRequest command: false (with -15 and the message)
    // only for a negative answer 7F and the command byte after the answer
    // header.
    bool notRefused(uint8_t command, const char *commandName);
    // lastOpStatus 00, else -15 and the cause line naming the command, the
    // status byte and the units.
    bool statusIsSuccess(const char *commandName, const char *after, uint32_t startId, uint32_t endId);
    bool runCommand(const BlockCommand &row, uint32_t startId = 0, uint32_t endId = 0);
    bool refusePlan(const char *why);
    void failTransfer();
};

// Overall limit of WaitEndOfOperation (120 s unless a test lowers it).
void setWaitEndOfOperationLimitMs(uint32_t limitMs);
uint32_t waitEndOfOperationLimitMs();

}  // namespace dornak

// The block transfer operation: preparation through the converter's Toyota
// entry points, the block plan, the write and check passes, and the frame
// progress.
#include "flash/block_transfer.h"

#include <cstring>
#include <string>

#include "core/entry.h"
#include "core/library_state.h"
#include "frelmat/frelmat_loader.h"
#include "line/comline.h"
#include "platform/platform.h"

namespace dornak {

namespace {

bool hasToyotaEntries(const FrelmatLoader *c) {
    return c != nullptr && c->_FmToyotaOpen != nullptr && c->_FmToyotaClose != nullptr &&
           c->_FmToyotaBlockCount != nullptr && c->_FmToyotaSegmentCount != nullptr &&
           c->_FmToyotaFrameCount != nullptr && c->_FmToyotaFrame != nullptr &&
           c->_FmToyotaSegmentStart != nullptr && c->_FmToyotaSegmentStartEx != nullptr &&
           c->_FmToyotaSegmentSize != nullptr && c->_FmToyotaSegmentData != nullptr &&
           c->_FmToyotaSegmentToCan != nullptr && c->_FmToyotaSegmentToCanOpt != nullptr;
}

constexpr int32_t kWriteFrameSize = 1024;
constexpr int32_t kCheckFrameSize = 256;

}  // namespace

CCmde_PerformTransferData_1KR::CCmde_PerformTransferData_1KR(const uint8_t *data, int32_t length, const char *text)
    : CCmde_PerformTransferData(data, length, text) {
    // The converter's own record; it expects 5 (16-bit little-endian) here.
    fileInfo[1863] = 5;
    fileInfo[1864] = 0;
}

CCmde_PerformTransferData_1KR::~CCmde_PerformTransferData_1KR() { resultBytes.clear(); }

bool CCmde_PerformTransferData_1KR::Execute() {
    bool flag = true;
    {
        ApiGuard guard;
        if (!guard.acquire()) {
            setResult(result::kBusy, resultBytes);
            return false;
        }
        if (!prepareTransfer()) return false;
        resetFrameProgress();
        BlockPlan plan;
        for (int32_t block = 0; block < blockCount && flag; ++block) {
            flag = planBlock(block, plan);
            if (flag) flag = WriteByBlock(block, plan);
            if (flag) flag = CheckByBlock(block, plan);
        }
    }
    reply.clear();
    if (flag) setResult(0, resultBytes);
    return flag;
}

// Runs with apiMutex held; stops at the first refusal with its code stored.
bool CCmde_PerformTransferData_1KR::prepareTransfer() {
    auto refuse = [this](int32_t code) {
        setResult(code, resultBytes);
        return false;
    };
    FrelmatLoader *converter = getFrelmatLoader();
    if (!hasToyotaEntries(converter)) return refuse(result::kBusy);
    if (ownerLine == nullptr) return refuse(result::kLibraryMissing);
    if (ownerLine->protocolType != 14) return refuse(result::kBusy);

    ReopenOutcome reopened;
    if (auto refusal = reopenStep(reopened)) return refuse(*refusal);
    if (auto refusal = interfaceReadyStep()) return refuse(*refusal);
    LibraryState &s = state();
    if (s.sessionOpen == 0) return refuse(result::kBusy);
    if (s.interfaceReady == 0) return refuse(result::kInterfaceFailure);
    if (s.protocolBound == 0) return refuse(result::kNotSetUp);

    const std::string directory = platform::tempDirectory();
    if (directory.empty() || directory.size() >= sizeof tempDirectory) return refuse(result::kBusy);
    std::memcpy(tempDirectory, directory.c_str(), directory.size() + 1);

    converterStatus = converter->_FmToyotaOpen(sourceText(), tempDirectory, 0, 2, fileInfo);
    if (converterStatus != 0) return refuse(result::kBusy);
    blockCount = converter->_FmToyotaBlockCount();
    if (blockCount <= 0) return refuse(result::kBusy);

    for (int32_t frameSize : {kWriteFrameSize, kCheckFrameSize}) {
        int32_t &counted = frameSize == kWriteFrameSize ? writeFrameCount : checkFrameCount;
        for (int32_t b = 0; b < blockCount && converterStatus == 0; ++b) {
            int32_t segments = 0;
            converterStatus = converter->_FmToyotaSegmentCount(b, &segments);
            for (int32_t s = 0; s < segments && converterStatus == 0; ++s) {
                converterStatus = converter->_FmToyotaSegmentToCanOpt(b, s, frameSize);
                if (converterStatus != 0) break;
                int32_t frames = 0;
                converterStatus = converter->_FmToyotaFrameCount(b, s, &frames);
                if (converterStatus == 0) counted += frames;
            }
        }
    }
    if (converterStatus != 0) return refuse(result::kBusy);
    totalFrameCount = writeFrameCount + checkFrameCount;
    return true;
}

// startId = (start of the block's segment 0 - start of block 0's segment 0)
// >> 10; endId = startId + the block's 1024-byte frames - 1. E.g. a block
// 0x8000 bytes above the base with 16 frames: startId 32, endId 47.
bool CCmde_PerformTransferData_1KR::planBlock(int32_t block, BlockPlan &plan) {
    FrelmatLoader *converter = getFrelmatLoader();
    int32_t segments = 0;
    if (converter->_FmToyotaSegmentCount(block, &segments) != 0) {
        setResult(result::kTransferFailed, resultBytes);
        return false;
    }
    int32_t blockFrames = 0;
    for (int32_t s = 0; s < segments; ++s) {
        if (converter->_FmToyotaSegmentToCanOpt(block, s, kWriteFrameSize) != 0) continue;
        int32_t frames = 0;
        converter->_FmToyotaFrameCount(block, s, &frames);
        blockFrames += frames;
    }
    uint32_t blockStart = 0;
    plan.baseAddress = 0;
    converter->_FmToyotaSegmentStart(block, 0, &blockStart, 4);
    converter->_FmToyotaSegmentStart(0, 0, &plan.baseAddress, 4);
    plan.startId = (blockStart - plan.baseAddress) >> 10;
    plan.endId = plan.startId + uint32_t(blockFrames) - 1;
    return true;
}

bool CCmde_PerformTransferData_1KR::WriteByBlock(int32_t block, const BlockPlan &plan) {
    if (!CheckSpace(plan.startId, plan.endId)) return false;
    if ((lastOpStatus & 0x01) != 0 && !EraseBlock(plan.startId, plan.endId)) {
        platform::debugOutput("DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/EraseBlock returned an error\n");
        return false;
    }
    if (!AskFastWrite()) return false;
    SendAddressToWrite(plan.baseAddress);
    int32_t segments = 0;
    if (getFrelmatLoader()->_FmToyotaSegmentCount(block, &segments) != 0) {
        // Nothing of the block would be written: fail rather than check an
        // empty write.
        platform::debugOutput(
            "DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/API_FmToyotaSegmentCount returned an error\n");
        failTransfer();
        return false;
    }
    if (!sendFrames(block, segments, kWriteFrameSize, true)) return false;
    if (!InternalCheck(plan.startId, plan.endId)) {
        platform::debugOutput("DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/InternalCheck returned an error\n");
        return false;
    }
    return true;
}

bool CCmde_PerformTransferData_1KR::CheckByBlock(int32_t block, const BlockPlan &plan) {
    if (!RequestCheckDataWritten(plan.startId, plan.endId)) {
        platform::debugOutput(
            "DORNAK - CCmde_PerformTransferData_1KR() CheckByBlock/RequestCheckDataWritten returned an error\n");
        return false;
    }
    int32_t segments = 0;
    if (getFrelmatLoader()->_FmToyotaSegmentCount(block, &segments) != 0) {
        platform::debugOutput(
            "DORNAK - CCmde_PerformTransferData_1KR() CheckByBlock/API_FmToyotaSegmentCount returned an error\n");
        return false;
    }
    return sendFrames(block, segments, kCheckFrameSize, false);
}

// Sends every frame of the block's segments, each followed by NextFastWrite
// in the write pass. A segment or frame that the converter cannot give fails
// the block with -15: skipping it would leave ECU memory short of the file
// while the download reports success.
bool CCmde_PerformTransferData_1KR::sendFrames(int32_t block, int32_t segments, int32_t frameDataSize,
                                                bool askNext) {
    FrelmatLoader *converter = getFrelmatLoader();
    const char *converterError = askNext
        ? "DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock : converter could not give a frame\n"
        : "DORNAK - CCmde_PerformTransferData_1KR() CheckByBlock : converter could not give a frame\n";
    bool flag = true;
    for (int32_t s = 0; s < segments && flag; ++s) {
        uint32_t address = 0;
        int32_t addressLength = 4;
        int32_t frames = 0;
        if (converter->_FmToyotaSegmentStartEx(block, s, &address, &addressLength) != 0 ||
            converter->_FmToyotaSegmentToCanOpt(block, s, frameDataSize) != 0 ||
            converter->_FmToyotaFrameCount(block, s, &frames) != 0) {
            platform::debugOutput(converterError);
            failTransfer();
            return false;
        }
        for (int32_t i = 0; i < frames && flag; ++i) {
            commandLength = frelmat::kFrameCapacity;
            std::memset(commandData, 0, sizeof commandData);
            const int32_t r = converter->_FmToyotaFrame(block, s, i, commandData, &commandLength);
            const bool given = r == 0 && commandLength > 0 && commandLength <= frelmat::kFrameCapacity;
            if (given) {
                flag = DownloadBuffFrame();
                if (flag && askNext) flag = NextFastWrite();
            }
            countFrameProgress();
            if (!given) {
                platform::debugOutput(converterError);
                failTransfer();
                return false;
            }
        }
    }
    return flag;
}

void CCmde_PerformTransferData_1KR::failTransfer() { setResult(result::kTransferFailed, resultBytes); }

void CCmde_PerformTransferData_1KR::resetFrameProgress() {
    platform::YieldLock lock(*state().operationsMutex);
    framesDone = 0;
    state().progressPercent = 0;
}

// percent = framesDone * 100 / totalFrameCount, truncating; unchanged when
// the file has no frames.
void CCmde_PerformTransferData_1KR::countFrameProgress() {
    platform::YieldLock lock(*state().operationsMutex);
    ++framesDone;
    if (totalFrameCount > 0) state().progressPercent = int32_t(int64_t(framesDone) * 100 / totalFrameCount);
}

}  // namespace dornak

// The block transfer operation: preparation through the converter's Toyota
// entry points, the block plan, the write and check passes, and the frame
// progress.
#include "flash/block_transfer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/entry.h"
#include "core/library_state.h"
#include "frelmat/frelmat_loader.h"
#include "line/comline.h"
#include "platform/platform.h"
#include "wire.h"

namespace dornak {

namespace {

bool hasToyotaEntries(const FrelmatLoader *c) {
    return c != nullptr && c->_FmToyotaOpen != nullptr && c->_FmToyotaClose != nullptr &&
           c->_FmToyotaBlockCount != nullptr && c->_FmToyotaSegmentCount != nullptr &&
           c->_FmToyotaFrameCount != nullptr && c->_FmToyotaFrame != nullptr && c->_FmToyotaSegmentStart != nullptr &&
           c->_FmToyotaSegmentStartEx != nullptr && c->_FmToyotaSegmentSize != nullptr &&
           c->_FmToyotaSegmentData != nullptr && c->_FmToyotaSegmentToCan != nullptr &&
           c->_FmToyotaSegmentToCanOpt != nullptr;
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
        // The host's data and text are copied whatever the type: a copy that
        // failed fails the operation with -3, as under the other types,
        // before anything is sent.
        if (copyFailed) {
            platform::debugOutput(
                "DORNAK - CCmde_PerformTransferData_1KR() refused (-3): the copy of the host's data or text could "
                "not be allocated\n");
            setResult(result::kLibraryMissing, resultBytes);
            return false;
        }
        flag = prepareTransfer();
        if (flag) {
            resetFrameProgress();
            flag = planTransfer();
        }
        // The ranges of the space checks and erases count from the base
        // address, so the ECU gets it before the first of them. A refusal
        // here is not fatal: the address goes again after the write request.
        if (flag && !SendAddressToWrite(plans[0].baseAddress))
            platform::debugOutput(
                "DORNAK - CCmde_PerformTransferData_1KR() SendAddressToWrite before the space check was refused; "
                "going on\n");
        for (int32_t block = 0; block < blockCount && flag; ++block) {
            flag = WriteByBlock(block, plans[size_t(block)]);
            if (flag) flag = CheckByBlock(block, plans[size_t(block)]);
        }
        // The converter holds the whole image until it is closed.
        if (toyotaOpened) getFrelmatLoader()->_FmToyotaClose();
        toyotaOpened = false;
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
    if (!protocolTraits(ownerLine->protocolType).blockTransfer) return refuse(result::kBusy);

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

    toyotaOpened = true;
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

namespace {

using UnitRange = CCmde_PerformTransferData_1KR::UnitRange;

// Sorts the ranges and joins those that overlap or touch.
void mergeRanges(std::vector<UnitRange> &ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const UnitRange &a, const UnitRange &b) { return a.first < b.first; });
    std::vector<UnitRange> merged;
    for (const UnitRange &r : ranges) {
        if (!merged.empty() && r.first <= merged.back().last + 1) {
            merged.back().last = std::max(merged.back().last, r.last);
        } else {
            merged.push_back(r);
        }
    }
    ranges.swap(merged);
}

// The parts of the merged ranges `of` that no range of the merged `taken` holds.
std::vector<UnitRange> rangesOutside(const std::vector<UnitRange> &of, const std::vector<UnitRange> &taken) {
    std::vector<UnitRange> out;
    for (const UnitRange &r : of) {
        uint32_t from = r.first;
        bool left = true;
        for (const UnitRange &t : taken) {
            if (t.last < from || t.first > r.last) continue;
            if (t.first > from) out.push_back({from, t.first - 1});
            if (t.last >= r.last) {
                left = false;
                break;
            }
            from = t.last + 1;
        }
        if (left) out.push_back({from, r.last});
    }
    return out;
}

// The address command carries 24 bits.
constexpr uint64_t kLastAddressableByte = 0xFFFFFF;

}  // namespace

bool CCmde_PerformTransferData_1KR::refusePlan(const char *why) {
    platform::debugOutput(
        (std::string("DORNAK - CCmde_PerformTransferData_1KR() planBlock error : ") + why + "\n").c_str());
    failTransfer();
    return false;
}

bool CCmde_PerformTransferData_1KR::planTransfer() {
    try {
        plans.assign(size_t(blockCount), BlockPlan{});
        uint32_t baseAddress = 0;
        int32_t addressLength = 4;
        if (getFrelmatLoader()->_FmToyotaSegmentStartEx(0, 0, &baseAddress, &addressLength) != 0)
            return refusePlan("API_FmToyotaSegmentStartEx returned an error");
        std::vector<UnitRange> covered;
        for (int32_t block = 0; block < blockCount; ++block) {
            BlockPlan &plan = plans[size_t(block)];
            plan.baseAddress = baseAddress;
            if (!planBlock(block, plan, covered)) return false;
        }
    } catch (const std::bad_alloc &) {
        platform::debugOutput("DORNAK - CCmde_PerformTransferData_1KR() planBlock error : out of memory\n");
        setResult(result::kLibraryMissing, resultBytes);
        return false;
    }
    return true;
}

// Unit k holds baseAddress + k * 1024 to baseAddress + k * 1024 + 1023. A
// segment of n bytes at a touches units (a - base) >> 10 to
// (a + n - 1 - base) >> 10. E.g. base 0x10000, segments 0x10000 (1024
// bytes) and 0x10A00 (512 bytes): units 0 and 2, startId 0, endId 2, erase
// ranges 0..0 and 2..2; unit 1, the gap, is left alone.
// Refused with -15: a converter failure, a segment below the base address,
// data above 16 MiB (beyond the 24 bits of the address command; below it
// every unit number fits the 16 bits of the range commands), a block without
// a 1024-byte frame.
bool CCmde_PerformTransferData_1KR::planBlock(int32_t block, BlockPlan &plan, std::vector<UnitRange> &covered) {
    FrelmatLoader *converter = getFrelmatLoader();
    int32_t segments = 0;
    if (converter->_FmToyotaSegmentCount(block, &segments) != 0)
        return refusePlan("API_FmToyotaSegmentCount returned an error");
    int32_t blockFrames = 0;
    std::vector<UnitRange> touched;
    for (int32_t s = 0; s < segments; ++s) {
        uint32_t address = 0;
        int32_t addressLength = 4;
        uint32_t size = 0;
        int32_t frames = 0;
        if (converter->_FmToyotaSegmentStartEx(block, s, &address, &addressLength) != 0 ||
            converter->_FmToyotaSegmentSize(block, s, &size, 4) != 0 ||
            converter->_FmToyotaSegmentToCanOpt(block, s, kWriteFrameSize) != 0 ||
            converter->_FmToyotaFrameCount(block, s, &frames) != 0) {
            return refusePlan("converter could not describe a segment");
        }
        blockFrames += frames;
        if (size == 0) continue;
        const uint64_t last = uint64_t(address) + size - 1;
        if (address < plan.baseAddress) return refusePlan("segment below the base address");
        if (last > kLastAddressableByte) return refusePlan("data above 16 MiB, beyond the address command");
        touched.push_back({(address - plan.baseAddress) >> 10, uint32_t(last - plan.baseAddress) >> 10});
    }
    if (blockFrames <= 0 || touched.empty()) return refusePlan("block without a 1024-byte frame");
    mergeRanges(touched);
    plan.startId = touched.front().first;
    plan.endId = touched.back().last;
    plan.eraseRanges = rangesOutside(touched, covered);
    covered.insert(covered.end(), touched.begin(), touched.end());
    mergeRanges(covered);
    return true;
}

// Space check and erase of each run of units that only this block's data
// touches, the write request, the address, the frames, the internal check
// of the block's units.
bool CCmde_PerformTransferData_1KR::WriteByBlock(int32_t block, const BlockPlan &plan) {
    for (const UnitRange &range : plan.eraseRanges) {
        if (!CheckSpace(range.first, range.last)) return false;
        if ((lastOpStatus & wire::kBlockStatusWritten) != 0 && !EraseBlock(range.first, range.last)) {
            platform::debugOutput(
                "DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/EraseBlock returned an error\n");
            return false;
        }
    }
    if (!AskFastWrite()) return false;
    if (!SendAddressToWrite(plan.baseAddress)) return false;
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
        platform::debugOutput(
            "DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/InternalCheck returned an error\n");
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
    // The status that ends the last frame is the ECU's verdict on the check
    // pass (the frames it compared and those that never came).
    return sendFrames(block, segments, kCheckFrameSize, false) &&
           statusIsSuccess("CheckByBlock", "the last frame of its check", plan.startId, plan.endId);
}

// Sends every frame of the block's segments, each followed by NextFastWrite
// in the write pass. A segment or frame that the converter cannot give fails
// the block with -15: skipping it would leave ECU memory short of the file
// while the download reports success.
bool CCmde_PerformTransferData_1KR::sendFrames(int32_t block, int32_t segments, int32_t frameDataSize, bool askNext) {
    FrelmatLoader *converter = getFrelmatLoader();
    const char *converterError =
        askNext ? "DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock : converter could not give a frame\n"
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

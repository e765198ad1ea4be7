// The ECU commands of the block transfer and the polling of the ECU's
// operation status. Ids travel as 16-bit values, high byte first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/library_state.h"
#include "flash/block_transfer.h"
#include "flash/transfer_rules.h"
#include "platform/platform.h"
#include "wire.h"

namespace dornak {

namespace {

std::atomic<uint32_t> waitLimitMs{120000};

bool idsInRange(uint32_t startId, uint32_t endId) { return startId <= 0xFFFF && endId <= 0xFFFF; }

void debug(const char *text) { platform::debugOutput(text); }

}  // namespace

void setWaitEndOfOperationLimitMs(uint32_t limitMs) { waitLimitMs = limitMs; }
uint32_t waitEndOfOperationLimitMs() { return waitLimitMs; }

void CCmde_PerformTransferData_1KR::setCommand(std::initializer_list<uint8_t> bytes) {
    commandLength = 0;
    for (uint8_t b : bytes) commandData[commandLength++] = b;
}

// command, startId high, startId low, endId high, endId low
void CCmde_PerformTransferData_1KR::setIdCommand(uint8_t command, uint32_t startId, uint32_t endId) {
    setCommand({command, uint8_t(startId >> 8), uint8_t(startId), uint8_t(endId >> 8), uint8_t(endId)});
}

// Sends the first commandLength bytes of commandData; the reply replaces the
// previous one. A failure stores -15 (-4 when the interface is unreachable).
bool CCmde_PerformTransferData_1KR::SendCmd(uint8_t commandCode, uint8_t subCode, int32_t timeoutMs) {
    reply.clear();
    const int32_t sent = postCommand(commandCode, subCode, timeoutMs, commandData, commandLength, reply);
    if (sent == result::kOk) return true;
    setResult(flash::transferFailure(sent), resultBytes);
    debug("DORNAK - CCmde_PerformTransferData_1KR() SendCmd returned an error\n");
    return false;
}

// The answer to a wire::kEcuRequest command: the answer header, then the
// ECU's bytes. Only an explicit negative answer to the command fails it:
//   01 07 00 00 05 7F 36 13   negative answer to 36 (NRC 13)
// A positive answer of any form, or no answer bytes at all, goes on; the
// ECU's view of the range shows in its status reply.
bool CCmde_PerformTransferData_1KR::notRefused(uint8_t command, const char *commandName) {
    constexpr size_t kAnswerAt = 5;
    const uint8_t *r = reply.data.get();
    if (reply.length < int32_t(kAnswerAt + 2) || r[kAnswerAt] != wire::kNegativeResponse || r[kAnswerAt + 1] != command)
        return true;
    failTransfer();
    char nrc[48] = "";
    if (reply.length > int32_t(kAnswerAt + 2)) std::snprintf(nrc, sizeof nrc, " (NRC %02X)", r[kAnswerAt + 2]);
    debug((std::string("DORNAK - CCmde_PerformTransferData_1KR() ") + commandName +
           " error : the ECU refused the request" + nrc + "\n")
              .c_str());
    return false;
}

// Status reply (wire::blockStatusReply):
//   01 xx 03 00 05 3C st 3C   ended, with status st below 0x10
//   01 07 03 00 05 3C 21 3C   busy
// Any other reply means the ECU is still working. lastOpStatus holds the
// status byte of an 8-byte reply, else 0xFF.
bool CCmde_PerformTransferData_1KR::CheckLastOpStatus(bool &running) {
    setCommand({wire::kParamLineValue, wire::kBlockStatusMode, 0x00});
    // A refused mode switch shows in the status request.
    (void)SendCmd(wire::kBlockParameter.code, wire::kBlockParameter.sub, wire::kBlockCommandTimeoutMs);
    setCommand({wire::kBlockStatusRequest});
    if (!SendCmd(wire::kBlockStatus.code, wire::kBlockStatus.sub, wire::kBlockCommandTimeoutMs)) {
        debug("DORNAK - CCmde_PerformTransferData_1KR() CheckLastOpStatus : SendCmd to VCI Error\n");
        return false;
    }
    lastOpStatus = 0xFF;
    if (reply.length == int32_t(wire::kBlockStatusReplyLength)) {
        const uint8_t *r = reply.data.get();
        lastOpStatus = r[wire::kBlockStatusAt];
        const auto ended = wire::blockStatusReply(r[1], lastOpStatus);
        if (std::equal(ended.begin(), ended.end(), r) && lastOpStatus < wire::kBlockStatusEndedBelow) running = false;
    }
    return true;
}

// Polls every 10 ms until the ECU reports the end of its operation, for at
// most the wait limit; expiry fails like a failed status request.
bool CCmde_PerformTransferData_1KR::WaitEndOfOperation() {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(waitLimitMs.load());
    bool running = true;
    for (;;) {
        if (!CheckLastOpStatus(running)) {
            debug("DORNAK - CCmde_PerformTransferData_1KR() CheckLastOpStatus : returned an Error\n");
            return false;
        }
        if (!running) return true;
        if (std::chrono::steady_clock::now() - start >= limit) {
            setResult(result::kTransferFailed, resultBytes);
            debug("DORNAK - CCmde_PerformTransferData_1KR() WaitEndOfOperation : time limit reached\n");
            return false;
        }
        platform::sleepMs(wire::kBlockPollIntervalMs);
    }
}

// The ECU commands of the block transfer, one row each. The data is the
// request byte, followed by the ids for the range commands; a command
// without a request byte sends what its caller left in commandData. Every
// message below is written in full so that it can be found as it is output.
enum class BlockData { Request, RequestWithIds, Preset };

struct BlockCommand {
    const char *name;  // in the message of a refused answer
    wire::Command command;
    int32_t timeoutMs;
    uint8_t request;
    BlockData data;
    bool judged;                 // the ECU's answer must not be negative
    bool waits;                  // WaitEndOfOperation follows
    const char *rangeMessage;    // ids above 0xFFFF (nullptr: no message)
    const char *sendFailure[2];  // the transport failed
    const char *waitFailure;     // the wait failed
};

namespace {

using enum BlockData;
constexpr int32_t kCommandMs = wire::kBlockCommandTimeoutMs;
constexpr int32_t kFrameMs = wire::kBlockFrameTimeoutMs;

// name, command, time-out, request, data, judged, waits; then the range,
// transport and wait messages.
constexpr BlockCommand kCheckSpace{
    "CheckSpace",
    wire::kEcuRequest,
    kCommandMs,
    wire::kBlockCheckSpace,
    RequestWithIds,
    true,
    true,
    "DORNAK - CCmde_PerformTransferData_1KR() CheckSpace error : provided input id exceed ushort max\n",
    {"DORNAK - CCmde_PerformTransferData_1KR() CheckSpace error : SendCmd to VCI Error\n", nullptr},
    nullptr};
constexpr BlockCommand kEraseBlock{
    "EraseBlock",
    wire::kEcuRequest,
    kCommandMs,
    wire::kBlockErase,
    RequestWithIds,
    true,
    true,
    "DORNAK - CCmde_PerformTransferData_1KR() EraseBlock error : provided input id exceed ushort max\n",
    {"DORNAK - CCmde_PerformTransferData_1KR() EraseBlock error : SendCmd to VCI Error\n", nullptr},
    "DORNAK - CCmde_PerformTransferData_1KR() EraseBlock request : WaitEndOfOperation returned an error \n"};
constexpr BlockCommand kAskFastWrite{
    "RequestWrite",
    wire::kEcuRequest,
    kCommandMs,
    wire::kBlockAskWrite,
    Request,
    true,
    false,
    nullptr,
    {"DORNAK - CCmde_PerformTransferData_1KR() RequestWrite error : SendCmd to VCI Error\n",
     "DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/AskFastWrite has return an error\n"},
    nullptr};
constexpr BlockCommand kSendAddressToWrite{
    "SendAddressToWrite",
    wire::kBlockAddress,
    kCommandMs,
    0,
    Preset,
    false,
    false,
    nullptr,
    {"DORNAK - CCmde_PerformTransferData_1KR() SendAddressToWrite error : SendCmd to VCI Error\n", nullptr},
    nullptr};
constexpr BlockCommand kDownloadBuffFrame{
    "DownloadBuffFrame",
    wire::kBlockFrame,
    kFrameMs,
    0,
    Preset,
    false,
    true,
    nullptr,
    {"DORNAK - CCmde_PerformTransferData_1KR() DownloadBuffFrame() SendCmd to VCI Error\n", nullptr},
    "DORNAK - CCmde_PerformTransferData_1KR() DownloadBuffFrame() WaitEndOfOperation returned an error \n"};
constexpr BlockCommand kNextFastWrite{
    "NextFastWrite",
    wire::kEcuRequest,
    kCommandMs,
    wire::kBlockNextWrite,
    Request,
    true,
    true,
    nullptr,
    {"DORNAK - CCmde_PerformTransferData_1KR() NextFastWrite error : SendCmd to VCI Error\n", nullptr},
    nullptr};
constexpr BlockCommand kInternalCheck{
    "InternalCheck",
    wire::kEcuRequest,
    kCommandMs,
    wire::kBlockInternalCheck,
    RequestWithIds,
    true,
    true,
    nullptr,
    {"DORNAK - CCmde_PerformTransferData_1KR() InternalCheck error : SendCmd to VCI Error\n", nullptr},
    "DORNAK - CCmde_PerformTransferData_1KR() InternalCheck WaitEndOfOperation has returned an error \n"};
constexpr BlockCommand kRequestCheckDataWritten{"RequestCheckDataWritten",
                                                wire::kEcuRequest,
                                                kCommandMs,
                                                wire::kBlockCheckWritten,
                                                RequestWithIds,
                                                true,
                                                false,
                                                nullptr,
                                                {nullptr, nullptr},
                                                nullptr};

}  // namespace

// Runs one row: range check, data, command, answer, wait, each with the
// row's message on failure.
bool CCmde_PerformTransferData_1KR::runCommand(const BlockCommand &row, uint32_t startId, uint32_t endId) {
    if (row.data == BlockData::RequestWithIds) {
        // Refused before sending, with -15 stored: a failure that left the
        // code of an earlier success would read as a finished transfer.
        if (!idsInRange(startId, endId)) {
            if (row.rangeMessage != nullptr) debug(row.rangeMessage);
            failTransfer();
            return false;
        }
        if (startId > endId) {
            debug((std::string("DORNAK - CCmde_PerformTransferData_1KR() ") + row.name +
                   " error : range ends before it starts\n")
                      .c_str());
            failTransfer();
            return false;
        }
        setIdCommand(row.request, startId, endId);
    } else if (row.data == BlockData::Request) {
        setCommand({row.request});
    }
    if (!SendCmd(row.command.code, row.command.sub, row.timeoutMs)) {
        for (const char *message : row.sendFailure)
            if (message != nullptr) debug(message);
        return false;
    }
    if (row.judged && !notRefused(row.request, row.name)) return false;
    if (row.waits && !WaitEndOfOperation()) {
        if (row.waitFailure != nullptr) debug(row.waitFailure);
        return false;
    }
    return true;
}

bool CCmde_PerformTransferData_1KR::CheckSpace(uint32_t startId, uint32_t endId) {
    return runCommand(kCheckSpace, startId, endId);
}

bool CCmde_PerformTransferData_1KR::EraseBlock(uint32_t startId, uint32_t endId) {
    return runCommand(kEraseBlock, startId, endId);
}

bool CCmde_PerformTransferData_1KR::AskFastWrite() { return runCommand(kAskFastWrite); }

// a2 a1 a0 FF: bits 23-16, 15-8, 7-0 of the base address (the plan keeps
// every address below 16 MiB). The range commands count from it, so a
// failure fails the block.
bool CCmde_PerformTransferData_1KR::SendAddressToWrite(uint32_t baseAddress) {
    setCommand({uint8_t(baseAddress >> 16), uint8_t(baseAddress >> 8), uint8_t(baseAddress), wire::kBlockAddressEnd});
    return runCommand(kSendAddressToWrite);
}

// Sends the frame that the converter left in commandData, then waits for the
// ECU. A frame that the interface refused never reached the ECU, in the write
// pass as in the check pass, so it fails the block.
bool CCmde_PerformTransferData_1KR::DownloadBuffFrame() { return runCommand(kDownloadBuffFrame); }

bool CCmde_PerformTransferData_1KR::NextFastWrite() { return runCommand(kNextFastWrite); }

// The status byte that ends the internal check is the ECU's verdict on the
// units it was sent: 00 passes, anything else fails the block.
bool CCmde_PerformTransferData_1KR::InternalCheck(uint32_t startId, uint32_t endId) {
    return runCommand(kInternalCheck, startId, endId) &&
           statusIsSuccess("InternalCheck", "its internal check", startId, endId);
}

bool CCmde_PerformTransferData_1KR::statusIsSuccess(const char *commandName, const char *after, uint32_t startId,
                                                    uint32_t endId) {
    if (lastOpStatus == wire::kBlockStatusOk) return true;
    char line[200];
    std::snprintf(line, sizeof line,
                  "DORNAK - CCmde_PerformTransferData_1KR() %s error : ECU reported status %02X after %s of units "
                  "%u-%u\n",
                  commandName, unsigned(lastOpStatus), after, unsigned(startId), unsigned(endId));
    debug(line);
    failTransfer();
    return false;
}

bool CCmde_PerformTransferData_1KR::RequestCheckDataWritten(uint32_t startId, uint32_t endId) {
    return runCommand(kRequestCheckDataWritten, startId, endId);
}

}  // namespace dornak

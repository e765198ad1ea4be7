/*
 * Plays an ECU whose flash is erased, written and checked in 1024-byte units. Requests through
 * handle() choose the unit range and the mode, frame() then programs or compares data according to
 * that mode, and statusReply() reports how things stand. The base address has to be set before any
 * request with a range, since units count from it, and frames are refused until a write or check
 * request has left the idle mode. Failures are kept in flags: a failed write shows at the internal
 * check, a failed comparison at the next status poll.
 */
#include "ecu/block_flash_ecu.h"

#include <cstring>

namespace dornak::sim {

namespace {
constexpr uint32_t kUnit = 1024;
constexpr uint8_t kNode = 0x07;  // second byte of every status reply
}  // namespace

// The memory and the frame counters are left alone, so flashed data outlasts a power cycle.
void BlockFlashEcu::powerOn() {
    base_ = profile_.flashBase;
    mode_ = Mode::Idle;
    status_ = 0;
    programFailed_ = false;
    checkFailed_ = false;
    busyUntil_ = {};
}

// Units s..e as a byte range from the base address.
bool BlockFlashEcu::range(const Bytes &request, uint32_t &start, uint32_t &length) const {
    if (request.size() != 5) return false;
    uint32_t first = static_cast<uint32_t>(request[1] << 8 | request[2]);
    uint32_t last = static_cast<uint32_t>(request[3] << 8 | request[4]);
    if (last < first) return false;
    start = base_ + first * kUnit;
    // Both ends are included, hence the 1: units 2 to 5 start 2048 bytes above the base and cover
    // 4096 bytes.
    length = (last - first + 1) * kUnit;
    return true;
}

EcuResponse BlockFlashEcu::handle(const Bytes &request, bool /*functional*/) {
    EcuResponse response;
    if (request.empty()) return response;
    uint8_t command = request[0];
    uint32_t start = 0, length = 0;
    switch (command) {
    case wire::kBlockCheckSpace:
        if (!range(request, start, length)) return {{negative(command, wire::kNrcIncorrectMessageLength)}, 0};
        status_ = memory_.writtenCount(start, length) > 0 ? wire::kBlockStatusWritten : 0x00;
        beBusy(profile_.busyMs);
        break;
    case wire::kBlockErase:
        if (!range(request, start, length)) return {{negative(command, wire::kNrcIncorrectMessageLength)}, 0};
        memory_.erase(start, length);
        status_ = 0x00;
        // Besides powerOn, only an erase clears this flag, so after a failed write the internal
        // check keeps failing until the flash is erased.
        programFailed_ = false;
        beBusy(profile_.eraseBusyMs);
        break;
    case wire::kBlockAskWrite:
        mode_ = Mode::Write;
        status_ = 0x00;
        break;
    case wire::kBlockNextWrite:
        break;
    case wire::kBlockInternalCheck:
        if (!range(request, start, length)) return {{negative(command, wire::kNrcIncorrectMessageLength)}, 0};
        status_ = programFailed_ ? wire::kBlockStatusProgramFailed : 0x00;
        // Ends the write; further frames are refused until a new write or check request.
        mode_ = Mode::Idle;
        beBusy(profile_.busyMs);
        if (!programFailed_) markDownloadCompleted();
        break;
    case wire::kBlockCheckWritten:
        if (!range(request, start, length)) return {{negative(command, wire::kNrcIncorrectMessageLength)}, 0};
        mode_ = Mode::Check;
        checkFailed_ = false;
        status_ = 0x00;
        break;
    default:
        return {{negative(command, wire::kNrcServiceNotSupported)}, 0};
    }
    response.messages.push_back(Bytes{wire::positiveResponse(command)});
    return response;
}

bool BlockFlashEcu::setBaseAddress(const Bytes &payload) {
    if (payload.size() != 4 || payload[3] != wire::kBlockAddressEnd) return false;
    base_ = readBe(payload.data(), 3);
    return true;
}

bool BlockFlashEcu::frame(const Bytes &payload) {
    // Six bytes hold the address and the length, so the size is tested before they are read.
    if (payload.size() < 6 || mode_ == Mode::Idle) return false;
    uint32_t address = readBe(payload.data(), 4);
    uint32_t length = readBe(payload.data() + 4, 2);
    // The data must fill the frame exactly: a length of 256 needs 262 bytes.
    if (payload.size() != 6 + length) return false;
    const uint8_t *data = payload.data() + 6;
    if (mode_ == Mode::Write) {
        // A failed write still returns true and counts as a frame. The address is absolute, not
        // relative to base_.
        if (!memory_.program(address, data, length)) programFailed_ = true;
        ++framesWritten_;
    } else {
        Bytes stored(length);
        // A short read counts as a mismatch, and memcmp is then not reached.
        if (memory_.readRange(address, stored.data(), length) != length ||
            std::memcmp(stored.data(), data, length) != 0)
            checkFailed_ = true;
        ++framesChecked_;
    }
    beBusy(profile_.busyMs);
    return true;
}

std::optional<Bytes> BlockFlashEcu::statusReply() {
    // A failed comparison is answered by silence, once: clearing the flag lets the next poll get a
    // normal status.
    if (checkFailed_) {
        checkFailed_ = false;
        return std::nullopt;
    }
    // Busy hides the stored status until the busy time is over.
    const auto reply = wire::blockStatusReply(kNode, busy() ? wire::kBlockStatusBusy : status_);
    return Bytes(reply.begin(), reply.end());
}

nlohmann::json BlockFlashEcu::stateJson() const {
    const char *mode = mode_ == Mode::Write ? "write" : mode_ == Mode::Check ? "check" : "idle";
    return {{"name", profile_.name},
            {"type", "blockflash"},
            {"baseAddress", base_},
            {"mode", mode},
            {"status", status_},
            {"busy", busy()},
            {"programFailed", programFailed_},
            {"framesWritten", framesWritten_},
            {"framesChecked", framesChecked_},
            {"memoryBytes", memory_.totalWritten()}};
}

}  // namespace dornak::sim

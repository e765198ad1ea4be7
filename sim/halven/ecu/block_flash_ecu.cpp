#include "ecu/block_flash_ecu.h"

#include <algorithm>
#include <cstring>

namespace dornak::sim {

namespace {
constexpr uint32_t kUnit = 1024;
constexpr uint8_t kNode = 0x07;  // second byte of every status reply
}  // namespace

void BlockFlashEcu::powerOn() {
    base_ = profile_.flashBase;
    mode_ = Mode::Idle;
    status_ = 0;
    programFailed_ = false;
    checkFailed_ = false;
    readied_.clear();
    programmed_.clear();
    verified_.clear();
    checkStart_ = checkLength_ = 0;
    unverified_ = 0;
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

// A unit's bits are 16 words of the address space's bit map.
template <typename Each>
void BlockFlashEcu::forEachWord(uint32_t address, uint32_t length, Each each) {
    forEachWordOfBits(address, length,
                      [&](uint64_t w, uint64_t mask) { each(uint32_t(w / 16), uint32_t(w % 16), mask); });
}

void BlockFlashEcu::mark(ByteBits &bits, uint32_t address, uint32_t length) {
    UnitBits *at = nullptr;
    uint32_t atUnit = 0;
    forEachWord(address, length, [&](uint32_t unit, uint32_t word, uint64_t mask) {
        if (at == nullptr || atUnit != unit) {
            at = &bits[unit];
            atUnit = unit;
        }
        at->words[word] |= mask;
    });
}

uint32_t BlockFlashEcu::count(const ByteBits &bits, uint32_t start, uint32_t length) {
    uint32_t n = 0;
    const uint64_t end = uint64_t(start) + length;
    for (auto it = bits.lower_bound(start >> 10); it != bits.end() && (uint64_t(it->first) << 10) < end; ++it) {
        const uint64_t from = std::max<uint64_t>(uint64_t(it->first) << 10, start);
        const uint64_t to = std::min<uint64_t>((uint64_t(it->first) << 10) + kUnit, end);
        forEachWord(uint32_t(from), uint32_t(to - from),
                    [&](uint32_t, uint32_t word, uint64_t mask) { n += bitCount(it->second.words[word] & mask); });
    }
    return n;
}

// A unit of [start, start + length) that a space check or an erase readied
// for this write and that no byte of the write reached.
bool BlockFlashEcu::unitsReadiedButEmpty(uint32_t start, uint32_t length) const {
    const uint64_t end = uint64_t(start) + length;
    for (uint64_t unit = start; unit < end; unit += kUnit) {
        bool readied = false;
        for (const auto &[from, size] : readied_)
            if (unit >= from && unit < uint64_t(from) + size) readied = true;
        if (readied && count(programmed_, uint32_t(unit), kUnit) == 0) return true;
    }
    return false;
}

// The status of the check pass so far.
uint8_t BlockFlashEcu::checkStatus() const {
    if (checkFailed_) return wire::kBlockStatusCheckMismatch;
    if (unverified_ > 0) return wire::kBlockStatusCheckIncomplete;
    return wire::kBlockStatusOk;
}

// Marks a check frame's bytes compared, and counts those of them that were
// programmed, lie in the checked range and were not compared before.
void BlockFlashEcu::markVerified(uint32_t address, uint32_t length) {
    const uint64_t checkEnd = uint64_t(checkStart_) + checkLength_;
    const uint64_t from = std::max<uint64_t>(address, checkStart_);
    const uint64_t to = std::min<uint64_t>(uint64_t(address) + length, checkEnd);
    if (from < to) {
        // The two maps' entries of the unit at hand (null: none), found once a unit.
        const UnitBits *programmed = nullptr, *seen = nullptr;
        uint64_t atUnit = ~uint64_t(0);
        forEachWord(uint32_t(from), uint32_t(to - from), [&](uint32_t unit, uint32_t word, uint64_t mask) {
            if (unit != atUnit) {
                atUnit = unit;
                const auto p = programmed_.find(unit);
                programmed = p == programmed_.end() ? nullptr : &p->second;
                const auto v = verified_.find(unit);
                seen = v == verified_.end() ? nullptr : &v->second;
            }
            if (programmed == nullptr) return;
            uint64_t fresh = mask & programmed->words[word];
            if (seen != nullptr) fresh &= ~seen->words[word];
            unverified_ -= bitCount(fresh);
        });
    }
    mark(verified_, address, length);
}

EcuResponse BlockFlashEcu::handle(const Bytes &request, bool /*functional*/) {
    EcuResponse response;
    if (request.empty()) return response;
    uint8_t command = request[0];
    uint32_t start = 0, length = 0;
    const bool ranged = command == wire::kBlockCheckSpace || command == wire::kBlockErase ||
                        command == wire::kBlockInternalCheck || command == wire::kBlockCheckWritten;
    if (ranged && !range(request, start, length)) return {{negative(command, wire::kNrcIncorrectMessageLength)}, 0};
    switch (command) {
    case wire::kBlockCheckSpace:
        status_ = memory_.writtenCount(start, length) > 0 ? wire::kBlockStatusWritten : 0x00;
        readied_.emplace_back(start, length);
        beBusy(profile_.busyMs);
        break;
    case wire::kBlockErase:
        memory_.erase(start, length);
        status_ = 0x00;
        programFailed_ = false;
        readied_.emplace_back(start, length);
        beBusy(profile_.eraseBusyMs);
        break;
    case wire::kBlockAskWrite:
        mode_ = Mode::Write;
        status_ = 0x00;
        programmed_.clear();
        break;
    case wire::kBlockNextWrite:
        break;
    case wire::kBlockInternalCheck: {
        const bool failed = programFailed_ || unitsReadiedButEmpty(start, length);
        status_ = failed ? wire::kBlockStatusProgramFailed : 0x00;
        mode_ = Mode::Idle;
        readied_.clear();
        beBusy(profile_.busyMs);
        if (!failed) markDownloadCompleted();
        break;
    }
    case wire::kBlockCheckWritten:
        mode_ = Mode::Check;
        checkFailed_ = false;
        verified_.clear();
        checkStart_ = start;
        checkLength_ = length;
        // Bytes programmed in the range and not compared yet; only a write
        // (another 41) changes what is programmed, and it ends the check.
        unverified_ = count(programmed_, start, length);
        status_ = checkStatus();
        break;
    default:
        return {{negative(command, wire::kNrcServiceNotSupported)}, 0};
    }
    response.messages.push_back(Bytes{wire::positiveResponse(command)});
    return response;
}

bool BlockFlashEcu::setBaseAddress(const uint8_t *payload, std::size_t size) {
    if (size != 4 || payload[3] != wire::kBlockAddressEnd) return false;
    base_ = readBe(payload, 3);
    return true;
}

bool BlockFlashEcu::frame(const uint8_t *payload, std::size_t size) {
    if (size < 6 || mode_ == Mode::Idle) return false;
    uint32_t address = readBe(payload, 4);
    uint32_t length = readBe(payload + 4, 2);
    if (size != 6 + length) return false;
    const uint8_t *data = payload + 6;
    if (mode_ == Mode::Write) {
        if (memory_.program(address, data, length))
            mark(programmed_, address, length);
        else
            programFailed_ = true;
        ++framesWritten_;
    } else {
        // A byte that was never written differs from any byte sent, even 0xFF.
        if (!memory_.holds(address, data, length)) checkFailed_ = true;
        markVerified(address, length);
        status_ = checkStatus();
        ++framesChecked_;
    }
    beBusy(profile_.busyMs);
    return true;
}

Bytes BlockFlashEcu::statusReply() const {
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

// The block-flash ECU of protocol type 14. Its memory is addressed in 1 KiB
// units numbered from a base address (the profile's flashBase, replaced by
// each wire::kBlockAddress command). Commands (first byte of a
// wire::kEcuRequest):
//   36 s s e e  check space of units s..e: status bit 0 set when one of them
//               holds written data
//   26 s s e e  erase units s..e
//   41          fast write: the frames that follow are programmed
//   45          next: acknowledges a frame
//   48 s s e e  internal check of units s..e: status 0x02 when a frame of
//               this write could not be programmed (written over unerased
//               data) or when a unit that a space check or erase readied for
//               this write received no byte since, else 0x00
//   16 s s e e  check written data: the frames that follow are compared
//               with memory; after each frame the status is 0x04 once a byte
//               differed or was never written, 0x06 while bytes that this
//               write programmed in s..e are not yet compared, 0x00 when all
//               of them were and matched
// Each of 36, 26, 48 and a frame keeps the ECU busy for the profile's busy
// time (wall-clock time, so that the library's polling really polls). A
// status request answers 01 xx 03 00 05 3C 21 3C while busy and
// 01 xx 03 00 05 3C status 3C when done.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "ecu/ecu.h"

namespace dornak::sim {

class BlockFlashEcu : public Ecu {
public:
    explicit BlockFlashEcu(EcuProfile profile) : Ecu(std::move(profile)) { powerOn(); }

    void powerOn() override;
    // A wire::kEcuRequest command; the answer is the command byte's positive
    // answer (wire::positiveResponse).
    EcuResponse handle(const Bytes &request, bool functional) override;
    nlohmann::json stateJson() const override;

    // wire::kBlockAddress: a2 a1 a0 FF. False for another layout.
    bool setBaseAddress(const uint8_t *payload, std::size_t size);
    // wire::kBlockFrame: 32-bit address, 16-bit length n, n data bytes. False
    // when the frame's layout is broken or no write or check was requested.
    bool frame(const uint8_t *payload, std::size_t size);
    // wire::kBlockStatus with 50: the 8-byte status reply.
    Bytes statusReply() const;

    uint32_t baseAddress() const { return base_; }

private:
    enum class Mode { Idle, Write, Check };
    using Clock = std::chrono::steady_clock;

    // A busy time of 0 (a profile whose ECU is never busy) needs no clock
    // read, here or in busy().
    void beBusy(int32_t ms) { busyUntil_ = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point{}; }
    bool busy() const { return busyUntil_ != Clock::time_point{} && Clock::now() < busyUntil_; }
    bool range(const Bytes &request, uint32_t &start, uint32_t &length) const;
    // Bytes of [start, start + length) in `bits` (programmed_ or verified_).
    // One bit a byte of a unit, a word at a time.
    struct UnitBits {
        uint64_t words[16] = {};
    };
    // Bits by unit (address >> 10), in unit order: a sorted vector, since
    // frames come in address order (a new unit goes at the end) and a
    // cleared map keeps its room for the next block.
    class ByteBits {
    public:
        using Entry = std::pair<uint32_t, UnitBits>;
        using const_iterator = std::vector<Entry>::const_iterator;
        const_iterator begin() const { return entries_.begin(); }
        const_iterator end() const { return entries_.end(); }
        const_iterator lower_bound(uint32_t unit) const {
            return std::lower_bound(entries_.begin(), entries_.end(), unit,
                                    [](const Entry &e, uint32_t u) { return e.first < u; });
        }
        const_iterator find(uint32_t unit) const {
            if (!entries_.empty() && entries_.back().first == unit) return entries_.end() - 1;
            const auto it = lower_bound(unit);
            return it != entries_.end() && it->first == unit ? it : entries_.end();
        }
        UnitBits &operator[](uint32_t unit) {
            if (entries_.empty() || entries_.back().first < unit) return entries_.emplace_back(unit, UnitBits{}).second;
            const auto at = entries_.begin() + (lower_bound(unit) - entries_.cbegin());
            if (at != entries_.end() && at->first == unit) return at->second;
            return entries_.emplace(at, unit, UnitBits{})->second;
        }
        void clear() { entries_.clear(); }

    private:
        std::vector<Entry> entries_;
    };
    // Calls each(unit, word, mask) for every word of a unit's bits that
    // [address, address + length) touches, with the range's bits in it.
    template <typename Each>
    static void forEachWord(uint32_t address, uint32_t length, Each each);
    static void mark(ByteBits &bits, uint32_t address, uint32_t length);
    void markVerified(uint32_t address, uint32_t length);
    static uint32_t count(const ByteBits &bits, uint32_t start, uint32_t length);
    bool unitsReadiedButEmpty(uint32_t start, uint32_t length) const;
    uint8_t checkStatus() const;

    uint32_t base_ = 0;
    Mode mode_ = Mode::Idle;
    uint8_t status_ = 0;
    bool programFailed_ = false;
    bool checkFailed_ = false;
    // Byte ranges that 36 or 26 readied since the last internal check: each
    // of their units must receive data before 48 passes.
    std::vector<std::pair<uint32_t, uint32_t>> readied_;
    ByteBits programmed_;  // bytes programmed since the last 41
    ByteBits verified_;    // bytes compared (and equal) since the last 16
    uint32_t checkStart_ = 0, checkLength_ = 0;
    uint32_t unverified_ = 0;  // programmed bytes of the check range not compared yet
    Clock::time_point busyUntil_{};
    uint32_t framesWritten_ = 0, framesChecked_ = 0;
};

}  // namespace dornak::sim

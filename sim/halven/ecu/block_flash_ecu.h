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

#include <bitset>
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
    using UnitBits = std::bitset<1024>;
    using ByteBits = std::map<uint32_t, UnitBits>;  // by address >> 10
    static UnitBits unitMask(uint32_t lo, uint32_t hi);
    template <typename Each>
    static void forEachUnit(uint32_t address, uint32_t length, Each each);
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

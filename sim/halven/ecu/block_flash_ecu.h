// The block-flash ECU of protocol type 14. Its memory is addressed in 1 KiB
// units numbered from a base address (the profile's flashBase, replaced by
// each wire::kBlockAddress command). Commands (first byte of a
// wire::kEcuRequest):
//   36 s s e e  check space of units s..e: status bit 0 set when one of them
//               holds written data
//   26 s s e e  erase units s..e
//   41          fast write: the frames that follow are programmed
//   45          next: acknowledges a frame
//   48 s s e e  internal check of units s..e: status 0x02 when a frame could
//               not be programmed (written over unerased data), else 0x00
//   16 s s e e  check written data: the frames that follow are compared; a
//               mismatch makes the next status request fail
// Each of 36, 26, 48 and a frame keeps the ECU busy for the profile's busy
// time (wall-clock time, so that the library's polling really polls). A
// status request answers 01 xx 03 00 05 3C 21 3C while busy and
// 01 xx 03 00 05 3C status 3C when done.
#pragma once

#include <chrono>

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
    bool setBaseAddress(const Bytes &payload);
    // wire::kBlockFrame: 32-bit address, 16-bit length n, n data bytes. False
    // when the frame's layout is broken or no write or check was requested.
    bool frame(const Bytes &payload);
    // wire::kBlockStatus with 50: the 8-byte status reply, or nullopt when
    // the last check found a mismatch (the request then fails).
    std::optional<Bytes> statusReply();

    uint32_t baseAddress() const { return base_; }

private:
    enum class Mode { Idle, Write, Check };
    using Clock = std::chrono::steady_clock;

    void beBusy(int32_t ms) { busyUntil_ = Clock::now() + std::chrono::milliseconds(ms); }
    bool busy() const { return Clock::now() < busyUntil_; }
    bool range(const Bytes &request, uint32_t &start, uint32_t &length) const;

    uint32_t base_ = 0;
    Mode mode_ = Mode::Idle;
    uint8_t status_ = 0;
    bool programFailed_ = false;
    bool checkFailed_ = false;
    Clock::time_point busyUntil_{};
    uint32_t framesWritten_ = 0, framesChecked_ = 0;
};

}  // namespace dornak::sim

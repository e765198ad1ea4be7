// Base of the simulated ECUs. An ECU sees request messages (service id and
// parameters, without K-line header, checksum or ISO-TP framing) and answers
// with response messages; the interface (kline_bus.cpp, can_bus.cpp) decides
// whether a request reaches it at all (line, identifiers, address, baud rate,
// initialisation) and how its answers are framed for the library.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ecu/flash_memory.h"
#include "profile.h"
#include "util.h"
#include "wire.h"

namespace dornak::sim {

struct EcuResponse {
    // Response messages in the order the ECU sends them: response-pending
    // answers (7F sid 78) first, then the final answer, or several frames of
    // one answer. Empty: the ECU stays silent.
    std::vector<Bytes> messages;
    int32_t pendingIntervalMs = 0;  // time between response-pending answers
};

// An ECU's "request received, response pending" answer (7F xx 78).
inline bool isResponsePending(const Bytes &m) {
    return m.size() == 3 && m[0] == wire::kNegativeResponse && m[2] == wire::kNrcResponsePending;
}

class Ecu {
public:
    explicit Ecu(EcuProfile profile) : profile_(std::move(profile)) {}
    virtual ~Ecu() = default;
    Ecu(const Ecu &) = delete;
    Ecu &operator=(const Ecu &) = delete;

    const std::string &name() const { return profile_.name; }
    const EcuProfile &profile() const { return profile_; }
    FlashMemory &memory() { return memory_; }
    const FlashMemory &memory() const { return memory_; }

    // Back to the state after power-on: default session, security locked, no
    // communication, no download open. The flash memory keeps its content.
    virtual void powerOn() = 0;
    // One request; `functional` when it was sent to a functional address.
    virtual EcuResponse handle(const Bytes &request, bool functional) = 0;
    virtual nlohmann::json stateJson() const = 0;

    // Set when a download completed since the last call (for the memory dump).
    bool takeDownloadCompleted() {
        bool done = downloadCompleted_;
        downloadCompleted_ = false;
        return done;
    }

protected:
    static Bytes negative(uint8_t sid, uint8_t nrc) { return Bytes{wire::kNegativeResponse, sid, nrc}; }
    static Bytes responsePending(uint8_t sid) { return negative(sid, wire::kNrcResponsePending); }
    // The key the profile's algorithm expects for a seed (big-endian bytes).
    Bytes expectedKey(const Bytes &seed) const;
    // Judges the key after the sub-function byte of a SecurityAccess request
    // against the seed given out last, which it uses up: true when it
    // unlocks; else refusal is the negative answer (invalid key, or exceeded
    // attempts once the profile's limit is reached).
    bool acceptKey(uint8_t sid, const Bytes &request, Bytes &refusal);
    void markDownloadCompleted() { downloadCompleted_ = true; }

    EcuProfile profile_;
    FlashMemory memory_;
    bool downloadCompleted_ = false;
    // Security access of the ECUs that have it.
    bool unlocked_ = false;
    std::optional<Bytes> seedSent_;
    int32_t failedAttempts_ = 0;
};

// The model for the profile's ECU type.
std::unique_ptr<Ecu> makeEcu(const EcuProfile &profile);

}  // namespace dornak::sim

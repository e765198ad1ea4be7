// What the command files of the simulated interface share: the outcome of a
// command and the answer layout and timing checks of both buses.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ecu/ecu.h"
#include "simulator.h"
#include "wire.h"

namespace dornak::sim {

inline Bytes header(uint8_t frames, uint8_t sender) { return Bytes{frames, sender, 0x00, 0x00, 0x05}; }

struct Simulator::Outcome {
    uint16_t errorPresent = 0;
    uint16_t errorCode = 1;
    Bytes result;
    double elapsedUs = 0;                // time the command took, in microseconds
    bool elapsedExact = true;            // false: the least it took (stuff bits left uncounted)
    std::vector<int32_t> notifications;  // progress values 0..255 sent while it ran
    std::string note;                    // why there was no answer, for the trace

    static Outcome answer(Bytes bytes, double us) {
        Outcome o;
        o.result = std::move(bytes);
        o.elapsedUs = us;
        return o;
    }
    static Outcome acknowledged(double us = 0) {
        Outcome o;
        o.elapsedUs = us;
        return o;
    }
    // The interface waited waitedMs (a time-out) for nothing.
    static Outcome noAnswer(std::string why, double waitedMs = 0) {
        Outcome o;
        o.errorPresent = 1;
        o.errorCode = kErrNoAnswer;
        o.note = std::move(why);
        o.elapsedUs = waitedMs * 1000.0;
        return o;
    }
    static Outcome refused(std::string why, uint16_t code = kErrRefused) {
        Outcome o;
        o.errorPresent = 1;
        o.errorCode = code;
        o.note = std::move(why);
        return o;
    }
};

// When the ECU's answer has arrived (endUs, microseconds from the command's
// start, as the bus model counted it), or nullopt when the interface gives
// up: the first answer must come within P2, every response-pending gap
// within P2*, and the whole within the command's time-out.
inline std::optional<double> answerTime(const EcuResponse &response, int32_t delayMs, int32_t p2, int32_t p2Star,
                                        int32_t timeoutMs, double endUs) {
    if (delayMs > p2) return std::nullopt;
    std::size_t pending = 0;
    while (pending < response.messages.size() && isResponsePending(response.messages[pending])) ++pending;
    if (pending > 0 && response.pendingIntervalMs > p2Star) return std::nullopt;
    if (endUs > timeoutMs * 1000.0) return std::nullopt;
    return endUs;
}

// The answer frames after the response-pending ones: the first, or the first
// n when a frame count was announced.
inline std::vector<Bytes> answerFrames(const EcuResponse &response, int32_t frameCount) {
    std::vector<Bytes> frames;
    for (const Bytes &m : response.messages) {
        if (isResponsePending(m)) continue;
        frames.push_back(m);
    }
    std::size_t keep = static_cast<std::size_t>(std::max(1, frameCount));
    if (frames.size() > keep) frames.resize(keep);
    return frames;
}

}  // namespace dornak::sim

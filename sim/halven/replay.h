// Replay: the simulated interface answers from a recording made by the
// Halven recorder (tools/recorder) instead of asking its simulated device.
//
// HALVEN_SIM_REPLAY=FILE (read at load and at every HvSimReset) or
// HvSimReplay(FILE) starts it. Each entry-point call is matched, in order,
// against the next recorded call: the entry point, and for _HvPostCommand
// the command code, sub-code and payload, for _HvLoadProtocolFile the file
// kind and bytes, elsewhere the kind, board and device arguments. A call
// that matches returns what the recorded one returned: the result, the
// ErrorInfo, the command status, the bytes written (fetched result bytes,
// interface information, session and driver records, the attach record,
// the measured value) and, during a transfer, the progress notifications,
// given to the routine of the replayed _HvSetNotifier. The first call that
// differs, and every call after it, fails with error code 50
// (kErrReplayMismatch: ErrorInfo and CommandStatus {1, 50}, result false)
// and a message naming the call and both values, written to standard error
// once and into the call log ("replayMismatch").
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halven_api.h"
#include "interface_errors.h"

namespace dornak::sim {

constexpr int32_t kErrReplayMismatch = halven::kInterfaceErrorReplayMismatch;

// Where a replayed call writes what the recorded call gave back.
struct ReplayOutputs {
    halven::ErrorInfo *error = nullptr;
    halven::CommandStatus *status = nullptr;
    uint8_t *buffer = nullptr;  // result bytes, information, list records, attach record
    int64_t capacity = 0;
    uint32_t *count = nullptr;
    int32_t *openFlag = nullptr;
    void *value = nullptr;  // _HvReadVoltage's destination (4 bytes)
    bool setsNotifier = false;
    halven::NotifierFn notifier = nullptr;
};

class Replay {
public:
    // Like the device state, never destroyed by the process's exit handlers
    // (a worker thread may still be replaying); released at unload.
    static Replay &instance();
    static void releaseInstance();
    bool active() const { return active_.load(std::memory_order_acquire); }

    // Replays the recording in path from its first call; "" stops replaying.
    // Returns the number of calls in it, or -1 when it cannot be read or is
    // not a recording (the reason shows in stateJson).
    int32_t start(const std::string &path);
    // HvSimReset: the recording of HALVEN_SIM_REPLAY from its first call, or
    // none when it is unset.
    void restart();
    // {"file","calls","position","mismatch","incomplete","error"}; null when
    // no replay was asked for.
    nlohmann::json stateJson();

    // One call. inputs holds the call's arguments under the names of the
    // recording; returns the result to give back.
    halven::Bool answer(const char *fn, const nlohmann::json &inputs, const ReplayOutputs &outputs);

private:
    Replay();
    struct Entry {
        nlohmann::json record;
        std::vector<int32_t> laterProgress;  // progress events recorded before the next call
    };
    int32_t load(const std::string &path);
    int32_t loadLines(const std::string &path);
    halven::Bool answerRecorded(const char *fn, const nlohmann::json &inputs, const ReplayOutputs &outputs);
    std::string difference(const char *fn, const nlohmann::json &inputs, const nlohmann::json &recorded) const;
    halven::Bool fail(const char *fn, const nlohmann::json &inputs, const ReplayOutputs &outputs,
                      const std::string &message);

    std::atomic<bool> active_{false};
    std::mutex mutex_;
    std::string path_;
    std::string error_;
    bool incomplete_ = false;
    std::vector<Entry> calls_;
    std::size_t position_ = 0;
    std::string mismatch_;
    halven::NotifierFn notifier_ = nullptr;
};

}  // namespace dornak::sim

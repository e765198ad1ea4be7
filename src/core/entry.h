// The entry discipline that the locking exported functions run before their
// own work: a zero-wait try of apiMutex, the re-open step for a session that
// could not be opened, the session test and the interface-ready step.
#pragma once

#include <cstdint>
#include <optional>

#include "halven_api.h"
#include "platform/platform.h"

namespace dornak {

// What the re-open step did.
struct ReopenOutcome {
    bool reopened = false;  // the step opened the session
    int32_t openFlag = 0;   // the communication library's flag from that open
};

// The single steps, each on a thread that already holds apiMutex. Each gives
// a refusal code, or nothing to go on; none of them releases apiMutex.
std::optional<int32_t> reopenStep(ReopenOutcome &outcome);
std::optional<int32_t> sessionTest();
std::optional<int32_t> interfaceReadyStep();

struct EntrySteps {
    bool reopen = true;
    bool sessionTest = true;
    bool interfaceReady = false;
};

// Holds apiMutex for one exported call and releases it exactly once: on a
// refusal inside enter(), on release(), or when the guard goes out of scope.
//
//   ApiGuard guard;
//   if (auto refusal = guard.enter({.interfaceReady = true})) return *refusal;
class ApiGuard {
public:
    ApiGuard() = default;
    ~ApiGuard() { release(); }
    ApiGuard(const ApiGuard &) = delete;
    ApiGuard &operator=(const ApiGuard &) = delete;

    // Zero-wait try of apiMutex; false when another call holds it.
    bool acquire();
    // Runs the selected steps after acquire(); on a refusal releases apiMutex
    // and gives the code.
    std::optional<int32_t> runSteps(EntrySteps steps);
    // acquire() (refusal -2) followed by runSteps().
    std::optional<int32_t> enter(EntrySteps steps);
    void release();
    bool held() const { return held_; }
    const ReopenOutcome &reopen() const { return reopen_; }

private:
    bool held_ = false;
    // The mutex this guard took: released even when the library's state no
    // longer names it (during unload).
    platform::RecursiveMutex *mutex_ = nullptr;
    ReopenOutcome reopen_;
};

// Liveness probe and busy check used by the re-open step and the session
// functions.
bool interfaceBusy();
// 0 when the interface answers the identification request; -4 when the
// communication library reports error 30 (interface not reachable), else -1.
// A failure writes its cause line.
int32_t probeInterface();

// The code of a failed communication-library call: -4 with a cause line
// naming `call` when its error record holds 30, else `otherwise`.
int32_t unreachableOr(const char *call, const halven::ErrorInfo &error, int32_t otherwise);

}  // namespace dornak

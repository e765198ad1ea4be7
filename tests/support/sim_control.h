// The control interface of the simulated interface, looked up in the same
// module that the library under test loaded from the test bed.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halven_sim.h"

namespace dornak::test {

// 64-bit tests: the simulated interface lives in the bridge process of the
// library copy loaded last, and these functions reach it through that copy
// (a new copy is told to keep its whole call log at once). Elsewhere they do
// nothing.
void bridgedLibraryLoaded(void *library);
void bridgedLibraryUnloaded(void *library);

struct SimControl {
    // Loads (or finds) the test bed's simulated interface and resets it, with
    // every call kept in its call log (the tests count and read whole records).
    static SimControl &get();

    HvSimResetFn reset = nullptr;
    HvSimFailNextFn failNext = nullptr;
    HvSimFailAfterFn failAfter = nullptr;
    HvSimSetOtherClientSessionFn setOtherClientSession = nullptr;
    HvSimSetDriversFn setDrivers = nullptr;
    HvSimCallLogFn callLog = nullptr;
    HvSimClearCallLogFn clearCallLog = nullptr;
    HvSimKeepCallLogFn keepCallLog = nullptr;
    HvSimSetLinkFn setLink = nullptr;
    HvSimSetUnreachableFn setUnreachable = nullptr;
    HvSimStateFn deviceState = nullptr;
    HvSimConfigFn config = nullptr;
    HvSimQueueAnswerFn queueAnswer = nullptr;
    HvSimLoadProfileFn loadProfile = nullptr;
    HvSimReadMemoryFn readMemory = nullptr;
    HvSimFailNextWithoutErrorFn failNextWithoutError = nullptr;
    HvSimFailCommandFn failCommand = nullptr;
    HvSimTamperCommandFn tamperCommand = nullptr;
    // An entry point of the simulated interface itself, as a host beside the
    // library would call it (null when missing).
    void *symbol(const char *name) const;

    // The call log, one JSON object per line.
    std::string log() const;
    std::string configuration() const;
    // The log entries of one entry point (all of them for ""), oldest first.
    std::vector<nlohmann::json> entries(const std::string &entryPoint = "") const;
    int calls(const std::string &entryPoint) const { return int(entries(entryPoint).size()); }

private:
    void *library_ = nullptr;
};

}  // namespace dornak::test

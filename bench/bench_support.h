// Shared pieces of the benchmark program: the library and the simulated
// interface loaded by path from build/<preset>/out/, S-record images, the
// figures of the summary and small process helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dornak.h"
#include "halven/halven_api.h"
#include "halven_sim.h"

namespace dornak::bench {

using Bytes = std::vector<uint8_t>;

unsigned long processId();
// The folder of the running program, ending with the separator; out/ is beside it.
std::string programDirectory();
std::string outDirectory();
std::string tempDirectory();

// The fifteen exported functions of the library in out/ and, from the
// simulated interface in out/ that the library loads, the entry points that the
// baselines call directly and the control interface.
struct Api {
    decltype(&_openSession) openSession = nullptr;
    decltype(&_closeSession) closeSession = nullptr;
    decltype(&_getVersion) getVersion = nullptr;
    decltype(&_getAnalogicData) getAnalogicData = nullptr;
    decltype(&_changeComLine) changeComLine = nullptr;
    decltype(&_bindProtocol) bindProtocol = nullptr;
    decltype(&_performInit) performInit = nullptr;
    decltype(&_writeAndRead) writeAndRead = nullptr;
    decltype(&_performTransferData) performTransferData = nullptr;
    decltype(&_getOperationStatus) getOperationStatus = nullptr;
    decltype(&_getOperationResult) getOperationResult = nullptr;

    halven::HvCheckLinkFn hvCheckLink = nullptr;
    halven::HvPostCommandFn hvPostCommand = nullptr;
    halven::HvFetchResultFn hvFetchResult = nullptr;
    halven::HvDetachEcuFn hvDetachEcu = nullptr;
    halven::HvAttachEcuFn hvAttachEcu = nullptr;
    halven::HvLoadProtocolFileFn hvLoadProtocolFile = nullptr;

    HvSimCallLogFn simCallLog = nullptr;
    HvSimClearCallLogFn simClearCallLog = nullptr;
    HvSimStateFn simState = nullptr;
    HvSimReadMemoryFn simReadMemory = nullptr;

    std::string error;  // why loading failed
};

// Writes profileJson to a file, points HALVEN_SIM_PROFILE at it, switches the
// trace and the other switches of the simulated interface off (the
// bus-timing model on when realTime), and loads both libraries. Call once per
// process, before anything else loads them.
bool loadApi(Api &api, const std::string &profileJson, bool realTime);

// The call log of the simulated interface as one JSON object per line.
std::vector<std::string> callLogLines(const Api &api);

// A profile with the UDS ECU "engine-can" (0x7E0 / 0x7E8, default security:
// seed 11 22 33 44, key = seed XOR 5A5AA5A5) and the block-flash ECU
// "block-flash" (0x750 / 0x758) with the given busy times.
std::string benchProfile(int busyMs, int eraseBusyMs, bool realTime);

// Deterministic pseudo-random bytes.
Bytes randomBytes(std::size_t count, uint32_t seed);
// Writes image at address as S3 records of 32 data bytes, with S0 and S7.
bool writeS3File(const std::string &path, uint32_t address, const Bytes &image);

#if !defined(_WIN32)
// Runs argv[0] with its arguments and waits; the exit status, or -1.
int runProgram(const std::vector<std::string> &argv);
// VmHWM / VmRSS of this process in KiB (0 when unreadable).
long statusKiB(const char *field);
#endif

// One line of the summary: figure, measured value, goal, met.
struct Figure {
    std::string name;
    std::string measured;
    std::string goal;
    std::string met;  // "yes", "no" or "-" for figures without a goal
};
// Appends the figures to the summary file (tab-separated), when one is given.
void appendFigures(const std::string &summaryPath, const std::vector<Figure> &figures);
std::string formatNumber(double value, int decimals);

// The host sequence of the benchmarks. Each returns false and prints why
// when a call does not give what it should.
bool selectLine(const Api &api, int32_t line, uint8_t protocolType);
// Any answer will do when anyAnswer; else a negative answer (7F) fails.
bool exchange(const Api &api, const Bytes &addressing, const Bytes &request, Bytes *answer = nullptr,
              bool anyAnswer = false);
// 10 02 and security access with the simulated ECU's seed and key.
bool unlockForDownload(const Api &api, const Bytes &addressing);

}  // namespace dornak::bench

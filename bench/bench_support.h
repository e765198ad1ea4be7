// Shared pieces of the benchmark programs (the native one and the Win32
// ratio program): the library and the simulated interface loaded by path
// from build/<preset>/out/, S-record images, the figures of the summary and
// small process helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "can_bits.h"
#include "dornak.h"
#include "halven_api.h"
#include "halven_sim.h"

namespace dornak::bench {

using Bytes = std::vector<uint8_t>;

unsigned long processId();
// The running program's file, and its folder ending with the separator;
// out/ is beside it.
std::string programPath();
std::string programDirectory();
std::string outDirectory();
std::string tempDirectory();

// Where the library runs, with what beside it:
// - Simulated: out/, with the simulated interface and the converter;
// - NullInterface: a communication library that does nothing (the
//   benchmark's own double, answering commands from a table);
// - Timed: the stand-ins of out/ behind timing shims that add up the time
//   spent inside each.
enum class Bed { Simulated, NullInterface, Timed };
// Puts the bed's files together beside the program (copies of the library,
// the data files and the stand-ins or doubles) and gives its folder, ending
// with '/'; "" with error set when a file cannot be copied.
std::string prepareBed(Bed bed, std::string &error);
// The file of a bed whose entry points the baselines call directly and that
// holds the simulated interface's control functions, if any.
std::string interfaceFile(Bed bed);

// The exported functions of the library in the bed and, from the
// communication library that it loads, the entry points that the baselines
// call directly and the control interface.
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

    // The simulated interface's control functions (null in the
    // NullInterface bed).
    HvSimCallLogFn simCallLog = nullptr;
    HvSimClearCallLogFn simClearCallLog = nullptr;
    HvSimKeepCallLogFn simKeepCallLog = nullptr;
    HvSimStateFn simState = nullptr;
    HvSimReadMemoryFn simReadMemory = nullptr;

    // The do-nothing interface's table and what it was given (NullInterface).
    void (*nullSetAnswer)(uint8_t code, uint8_t sub, const uint8_t *payload, int32_t payloadLength,
                          const uint8_t *result, int32_t resultLength) = nullptr;
    int32_t (*nullLastDownload)(int32_t kind) = nullptr;

    // Time spent inside the communication library and the converter (Timed),
    // less the shims' own clock reads.
    void (*halvenTime)(int64_t *nanoseconds, int64_t *calls) = nullptr;
    void (*frelmatTime)(int64_t *nanoseconds, int64_t *calls) = nullptr;
    // The cost of one clock read that the shims take off each timed window.
    int64_t (*shimClockReadNs)() = nullptr;
    // Processor time of the threads inside each stand-in (Timed, with
    // BENCH_SHIM_PROCESSOR_TIME set before loading; else 0).
    int64_t (*halvenProcessorNs)() = nullptr;
    int64_t (*frelmatProcessorNs)() = nullptr;

    std::string folder;  // where the library was loaded from
    std::string error;   // why loading failed
};

// Writes profileJson to a file, points HALVEN_SIM_PROFILE at it, switches the
// trace and the other switches of the simulated interface off (the
// bus-timing model on when realTime, the pcap capture into pcapPath when one
// is given), and loads both libraries. Call once per process, before
// anything else loads them.
bool loadApi(Api &api, const std::string &profileJson, bool realTime, const std::string &pcapPath = "");
// The same in a bed (prepared with prepareBed first).
bool loadApi(Api &api, Bed bed, const std::string &profileJson, bool realTime, const std::string &pcapPath = "");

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


// Runs argv[0] (a path, or a name on the search path) with its arguments and
// waits; the exit status, or -1.
int runProgram(const std::vector<std::string> &argv);
// VmHWM / VmRSS of this process in KiB (0 when unreadable, as on Win32).
long statusKiB(const char *field);
// Starts the peak (VmHWM) again from the memory in use now, so that a
// figure's peak is not one of its set-up; false when the system cannot.
bool resetPeakMemory();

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

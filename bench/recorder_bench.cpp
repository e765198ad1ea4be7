// Cost of the Halven recorder: _writeAndRead through the recorder in front of
// the simulated interface, against the same call without it.
//
// Two copies of the library run in this process: out/libdornak.so with the
// simulated interface beside it, and a copy in a bed folder where
// libhalven.so is the recorder and libhalven.real.so a copy of the simulated
// interface, each instance with its own device. Rounds of the same calls
// alternate between the two, so that drift in the machine's speed falls on
// both; the figure is the ratio of the medians of the rounds. The recording
// goes to a file in the bed, which is removed afterwards. The simulated
// interface's trace file is off; its in-memory call log is emptied between
// rounds, outside the timing.
//
// Two figures: in instant mode, where a simulated call takes a microsecond
// or two and the recorder's own work (two time stamps, a copy into its
// queue) shows most; and, in a fresh process of this program, with the
// bus-timing model on, where a call takes as long as the bus would.
//
// Usage: recorder_bench [--summary=FILE] [--rounds=N] [--calls=N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "host_os.h"

using namespace dornak::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const Bytes kUdsAddressing{0xE0, 0x07, 0xE8, 0x07};
const uint8_t kVinRequest[3] = {0x22, 0xF1, 0x90};
constexpr int32_t kVinAnswerLength = 20;
constexpr double kGoal = 1.05;

struct Host {
    Api api;
    HvSimClearCallLogFn clearCallLog = nullptr;
};

template <typename T>
bool resolve(void *handle, const char *name, T &slot) {
    slot = reinterpret_cast<T>(dornak::host::librarySymbol(handle, name));
    if (slot == nullptr) std::cerr << "no " << name << "\n";
    return slot != nullptr;
}

// Loads the library in folder and the simulated interface at simPath (the
// file that the library, or the recorder, loads).
bool load(Host &host, const std::string &folder, const std::string &simPath) {
    std::string error;
    void *dornak = dornak::host::openLibrary(folder + dornak::host::libraryFile("Dornak"), &error);
    void *sim = dornak == nullptr ? nullptr : dornak::host::openLibrary(simPath, &error);
    if (dornak == nullptr || sim == nullptr) {
        std::cerr << "cannot load the library in " << folder << ": " << error << "\n";
        return false;
    }
    Api &a = host.api;
    return resolve(dornak, "_openSession", a.openSession) && resolve(dornak, "_closeSession", a.closeSession) &&
           resolve(dornak, "_changeComLine", a.changeComLine) && resolve(dornak, "_bindProtocol", a.bindProtocol) &&
           resolve(dornak, "_writeAndRead", a.writeAndRead) && resolve(sim, "HvSimClearCallLog", host.clearCallLog);
}

bool setUp(const Host &host) {
    if (host.api.openSession() != 0) {
        std::cerr << "_openSession failed\n";
        return false;
    }
    return selectLine(host.api, 17, 3) && exchange(host.api, kUdsAddressing, Bytes(kVinRequest, kVinRequest + 3));
}

// Processor time of the calling thread in nanoseconds: unlike the wall
// clock, it leaves out the time that other processes of a busy machine take.
double threadNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

struct Timing {
    double wallNs = -1;    // per _writeAndRead; negative when one failed
    double threadNs = -1;  // processor time of this thread per _writeAndRead
};

Timing round(const Host &host, int calls) {
    uint8_t answer[256];
    host.clearCallLog();
    auto started = Clock::now();
    double cpuStarted = threadNs();
    for (int i = 0; i < calls; ++i) {
        int32_t n = host.api.writeAndRead(kUdsAddressing.data(), 4, kVinRequest, 3, answer, sizeof answer, 1000);
        if (n != kVinAnswerLength) return {};
    }
    return {std::chrono::duration<double, std::nano>(Clock::now() - started).count() / calls,
            (threadNs() - cpuStarted) / calls};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Measures in this process; 0 when the figures were made.
int measure(bool realTime, int rounds, int calls, const std::string &summary) {
    using dornak::host::unsetEnvironment;
    unsetEnvironment("HALVEN_SIM_TRACE");
    if (realTime)
        dornak::host::setEnvironment("HALVEN_SIM_REALTIME", "1");
    else
        unsetEnvironment("HALVEN_SIM_REALTIME");
    unsetEnvironment("HALVEN_SIM_PROFILE");
    unsetEnvironment("HALVEN_SIM_REPLAY");
    unsetEnvironment("HALVEN_RECORDER_TARGET");
    unsetEnvironment("DORNAK_DEBUG_OUTPUT");

    // The bed: everything of out/, with the recorder under the simulated
    // interface's name and the simulated interface under the ".real" one.
    std::string out = outDirectory();
    std::string bed = tempDirectory() + "dornak_recorder_bench_" + std::to_string(dornak::host::processId()) + "/";
    std::error_code ec;
    fs::create_directories(bed, ec);
    for (const char *name : {"libdornak.so", "libfrelmat.so", "C_Lodge.68k", "P_Delta.pro"})
        fs::copy_file(out + name, bed + name, fs::copy_options::overwrite_existing, ec);
    fs::copy_file(out + "libhalven.so", bed + "libhalven.real.so", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(out + "libhalven-recorder.so", bed + "libhalven.so", fs::copy_options::overwrite_existing, ec);
    std::string recording = bed + "recording.jsonl";
    dornak::host::setEnvironment("HALVEN_RECORDER_OUT", recording);

    Host direct, recorded;
    bool ok = load(direct, out, out + "libhalven.so") && load(recorded, bed, bed + "libhalven.real.so") &&
              setUp(direct) && setUp(recorded);
    std::vector<double> withRecorder, without, withRecorderCpu, withoutCpu;
    for (int r = 0; ok && r < rounds; ++r) {
        Timing a = round(direct, calls), b = round(recorded, calls);
        if (a.wallNs < 0 || b.wallNs < 0) {
            std::cerr << "_writeAndRead did not return the VIN answer\n";
            ok = false;
            break;
        }
        without.push_back(a.wallNs);
        withRecorder.push_back(b.wallNs);
        withoutCpu.push_back(a.threadNs);
        withRecorderCpu.push_back(b.threadNs);
    }
    direct.api.closeSession();
    recorded.api.closeSession();
    if (!ok) return 1;

    // The recording's lines, once the writer has caught up (it writes at
    // least every few milliseconds).
    std::size_t expected = 1 + 3 * std::size_t(rounds) * std::size_t(calls);
    std::size_t lines = 0;
    bool dropped = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
        std::ifstream file(recording);
        std::string line;
        lines = 0;
        while (std::getline(file, line)) {
            ++lines;
            dropped = dropped || line.find("\"event\":\"dropped\"") != std::string::npos;
        }
        if (lines >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fs::remove_all(bed, ec);

    double base = median(without), with = median(withRecorder), ratio = with / base;
    double baseCpu = median(withoutCpu), withCpu = median(withRecorderCpu), ratioCpu = withCpu / baseCpu;
    const char *mode = realTime ? "bus-timing model" : "instant mode";
    std::printf("\n== recorder overhead: _writeAndRead, %s, %d rounds of %d calls (medians) ==\n", mode, rounds, calls);
    std::printf("                      wall clock            processor time of the calling thread\n");
    std::printf("without the recorder  %8.1f ns            %8.1f ns\n", base, baseCpu);
    std::printf("through the recorder  %8.1f ns (+%5.1f)   %8.1f ns (+%5.1f)\n", with, with - base, withCpu,
                withCpu - baseCpu);
    std::printf("ratio                 %8.3f               %8.3f      (goal at most %.2f)\n", ratio, ratioCpu, kGoal);
    std::printf("recording             %zu lines of at least %zu%s\n", lines, expected,
                dropped ? ", records dropped (queue full)" : "");
    std::string name = std::string("recorder, ") + mode + ": _writeAndRead with / without it";
    appendFigures(summary, {{name + " (wall clock)", formatNumber(ratio, 3), "<= " + formatNumber(kGoal, 2),
                             ratio <= kGoal ? "yes" : "no"},
                            {name + " (calling thread's processor time)", formatNumber(ratioCpu, 3),
                             "<= " + formatNumber(kGoal, 2), ratioCpu <= kGoal ? "yes" : "no"},
                            {std::string("recorder, ") + mode + ": added wall time per _writeAndRead",
                             formatNumber((with - base) / 1000.0, 3) + " us", "", "-"}});
    return lines >= expected ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string summary, child;
    int rounds = 21, calls = 4000;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--summary=", 0) == 0)
            summary = argument.substr(10);
        else if (argument.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(argument.c_str() + 9));
        else if (argument.rfind("--calls=", 0) == 0)
            calls = std::max(1, std::atoi(argument.c_str() + 8));
        else if (argument.rfind("--child=", 0) == 0)
            child = argument.substr(8);
    }
    if (child == "realtime") return measure(true, 7, 150, summary);
    int status = measure(false, rounds, calls, summary);
    std::fflush(stdout);
    std::vector<std::string> command{programDirectory() + "recorder_bench", "--child=realtime"};
    if (!summary.empty()) command.push_back("--summary=" + summary);
    if (runProgram(command) != 0) status = 1;
    return status;
}

// Cost of the Halven recorder: _writeAndRead through the recorder in front of
// the simulated interface, against the same call without it.
//
// Two copies of the library run in this process: out/libdornak.so with the
// simulated interface beside it, and a copy in a bed folder where
// libhalven.so is the recorder and libhalven.real.so a copy of the simulated
// interface, each instance with its own device. Rounds of the same calls
// alternate between the two, so that drift in the machine's speed falls on
// both, and which of the two runs first changes from round to round, so
// that neither always runs on a cache the other warmed. Each round gives the
// ratio of its two timings; the figure is the median of those ratios, with
// their spread (lowest, 10th and 90th percentile, highest), and the added
// time per recorded entry-point call (the recording tells how many entry
// points one _writeAndRead calls). The recording
// goes to a file in the bed, which is removed afterwards. The simulated
// interface's trace file is off; its in-memory call log is emptied between
// rounds, outside the timing.
//
// Two figures: in instant mode, where a simulated call takes a microsecond
// or two and the recorder's own work (two time stamps, a copy into its
// queue) shows most; and, in a fresh process of this program, with the
// bus-timing model on, where a call takes as long as the bus would. Then a
// recording of at least a million entry-point calls made as fast as the
// host can: every call's start and end line must be in it once, none lost
// (the queue makes a call wait rather than drop a record). Before those,
// the recorder's own time per entry-point call, in front of the do-nothing
// library of the call-overhead figures (bench/doubles/null_halven.cpp).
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
constexpr double kInstantGoal = 1.10;
constexpr double kBusGoal = 1.01;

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

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    double at = p * double(values.size() - 1);
    std::size_t below = std::size_t(at);
    if (below + 1 >= values.size()) return values.back();
    return values[below] + (at - double(below)) * (values[below + 1] - values[below]);
}
double median(const std::vector<double> &values) { return percentile(values, 0.5); }

// What the recording holds: its call lines, by sequence number.
struct RecordingCount {
    std::size_t starts = 0, ends = 0, lines = 0;
    std::size_t repeated = 0;  // a start or end line of a sequence number seen before
    uint64_t highestSeq = 0;
    bool dropped = false;
};

RecordingCount countRecording(const std::string &path) {
    RecordingCount count;
    std::vector<uint8_t> seen;  // bit 1: start, bit 2: end
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        ++count.lines;
        count.dropped = count.dropped || line.find("\"event\":\"dropped\"") != std::string::npos;
        if (line.rfind("{\"seq\":", 0) != 0) continue;
        uint64_t seq = std::strtoull(line.c_str() + 7, nullptr, 10);
        bool start = line.find("\"call\":\"start\"") != std::string::npos;
        bool end = !start && line.find("\"call\":\"end\"") != std::string::npos;
        if (!start && !end) continue;
        if (seq >= seen.size()) seen.resize(std::max<std::size_t>(seq + 1, seen.size() * 2), 0);
        uint8_t bit = start ? 1 : 2;
        if (seen[seq] & bit) ++count.repeated;
        seen[seq] |= bit;
        count.highestSeq = std::max(count.highestSeq, seq);
        (start ? count.starts : count.ends)++;
    }
    return count;
}

// Waits until the writer has caught up with `calls` calls (it writes at
// least every few milliseconds).
RecordingCount waitForRecording(const std::string &path, std::size_t calls) {
    RecordingCount count;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
        count = countRecording(path);
        if (count.ends >= calls) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return count;
}

// The bed: the files of out/ that a session needs, with the recorder under
// the simulated interface's name and the simulated interface under the
// ".real" one; the recording goes to recording.jsonl in it.
std::string makeBed(const std::string &name) {
    std::string out = outDirectory();
    std::string bed = tempDirectory() + "dornak_recorder_" + name + "_" + std::to_string(dornak::host::processId()) + "/";
    std::error_code ec;
    fs::create_directories(bed, ec);
    for (const char *file : {"libdornak.so", "libfrelmat.so", "C_Lodge.68k", "P_Delta.pro"})
        fs::copy_file(out + file, bed + file, fs::copy_options::overwrite_existing, ec);
    fs::copy_file(out + "libhalven.so", bed + "libhalven.real.so", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(out + "libhalven-recorder.so", bed + "libhalven.so", fs::copy_options::overwrite_existing, ec);
    dornak::host::setEnvironment("HALVEN_RECORDER_OUT", bed + "recording.jsonl");
    return bed;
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
    unsetEnvironment("HALVEN_RECORDER_DROP");
    unsetEnvironment("DORNAK_DEBUG_OUTPUT");

    std::string out = outDirectory();
    std::string bed = makeBed("bench");
    std::string recording = bed + "recording.jsonl";
    std::error_code ec;

    Host direct, recorded;
    bool ok = load(direct, out, out + "libhalven.so") && load(recorded, bed, bed + "libhalven.real.so") &&
              setUp(direct) && setUp(recorded);
    RecordingCount before = ok ? waitForRecording(recording, 1) : RecordingCount{};
    std::vector<double> ratios, cpuRatios, withRecorder, without;
    for (int r = 0; ok && r < rounds; ++r) {
        // Odd rounds run the recorder first.
        Timing a, b;
        if (r % 2 == 0) {
            a = round(direct, calls);
            b = round(recorded, calls);
        } else {
            b = round(recorded, calls);
            a = round(direct, calls);
        }
        if (a.wallNs < 0 || b.wallNs < 0) {
            std::cerr << "_writeAndRead did not return the VIN answer\n";
            ok = false;
            break;
        }
        without.push_back(a.wallNs);
        withRecorder.push_back(b.wallNs);
        ratios.push_back(b.wallNs / a.wallNs);
        cpuRatios.push_back(b.threadNs / a.threadNs);
    }
    direct.api.closeSession();
    recorded.api.closeSession();
    if (!ok) return 1;

    // The entry-point calls that one _writeAndRead makes, from the recording.
    const double writeAndReads = double(rounds) * double(calls);
    RecordingCount count = waitForRecording(recording, before.ends + std::size_t(3 * writeAndReads));
    fs::remove_all(bed, ec);
    const double perWriteAndRead = double(count.ends - before.ends) / writeAndReads;

    const double base = median(without), with = median(withRecorder);
    const double ratio = median(ratios), ratioCpu = median(cpuRatios);
    const double goal = realTime ? kBusGoal : kInstantGoal;
    const double addedPerCall = (with - base) / perWriteAndRead;
    const char *mode = realTime ? "bus-timing model" : "instant mode";
    std::printf("\n== recorder overhead: _writeAndRead, %s, %d rounds of %d calls, order alternating ==\n", mode,
                rounds, calls);
    std::printf("without the recorder  %8.1f ns per _writeAndRead (median)\n", base);
    std::printf("through the recorder  %8.1f ns per _writeAndRead (median), %.2f entry-point calls each\n", with,
                perWriteAndRead);
    std::printf("ratio per round       median %.3f, spread %.3f / %.3f / %.3f / %.3f (lowest, 10%%, 90%%, highest)"
                "   (goal at most %.2f)\n",
                ratio, percentile(ratios, 0), percentile(ratios, 0.1), percentile(ratios, 0.9),
                percentile(ratios, 1), goal);
    std::printf("  calling thread's processor time: median %.3f\n", ratioCpu);
    std::printf("added per recorded entry-point call  %.1f ns\n", addedPerCall);
    std::printf("recording             %zu calls, %zu without an end line, %zu lines repeated%s\n", count.starts,
                count.starts - count.ends, count.repeated, count.dropped ? ", records dropped" : "");
    std::string name = std::string("recorder, ") + mode + ": _writeAndRead with / without it, median of rounds";
    const std::string spread = formatNumber(percentile(ratios, 0.1), 3) + ".." + formatNumber(percentile(ratios, 0.9), 3);
    appendFigures(summary, {{name + " (10-90 % " + spread + ")", formatNumber(ratio, 3),
                             "<= " + formatNumber(goal, 2), ratio <= goal ? "yes" : "no"},
                            {std::string("recorder, ") + mode + ": added time per recorded entry-point call",
                             formatNumber(addedPerCall, 1) + " ns", "", "-"}});
    return count.ends >= before.ends + std::size_t(3 * writeAndReads) && count.repeated == 0 && !count.dropped ? 0
                                                                                                             : 1;
}

// A million entry-point calls and more, recorded as fast as the host makes
// them: every call's start and end line once, no record dropped.
int millionCalls(const std::string &summary) {
    using dornak::host::unsetEnvironment;
    unsetEnvironment("HALVEN_SIM_TRACE");
    unsetEnvironment("HALVEN_SIM_REALTIME");
    unsetEnvironment("HALVEN_RECORDER_DROP");
    std::string bed = makeBed("million");
    std::string recording = bed + "recording.jsonl";
    std::error_code ec;
    Host host;
    if (!load(host, bed, bed + "libhalven.real.so") || !setUp(host)) return 1;
    constexpr std::size_t kCalls = 1000000;
    uint8_t answer[256];
    std::size_t writeAndReads = 0;
    auto started = Clock::now();
    // Three entry-point calls per _writeAndRead; a few more to be sure.
    while (writeAndReads < kCalls / 3 + 1000) {
        if (host.api.writeAndRead(kUdsAddressing.data(), 4, kVinRequest, 3, answer, sizeof answer, 1000) !=
            kVinAnswerLength) {
            std::cerr << "_writeAndRead did not return the VIN answer\n";
            return 1;
        }
        if (++writeAndReads % 4096 == 0) host.clearCallLog();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    host.api.closeSession();
    RecordingCount count = waitForRecording(recording, kCalls);
    fs::remove_all(bed, ec);
    bool whole = count.starts == count.highestSeq && count.ends == count.starts && count.repeated == 0 &&
                 !count.dropped && count.starts >= kCalls;
    std::printf("\n== recorder: %zu entry-point calls in %.2f s (%.0f per second) ==\n", count.starts, seconds,
                double(count.starts) / seconds);
    std::printf("recording             seq 1..%llu: %zu start and %zu end lines, %zu repeated, %s\n",
                static_cast<unsigned long long>(count.highestSeq), count.starts, count.ends, count.repeated,
                count.dropped ? "records dropped" : "none dropped");
    appendFigures(summary, {{"recorder: entry-point calls recorded of 1 M and more, none lost",
                             std::to_string(count.starts) + (whole ? " whole" : " NOT whole"), ">= 1000000, whole",
                             whole ? "yes" : "no"}});
    return whole ? 0 : 1;
}

// The recorder's own time per entry-point call: _HvPostCommand (a 3-byte
// payload), _HvFetchResult (20 bytes) and _HvCheckLink, made through the
// recorder in front of the do-nothing library and made on that library
// directly, in rounds whose order alternates; the median of the rounds'
// differences, and their spread. Without a simulated interface behind it,
// this is what a call pays for its recording whatever the interface takes.
// Made this fast, calls would outrun the writer thread and wait for the
// disk, so each round is short enough for the queue and a pause after it
// (outside the timing) lets the writer write the round's lines.
int ownTime(const std::string &summary) {
    namespace hv = dornak::halven;
    using dornak::host::unsetEnvironment;
    unsetEnvironment("HALVEN_RECORDER_DROP");
    const std::string nullLibrary = programDirectory() + dornak::host::libraryFile("halven_null");
    std::string folder = tempDirectory() + "dornak_recorder_own_" + std::to_string(dornak::host::processId()) + "/";
    std::error_code ec;
    fs::create_directories(folder, ec);
    dornak::host::setEnvironment("HALVEN_RECORDER_TARGET", nullLibrary);
    dornak::host::setEnvironment("HALVEN_RECORDER_OUT", folder + "recording.jsonl");
    std::string error;
    void *direct = dornak::host::openLibrary(nullLibrary, &error);
    void *recorder = direct == nullptr ? nullptr
                                       : dornak::host::openLibrary(outDirectory() + dornak::host::libraryFile("halven-recorder"), &error);
    if (direct == nullptr || recorder == nullptr) {
        std::cerr << "cannot load the do-nothing library or the recorder: " << error << "\n";
        return 1;
    }
    struct Side {
        hv::HvPostCommandFn post = nullptr;
        hv::HvFetchResultFn fetch = nullptr;
        hv::HvCheckLinkFn check = nullptr;
    } sides[2];
    for (int i = 0; i < 2; ++i) {
        void *library = i == 0 ? direct : recorder;
        if (!resolve(library, "_HvPostCommand", sides[i].post) || !resolve(library, "_HvFetchResult", sides[i].fetch) ||
            !resolve(library, "_HvCheckLink", sides[i].check))
            return 1;
    }
    const hv::CommandRecord command{221, 1, hv::kCommandMarker, 0, 1000, 3};
    hv::CommandStatus status{};
    hv::ErrorInfo info{};
    uint8_t answer[kVinAnswerLength];
    auto round = [&](const Side &side, int calls) {
        auto started = Clock::now();
        for (int i = 0; i < calls; ++i) {
            side.post(1, &command, &status, kVinRequest);
            side.fetch(1, kVinAnswerLength, answer, &info);
            side.check(&info);
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - started).count() / (3.0 * calls);
    };
    constexpr int kRounds = 41, kCalls = 2000;
    std::vector<double> added;
    for (int r = 0; r < kRounds; ++r) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            int side = (r % 2 == 0) ? k : 1 - k;
            t[side] = round(sides[side], kCalls);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        added.push_back(t[1] - t[0]);
    }
    RecordingCount count = waitForRecording(folder + "recording.jsonl", std::size_t(3) * kRounds * kCalls);
    fs::remove_all(folder, ec);
    const bool whole = count.ends == std::size_t(3) * kRounds * kCalls && count.starts == count.ends &&
                       count.repeated == 0 && !count.dropped;
    std::printf("\n== recorder's own time: _HvPostCommand, _HvFetchResult, _HvCheckLink on a do-nothing library,"
                " %d rounds of %d each, order alternating ==\n",
                kRounds, kCalls);
    std::printf("added per recorded entry-point call  median %.1f ns, spread %.1f / %.1f / %.1f / %.1f"
                " (lowest, 10%%, 90%%, highest)\n",
                median(added), percentile(added, 0), percentile(added, 0.1), percentile(added, 0.9),
                percentile(added, 1));
    std::printf("recording             %zu calls, %zu without an end line%s\n", count.starts,
                count.starts - count.ends, whole ? "" : ", NOT whole");
    appendFigures(summary, {{"recorder: own time per recorded entry-point call, do-nothing library behind it (10-90 % " +
                                 formatNumber(percentile(added, 0.1), 1) + ".." + formatNumber(percentile(added, 0.9), 1) +
                                 ")",
                             formatNumber(median(added), 1) + " ns", "", "-"}});
    return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string summary, child;
    int rounds = 22, calls = 4000;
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
    if (child == "realtime") return measure(true, 8, 150, summary);
    if (child == "million") return millionCalls(summary);
    if (child == "own") return ownTime(summary);
    int status = measure(false, rounds, calls, summary);
    std::fflush(stdout);
    for (const char *next : {"--child=own", "--child=realtime", "--child=million"}) {
        std::vector<std::string> command{programDirectory() + "recorder_bench", next};
        if (!summary.empty()) command.push_back("--summary=" + summary);
        if (runProgram(command) != 0) status = 1;
    }
    return status;
}

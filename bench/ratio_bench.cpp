// Call overhead and polling ratios without Google Benchmark, so that the
// Win32 build measures under Wine what the native benchmark program measures
// natively, from the same scenarios (scenarios.h):
//   1. _writeAndRead against the entry-point calls that it cannot avoid, on
//      the communication library that does nothing (the library's own time,
//      in a process of its own: --child=null) and on the simulated interface
//      with its call-log ring (the ratio a host sees); on the do-nothing
//      interface also _performInit (type 3) against its entry-point calls
//      and two plain file reads, and _getVersion per call;
//   2. _getOperationStatus while a block transfer holds the API mutex, against
//      the same call on an idle ended operation.
// Each figure is the ratio of the medians of seven batches of each side,
// the two sides alternating batch by batch; a batch lasts about 0.15 s.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "scenarios.h"

using namespace dornak::bench;

namespace {

constexpr int kBatches = 7;
constexpr double kBatchSeconds = 0.15;

// One side of a ratio: sets its scenario up, then runs calls; a call gives
// false when it did not do what it should. Time that a call adds to
// uncounted (starting a block transfer again) is taken off the batch.
struct Side {
    const char *name;
    Mode mode;
    std::function<bool(Clock::duration &uncounted)> call;
    // What must still hold when a batch ends, with what it means when not.
    std::function<bool()> holdsAfterBatch = [] { return true; };
    const char *notHeld = "";
    std::vector<double> nsPerCall;
    std::string error;
};

// Runs calls in a batch until it lasts about kBatchSeconds; ns per call.
bool runBatch(Side &side, uint64_t &calls, double &nsPerCall) {
    if (!enterMode(side.mode)) {
        side.error = "set-up failed";
        return false;
    }
    Clock::duration spent{};
    uint64_t done = 0;
    while (done < calls) {
        const uint64_t round = std::min<uint64_t>(calls - done, 1024);
        const auto t0 = Clock::now();
        Clock::duration uncounted{};
        for (uint64_t i = 0; i < round; ++i) {
            if (!side.call(uncounted)) {
                side.error = "a call did not give what it should";
                return false;
            }
        }
        spent += Clock::now() - t0 - uncounted;
        done += round;
    }
    if (!side.holdsAfterBatch()) {
        side.error = side.notHeld;
        return false;
    }
    nsPerCall = seconds(spent) * 1e9 / double(done);
    // The next batch of this side aims at kBatchSeconds.
    const double s = seconds(spent);
    calls = s > 0 ? std::max<uint64_t>(16, uint64_t(double(done) * kBatchSeconds / s)) : done * 2;
    return true;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Both sides batch by batch, in alternating order; the first batches of
// each side only calibrate its length.
bool measure(Side &a, Side &b) {
    uint64_t callsA = 16, callsB = 16;
    double ns = 0;
    for (int warm = 0; warm < 3; ++warm) {
        if (!runBatch(a, callsA, ns) || !runBatch(b, callsB, ns)) return false;
    }
    for (int i = 0; i < kBatches; ++i) {
        Side &first = (i % 2) == 0 ? a : b;
        Side &second = (i % 2) == 0 ? b : a;
        uint64_t &callsFirst = (i % 2) == 0 ? callsA : callsB;
        uint64_t &callsSecond = (i % 2) == 0 ? callsB : callsA;
        if (!runBatch(first, callsFirst, ns)) return false;
        first.nsPerCall.push_back(ns);
        if (!runBatch(second, callsSecond, ns)) return false;
        second.nsPerCall.push_back(ns);
    }
    return true;
}

// Prints both medians and their ratio; false when a side failed.
bool report(bool ok, const Side &ours, const Side &base, double &a, double &b) {
    a = median(ours.nsPerCall);
    b = median(base.nsPerCall);
    std::printf("%-44s %10.0f ns\n%-44s %10.0f ns\nratio %.3f\n", ours.name, a, base.name, b, b > 0 ? a / b : 0);
    if (!ours.error.empty()) std::printf("%s: %s\n", ours.name, ours.error.c_str());
    if (!base.error.empty()) std::printf("%s: %s\n", base.name, base.error.c_str());
    return ok && a > 0 && b > 0;
}

Figure ratioFigure(const std::string &what, bool ok, const Side &ours, const Side &base, double goal) {
    double a = 0, b = 0;
    const bool valid = report(ok, ours, base, a, b);
    const double ratio = valid ? a / b : 0;
    return {what,
            valid ? formatNumber(ratio, 3) + " (" + formatNumber(a, 0) + " / " + formatNumber(b, 0) + " ns)"
                  : "not measured",
            "<= " + formatNumber(goal, 2), valid && ratio <= goal ? "yes" : "no"};
}

Side writeAndReadSide(const Api &a) {
    return {"_writeAndRead", Mode::None, [&a](Clock::duration &) { return writeAndReadOnce(a); }};
}
Side entryPointsSide(const Api &a) {
    return {"its entry-point calls", Mode::None, [&a](Clock::duration &) { return entryPointsOnce(a); }};
}

// 1 on the do-nothing interface: the library's own time of _writeAndRead
// and _performInit (type 3), against the calls that each cannot avoid (for
// _performInit also the two data files read plainly: open, size, read,
// close), and _getVersion per call.
int childNull(const std::string &summary, const std::string &label) {
    Api nullApi;
    if (!setUpNullHost(nullApi) || !checkInitDownloads(nullApi)) return 1;
    std::printf("== 1. call overhead on a communication library that does nothing (%s, medians of %d batches) ==\n",
                label.c_str(), kBatches);
    Side library = writeAndReadSide(nullApi), entryPoints = entryPointsSide(nullApi);
    double a = 0, b = 0;
    const bool ok = report(measure(library, entryPoints), library, entryPoints, a, b);

    Side init{"_performInit (type 3)", Mode::None, [&nullApi](Clock::duration &) { return performInitOnce(nullApi); }};
    Side initBase{"its entry-point calls and two plain file reads", Mode::None,
                  [&nullApi](Clock::duration &) { return initEntryPointsOnce(nullApi); }};
    const bool initOk = measure(init, initBase);
    // _getVersion alone, in batches as the others.
    Side version{"_getVersion", Mode::None, [&nullApi](Clock::duration &) { return getVersionOnce(nullApi); }};
    uint64_t calls = 16;
    double ns = 0;
    bool versionOk = true;
    for (int i = 0; i < 3 + kBatches && versionOk; ++i) {
        versionOk = runBatch(version, calls, ns);
        if (versionOk && i >= 3) version.nsPerCall.push_back(ns);
    }
    const double versionNs = median(version.nsPerCall);
    std::printf("%-44s %10.0f ns\n", version.name, versionNs);
    nullApi.closeSession();
    appendFigures(summary,
                  {{"1. " + label + ": _writeAndRead: the library's own time (do-nothing interface; medians)",
                    ok ? formatNumber(a - b, 0) + " ns (" + formatNumber(a, 0) + " ns less " + formatNumber(b, 0) +
                             " ns; ratio " + formatNumber(a / b, 3) + ")"
                       : "not measured",
                    "-", "-"},
                   ratioFigure("1. " + label +
                                   ": _performInit (type 3) / its entry-point calls and two plain file reads (open, "
                                   "size, read, close; do-nothing interface; medians)",
                               initOk, init, initBase, 1.10),
                   {"1. " + label + ": _getVersion per call (median)",
                    versionOk && versionNs > 0 ? formatNumber(versionNs, 0) + " ns" : "not measured", "-", "-"}});
    return ok && initOk && versionOk ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string summary, label = "native", child;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--summary=", 0) == 0) summary = arg.substr(10);
        if (arg.rfind("--label=", 0) == 0) label = arg.substr(8);
        if (arg.rfind("--child=", 0) == 0) child = arg.substr(8);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (child == "null") return childNull(summary, label);
    if (!child.empty()) {
        std::cerr << "unknown --child=" << child << "\n";
        return 2;
    }
    std::fflush(stdout);
    const int nullStatus = runProgram({programPath(), "--child=null", "--summary=" + summary, "--label=" + label});

    if (!setUpPollingHost()) return 1;
    std::printf(
        "== 1. call overhead on the simulated interface and 2. polling while flashing (%s, medians of %d "
        "batches) ==\n",
        label.c_str(), kBatches);
    Side library = writeAndReadSide(api), entryPoints = entryPointsSide(api);
    library.mode = entryPoints.mode = Mode::Uds;
    const bool callsOk = measure(library, entryPoints);

    Side idle{"_getOperationStatus, idle ended operation", Mode::IdleEnded,
              [](Clock::duration &) { return pollOnce() == 2; }};
    // A transfer that ended (this poll removed it) is started again.
    Side flashing{"_getOperationStatus while flashing", Mode::BlockRunning, [](Clock::duration &uncounted) {
                      int32_t value = 0;
                      if (pollOnce(&value) == 1) return value >= 0;
                      const auto t0 = Clock::now();
                      bool started = value >= 0 && startBlockTransfer();
                      uncounted += Clock::now() - t0;
                      return started;
                  }};
    flashing.holdsAfterBatch = apiMutexHeld;
    flashing.notHeld = "the API mutex was not held at the end of a batch";
    const bool held = measure(flashing, idle);

    waitTransferEnd();
    api.closeSession();
    std::error_code ec;
    std::filesystem::remove(smallImage, ec);

    appendFigures(summary, {ratioFigure("1. " + label +
                                            ": _writeAndRead / its entry-point calls (simulated interface, call-log "
                                            "ring; medians)",
                                        callsOk, library, entryPoints, 1.10),
                            ratioFigure("2. " + label + ": _getOperationStatus while flashing / idle ended (median)",
                                        held, flashing, idle, 1.5)});
    return nullStatus == 0 && callsOk && held ? 0 : 1;
}

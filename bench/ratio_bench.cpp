// Call overhead and polling ratios without Google Benchmark, so that the
// Win32 build measures them under Wine as the native benchmark program does
// natively:
//   1. _writeAndRead against the entry-point calls that it cannot avoid;
//   2. _getOperationStatus while a block transfer holds the API mutex, against
//      the same call on an idle ended operation.
// Each figure is the ratio of the medians of seven batches of each side,
// the two sides alternating batch by batch; a batch lasts about 0.15 s.
#include <algorithm>
#include <cstdio>
#include <cstring>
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
    api.simClearCallLog();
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
        api.simClearCallLog();  // the call log grows by a line per call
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

// Both sides batch by batch, in alternating order; the first batch of each
// side only calibrates its length.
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

Figure ratioFigure(const std::string &what, bool ok, const Side &ours, const Side &base, double goal) {
    const double a = median(ours.nsPerCall), b = median(base.nsPerCall);
    const bool valid = ok && a > 0 && b > 0;
    const double ratio = valid ? a / b : 0;
    std::printf("%-40s %12.0f ns\n%-40s %12.0f ns\nratio %.3f\n", ours.name, a, base.name, b, ratio);
    if (!ours.error.empty()) std::printf("%s: %s\n", ours.name, ours.error.c_str());
    if (!base.error.empty()) std::printf("%s: %s\n", base.name, base.error.c_str());
    return {what,
            valid ? formatNumber(ratio, 3) + " (" + formatNumber(a, 0) + " / " + formatNumber(b, 0) + " ns)"
                  : "not measured",
            "<= " + formatNumber(goal, 2), valid && ratio <= goal ? "yes" : "no"};
}

}  // namespace

int main(int argc, char **argv) {
    std::string summary, label = "native";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--summary=", 0) == 0) summary = arg.substr(10);
        if (arg.rfind("--label=", 0) == 0) label = arg.substr(8);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!setUpPollingHost()) return 1;

    std::printf("== 1. call overhead and 2. polling while flashing (%s, medians of %d batches) ==\n", label.c_str(),
                kBatches);
    Side library{"_writeAndRead", Mode::Uds, [](Clock::duration &) { return writeAndReadOnce(); }};
    Side entryPoints{"its entry-point calls", Mode::Uds, [](Clock::duration &) { return entryPointsOnce(); }};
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

    appendFigures(summary, {ratioFigure("1. " + label + ": _writeAndRead / its entry-point calls", callsOk, library,
                                        entryPoints, 1.10),
                            ratioFigure("2. " + label + ": _getOperationStatus while flashing / idle ended (median)",
                                        held, flashing, idle, 1.5)});
    return callsOk && held ? 0 : 1;
}

// Benchmarks of the library against the simulated interface (instant mode,
// trace off, unless a figure needs the bus-timing model):
//   1. call overhead of _writeAndRead and _performInit against the entry-point
//      calls that they cannot avoid, made directly on the same interface;
//   2. _getOperationStatus while a block transfer holds the API mutex, against
//      the same call on an idle ended operation, and the slowest poll;
//   3. flash throughput of a 16 MiB image (segment download, block transfer)
//      against srec_cat converting the same file, and peak resident memory;
//   4. a 256 KiB segment download with the bus-timing model against the
//      modelled bus time of its frames.
// 1 and 2 run under Google Benchmark in this process; 3 and 4 each run in a
// fresh process of this program (--child=...), so that every one starts with
// its own profile and its own peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_support.h"
#include "scenarios.h"

using namespace dornak::bench;
using nlohmann::json;

namespace {

const char *const kDescriptor = "Target$FullUDS$DFI$00";

Bytes fromHex(const std::string &text) {
    Bytes bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c & 0x0F) + 9; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return bytes;
}

// ---------------------------------------------------------------- 1 and 2

Bytes configurationBytes, protocolBytes;

// The call log of the simulated interface grows by a line per call; it is
// emptied now and then outside the timing so that its size stays small.
void trimCallLog(benchmark::State &state, uint64_t count) {
    if ((count & 1023) != 0) return;
    state.PauseTiming();
    api.simClearCallLog();
    state.ResumeTiming();
}

void BM_writeAndRead_library(benchmark::State &state) {
    if (!enterMode(Mode::Uds)) return state.SkipWithError("set-up failed");
    uint64_t count = 0;
    for (auto _ : state) {
        if (!writeAndReadOnce()) {
            state.SkipWithError("_writeAndRead did not return the VIN answer");
            break;
        }
        trimCallLog(state, ++count);
    }
}

// The calls that _writeAndRead cannot avoid: link check, the command, and
// fetching its result bytes.
void BM_writeAndRead_entryPoints(benchmark::State &state) {
    if (!enterMode(Mode::Uds)) return state.SkipWithError("set-up failed");
    uint64_t count = 0;
    for (auto _ : state) {
        if (!entryPointsOnce()) {
            state.SkipWithError("_HvPostCommand did not give the VIN answer");
            break;
        }
        trimCallLog(state, ++count);
    }
}

// The downloads that _performInit sends under type 3, taken from the call log
// of one call, so that the baseline sends exactly the same bytes.
bool captureInitDownloads() {
    if (!enterMode(Mode::Uds)) return false;
    api.simClearCallLog();
    const uint8_t address = 0x10;
    int32_t r = api.performInit(&address, 1, nullptr, 0);
    if (r != DORNAK_BUSY) {
        std::cerr << "_performInit under type 3 returned " << r << " instead of -2\n";
        return false;
    }
    for (const std::string &line : callLogLines(api)) {
        json record = json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("fn", "") != "_HvLoadProtocolFile") continue;
        int kind = record.value("kind", 0);
        Bytes data = fromHex(record.value("data", ""));
        if (kind == 5) configurationBytes = data;
        if (kind == 22) protocolBytes = data;
    }
    api.simClearCallLog();
    if (configurationBytes.empty() || protocolBytes.empty()) {
        std::cerr << "_performInit under type 3 did not download a configuration and a CAN protocol file\n";
        return false;
    }
    return true;
}

void BM_performInit_library(benchmark::State &state) {
    if (!enterMode(Mode::Uds)) return state.SkipWithError("set-up failed");
    const uint8_t address = 0x10;
    uint64_t count = 0;
    for (auto _ : state) {
        int32_t r = api.performInit(&address, 1, nullptr, 0);
        if (r != DORNAK_BUSY) {
            state.SkipWithError("_performInit did not end as it does under CAN types (-2)");
            break;
        }
        trimCallLog(state, ++count);
    }
}

// Detach, attach, link check and the two downloads, with the file bytes read
// once beforehand.
void BM_performInit_entryPoints(benchmark::State &state) {
    if (!enterMode(Mode::Uds)) return state.SkipWithError("set-up failed");
    uint64_t count = 0;
    for (auto _ : state) {
        uint8_t attachRecord[12] = {};
        dornak::halven::ErrorInfo error{};
        api.hvDetachEcu(1);
        api.hvAttachEcu(2, 1, attachRecord);
        api.hvCheckLink(&error);
        bool ok = api.hvLoadProtocolFile(1, 5, configurationBytes.data(), int32_t(configurationBytes.size()), &error) != 0;
        ok = api.hvLoadProtocolFile(1, 22, protocolBytes.data(), int32_t(protocolBytes.size()), &error) != 0 && ok;
        if (!ok) {
            state.SkipWithError("a download was refused");
            break;
        }
        trimCallLog(state, ++count);
    }
}

// Takes no lock and needs no session: the cost of reading the version.
void BM_getVersion(benchmark::State &state) {
    for (auto _ : state) {
        if (api.getVersion() != 322) {
            state.SkipWithError("_getVersion did not give 322");
            break;
        }
    }
}

void BM_getOperationStatus_idleEnded(benchmark::State &state) {
    if (!enterMode(Mode::IdleEnded)) return state.SkipWithError("set-up failed");
    int32_t status = 0, progress = 0;
    for (auto _ : state) {
        int32_t value = api.getOperationStatus(operation, &status, &progress);
        benchmark::DoNotOptimize(value);
    }
    if (status != 2) state.SkipWithError("the operation was not an ended one");
}

void BM_getOperationStatus_whileFlashing(benchmark::State &state) {
    if (!enterMode(Mode::BlockRunning)) return state.SkipWithError("set-up failed");
    int32_t status = 0, progress = 0;
    int64_t restarts = 0;
    for (auto _ : state) {
        int32_t value = api.getOperationStatus(operation, &status, &progress);
        benchmark::DoNotOptimize(value);
        if (status != 1) {
            // The transfer ended (and this poll removed it): start another.
            state.PauseTiming();
            ++restarts;
            bool started = value >= 0 && startBlockTransfer();
            state.ResumeTiming();
            if (!started) {
                mode = Mode::None;
                state.SkipWithError("the block transfer could not be restarted");
                break;
            }
        }
    }
    if (!apiMutexHeld()) state.SkipWithError("the API mutex was not held at the end");
    state.counters["restarts"] = double(restarts);
}

// Medians of the repetitions, in nanoseconds, by benchmark function name.
class MedianCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    std::map<std::string, std::string> errors;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) errors[run.run_name.function_name] = run.error_message;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
};

struct Latency {
    uint64_t polls = 0;
    double maxUs = 0;
    uint64_t over100Us = 0, over1Ms = 0;
    double seconds = 0;
};

// Polls as fast as it can, timing every call: the whole of one block
// transfer from its start (running), or as many polls on the ended operation
// (idle).
bool pollThrough(bool running, uint64_t idlePolls, Latency &out) {
    if (running) {
        if (!enterMode(Mode::BlockRunning)) return false;
        if (!waitTransferEnd() || !enterMode(Mode::BlockRunning)) return false;
    } else if (!enterMode(Mode::IdleEnded)) {
        return false;
    }
    int32_t status = 0, progress = 0;
    const auto start = Clock::now();
    for (;;) {
        const auto t0 = Clock::now();
        int32_t value = api.getOperationStatus(operation, &status, &progress);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(value);
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        ++out.polls;
        out.maxUs = std::max(out.maxUs, us);
        if (us > 100) ++out.over100Us;
        if (us > 1000) ++out.over1Ms;
        if (running ? status != 1 : out.polls >= idlePolls) break;
    }
    out.seconds = seconds(Clock::now() - start);
    if (running) {
        operation = nullptr;  // ended, and removed by the last poll
        mode = Mode::None;
        if (status != 2) std::cerr << "the block transfer ended with status " << status << "\n";
        return status == 2;
    }
    return true;
}

int runParent(int argc, char **argv, const std::string &summary, bool benchmarksOnly) {
    if (!setUpPollingHost() || !captureInitDownloads()) return 1;

    std::printf("== 1. call overhead and 2. polling while flashing (Google Benchmark, medians of 5) ==\n");
    std::fflush(stdout);
    for (auto *b : {benchmark::RegisterBenchmark("BM_writeAndRead_library", BM_writeAndRead_library),
                    benchmark::RegisterBenchmark("BM_writeAndRead_entryPoints", BM_writeAndRead_entryPoints),
                    benchmark::RegisterBenchmark("BM_performInit_library", BM_performInit_library),
                    benchmark::RegisterBenchmark("BM_performInit_entryPoints", BM_performInit_entryPoints),
                    benchmark::RegisterBenchmark("BM_getVersion", BM_getVersion),
                    benchmark::RegisterBenchmark("BM_getOperationStatus_idleEnded", BM_getOperationStatus_idleEnded),
                    benchmark::RegisterBenchmark("BM_getOperationStatus_whileFlashing",
                                                 BM_getOperationStatus_whileFlashing)}) {
        b->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    }
    // Repetitions of the benchmarks interleaved in random order, so that a
    // noisy stretch of the shared machine does not fall on one side of a ratio.
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    Latency running, idle;
    bool latencyOk = false;
    if (!benchmarksOnly) {
        latencyOk = pollThrough(true, 0, running);
        latencyOk = pollThrough(false, running.polls, idle) && latencyOk;
    }
    waitTransferEnd();
    api.closeSession();
    std::filesystem::remove(smallImage);

    std::printf("\nslowest poll while a block transfer ran (whole transfer, %.2f s): %llu polls, max %.1f us, "
                "%llu over 100 us, %llu over 1 ms\n",
                running.seconds, (unsigned long long)running.polls, running.maxUs,
                (unsigned long long)running.over100Us, (unsigned long long)running.over1Ms);
    std::printf("slowest poll of the idle ended operation (as many polls):  max %.1f us, %llu over 100 us, "
                "%llu over 1 ms\n",
                idle.maxUs, (unsigned long long)idle.over100Us, (unsigned long long)idle.over1Ms);
    for (const auto &[name, message] : collector.errors) std::printf("%s: %s\n", name.c_str(), message.c_str());

    auto median = [&](const char *name) {
        auto it = collector.medians.find(name);
        return it == collector.medians.end() ? 0.0 : it->second;
    };
    std::vector<Figure> figures;
    auto ratioFigure = [&](const std::string &what, const char *ours, const char *base, double goal) {
        double a = median(ours), b = median(base);
        bool valid = a > 0 && b > 0;
        double ratio = valid ? a / b : 0;
        figures.push_back({what, valid ? formatNumber(ratio, 3) + " (" + formatNumber(a, 0) + " / " +
                                             formatNumber(b, 0) + " ns)"
                                       : "not measured",
                           "<= " + formatNumber(goal, 2), valid && ratio <= goal ? "yes" : "no"});
    };
    ratioFigure("1. _writeAndRead / its entry-point calls", "BM_writeAndRead_library", "BM_writeAndRead_entryPoints",
                1.10);
    ratioFigure("1. _performInit (type 3) / its entry-point calls", "BM_performInit_library",
                "BM_performInit_entryPoints", 1.10);
    ratioFigure("2. _getOperationStatus while flashing / idle ended (median)", "BM_getOperationStatus_whileFlashing",
                "BM_getOperationStatus_idleEnded", 1.5);
    const double version = median("BM_getVersion");
    figures.push_back({"_getVersion per call", version > 0 ? formatNumber(version / 1000, 2) + " us" : "not measured",
                       "-", "-"});
    // A poll that waited for the operation would take at least one of its
    // steps: a command and the worker's 10 ms sleep between status requests.
    figures.push_back({"2. slowest poll during a whole block transfer",
                       latencyOk ? formatNumber(running.maxUs, 1) + " us (" + std::to_string(running.polls) +
                                       " polls; idle: " + formatNumber(idle.maxUs, 1) + " us)"
                                 : "not measured",
                       "< 10000 us (no wait for the operation)", latencyOk && running.maxUs < 10000 ? "yes" : "no"});
    appendFigures(summary, figures);
    return collector.errors.empty() && latencyOk ? 0 : 1;
}

// ---------------------------------------------------------------- 3 and 4

struct Transfer {
    double seconds = 0;
    int32_t status = 0, value = 0, progress = 0;
};

// Runs one transfer to its end, polling every millisecond; clearCallLog
// empties the simulated interface's call log at every poll, so that the peak
// memory is that of the flash and not of the log of a test stand-in.
Transfer runTransfer(const Api &a, const char *descriptor, const std::string &file, bool clearCallLog) {
    Transfer t;
    const auto start = Clock::now();
    DORNAK_OPERATION op = a.performTransferData(reinterpret_cast<const uint8_t *>(descriptor),
                                                descriptor ? int32_t(std::strlen(descriptor)) : 0, file.c_str());
    if (op == nullptr) return t;
    for (;;) {
        t.value = a.getOperationStatus(op, &t.status, &t.progress);
        if (t.status != 1 || t.value == DORNAK_UNKNOWN_OPERATION || t.value == DORNAK_NOT_SET_UP) break;
        if (clearCallLog) a.simClearCallLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.seconds = seconds(Clock::now() - start);
    return t;
}

bool transferDone(const Transfer &t, const char *what) {
    if (t.status == DORNAK_OPERATION_DONE && t.value >= 0 && t.progress == 100) return true;
    std::cerr << what << " ended with status " << t.status << ", value " << t.value << ", progress " << t.progress
              << "%\n";
    return false;
}

bool memoryEquals(const Api &a, const char *ecu, uint32_t address, const Bytes &image) {
    Bytes read(image.size());
    int32_t written = a.simReadMemory(ecu, address, read.data(), int32_t(read.size()));
    if (written != int32_t(image.size()) || read != image) {
        std::cerr << "memory of " << ecu << ": " << written << " of " << image.size()
                  << " bytes written, or different from the image\n";
        return false;
    }
    return true;
}

constexpr uint32_t kImageAddress = 0;
constexpr std::size_t kLargeImage = 16u << 20;
constexpr std::size_t kBusImage = 256u << 10;

double megabytesPerSecond(std::size_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; }

std::string memoryText(long hwmKiB, long beforeKiB, std::size_t image) {
    const double growth = double(hwmKiB - beforeKiB) * 1024.0;
    return formatNumber(double(hwmKiB) / 1024, 1) + " MiB VmHWM, " + formatNumber(growth / double(1 << 20), 1) +
           " MiB above the " + formatNumber(double(beforeKiB) / 1024, 1) + " MiB before = " +
           formatNumber(growth / double(image), 2) + "x the image";
}

// Segment download of the 16 MiB image, and srec_cat converting the file.
int childSegment(const std::string &summary) {
    Api a;
    if (!loadApi(a, benchProfile(0, 0, false), false)) {
        std::cerr << "loading: " << a.error << "\n";
        return 1;
    }
    const std::string file = imagePath("16m");
    const std::string binary = tempDirectory() + "dornak_bench_" + std::to_string(processId()) + "_16m.bin";
    Bytes image = randomBytes(kLargeImage, 16);
    if (!writeS3File(file, kImageAddress, image)) return 1;
    std::error_code ec;
    const auto fileBytes = std::filesystem::file_size(file, ec);

    const auto s0 = Clock::now();
    int rc = runProgram({"srec_cat", file, "-o", binary, "-binary"});
    const double srecSeconds = seconds(Clock::now() - s0);
    std::filesystem::remove(binary, ec);
    if (rc != 0) std::cerr << "srec_cat exited with " << rc << "\n";

    bool ok = a.openSession() >= 0 && selectLine(a, 17, 3) && unlockForDownload(a, kUdsAddressing);
    const long before = statusKiB("VmRSS");
    Transfer t;
    if (ok) {
        t = runTransfer(a, kDescriptor, file, true);
        ok = transferDone(t, "the segment download");
    }
    const long hwm = statusKiB("VmHWM");
    ok = ok && memoryEquals(a, "engine-can", kImageAddress, image);
    a.closeSession();
    std::filesystem::remove(file, ec);

    const double ours = megabytesPerSecond(kLargeImage, t.seconds), theirs = megabytesPerSecond(kLargeImage, srecSeconds);
    std::printf("\n== 3. segment download of a 16 MiB image (%llu-byte S3 file, 256 segments) ==\n",
                (unsigned long long)fileBytes);
    std::printf("segment download   %.3f s  %.2f MB/s\nsrec_cat -binary   %.3f s  %.2f MB/s\n", t.seconds, ours,
                srecSeconds, theirs);
    std::printf("peak memory        %s\n", memoryText(hwm, before, kLargeImage).c_str());
    const bool measured = ok && rc == 0;
    const double ratio = measured ? t.seconds / srecSeconds : 0;
    appendFigures(summary,
                  {{"3. segment download 16 MiB, throughput",
                    measured ? formatNumber(ours, 2) + " MB/s (" + formatNumber(t.seconds, 3) + " s)" : "failed", "-", "-"},
                   {"3. srec_cat -binary of the same file",
                    rc == 0 ? formatNumber(theirs, 2) + " MB/s (" + formatNumber(srecSeconds, 3) + " s)" : "failed", "-", "-"},
                   {"3. segment download time / srec_cat time", measured ? formatNumber(ratio, 3) : "not measured",
                    "<= 1.00", measured && ratio <= 1.0 ? "yes" : "no"},
                   {"3. peak memory, segment download", ok ? memoryText(hwm, before, kLargeImage) : "failed", "-", "-"}});
    return measured ? 0 : 1;
}

// Block transfer of the 16 MiB image (the block-flash ECU never busy).
int childBlock(const std::string &summary) {
    Api a;
    if (!loadApi(a, benchProfile(0, 0, false), false)) {
        std::cerr << "loading: " << a.error << "\n";
        return 1;
    }
    const std::string file = imagePath("16m");
    Bytes image = randomBytes(kLargeImage, 16);
    if (!writeS3File(file, kImageAddress, image)) return 1;

    bool ok = a.openSession() >= 0 && selectLine(a, 17, 14) && exchange(a, kBlockAddressing, {0x3E, 0x00}, nullptr, true);
    const long before = statusKiB("VmRSS");
    Transfer t;
    if (ok) {
        t = runTransfer(a, nullptr, file, true);
        ok = transferDone(t, "the block transfer");
    }
    const long hwm = statusKiB("VmHWM");
    ok = ok && memoryEquals(a, "block-flash", kImageAddress, image);
    a.closeSession();
    std::error_code ec;
    std::filesystem::remove(file, ec);

    const double mbs = megabytesPerSecond(kLargeImage, t.seconds);
    std::printf("\n== 3. block transfer of a 16 MiB image ==\n");
    std::printf("block transfer     %.3f s  %.2f MB/s\npeak memory        %s\n", t.seconds, mbs,
                memoryText(hwm, before, kLargeImage).c_str());
    appendFigures(summary,
                  {{"3. block transfer 16 MiB, throughput",
                    ok ? formatNumber(mbs, 2) + " MB/s (" + formatNumber(t.seconds, 3) + " s)" : "failed", "-", "-"},
                   {"3. peak memory, block transfer", ok ? memoryText(hwm, before, kLargeImage) : "failed", "-", "-"}});
    return ok ? 0 : 1;
}

// CAN frames of an ISO-TP message of n bytes with classic 8-byte frames: a
// single frame up to 7 bytes, else a first frame (6 bytes), consecutive
// frames of 7 and one flow control from the receiver.
int64_t isoTpFrames(std::size_t n) { return n <= 7 ? 1 : 1 + int64_t((n - 6 + 7 - 1) / 7) + 1; }

// Segment download of 256 KiB with the bus-timing model on: wall time against
// the bus time of every frame of its commands (125 bits a frame at 500 kbit/s,
// the model's figure for an 11-bit frame of 8 bytes with stuffing).
int childBusModel(const std::string &summary) {
    Api a;
    if (!loadApi(a, benchProfile(0, 0, true), true)) {
        std::cerr << "loading: " << a.error << "\n";
        return 1;
    }
    const std::string file = imagePath("256k");
    Bytes image = randomBytes(kBusImage, 256);
    if (!writeS3File(file, kImageAddress, image)) return 1;
    bool ok = a.openSession() >= 0 && selectLine(a, 17, 3) && unlockForDownload(a, kUdsAddressing);
    Transfer t;
    if (ok) {
        a.simClearCallLog();
        t = runTransfer(a, kDescriptor, file, false);
        ok = transferDone(t, "the segment download") && memoryEquals(a, "engine-can", kImageAddress, image);
    }
    // Frames of every command of the download, from the call log.
    constexpr double kFrameMs = 125.0 / 500.0;
    int64_t frames = 0, commands = 0;
    double chargedMs = 0;  // what the model waited: whole milliseconds a command
    for (const std::string &line : callLogLines(a)) {
        json record = json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("fn", "") != "_HvPostCommand") continue;
        ++commands;
        const Bytes payload = fromHex(record.value("payload", ""));
        const Bytes result = fromHex(record.value("result", ""));
        int64_t commandFrames = 0;
        if (record.value("sub", 0) == 3) {
            // Transfer-data records, each a TransferData request answered by
            // 76 counter.
            for (std::size_t pos = 0; pos + 2 <= payload.size();) {
                std::size_t length = std::size_t(payload[pos]) << 8 | payload[pos + 1];
                commandFrames += isoTpFrames(length) + 1;
                pos += 2 + length;
            }
        } else {
            commandFrames = isoTpFrames(payload.size()) + (result.size() > 5 ? isoTpFrames(result.size() - 5) : 0);
        }
        frames += commandFrames;
        chargedMs += double(int64_t(double(commandFrames) * kFrameMs));
    }
    a.closeSession();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    const double modelMs = double(frames) * kFrameMs;
    const double ratio = modelMs > 0 ? t.seconds * 1000 / modelMs : 0;
    std::printf("\n== 4. segment download of 256 KiB with the bus-timing model ==\n");
    std::printf("wall time %.1f ms; %lld frames in %lld commands, modelled bus time %.1f ms "
                "(the model waits %.0f ms: whole milliseconds a command); ratio %.4f\n",
                t.seconds * 1000, (long long)frames, (long long)commands, modelMs, chargedMs, ratio);
    appendFigures(summary, {{"4. 256 KiB download time / modelled bus time",
                             ok ? formatNumber(ratio, 4) + " (" + formatNumber(t.seconds * 1000, 1) + " / " +
                                      formatNumber(modelMs, 1) + " ms)"
                                : "failed",
                             "<= 1.01", ok && ratio <= 1.01 ? "yes" : "no"}});
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string summary, child;
    bool benchmarksOnly = false;  // Google Benchmark part only, for profiling
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--summary=", 0) == 0) {
            summary = arg.substr(10);
        } else if (arg == "--benchmarks-only") {
            benchmarksOnly = true;
        } else if (arg.rfind("--child=", 0) == 0) {
            child = arg.substr(8);
        } else {
            rest.push_back(argv[i]);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (child == "segment") return childSegment(summary);
    if (child == "block") return childBlock(summary);
    if (child == "bus") return childBusModel(summary);
    if (!child.empty()) {
        std::cerr << "unknown --child=" << child << "\n";
        return 2;
    }
    if (!summary.empty()) std::ofstream(summary, std::ios::trunc);
    int status = runParent(int(rest.size()), rest.data(), summary, benchmarksOnly);
    std::fflush(stdout);
    if (benchmarksOnly) return status;
    const std::string self = programDirectory() + "dornak_bench";
    const std::string summaryArg = "--summary=" + summary;
    for (const char *which : {"segment", "block", "bus"}) {
        if (runProgram({self, std::string("--child=") + which, summaryArg}) != 0) status = 1;
    }
    return status;
}

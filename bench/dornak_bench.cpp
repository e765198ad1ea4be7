// Benchmarks of the library (instant mode, trace off, unless a figure needs
// the bus-timing model):
//   1. call overhead of _writeAndRead and _performInit on a communication
//      library that does nothing (a double answering from a table), against
//      the entry-point calls that they cannot avoid (and, for _performInit,
//      the two data files read plainly, as every download reads them
//      afresh), so that the difference is the library's own time; and
//      _getVersion per call;
//   2. _getOperationStatus while a block transfer holds the API mutex, against
//      the same call on an idle ended operation, and the tail of every poll
//      of a whole transfer against as many idle ones (simulated interface);
//   3. flash of a 16 MiB image (segment download with its temporary files in
//      memory and on the disk, converted-file download, block transfer)
//      against objcopy converting the same file, wall clock and processor
//      time, with the time spent in the library, in the converter and in the
//      simulated interface (timing shims in front of both stand-ins), and
//      peak resident memory;
//   4. a 256 KiB segment download and block transfer with the bus-timing
//      model against the physical time of the frames they put on the bus,
//      counted by this program from the capture.
// 2 runs under Google Benchmark in this process; 1 (under Google Benchmark
// too), 3 and 4 each run in a fresh process of this program (--child=...),
// so that every one starts with its own test bed, profile and peak memory.
// The hosts of 1 and 2 are those of scenarios.h, which the ratio program
// (ratio_bench.cpp) shares to measure the same under Wine.
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/vfs.h>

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

// ---------------------------------------------------------------- 2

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

// Registers nothing itself: runs the given benchmarks, five repetitions each
// interleaved in random order, so that a noisy stretch of the shared machine
// does not fall on one side of a ratio.
void runBenchmarks(int argc, char **argv, std::initializer_list<benchmark::internal::Benchmark *> benchmarks,
                   MedianCollector &collector) {
    for (auto *b : benchmarks)
        b->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.3);
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(&collector);
}

double median(const MedianCollector &collector, const char *name) {
    auto it = collector.medians.find(name);
    return it == collector.medians.end() ? 0.0 : it->second;
}

// ours / base with both medians, against a goal.
Figure ratioFigure(const MedianCollector &collector, const std::string &what, const char *ours, const char *base,
                   double goal) {
    const double a = median(collector, ours), b = median(collector, base);
    const bool valid = a > 0 && b > 0;
    const double ratio = valid ? a / b : 0;
    return {what,
            valid ? formatNumber(ratio, 3) + " (" + formatNumber(a, 0) + " / " + formatNumber(b, 0) + " ns)"
                  : "not measured",
            "<= " + formatNumber(goal, 2), valid && ratio <= goal ? "yes" : "no"};
}

struct Latency {
    uint64_t polls = 0;
    double maxUs = 0;
    uint64_t over100Us = 0, over1Ms = 0;
    double seconds = 0;
    std::vector<float> us;  // every poll's time

    // The time that the given share of the polls do not exceed.
    double percentile(double share) {
        if (us.empty()) return 0;
        const std::size_t k = std::min(us.size() - 1, std::size_t(share * double(us.size())));
        std::nth_element(us.begin(), us.begin() + std::ptrdiff_t(k), us.end());
        return us[k];
    }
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
    out.us.reserve(running ? 1u << 23 : idlePolls);
    const auto start = Clock::now();
    for (;;) {
        const auto t0 = Clock::now();
        int32_t value = api.getOperationStatus(operation, &status, &progress);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(value);
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        ++out.polls;
        out.us.push_back(float(us));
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
    if (!setUpPollingHost()) return 1;

    std::printf("== 2. polling while flashing (Google Benchmark, medians of 5) ==\n");
    std::fflush(stdout);
    MedianCollector collector;
    runBenchmarks(
        argc, argv,
        {benchmark::RegisterBenchmark("BM_getOperationStatus_idleEnded", BM_getOperationStatus_idleEnded),
         benchmark::RegisterBenchmark("BM_getOperationStatus_whileFlashing", BM_getOperationStatus_whileFlashing)},
        collector);

    Latency running, idle;
    bool latencyOk = false;
    if (!benchmarksOnly) {
        latencyOk = pollThrough(true, 0, running);
        latencyOk = pollThrough(false, running.polls, idle) && latencyOk;
    }
    waitTransferEnd();
    api.closeSession();
    std::filesystem::remove(smallImage);

    std::printf(
        "\nslowest poll while a block transfer ran (whole transfer, %.2f s): %llu polls, max %.1f us, "
        "%llu over 100 us, %llu over 1 ms\n",
        running.seconds, (unsigned long long)running.polls, running.maxUs, (unsigned long long)running.over100Us,
        (unsigned long long)running.over1Ms);
    std::printf(
        "slowest poll of the idle ended operation (as many polls):  max %.1f us, %llu over 100 us, "
        "%llu over 1 ms\n",
        idle.maxUs, (unsigned long long)idle.over100Us, (unsigned long long)idle.over1Ms);
    const double runningTail = running.percentile(0.999), idleTail = idle.percentile(0.999);
    std::printf("99.9th percentile of the polls: %.3f us while flashing, %.3f us idle\n", runningTail, idleTail);
    for (const auto &[name, message] : collector.errors) std::printf("%s: %s\n", name.c_str(), message.c_str());

    std::vector<Figure> figures;
    figures.push_back(ratioFigure(collector, "2. _getOperationStatus while flashing / idle ended (median)",
                                  "BM_getOperationStatus_whileFlashing", "BM_getOperationStatus_idleEnded", 1.5));
    // The slowest poll depends on the scheduler as much when idle as when
    // flashing; the goal is on the tail of the polls while a transfer runs
    // against the same tail of the idle ended operation, timed alike.
    const bool tailValid = latencyOk && runningTail > 0 && idleTail > 0;
    const double tailRatio = tailValid ? runningTail / idleTail : 0;
    figures.push_back({"2. slowest poll during a whole block transfer",
                       latencyOk ? formatNumber(running.maxUs, 1) + " us (" + std::to_string(running.polls) +
                                       " polls; idle: " + formatNumber(idle.maxUs, 1) + " us)"
                                 : "not measured",
                       "-", "-"});
    figures.push_back({"2. 99.9th percentile poll while flashing / idle ended (steady_clock around every poll)",
                       tailValid ? formatNumber(tailRatio, 3) + " (" + formatNumber(runningTail, 3) + " / " +
                                       formatNumber(idleTail, 3) + " us)"
                                 : "not measured",
                       "<= 1.50", tailValid && tailRatio <= 1.5 ? "yes" : "no"});
    appendFigures(summary, figures);
    return collector.errors.empty() && latencyOk ? 0 : 1;
}

// ---------------------------------------------------------------- 1

// The library in the bed of the do-nothing interface, in its own process.
Api nullApi;

void BM_writeAndRead_library(benchmark::State &state) {
    for (auto _ : state) {
        if (!writeAndReadOnce(nullApi)) {
            state.SkipWithError("_writeAndRead did not return the VIN answer");
            break;
        }
    }
}

// The calls that _writeAndRead cannot avoid: link check, the command, and
// fetching its result bytes.
void BM_writeAndRead_entryPoints(benchmark::State &state) {
    for (auto _ : state) {
        if (!entryPointsOnce(nullApi)) {
            state.SkipWithError("_HvPostCommand did not give the VIN answer");
            break;
        }
    }
}

void BM_performInit_library(benchmark::State &state) {
    for (auto _ : state) {
        if (!performInitOnce(nullApi)) {
            state.SkipWithError("_performInit did not end as it does under CAN types (-2)");
            break;
        }
    }
}

// Detach, attach, link check and the two downloads, each file read afresh
// as every download must, by a plain open, size, read and close.
void BM_performInit_entryPoints(benchmark::State &state) {
    for (auto _ : state) {
        if (!initEntryPointsOnce(nullApi)) {
            state.SkipWithError("a file was not read or a download was refused");
            break;
        }
    }
}

// Takes no lock and needs no session: the cost of reading the version.
void BM_getVersion(benchmark::State &state) {
    for (auto _ : state) {
        if (!getVersionOnce(nullApi)) {
            state.SkipWithError("_getVersion did not give 322");
            break;
        }
    }
}

// The call-overhead benchmarks in the bed of the do-nothing interface.
int childOverhead(int argc, char **argv, const std::string &summary) {
    // The baselines do what the library does: the same answer, and the
    // downloads of the same two files.
    if (!setUpNullHost(nullApi)) return 1;
    if (!checkInitDownloads(nullApi)) return 1;

    std::printf(
        "== 1. call overhead on a communication library that does nothing (Google Benchmark, medians of 5) ==\n");
    std::fflush(stdout);
    MedianCollector collector;
    runBenchmarks(argc, argv,
                  {benchmark::RegisterBenchmark("BM_writeAndRead_library", BM_writeAndRead_library),
                   benchmark::RegisterBenchmark("BM_writeAndRead_entryPoints", BM_writeAndRead_entryPoints),
                   benchmark::RegisterBenchmark("BM_performInit_library", BM_performInit_library),
                   benchmark::RegisterBenchmark("BM_performInit_entryPoints", BM_performInit_entryPoints),
                   benchmark::RegisterBenchmark("BM_getVersion", BM_getVersion)},
                  collector);
    nullApi.closeSession();
    for (const auto &[name, message] : collector.errors) std::printf("%s: %s\n", name.c_str(), message.c_str());

    const double version = median(collector, "BM_getVersion");
    // The library's own time: its call less the calls it cannot avoid.
    auto ownTime = [&](const char *ours, const char *base) {
        const double a = median(collector, ours), b = median(collector, base);
        return a > 0 && b > 0 ? formatNumber(a - b, 0) + " ns (" + formatNumber(a, 0) + " ns less " +
                                    formatNumber(b, 0) + " ns; ratio " + formatNumber(a / b, 3) + ")"
                              : std::string("not measured");
    };
    appendFigures(summary,
                  {{"1. _writeAndRead: the library's own time (do-nothing interface; medians)",
                    ownTime("BM_writeAndRead_library", "BM_writeAndRead_entryPoints"), "-", "-"},
                   ratioFigure(collector,
                               "1. _performInit (type 3) / its entry-point calls and two plain file reads (open, fstat, read, close; do-nothing "
                               "interface; medians)",
                               "BM_performInit_library", "BM_performInit_entryPoints", 1.10),
                   {"1. _performInit (type 3): the library's own time (do-nothing interface; medians)",
                    ownTime("BM_performInit_library", "BM_performInit_entryPoints"), "-", "-"},
                   {"1. _getVersion per call (median)", version > 0 ? formatNumber(version, 0) + " ns" : "not measured",
                    "-", "-"}});
    return collector.errors.empty() ? 0 : 1;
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
           " MiB above the " + formatNumber(double(beforeKiB) / 1024, 1) +
           " MiB before = " + formatNumber(growth / double(image), 2) + "x the image";
}

// Each flash and each objcopy runs this often; the figures take the median
// run, so that one stall of the shared machine does not make a figure.
constexpr int kFlashRuns = 3;

// Processor time (user + system) of this process, all its threads, and of
// its children that have been waited for.
double processorSeconds(int who) {
    struct rusage usage {};
    getrusage(who, &usage);
    auto secondsOf = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// objcopy converting the S-record file into a binary: its wall clock and
// processor time (medians of kFlashRuns), and whether the binary is the
// image.
struct Objcopy {
    double seconds = 0, processor = 0;
    bool ok = false;
};
Objcopy runObjcopy(const std::string &file, const Bytes &image) {
    const std::string binary = file + ".bin";
    Objcopy o;
    int rc = 0;
    std::vector<double> times, processor;
    for (int i = 0; i < kFlashRuns && rc == 0; ++i) {
        const double cpu0 = processorSeconds(RUSAGE_CHILDREN);
        const auto start = Clock::now();
        rc = runProgram({"objcopy", "-I", "srec", "-O", "binary", file, binary});
        times.push_back(seconds(Clock::now() - start));
        processor.push_back(processorSeconds(RUSAGE_CHILDREN) - cpu0);
    }
    o.seconds = medianOf(times);
    o.processor = medianOf(processor);
    // Compared piece by piece, so that the check leaves no copy of the image
    // behind in this process's peak memory.
    std::ifstream in(binary, std::ios::binary);
    Bytes piece(1 << 16);
    std::size_t at = 0;
    bool same = rc == 0;
    while (same && in.read(reinterpret_cast<char *>(piece.data()), std::streamsize(piece.size())), in.gcount() > 0) {
        const std::size_t n = std::size_t(in.gcount());
        same = at + n <= image.size() &&
               std::equal(piece.begin(), piece.begin() + std::ptrdiff_t(n), image.begin() + std::ptrdiff_t(at));
        at += n;
    }
    o.ok = same && at == image.size();
    if (!o.ok) std::cerr << "objcopy exited with " << rc << " or did not give the image\n";
    std::error_code ec;
    std::filesystem::remove(binary, ec);
    return o;
}

// Where the time of a flash went: inside the converter and the simulated
// interface (their timing shims), and the rest, which is the library's.
struct Shares {
    double converter = 0, interface = 0;
    int64_t converterCalls = 0, interfaceCalls = 0;
    double standInsProcessor = 0;  // processor time inside both, where the shims take it
};
Shares sharesNow(const Api &a) {
    int64_t fm = 0, fmCalls = 0, hv = 0, hvCalls = 0;
    a.frelmatTime(&fm, &fmCalls);
    a.halvenTime(&hv, &hvCalls);
    return {double(fm) / 1e9, double(hv) / 1e9, fmCalls, hvCalls,
            double(a.frelmatProcessorNs() + a.halvenProcessorNs()) / 1e9};
}
std::string sharesText(const Shares &before, const Shares &after, double total) {
    const double converter = after.converter - before.converter;
    const double interface = after.interface - before.interface;
    const double library = total - converter - interface;
    auto part = [total](const char *what, double s) {
        return std::string(what) + " " + formatNumber(s, 3) + " s (" +
               formatNumber(total > 0 ? 100 * s / total : 0, 0) + " %)";
    };
    return part("library (and the shims' clock reads)", library) + ", " + part("converter", converter) + " in " +
           std::to_string(after.converterCalls - before.converterCalls) + " calls, " +
           part("simulated interface", interface) + " in " +
           std::to_string(after.interfaceCalls - before.interfaceCalls) + " calls";
}

constexpr double kMemoryGoal = 1.5;  // peak memory growth of a flash, in images

// Bytes of the heap in use (small blocks and mapped ones), all threads.
double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// The file system of the temporary folder, where the image and the
// download's temporary files go: "tmpfs" for a memory file system.
std::string temporaryFileSystem() {
    struct statfs info {};
    if (statfs(tempDirectory().c_str(), &info) != 0) return "unknown";
    if (info.f_type == TMPFS_MAGIC) return "tmpfs";
    if (info.f_type == EXT4_SUPER_MAGIC) return "ext2/3/4";
    char text[32];
    std::snprintf(text, sizeof text, "type %lx", static_cast<unsigned long>(info.f_type));
    return text;
}

enum class Flash { Segment, Block, Converted };

// One 16 MiB flash in a fresh process: the library in the timed bed, the
// segment download or the converted-file download (UDS ECU), or the block
// transfer (block-flash ECU, never busy), against objcopy converting the
// same file. The segment download runs once with the temporary folder on a
// memory file system and once on the disk (the parent sets TMPDIR).
int childFlash(const std::string &summary, Flash kind) {
    const bool segment = kind == Flash::Segment, block = kind == Flash::Block;
    const char *what = segment ? "segment download" : block ? "block transfer" : "converted-file download";
    // The shims take the processor time inside the stand-ins where the
    // calls are few (a system call each): then the library's own processor
    // time is the process's less theirs.
    const bool standInsProcessor = !block;
    if (standInsProcessor) setenv("BENCH_SHIM_PROCESSOR_TIME", "1", 1);
    Api a;
    if (!loadApi(a, Bed::Timed, benchProfile(0, 0, false), false)) {
        std::cerr << "loading: " << a.error << "\n";
        return 1;
    }
    const std::string fileSystem = temporaryFileSystem();
    const bool inMemory = fileSystem == "tmpfs";
    const std::string file = imagePath("16m");
    Bytes image = randomBytes(kLargeImage, 16);
    if (!writeS3File(file, kImageAddress, image)) return 1;
    std::error_code ec;
    const auto fileBytes = std::filesystem::file_size(file, ec);
    const Objcopy objcopy = runObjcopy(file, image);

    bool ok = a.openSession() >= 0 &&
              (block ? selectLine(a, 17, 14) && exchange(a, kBlockAddressing, {0x3E, 0x00}, nullptr, true)
                     : selectLine(a, 17, 3) && unlockForDownload(a, kUdsAddressing));
    const bool peakReset = resetPeakMemory();
    const long before = statusKiB("VmRSS");
    const double heapBefore = heapInUse();
    // The same flash kFlashRuns times (the ECU takes the same image again);
    // the figures are those of the median run.
    struct Run {
        Transfer transfer;
        Shares start, end;
        double processor = 0;
    };
    std::vector<Run> runs;
    for (int i = 0; i < kFlashRuns && ok; ++i) {
        Run run;
        run.start = sharesNow(a);
        const double cpu0 = processorSeconds(RUSAGE_SELF);
        run.transfer = runTransfer(a, segment ? kDescriptor : nullptr, file, false);
        run.processor = processorSeconds(RUSAGE_SELF) - cpu0;
        run.end = sharesNow(a);
        ok = transferDone(run.transfer, what) && (segment || block || run.transfer.value > 0);
        runs.push_back(run);
    }
    std::vector<double> processor, ownProcessor;
    for (const Run &r : runs) {
        processor.push_back(r.processor);
        ownProcessor.push_back(r.processor - (r.end.standInsProcessor - r.start.standInsProcessor));
    }
    const double cpu = medianOf(processor), libraryCpu = medianOf(ownProcessor);
    std::sort(runs.begin(), runs.end(),
              [](const Run &x, const Run &y) { return x.transfer.seconds < y.transfer.seconds; });
    const Run median = runs.empty() ? Run{} : runs[runs.size() / 2];
    const Transfer &t = median.transfer;
    const Shares &start = median.start;
    const Shares &end = median.end;
    const long hwm = statusKiB("VmHWM");
    // What the flashes left on the heap: the simulated ECU's copy of the
    // image (the library frees its buffers when a transfer ends).
    const double retained = heapInUse() - heapBefore;
    ok = ok && memoryEquals(a, block ? "block-flash" : "engine-can", kImageAddress, image);
    a.closeSession();
    std::filesystem::remove(file, ec);

    if (!peakReset) std::cerr << "the peak memory could not be reset: it may be that of the set-up\n";
    const double growth = double(hwm - before) * 1024.0 / double(kLargeImage);
    const double mbs = megabytesPerSecond(kLargeImage, t.seconds);
    const bool measured = ok && objcopy.ok;
    const double ratio = measured ? t.seconds / objcopy.seconds : 0;
    const double cpuRatio = measured && objcopy.processor > 0 ? cpu / objcopy.processor : 0;
    const std::string shares = sharesText(start, end, t.seconds);
    const std::string where = "temporary folder on " + fileSystem;
    std::printf("\n== 3. %s of a 16 MiB image (%llu-byte S3 file; %s) ==\n", what, (unsigned long long)fileBytes,
                where.c_str());
    std::printf("%-18s %.3f s  %.2f MB/s (median of %d): %s\n", what, t.seconds, mbs, kFlashRuns, shares.c_str());
    std::printf("%-18s (the shims' time less %lld ns a call for their own clock reads)\n", "",
                static_cast<long long>(a.shimClockReadNs()));
    std::printf("%-18s %.3f s processor time (user + system, all threads: the library and both stand-ins)\n", "",
                cpu);
    if (standInsProcessor)
        std::printf("%-18s %.3f s of it the library's (less the stand-ins' thread time, from the shims)\n", "",
                    libraryCpu);
    std::printf("objcopy -I srec     %.3f s  %.2f MB/s; %.3f s processor time\n", objcopy.seconds,
                megabytesPerSecond(kLargeImage, objcopy.seconds), objcopy.processor);
    std::printf("peak memory        %s\n", memoryText(hwm, before, kLargeImage).c_str());
    std::printf("%-18s %.1f MiB left on the heap after the flashes (the simulated ECU's copy) = %.2fx the image\n", "",
                retained / double(1 << 20), retained / double(kLargeImage));
    // The segment download writes, reads and deletes a temporary file per
    // segment: its wall clock on the disk depends on the disk's load, so
    // the goals are on the processor time and on the wall clock with the
    // temporary folder in memory. The other flashes' ratios are shown.
    const std::string name = std::string("3. ") + what + " 16 MiB";
    std::vector<Figure> figures;
    if (!segment || inMemory) {
        figures.push_back({name + ": throughput and shares (wall clock; timing shims)",
                           ok ? formatNumber(mbs, 2) + " MB/s (" + formatNumber(t.seconds, 3) + " s: " + shares + ")"
                              : "failed",
                           "-", "-"});
    }
    // Goals on the wall clock: the segment download's in memory, and the
    // block transfer's, which has no temporary files.
    const double wallGoal = segment && inMemory ? 1.0 : block ? 2.0 : 0;
    figures.push_back({name + " / objcopy -I srec -O binary (wall clocks; " + where + ")",
                       measured ? formatNumber(ratio, 3) + " (" + formatNumber(t.seconds, 3) + " / " +
                                      formatNumber(objcopy.seconds, 3) + " s)"
                                : "not measured",
                       wallGoal > 0 ? "<= " + formatNumber(wallGoal, 2) : "-",
                       wallGoal > 0 ? (measured && ratio <= wallGoal ? "yes" : "no") : "-"});
    if (block) {
        // The simulated interface is what every test and every user without
        // hardware runs: its time is the share that its timing shim measured.
        const double share = t.seconds > 0 ? (end.interface - start.interface) / t.seconds : 0;
        figures.push_back({name + ": the simulated interface's share of the wall clock (timing shim)",
                           ok ? formatNumber(100 * share, 1) + " % (" + formatNumber(end.interface - start.interface, 3) +
                                    " s in " + std::to_string(end.interfaceCalls - start.interfaceCalls) + " calls)"
                              : "failed",
                           "< 50 %", ok && share < 0.5 ? "yes" : "no"});
    }
    if (!segment || inMemory) {
        const std::string own = standInsProcessor ? "; the library's own " + formatNumber(libraryCpu, 3) +
                                                        " s (less the stand-ins' thread time, from the shims)"
                                                  : "";
        figures.push_back({name + " / objcopy: processor time (getrusage user + system; the flash: every thread "
                                  "of the library and both stand-ins)",
                           measured ? formatNumber(cpuRatio, 3) + " (" + formatNumber(cpu, 3) + " / " +
                                          formatNumber(objcopy.processor, 3) + " s" + own + ")"
                                    : "not measured",
                           segment ? "<= 1.00" : "-", segment ? (measured && cpuRatio <= 1.0 ? "yes" : "no") : "-"});
        // The converted-file download reads the converted file whole and
        // gives it to the interface in one command, during which the
        // simulated ECU makes its own copy: its peak cannot fall below the
        // file (1.0x) plus that copy, as measured on the heap after the
        // flashes, and the 1.5x goal of the streaming downloads is shown
        // beside that floor.
        const double ecuCopy = retained / double(kLargeImage);
        const std::string memoryGoal =
            "<= " + formatNumber(kMemoryGoal, 1) + "x the image" +
            (segment || block ? ""
                              : " (floor " + formatNumber(1.0 + ecuCopy, 2) + "x: file whole 1.00x + the ECU's copy " +
                                    formatNumber(ecuCopy, 2) + "x, the heap the flashes left)");
        figures.push_back({name + ": peak memory (VmHWM growth)", ok ? memoryText(hwm, before, kLargeImage) : "failed",
                           memoryGoal, ok && growth <= kMemoryGoal ? "yes" : "no"});
    }
    appendFigures(summary, figures);
    return measured ? 0 : 1;
}

// ---------------------------------------------------------------- 4

constexpr double kBitrate = 500000;
// Classic ISO-TP at 500 kbit/s carries at most 7 data bytes in a consecutive
// frame of 111 bits (8 data bytes, 11-bit identifier, no stuff bits).
const double kIsoTpCeilingKBs = 7.0 * kBitrate / 111 / 1000;
// 700 kB in about 40 s on a 500 kbit/s bus: python-can-isotp over a USB CAN
// interface (python-can-isotp issue 48).
constexpr double kPythonIsoTpKBs = 17.5;

// Frames in a capture as tshark counts them; -1 when it cannot be run.
long tsharkFrameCount(const std::string &capture) {
    std::string quoted = "'";
    for (char c : capture) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command = "tshark -r " + quoted + "' -T fields -e frame.number 2>/dev/null";
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long lines = 0;
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        if (c == '\n') ++lines;
    return pclose(pipe) == 0 ? lines : -1;
}

// A flash of 256 KiB with the bus-timing model on (the interface waits the
// modelled time of every command) and the bus captured as pcap: its wall
// time against the physical time of the frames it put on the bus, every
// frame counted bit by bit at 500 kbit/s. The ECU answers at once and the
// interface adds no latency, so the frames' time is the whole of the bus
// time and the rest is the library and the stand-ins.
int childBusModel(const std::string &summary, bool blockTransfer) {
    const std::string capture = tempDirectory() + "dornak_bench_" + std::to_string(processId()) + ".pcap";
    Api a;
    if (!loadApi(a, benchProfile(0, 0, true), true, capture)) {
        std::cerr << "loading: " << a.error << "\n";
        return 1;
    }
    const std::string file = imagePath("256k");
    Bytes image = randomBytes(kBusImage, 256);
    if (!writeS3File(file, kImageAddress, image)) return 1;
    bool ok = a.openSession() >= 0 &&
              (blockTransfer ? selectLine(a, 17, 14) && exchange(a, kBlockAddressing, {0x3E, 0x00}, nullptr, true)
                             : selectLine(a, 17, 3) && unlockForDownload(a, kUdsAddressing));
    const std::size_t before = readPcapFrames(capture).size();
    Transfer t;
    if (ok) {
        t = runTransfer(a, blockTransfer ? nullptr : kDescriptor, file, true);
        ok = transferDone(t, blockTransfer ? "the block transfer" : "the segment download") &&
             memoryEquals(a, blockTransfer ? "block-flash" : "engine-can", kImageAddress, image);
    }
    a.closeSession();
    std::vector<BusFrame> frames = readPcapFrames(capture);
    // tshark reads the same capture: its frame count must be ours.
    const long tsharkFrames = tsharkFrameCount(capture);
    const std::size_t captured = frames.size();
    const bool countsAgree = tsharkFrames == long(captured);
    if (!countsAgree)
        std::cerr << "tshark counts " << tsharkFrames << " frames in the capture, the benchmark " << frames.size()
                  << "\n";
    std::string why;
    const bool counterOk = frameBitsSelfCheck(why);
    if (!counterOk) std::cerr << "the benchmark's bit counter fails its check: " << why << "\n";
    ok = ok && countsAgree && counterOk;
    frames.erase(frames.begin(), frames.begin() + long(std::min(before, frames.size())));
    double bits = 0;
    for (const BusFrame &f : frames) bits += frameBits(f);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(capture, ec);

    const double physical = bits / kBitrate, ratio = physical > 0 ? t.seconds / physical : 0;
    const double kBs = t.seconds > 0 ? double(kBusImage) / t.seconds / 1000 : 0;
    const char *what = blockTransfer ? "block transfer" : "segment download";
    std::printf("\n== 4. %s of 256 KiB at 500 kbit/s with the bus-timing model ==\n", what);
    std::printf(
        "wall time %.3f s (steady clock); %zu frames of the transfer (%zu in the capture, tshark: %ld), %.0f bits: "
        "physical time "
        "%.3f s (the benchmark's own count from the pcap's frame bytes: CRC-15 and stuff bits); ratio %.4f\n",
        t.seconds, frames.size(), captured, tsharkFrames, bits, physical, ratio);
    std::printf("throughput %.1f kB/s; classic ISO-TP ceiling %.1f kB/s; python-can-isotp over USB CAN %.1f kB/s\n",
                kBs, kIsoTpCeilingKBs, kPythonIsoTpKBs);
    const std::string name = std::string("4. ") + what + " 256 KiB at 500 kbit/s";
    appendFigures(
        summary, {{name + " / physical time of its frames (wall clock / bits counted by the benchmark from the pcap; "
                          "frame count checked with tshark)",
                   ok ? formatNumber(ratio, 4) + " (" + formatNumber(t.seconds, 3) + " / " + formatNumber(physical, 3) +
                            " s, " + std::to_string(frames.size()) + " frames; capture " + std::to_string(captured) +
                            ", tshark " + std::to_string(tsharkFrames) + ")"
                      : "failed",
                   "<= 1.01", ok && ratio <= 1.01 ? "yes" : "no"},
                  {name + ", throughput (wall clock)",
                   ok ? formatNumber(kBs, 1) + " kB/s (ceiling " + formatNumber(kIsoTpCeilingKBs, 1) +
                            ", python-can-isotp " + formatNumber(kPythonIsoTpKBs, 1) + ")"
                      : "failed",
                   "<= " + formatNumber(kIsoTpCeilingKBs, 1) + " kB/s", ok && kBs <= kIsoTpCeilingKBs ? "yes" : "no"}});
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
    if (child == "overhead") return childOverhead(int(rest.size()), rest.data(), summary);
    if (child == "segment") return childFlash(summary, Flash::Segment);
    if (child == "block") return childFlash(summary, Flash::Block);
    if (child == "converted") return childFlash(summary, Flash::Converted);
    if (child == "bus") return childBusModel(summary, false);
    if (child == "busblock") return childBusModel(summary, true);
    if (!child.empty()) {
        std::cerr << "unknown --child=" << child << "\n";
        return 2;
    }
    if (!summary.empty()) std::ofstream(summary, std::ios::trunc);
    const std::string self = programDirectory() + "dornak_bench";
    const std::string summaryArg = "--summary=" + summary;
    // The call overhead first, with the parent's benchmark options.
    std::vector<std::string> overhead{self, "--child=overhead", summaryArg};
    for (std::size_t i = 1; i < rest.size(); ++i) overhead.push_back(rest[i]);
    int status = runProgram(overhead) == 0 ? 0 : 1;
    if (runParent(int(rest.size()), rest.data(), summary, benchmarksOnly) != 0) status = 1;
    std::fflush(stdout);
    if (benchmarksOnly) return status;
    // The segment download with its temporary files in memory, then on the
    // disk (a folder beside this program).
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string callerTmp = tmpdir != nullptr ? tmpdir : "";
    const std::string onDisk = programDirectory() + "tmp";
    std::filesystem::create_directories(onDisk);
    for (const std::string &folder : {std::string("/dev/shm"), onDisk}) {
        setenv("TMPDIR", folder.c_str(), 1);
        if (runProgram({self, "--child=segment", summaryArg}) != 0) status = 1;
    }
    if (tmpdir != nullptr) {
        setenv("TMPDIR", callerTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    for (const char *which : {"converted", "block", "bus", "busblock"}) {
        if (runProgram({self, std::string("--child=") + which, summaryArg}) != 0) status = 1;
    }
    return status;
}

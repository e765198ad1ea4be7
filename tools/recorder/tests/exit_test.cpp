// A host that ends while it calls the communication library through the
// recorder: one or eight threads call it in a loop when main returns or
// calls exit() (Win32: ExitProcess). Each run's recording is compared with the simulated
// interface's own trace of the same run: every call the simulated interface
// logged is in the recording, none twice, and the calls the recording has
// beyond those are calls in flight at the exit (at most one per thread, the
// last of its thread, recorded by its start line without an end).
// DORNAK_RECORDER_EXIT_RUNS sets the runs per scenario (default 5).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "halven_api.h"
#include "host_os.h"
#include "recorder_test_support.h"
#include "recording_reader.h"

namespace dornak::recorder::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- the host

// The host calls the communication library (the recorder) itself, so that
// the exit meets the recorder in the middle of calls of the simulated
// interface and nothing else.
halven::HvCreateLinkExFn createLink = nullptr;
halven::HvListDriversFn listDrivers = nullptr;
halven::HvCheckLinkFn checkLink = nullptr;

int runExitHost(const std::string &scenario, const std::string &folder) {
    void *library = host::openLibrary(folder + names().halven);  // never closed: loaded when the process ends
    if (library == nullptr) return 10;
    createLink = reinterpret_cast<halven::HvCreateLinkExFn>(host::librarySymbol(library, "_HvCreateLinkEx"));
    listDrivers = reinterpret_cast<halven::HvListDriversFn>(host::librarySymbol(library, "_HvListDrivers"));
    checkLink = reinterpret_cast<halven::HvCheckLinkFn>(host::librarySymbol(library, "_HvCheckLink"));
    if (!createLink || !listDrivers || !checkLink) return 10;
    const int threads = scenario.find("-8") != std::string::npos ? 8 : 1;
    static std::atomic<int> calls[8];
    for (int i = 0; i < threads; ++i)
        std::thread([i] {
            uint8_t buffer[1540];
            for (;;) {
                uint32_t count = 0;
                halven::ErrorInfo error{};
                createLink();
                listDrivers(buffer, sizeof buffer, &count);
                checkLink(&error);
                ++calls[i];
            }
        }).detach();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < threads; ++i) {
        while (calls[i] < 5 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (calls[i] < 5) return 11;
    }
    // The recorder's writer thread has written its first lines, so that the
    // exit meets the calls and not the thread's start: under Wine a thread
    // being created while the process exits can end the process in the
    // middle of the libraries' detach, before the recording is finished.
    const std::string recording = host::environment("HALVEN_RECORDER_OUT");
    std::error_code error;
    while (std::filesystem::file_size(recording, error) == 0 || error) {
        if (Clock::now() >= deadline) return 12;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (scenario.rfind("exit", 0) == 0) host::exitProcess(0);  // ExitProcess on Win32, exit() elsewhere
    return 0;
}

// ---------------------------------------------------------------- the test

std::string callKey(const json &call) { return call.value("fn", std::string("?")); }

struct Compared {
    std::size_t simulated = 0, recorded = 0, inFlight = 0;
};

// Compares one run's recording with the simulated interface's trace.
Compared compare(const std::string &recordingText, const std::string &traceText, int threads) {
    Compared result;
    std::set<std::pair<int64_t, std::string>> lines;
    for (const json &line : jsonLines(recordingText)) {
        if (!line.contains("seq")) continue;
        EXPECT_TRUE(lines.insert({line["seq"].get<int64_t>(), line.value("call", "")}).second)
            << "written twice: " << line.dump().substr(0, 160);
    }
    std::istringstream in(recordingText);
    recording::Contents contents = recording::readRecording(in, "recording");
    EXPECT_TRUE(contents.warning.empty()) << contents.warning;
    std::multiset<std::string> recorded;
    std::map<int64_t, int64_t> lastSeqOfThread;
    for (const recording::Item &item : contents.items)
        if (item.record.contains("fn"))
            lastSeqOfThread[item.record.value("thread", int64_t(0))] = item.seq;
    for (const recording::Item &item : contents.items) {
        if (!item.record.contains("fn")) continue;
        recorded.insert(callKey(item.record));
        if (!item.returned) {
            ++result.inFlight;
            EXPECT_EQ(item.seq, lastSeqOfThread[item.record.value("thread", int64_t(0))])
                << "a call without its end line that is not its thread's last: " << item.record.dump();
        }
    }
    result.recorded = recorded.size();
    std::multiset<std::string> simulated;
    for (const json &call : jsonLines(traceText)) simulated.insert(callKey(call));
    result.simulated = simulated.size();
    std::multiset<std::string> missing;
    std::set_difference(simulated.begin(), simulated.end(), recorded.begin(), recorded.end(),
                        std::inserter(missing, missing.begin()));
    EXPECT_TRUE(missing.empty()) << missing.size() << " calls of the simulated interface's trace are not recorded, "
                                 << "first " << *missing.begin();
    EXPECT_LE(result.recorded, result.simulated + std::size_t(threads)) << "more calls recorded than were made";
    EXPECT_LE(result.inFlight, std::size_t(threads));
    return result;
}

int runs() {
    const char *text = std::getenv("DORNAK_RECORDER_EXIT_RUNS");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 5;
}

class RecordedExit : public ::testing::TestWithParam<const char *> {};

TEST_P(RecordedExit, recordingHoldsEveryCallOnceAndTheCallsInFlight) {
    const std::string scenario = GetParam();
    const int threads = scenario.find("-8") != std::string::npos ? 8 : 1;
    std::string folder = freshFolder("exit-" + scenario);
    makeBed(folder, Layout::Recorder);
    std::size_t inFlight = 0, simulated = 0;
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string recordingPath = folder + "recording" + std::to_string(run) + ".jsonl";
        std::string tracePath = folder + "sim" + std::to_string(run) + ".jsonl";
        setVariable("HALVEN_RECORDER_OUT", recordingPath);
        setVariable("HALVEN_SIM_TRACE", tracePath);
        dornak::test::ChildOutcome outcome =
            dornak::test::runSelf({"--exit-host=" + scenario, "--folder=" + folder}, std::chrono::seconds(60));
        setVariable("HALVEN_RECORDER_OUT", "");
        setVariable("HALVEN_SIM_TRACE", "");
        ASSERT_TRUE(outcome.started);
        ASSERT_FALSE(outcome.timedOut);
        ASSERT_EQ(outcome.exitCode, 0);
        Compared c = compare(readFile(recordingPath), readFile(tracePath), threads);
        inFlight += c.inFlight;
        simulated += c.simulated;
        if (HasFailure()) return;
    }
    std::printf("%s: %d runs, %zu calls of the simulated interface, all recorded once; %zu calls in flight at the "
                "exit recorded by their start\n",
                scenario.c_str(), runs(), simulated, inFlight);
#if defined(_WIN32)
    // The threads spend nearly all their time inside calls, and ExitProcess
    // ends them there: an exit that meets none of them in a call in any run
    // means the calls in flight are not recorded.
    EXPECT_GT(inFlight, 0u);
#else
    // On Linux the threads still run while the exit handlers do: the
    // recorder refuses new calls, lets those in flight return and records
    // them whole, so no call lacks its end line.
    EXPECT_EQ(inFlight, 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecordedExit, ::testing::Values("exit-1", "return-1", "exit-8", "return-8"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
}  // namespace dornak::recorder::test

int main(int argc, char **argv) {
    std::string scenario, folder;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--exit-host=", 12) == 0) scenario = argv[i] + 12;
        if (std::strncmp(argv[i], "--folder=", 9) == 0) folder = argv[i] + 9;
    }
    if (!scenario.empty()) return dornak::recorder::test::runExitHost(scenario, folder);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

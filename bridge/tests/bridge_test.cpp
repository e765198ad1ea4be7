// What a 64-bit host sees of the bridge beyond the API tests: a missing bridge
// program, calls that must not wait behind a running exchange, buffers kept
// to their capacity, the bridge dying under a call, the host dying under a
// flash, unloading, process exits with polling threads, and many host
// threads at once. Runs under Wine's 64-bit loader against the testing build
// of Dornak64.dll; scenarios that end a host process run in a child process of
// this program.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "host_fixture.h"
#include "host_os.h"
#include "loaded_library.h"
#include "srecord_file.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace dornak::test {
namespace {

const Bytes kUdsAddressing{0xE0, 0x07, 0xE8, 0x07};  // request 0x7E0, response 0x7E8, low byte first

// An ECU that answers "response pending" ten times, 100 ms apart, before it
// answers a read: an exchange that runs for about a second.
const char *const kSlowProfile = R"({
  "realTime": true,
  "ecus": [{"name": "slow-can", "type": "uds", "requestId": "0x7E0", "responseId": "0x7E8",
            "dids": {"F190": "ascii:WDORNAKSLOW000001"},
            "responsePending": {"22": {"count": 10, "intervalMs": 100}}}]
})";

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bridge programs that process parent started and that still run.
std::set<DWORD> bridgesOf(DWORD parent) {
    std::set<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && _stricmp(entry.szExeFile, "DornakBridge32.exe") == 0)
            found.insert(entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

// The one bridge of parent that is not in before; null when there is none.
HANDLE newBridge(DWORD parent, const std::set<DWORD> &before) {
    for (DWORD id : bridgesOf(parent))
        if (before.count(id) == 0) return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    return nullptr;
}

int32_t exchange(LoadedLibrary &library, const Bytes &request, Bytes &answer, int32_t timeoutMs = 2000) {
    answer.assign(256, 0);
    int32_t n = library.writeAndRead(kUdsAddressing.data(), int32_t(kUdsAddressing.size()), request.data(),
                                     int32_t(request.size()), answer.data(), int32_t(answer.size()), timeoutMs);
    answer.resize(n > 0 ? size_t(n) : 0);
    return n;
}

// Line 17 under protocol type 3, with a first exchange that prepares the ECU.
bool givenUdsLine(LoadedLibrary &library) {
    Bytes answer;
    return library.changeComLine(17) == 0 && library.bindProtocol(Bytes{3}.data(), 1) == 0 &&
           exchange(library, {0x3E, 0x00}, answer) > 0;
}

// Polls an operation to its end; its last value, or -999 after a minute.
int32_t waitForEnd(LoadedLibrary &library, DORNAK_OPERATION operation, int32_t &status) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        int32_t progress = 0;
        int32_t value = library.getOperationStatus(operation, &status, &progress);
        if (status != DORNAK_OPERATION_RUNNING) return value;
        if (Clock::now() > deadline) return -999;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

std::string tempPath(const std::string &name) {
    return (fs::temp_directory_path() / (name + "_" + std::to_string(GetCurrentProcessId()))).string();
}

// A host on the bridge with the debug output in a file; bridge is the
// bridge process of this test's library.
class BridgeApi : public HostTest {
protected:
    void SetUp() override {
        debugPath = tempPath("dornak_bridge_debug") + ".log";
        fs::remove(debugPath);
        setEnvironment("DORNAK_DEBUG_OUTPUT", debugPath.c_str());
        SimControl::get();  // its own bridge, if it starts one, is not this test's
        const std::set<DWORD> before = bridgesOf(GetCurrentProcessId());
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        bridge = newBridge(GetCurrentProcessId(), before);
        ASSERT_NE(bridge, nullptr) << "no bridge process started";
    }
    void TearDown() override {
        HostTest::TearDown();
        library.reset();
        if (bridge != nullptr) CloseHandle(bridge);
        setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
        std::error_code ec;
        fs::remove(debugPath, ec);
    }
    // A fresh library on the slow ECU, its line set up.
    void givenSlowEcu() {
        library.reset();
        CloseHandle(bridge);
        ASSERT_EQ(sim->loadProfile(kSlowProfile), 1);
        const std::set<DWORD> before = bridgesOf(GetCurrentProcessId());
        library = LoadedLibrary::fresh();
        bridge = newBridge(GetCurrentProcessId(), before);
        ASSERT_NE(bridge, nullptr);
        ASSERT_EQ(library->openSession(), 0);
        ASSERT_EQ(library->changeComLine(17), 0);
        ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    }
    std::string debugPath;
    HANDLE bridge = nullptr;
};

TEST(BridgeStart, programMissing_everyCallGivesMissingAndTheCauseNamesItsPath) {
    // given the library alone in a folder, without the bridge program
    const std::string dir = tempPath("dornak_bridge_alone") + pathSeparator();
    fs::create_directories(dir);
    const std::string debug = dir + "debug.log";
    setEnvironment("DORNAK_DEBUG_OUTPUT", debug.c_str());
    {
        auto library = LoadedLibrary::fresh(dir);
        ASSERT_TRUE(library->loaded());
        // when / then: a clear code at each call, none of them waits
        EXPECT_EQ(library->openSession(), DORNAK_LIBRARY_MISSING);
        EXPECT_EQ(library->changeComLine(17), DORNAK_LIBRARY_MISSING);
        EXPECT_EQ(library->getVersion(), 0);
        EXPECT_EQ(library->performTransferData(nullptr, 0, "image.s19"), nullptr);
        EXPECT_NE(readText(debug).find("bridge program " + dir + "DornakBridge32.exe not started"), std::string::npos)
            << readText(debug);
    }
    setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(BridgeApi, duringALongExchange_versionAndPollsAnswerAtOnce_andALockingCallIsBusy) {
    givenSlowEcu();
    std::atomic<bool> exchangeEnded{false};
    int32_t exchanged = 0;
    std::thread slow([&] {
        Bytes answer;
        exchanged = exchange(*library, {0x22, 0xF1, 0x90}, answer, 5000);
        exchangeEnded = true;
    });
    std::this_thread::sleep_for(milliseconds(200));
    const auto started = Clock::now();
    EXPECT_EQ(library->getVersion(), 322);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(library->getOperationStatus(nullptr, &status, &progress), DORNAK_NOT_SET_UP);
    uint8_t buffer[8];
    EXPECT_EQ(library->getOperationResult(nullptr, buffer, sizeof buffer), DORNAK_NOT_SET_UP);
    EXPECT_EQ(library->changeComLine(17), DORNAK_BUSY);
    const auto took = Clock::now() - started;
    EXPECT_FALSE(exchangeEnded.load()) << "the exchange ended before the other calls were made";
    slow.join();
    EXPECT_GT(exchanged, 3);
    EXPECT_LT(took, milliseconds(300));
}

TEST_F(BridgeApi, buffers_nullStaysNull_andNothingIsWrittenPastTheCapacity) {
    ASSERT_TRUE(givenUdsLine(*library));
    const Bytes request{0x3E, 0x00};  // answered 7E 00
    // a NULL response: the answer's bytes are only counted
    EXPECT_EQ(library->writeAndRead(kUdsAddressing.data(), 4, request.data(), 2, nullptr, 0, 2000), 2);
    // a capacity of one byte: too small, and the bytes beyond it stay as they were
    uint8_t guarded[8];
    std::memset(guarded, 0xAA, sizeof guarded);
    EXPECT_EQ(library->writeAndRead(kUdsAddressing.data(), 4, request.data(), 2, guarded, 1, 2000),
              DORNAK_BUFFER_TOO_SMALL);
    for (size_t i = 1; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], 0xAA) << i;
    // the firmware version: 6 bytes into a larger buffer, the rest untouched
    uint8_t version[16];
    std::memset(version, 0xAA, sizeof version);
    EXPECT_EQ(library->getFirmwareVersion(version, 6), 6);
    for (size_t i = 6; i < sizeof version; ++i) EXPECT_EQ(version[i], 0xAA) << i;
    EXPECT_EQ(library->getFirmwareVersion(nullptr, 6), DORNAK_BUFFER_TOO_SMALL);
    // a measurement: 4 bytes, a float in volts
    uint8_t value[8];
    std::memset(value, 0xAA, sizeof value);
    EXPECT_EQ(library->getAnalogicData(3, value), 0);
    float volts = 0;
    std::memcpy(&volts, value, 4);
    EXPECT_GT(volts, 5.0f);
    for (size_t i = 4; i < sizeof value; ++i) EXPECT_EQ(value[i], 0xAA) << i;
}

TEST_F(BridgeApi, bridgeKilledDuringAnExchange_givesUnreachableUntilTheNextOpenSession) {
    givenSlowEcu();
    int32_t exchanged = 0;
    std::thread slow([&] {
        Bytes answer;
        exchanged = exchange(*library, {0x22, 0xF1, 0x90}, answer, 5000);
    });
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_NE(TerminateProcess(bridge, 9), 0);
    slow.join();
    // the call in flight and every later one
    EXPECT_EQ(exchanged, DORNAK_UNREACHABLE);
    EXPECT_EQ(library->changeComLine(17), DORNAK_UNREACHABLE);
    EXPECT_EQ(library->closeSession(), DORNAK_UNREACHABLE);
    EXPECT_EQ(library->getVersion(), 0);
    EXPECT_NE(readText(debugPath).find("DornakBridge32.exe ended with exit code 0x00000009: the interface cannot be "
                                       "reached until the next _openSession"),
              std::string::npos)
        << readText(debugPath);
    // a new session starts a new bridge
    EXPECT_EQ(library->openSession(), 0);
    EXPECT_TRUE(givenUdsLine(*library));
}

TEST_F(BridgeApi, bridgeKilledDuringAFlash_givesUnreachable_thenANewSessionFlashesTheImage) {
    ASSERT_TRUE(givenUdsLine(*library));
    const std::string path = tempPath("dornak_bridge_big") + ".s19";
    writeSrecordFile(path, {{0x00000000, patternBytes(8u << 20, 3)}});
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, path.c_str());
    ASSERT_NE(operation, nullptr);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), 0);
    ASSERT_EQ(status, DORNAK_OPERATION_RUNNING);
    ASSERT_NE(TerminateProcess(bridge, 9), 0);
    WaitForSingleObject(bridge, 5000);
    // A poll may read "running" for a moment after the bridge's death, as
    // one made a moment earlier; then the failure, for good.
    const auto killed = Clock::now();
    int32_t value = 0;
    do {
        status = -1;
        value = library->getOperationStatus(operation, &status, &progress);
    } while (status == DORNAK_OPERATION_RUNNING && Clock::now() - killed < milliseconds(2000));
    EXPECT_LT(Clock::now() - killed, milliseconds(500)) << "polls read \"running\" long after the bridge died";
    EXPECT_EQ(value, DORNAK_UNREACHABLE);
    EXPECT_EQ(status, DORNAK_OPERATION_FAILED);
    status = -1;
    EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), DORNAK_UNREACHABLE);
    EXPECT_EQ(status, DORNAK_OPERATION_FAILED);
    uint8_t buffer[64];
    EXPECT_EQ(library->getOperationResult(operation, buffer, sizeof buffer), DORNAK_UNREACHABLE);
    fs::remove(path);
    // a fresh session flashes, and the ECU holds the image
    ASSERT_EQ(library->openSession(), 0);
    sim->keepCallLog(1);
    ASSERT_TRUE(givenUdsLine(*library));
    const std::vector<ImageSegment> image{{0x00010000, patternBytes(4096, 5)}};
    writeSrecordFile(path, image);
    operation = library->performTransferData(nullptr, 0, path.c_str());
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(waitForEnd(*library, operation, status), 12);
    EXPECT_EQ(status, DORNAK_OPERATION_DONE);
    // collected into a buffer larger than a message carries: its first bytes
    Bytes result((65u << 20), 0xAA);
    EXPECT_EQ(library->getOperationResult(operation, result.data(), uint32_t(result.size())), 0);
    EXPECT_NE(result[0], 0xAA);
    EXPECT_EQ(result.back(), 0xAA);
    Bytes memory(image[0].data.size());
    EXPECT_EQ(sim->readMemory("engine-can", image[0].address, memory.data(), int32_t(memory.size())),
              int32_t(memory.size()));
    EXPECT_TRUE(memory == image[0].data);
    fs::remove(path);
}

// Two host threads poll one flash until it ends and a few times after.
// What each poll answered once the flash was no longer running.
struct PollRecord {
    std::vector<std::pair<int32_t, int32_t>> finals;  // value, status
    std::vector<int32_t> progress;                    // while running
    int32_t runningValue = 0;                         // any non-zero value while running
};

void pollUntilEnd(LoadedLibrary &library, DORNAK_OPERATION operation, PollRecord &record) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (record.finals.size() < 4 && Clock::now() < deadline) {
        int32_t status = -1, progress = -1;
        const int32_t value = library.getOperationStatus(operation, &status, &progress);
        if (status == DORNAK_OPERATION_RUNNING && record.finals.empty()) {
            record.progress.push_back(progress);
            if (value != 0) record.runningValue = value;
        } else {
            record.finals.emplace_back(value, status);
        }
        std::this_thread::yield();
    }
}

// A flash that fails has no result bytes: its end is given to one poll and
// every later poll of either thread gets -14. A flash that succeeds keeps
// its result until collected: every poll gets the byte count, and -14 once
// it is collected. Progress never goes back and is seen rising.
TEST_F(BridgeApi, flashPolledFromTwoThreads_eachEndIsGivenAsTheLibraryGivesIt_andProgressRises) {
    struct Case {
        const char *name;
        bool failing;
        uint32_t imageBytes;
    };
    // The succeeding flash runs on the bus-timing model, so that it reports
    // progress as it goes.
    // Back to instant mode for the later tests, however this one ends.
    struct InstantAgain {
        ~InstantAgain() { setEnvironment("HALVEN_SIM_REALTIME", nullptr); }
    };
    std::optional<InstantAgain> realTime;
    for (const Case c : {Case{"failing", true, 1u << 20}, Case{"succeeding", false, 16u << 10}}) {
        SCOPED_TRACE(c.name);
        if (!c.failing) {
            setEnvironment("HALVEN_SIM_REALTIME", "1");
            realTime.emplace();
            library.reset();
            CloseHandle(bridge);
            sim->reset();
            const std::set<DWORD> before = bridgesOf(GetCurrentProcessId());
            library = LoadedLibrary::fresh();
            bridge = newBridge(GetCurrentProcessId(), before);
            ASSERT_NE(bridge, nullptr);
            ASSERT_EQ(library->openSession(), 0);
        }
        ASSERT_TRUE(givenUdsLine(*library));
        const std::string path = tempPath("dornak_bridge_polled") + ".s19";
        writeSrecordFile(path, {{0x00000000, patternBytes(c.imageBytes, 7)}});
        if (c.failing) ASSERT_EQ(sim->failAfter("_HvPostCommand", 0, 1, 1, 2), 1);
        DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, path.c_str());
        ASSERT_NE(operation, nullptr);
        PollRecord records[2];
        std::thread other([&] { pollUntilEnd(*library, operation, records[1]); });
        pollUntilEnd(*library, operation, records[0]);
        other.join();
        int ends = 0;
        for (const PollRecord &record : records) {
            ASSERT_EQ(record.finals.size(), 4u);
            EXPECT_EQ(record.runningValue, 0);
            for (std::size_t i = 1; i < record.progress.size(); ++i)
                ASSERT_LE(record.progress[i - 1], record.progress[i]) << "progress went back";
            for (const auto &[value, status] : record.finals) {
                if (c.failing && value == DORNAK_UNKNOWN_OPERATION) continue;
                ++ends;
                if (c.failing) {
                    EXPECT_LT(value, 0);
                    EXPECT_EQ(status, DORNAK_OPERATION_FAILED);
                } else {
                    EXPECT_EQ(value, 12);
                    EXPECT_EQ(status, DORNAK_OPERATION_DONE);
                }
            }
        }
        if (c.failing) {
            EXPECT_EQ(ends, 1) << "the failure's end was not given exactly once";
        } else {
            EXPECT_EQ(ends, 8);
            std::set<int32_t> seen(records[0].progress.begin(), records[0].progress.end());
            seen.insert(records[1].progress.begin(), records[1].progress.end());
            EXPECT_GE(seen.size(), 2u) << "progress was not seen rising";
            uint8_t result[64];
            EXPECT_EQ(library->getOperationResult(operation, result, sizeof result), 0);
            int32_t status = -1, progress = -1;
            EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), DORNAK_UNKNOWN_OPERATION);
        }
        uint8_t result[64];
        EXPECT_EQ(library->getOperationResult(operation, result, sizeof result), DORNAK_UNKNOWN_OPERATION);
        fs::remove(path);
    }
}

TEST_F(BridgeApi, eightHostThreadsForTenSeconds_everyResultIsOneTheLibraryGivesInProcess) {
    ASSERT_TRUE(givenUdsLine(*library));
    sim->clearCallLog();
    constexpr int kThreads = 8;
    // The simulated interface keeps every call's record for the count below,
    // in the 32-bit bridge's memory: the exchanges stop at this many, the
    // lock-free calls go on for the whole time.
    constexpr int kMaxExchanges = 10000;
    std::atomic<int> exchanges{0};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<int> answered(kThreads, 0), busy(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                if (t < 6) {
                    // exchanges: the ECU's answer, or busy while another runs
                    if (exchanges.fetch_add(1) >= kMaxExchanges) {
                        std::this_thread::sleep_for(milliseconds(1));
                        continue;
                    }
                    Bytes answer;
                    int32_t n = exchange(*library, {0x3E, 0x00}, answer);
                    if (n == 2 && answer == Bytes{0x7E, 0x00})
                        ++answered[size_t(t)];
                    else if (n == DORNAK_BUSY)
                        ++busy[size_t(t)];
                    else
                        ++wrong;
                } else {
                    // lock-free calls: always their answer
                    int32_t status = -1, progress = -1;
                    if (library->getVersion() == 322 &&
                        library->getOperationStatus(nullptr, &status, &progress) == DORNAK_NOT_SET_UP)
                        ++answered[size_t(t)];
                    else
                        ++wrong;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_GT(answered[size_t(t)], 0) << "thread " << t;
    // every exchange that answered reached the ECU once
    int total = 0;
    for (int t = 0; t < 6; ++t) total += answered[size_t(t)];
    EXPECT_EQ(sim->calls("_HvPostCommand"), total) << "one command per answered exchange";
}

TEST(BridgeLifetime, unload_endsTheBridgeAtOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::set<DWORD> before = bridgesOf(GetCurrentProcessId());
        auto library = LoadedLibrary::fresh();
        ASSERT_EQ(library->openSession(), 0);
        HANDLE bridge = newBridge(GetCurrentProcessId(), before);
        ASSERT_NE(bridge, nullptr);
        const auto started = Clock::now();
        library->unload();
        EXPECT_LT(Clock::now() - started, milliseconds(2000));
        EXPECT_EQ(WaitForSingleObject(bridge, 0), WAIT_OBJECT_0) << "the bridge still runs";
        CloseHandle(bridge);
    }
}

// ---------------------------------------------------------------- child hosts

// Child scenarios (argument --bridge-host=...):
//   flash       starts a long flash, writes the file --ready, then waits to be killed
//   poll-exit   four threads start flashes and poll them; main returns meanwhile
int runChildHost(const std::string &scenario, const std::string &ready, const std::string &image) {
    // Never unloaded: the library is still loaded when the process ends.
    static LoadedLibrary *library = LoadedLibrary::fresh().release();
    if (library->openSession() != 0 || !givenUdsLine(*library)) return 3;
    if (scenario == "flash") {
        DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, image.c_str());
        if (operation == nullptr) return 4;
        std::ofstream(ready) << "running";
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 5;
    }
    for (int t = 0; t < 4; ++t) {
        std::thread([image] {
            for (;;) {
                DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, image.c_str());
                int32_t status = DORNAK_OPERATION_RUNNING, progress = 0;
                while (operation != nullptr && status == DORNAK_OPERATION_RUNNING &&
                       library->getOperationStatus(operation, &status, &progress) != DORNAK_UNKNOWN_OPERATION) {}
            }
        }).detach();
    }
    std::this_thread::sleep_for(milliseconds(300));
    return 0;
}

struct Child {
    PROCESS_INFORMATION process{};
    bool start(const std::vector<std::string> &arguments) {
        std::string commandLine = host::quotedArgument(host::programPath());
        for (const std::string &argument : arguments) commandLine += " " + host::quotedArgument(argument);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        return CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process) != 0;
    }
    ~Child() {
        if (process.hProcess == nullptr) return;
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
};

TEST(BridgeLifetime, hostKilledDuringAFlash_theBridgeClosesTheSessionAndEndsWithinASecond) {
    const std::string image = tempPath("dornak_bridge_child") + ".s19";
    const std::string ready = tempPath("dornak_bridge_ready");
    const std::string trace = tempPath("dornak_bridge_trace") + ".jsonl";
    fs::remove(ready);
    fs::remove(trace);
    writeSrecordFile(image, {{0x00000000, patternBytes(8u << 20, 4)}});
    host::setEnvironment("HALVEN_SIM_TRACE", trace);
    Child child;
    ASSERT_TRUE(child.start({"--bridge-host=flash", "--ready=" + ready, "--image=" + image}));
    host::unsetEnvironment("HALVEN_SIM_TRACE");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && Clock::now() < deadline &&
           WaitForSingleObject(child.process.hProcess, 20) == WAIT_TIMEOUT) {}
    ASSERT_TRUE(fs::exists(ready)) << "the child host did not start its flash";
    HANDLE bridge = newBridge(child.process.dwProcessId, {});
    ASSERT_NE(bridge, nullptr);
    // when the host is killed
    ASSERT_NE(TerminateProcess(child.process.hProcess, 9), 0);
    WaitForSingleObject(child.process.hProcess, 5000);
    // then the bridge ends within a second, having closed the session
    EXPECT_EQ(WaitForSingleObject(bridge, 1000), WAIT_OBJECT_0);
    CloseHandle(bridge);
    EXPECT_NE(readText(trace).find("\"_HvCloseSession\""), std::string::npos) << "no session close in the trace";
    // and the next host opens a session at once
    auto library = LoadedLibrary::fresh();
    EXPECT_EQ(library->openSession(), 0);
    library.reset();
    fs::remove(image);
    fs::remove(ready);
    fs::remove(trace);
}

// With calls carried over a pipe, about one exit in ten hung under Wine: a
// polling thread ended by the exit inside a pipe read left the system's
// memory lock held, and the exiting main thread waited for it for ever.
TEST(BridgeLifetime, fiftyProcessExitsWithPollingThreads_neverHang) {
    const std::string image = tempPath("dornak_bridge_exit") + ".s19";
    writeSrecordFile(image, {{0x00010000, patternBytes(2048, 6)}});
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ChildOutcome outcome = runSelf({"--bridge-host=poll-exit", "--image=" + image}, std::chrono::seconds(30));
        ASSERT_TRUE(outcome.started);
        ASSERT_FALSE(outcome.timedOut) << "the exit hung";
        EXPECT_EQ(outcome.exitCode, 0);
    }
    // the last child's bridge may still be reading the image as it closes
    std::error_code ec;
    for (int i = 0; i < 40 && !fs::remove(image, ec) && ec; ++i) std::this_thread::sleep_for(milliseconds(50));
}

}  // namespace
}  // namespace dornak::test

int main(int argc, char **argv) {
    std::string scenario, ready, image;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&](const char *prefix, std::string &into) {
            if (argument.rfind(prefix, 0) == 0) into = argument.substr(std::strlen(prefix));
        };
        value("--bridge-host=", scenario);
        value("--ready=", ready);
        value("--image=", image);
    }
    if (!scenario.empty()) return dornak::test::runChildHost(scenario, ready, image);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

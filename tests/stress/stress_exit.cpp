// The process ends while the library works: host threads poll operations,
// exchange frames, or a block transfer runs, when the host returns from main
// or calls exit() (Win32: ExitProcess). Each scenario runs in a child process
// of this program, several times, with a time limit: the exit must never
// hang, and natively AddressSanitizer must find nothing while the host's
// threads and the worker still run during the exit handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(DORNAK_EXIT_LINKED)
#include <dlfcn.h>
#endif

#include "child_process.h"
#include "stress_support.h"

namespace dornak::test {
namespace {

constexpr auto kExitLimit = std::chrono::seconds(30);
constexpr int kPollingThreads = 4;

// ---------------------------------------------------------------- the host

// A block transfer under type 14 on the block-flash ECU.
bool prepareBlockLine(LoadedLibrary &library) {
    if (!openCanLine(library, 14)) return false;
    return library.performInit(Bytes{0x50, 0x07, 0x58, 0x07}.data(), 4, nullptr, 0) ==
           DORNAK_BUSY;  // prepares the interface
}

// Each thread starts transfers of the small image and polls each to its
// end, half of them with _getOperationStatus and half with
// _getOperationResult (-2 while it runs), until the process ends.
void pollForever(LoadedLibrary *library, const std::string *image, int index, std::atomic<int> *polls) {
    for (;;) {
        DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, image->c_str());
        for (bool running = operation != nullptr; running;) {
            if (index % 2 == 0) {
                int32_t status = 1, progress = 0;
                int32_t value = library->getOperationStatus(operation, &status, &progress);
                running = status == DORNAK_OPERATION_RUNNING && value != DORNAK_UNKNOWN_OPERATION;
            } else {
                uint8_t buffer[64];
                running = library->getOperationResult(operation, buffer, sizeof buffer) == DORNAK_BUSY;
            }
            ++*polls;
        }
        if (operation == nullptr) std::this_thread::yield();
    }
}

// Ends the process as a host does that quits while its threads run.
[[noreturn]] void endProcess() {
    host::exitProcess(0);  // ExitProcess on Win32, exit() elsewhere
}

// Each thread exchanges tester-present frames with the UDS ECU until the
// process ends; the threads take turns at the library's lock (the others
// are refused with -2), so one of them is nearly always inside the call.
void exchangeForever(LoadedLibrary *library, std::atomic<int> *answered) {
    const Bytes addressing{0xE0, 0x07, 0xE8, 0x07};
    for (;;)
        if (!exchange(*library, addressing, {0x3E, 0x00}).empty()) ++*answered;
}

constexpr int kExchangingThreads = 8;

// Exchanging threads until enough answers came; then the process ends.
int runExchangeHost(LoadedLibrary &library, bool callExit) {
    if (!openCanLine(library, 3)) return 10;
    static std::atomic<int> answered{0};
    for (int i = 0; i < kExchangingThreads; ++i) std::thread(exchangeForever, &library, &answered).detach();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (answered < 200 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (answered < 200) return 12;
    if (callExit) endProcess();
    return 0;
}

// Scenarios:
//   poll-exit        polling threads; main ends the process (ExitProcess / exit)
//   poll-return      polling threads; main returns
//   flash-return     a block transfer runs, polling threads too; main returns
//   exchange-exit    threads inside _writeAndRead; main ends the process
//   exchange-return  threads inside _writeAndRead; main returns
int runHost(const std::string &scenario, const std::string &libraryPath, const std::string &imageDir) {
    // Never unloaded: the library is still loaded when the process ends (held
    // by a static, so that the leak checker sees it as reachable).
    static LoadedLibrary *library = nullptr;
    library = LoadedLibrary::open(libraryPath).release();
    if (!library->loaded()) return 10;
    if (scenario.rfind("exchange-", 0) == 0) return runExchangeHost(*library, scenario == "exchange-exit");
    if (!prepareBlockLine(*library)) return 10;
    const std::string small = imageDir + "small.s19";
    const std::string large = imageDir + "large.s19";
    if (scenario == "flash-return") {
        DORNAK_OPERATION transfer = library->performTransferData(nullptr, 0, large.c_str());
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int32_t status = 1, progress = 0;
        while (status == DORNAK_OPERATION_RUNNING && progress == 0 && Clock::now() < deadline) {
            library->getOperationStatus(transfer, &status, &progress);
            std::this_thread::yield();
        }
        if (status != DORNAK_OPERATION_RUNNING || progress == 0) return 11;  // not running at the exit
    } else {
        // One transfer to its end first, so that this thread alone loads the
        // converter: ThreadSanitizer does not see the dynamic loader's own
        // lock, which orders two threads' first dlopen of a library.
        DORNAK_OPERATION first = library->performTransferData(nullptr, 0, small.c_str());
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int32_t status = 1, progress = 0;
        while (first != nullptr && status == DORNAK_OPERATION_RUNNING && Clock::now() < deadline) {
            library->getOperationStatus(first, &status, &progress);
            std::this_thread::yield();
        }
        if (status != DORNAK_OPERATION_DONE) return 11;
    }
    static std::atomic<int> polls[kPollingThreads];
    for (int i = 0; i < kPollingThreads; ++i)
        std::thread(pollForever, library, new std::string(small), i, &polls[i]).detach();
    // Every thread is inside its loop before the process ends.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kPollingThreads; ++i) {
        while (polls[i] < 20 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (polls[i] < 20) return 12;
    }
    if (scenario == "poll-exit") endProcess();
    return 0;
}

// ---------------------------------------------------------------- the tests

class ProcessExit : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite() {
        imageDir = temporaryPath("exit") + pathSeparator();
        std::filesystem::create_directories(imageDir);
        writeSrecordFile(imageDir + "small.s19", patternImage(256, 128));
        writeSrecordFile(imageDir + "large.s19", patternImage(8192, 4096));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(imageDir, ec);
    }
    static std::string imageDir;
};
std::string ProcessExit::imageDir;

// Runs per scenario; DORNAK_STRESS_EXIT_RUNS sets another number.
int runs() {
#if defined(_WIN32)
    int n = 6;
#else
    int n = 4;
#endif
    if (const char *text = std::getenv("DORNAK_STRESS_EXIT_RUNS"); text != nullptr && std::atoi(text) > 0)
        n = std::atoi(text);
    return n;
}

#if defined(DORNAK_EXIT_LINKED)
// This build is linked with the library itself, which the system loads at
// start-up and finalises at exit in the order of an unload: the host opens
// that same file (the loader hands back the one loaded).
std::string hostLibrary() {
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&_writeAndRead), &info);
    return info.dli_fname != nullptr ? info.dli_fname : "";
}
bool removeAfterRun() { return false; }
#else
std::string hostLibrary() { return freshLibraryCopy(); }
bool removeAfterRun() { return true; }
#endif

TEST_P(ProcessExit, endsPromptlyAndCleanly) {
    for (int run = 0; run < runs(); ++run) {
        const std::string copy = hostLibrary();
        const auto started = Clock::now();
        ChildOutcome outcome =
            runSelf({std::string("--exit-host=") + GetParam(), "--library=" + copy, "--images=" + imageDir},
                    std::chrono::duration_cast<std::chrono::milliseconds>(kExitLimit));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::error_code ec;
        if (removeAfterRun()) std::filesystem::remove(copy, ec);
        ASSERT_TRUE(outcome.started);
        ASSERT_FALSE(outcome.timedOut) << "run " << run << ": the process did not end within " << kExitLimit.count()
                                       << " s";
        ASSERT_EQ(outcome.exitCode, 0) << "run " << run << " after " << seconds << " s";
    }
}

#if defined(DORNAK_EXIT_LINKED)
#define DORNAK_EXIT_SCENARIOS "exchange-exit", "exchange-return"
#else
#define DORNAK_EXIT_SCENARIOS "poll-exit", "poll-return", "flash-return", "exchange-exit", "exchange-return"
#endif
INSTANTIATE_TEST_SUITE_P(Scenarios, ProcessExit, ::testing::Values(DORNAK_EXIT_SCENARIOS),
                         [](const auto &info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
}  // namespace dornak::test

int main(int argc, char **argv) {
    std::string scenario, library, images;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strncmp(argument, "--exit-host=", 12) == 0) scenario = argument + 12;
        if (std::strncmp(argument, "--library=", 10) == 0) library = argument + 10;
        if (std::strncmp(argument, "--images=", 9) == 0) images = argument + 9;
    }
    if (!scenario.empty()) return dornak::test::runHost(scenario, library, images);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Sixteen host threads call the exported functions at once while block
// transfers run in the background and are polled. Run under ThreadSanitizer
// this shows data races; the watchdog turns a deadlock into a failure; every
// call refused with -2 must come back at once; afterwards the session flags
// must still be consistent, seen through what open and close return.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <random>

#include "host_fixture.h"
#include "stress_support.h"

namespace dornak::test {
namespace {

// How long the mixed calls run; DORNAK_STRESS_SECONDS overrides it.
std::chrono::milliseconds runTime() {
    const char *text = std::getenv("DORNAK_STRESS_SECONDS");
    double seconds = text != nullptr ? std::atof(text) : 5.0;
    if (seconds <= 0) seconds = 5.0;
    return std::chrono::milliseconds(int64_t(seconds * 1000));
}

// A refusal is the lock tried without waiting, so it takes next to no time.
// With sixteen threads on a two-core machine (and, under Wine, every wait a
// round trip to the single-threaded wineserver) the scheduler still stalls a
// call now and then, so the wall-clock check allows a rare stall but no
// pattern of waits, and no stall near a transfer's length. That no refusal
// waits for the holder is shown without a clock by the stalled-transfer test.
constexpr auto kRefusalBound = std::chrono::milliseconds(100);
constexpr long kStallsAllowedPerMillion = 1000;
constexpr int64_t kLongestStallUs = 2'000'000;

struct Counters {
    std::atomic<long> calls{0};
    std::atomic<long> refusals{0};
    std::atomic<long> served{0};  // calls that got the lock
    std::atomic<long> slowRefusals{0};
    std::atomic<int64_t> slowestRefusalUs{0};
    std::atomic<long> flashesStarted{0};
    std::atomic<long> flashesDone{0};
    std::atomic<long> flashesFailed{0};
    std::mutex mutex;
    std::vector<std::string> unexpected;  // calls that gave a value outside their documented set

    void note(const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (unexpected.size() < 20) unexpected.push_back(what);
    }
};

class StressTest : public HostTest {
protected:
    StressTest() { openSessionOnSetUp = false; }
    void SetUp() override {
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        imagePath = temporaryPath("stress", ".s19");
        image = patternImage(3072, 1024);
        writeSrecordFile(imagePath, image);
    }
    void TearDown() override {
        HostTest::TearDown();
        std::error_code ec;
        std::filesystem::remove(imagePath, ec);
    }

    // Times one call; a -2 must have come back within the bound.
    template <typename Call>
    int32_t timed(Counters &counters, Call call) {
        auto start = Clock::now();
        int32_t value = call();
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        counters.calls++;
        if (value != DORNAK_BUSY) counters.served++;
        if (value == DORNAK_BUSY) {
            counters.refusals++;
            if (took > kRefusalBound) counters.slowRefusals++;
            int64_t us = took.count();
            int64_t seen = counters.slowestRefusalUs.load();
            while (us > seen && !counters.slowestRefusalUs.compare_exchange_weak(seen, us)) {}
        }
        return value;
    }

    static void expectRefusalsAtOnce(const Counters &counters) {
        // In 64 bits: a 32-bit long overflows at a few million refusals.
        EXPECT_LE(int64_t(counters.slowRefusals) * 1'000'000, int64_t(counters.refusals) * kStallsAllowedPerMillion)
            << counters.slowRefusals << " of " << counters.refusals << " refusals slower than " << kRefusalBound.count()
            << " ms";
        EXPECT_LT(counters.slowestRefusalUs, kLongestStallUs);
    }

    static bool oneOf(int32_t value, std::initializer_list<int32_t> allowed) {
        return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
    }

    std::string imagePath;
    std::vector<ImageSegment> image;
};

TEST_F(StressTest, sixteenThreadsWhileBlockTransfersRun_noRaceNoDeadlockRefusalsAtOnce) {
    // given a session, CAN line 17 and protocol type 14, the interface prepared
    ASSERT_TRUE(openCanLine(*library, 14));
    const Bytes blockFlash{0x50, 0x07, 0x58, 0x07};
    ASSERT_EQ(library->performInit(blockFlash.data(), int32_t(blockFlash.size()), nullptr, 0), DORNAK_BUSY);

    Counters counters;
    std::atomic<bool> stop{false};
    std::atomic<DORNAK_OPERATION> current{nullptr};
    Watchdog watchdog(std::chrono::seconds(120), "the concurrent phase");

    // Thread 0 starts block transfers and polls each to its end (another thread
    // may collect the final status first: then the handle is unknown). Between
    // two transfers it lets the other threads get the lock a hundred times.
    auto flasher = [&] {
        while (!stop) {
            const long servedBefore = counters.served;
            const auto gapEnd = Clock::now() + std::chrono::seconds(1);
            while (!stop && counters.served < servedBefore + 100 && Clock::now() < gapEnd) std::this_thread::yield();
            DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, imagePath.c_str());
            if (operation == nullptr) {
                counters.note("performTransferData gave no handle with a line selected");
                continue;
            }
            counters.flashesStarted++;
            current = operation;
            int32_t status = -1;
            int32_t value = pollToEnd(*library, operation, status, std::chrono::seconds(60));
            if (value == -999) counters.note("a block transfer did not end within 60 s");
            if (value == 0 && status == DORNAK_OPERATION_DONE) counters.flashesDone++;
            if (status == DORNAK_OPERATION_FAILED) counters.flashesFailed++;
        }
    };
    // Threads 2 to 5 poll whatever operation is current, and collect it.
    auto poller = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop) {
            DORNAK_OPERATION operation = current.load();
            int32_t status = -1, progress = -1;
            int32_t value = library->getOperationStatus(operation, &status, &progress);
            if (operation == nullptr) {
                if (value != DORNAK_NOT_SET_UP) counters.note("status of a null handle: " + std::to_string(value));
                continue;
            }
            if (value == DORNAK_UNKNOWN_OPERATION) continue;
            if (status < 0 || status > 2 || progress < 0 || progress > 100)
                counters.note("status " + std::to_string(status) + " progress " + std::to_string(progress));
            if (status == DORNAK_OPERATION_DONE && value == 0) counters.flashesDone++;
            if (random() % 8 == 0) {
                uint8_t buffer[64];
                int32_t r =
                    timed(counters, [&] { return library->getOperationResult(operation, buffer, sizeof buffer); });
                if (!oneOf(r, {0, DORNAK_BUSY, DORNAK_UNKNOWN_OPERATION, DORNAK_LIBRARY_MISSING}))
                    counters.note("getOperationResult: " + std::to_string(r));
            }
        }
    };
    // Threads 6 to 15 call the locking functions that leave line and binding
    // as they are, and a few that never lock.
    auto caller = [&](unsigned seed) {
        std::mt19937 random(seed);
        uint8_t answer[256];
        int dummy = 0;
        while (!stop) {
            int32_t r = 0;
            switch (random() % 9) {
            case 0:
                r = library->getVersion();
                if (r != 322) counters.note("getVersion: " + std::to_string(r));
                break;
            case 1: {
                float volts = 0;
                r = timed(counters, [&] { return library->getAnalogicData(3, &volts); });
                if (!oneOf(r, {0, DORNAK_BUSY})) counters.note("getAnalogicData: " + std::to_string(r));
                break;
            }
            case 2: {
                const uint8_t request[] = {0x31};  // a status request of the block-flash ECU
                r = timed(counters, [&] {
                    return library->writeAndRead(blockFlash.data(), 4, request, 1, answer, sizeof answer, 500);
                });
                break;
            }
            case 3: {
                const uint8_t data[] = {0x3E, 0x80};
                r = timed(counters, [&] { return library->broadcast(blockFlash.data(), 4, data, 2, 250); });
                break;
            }
            case 4: {
                const uint8_t request[] = {0x21, 0x01};
                r = timed(counters, [&] {
                    return library->writeAndReadMultipleFrames(blockFlash.data(), 4, request, 2, 2, answer,
                                                               sizeof answer, 500);
                });
                if (r != DORNAK_BUSY) counters.note("multiple frames under type 14: " + std::to_string(r));
                break;
            }
            case 5: {
                // parameter 2 of the bound protocol, the value it already has
                const uint8_t value[] = {0x00};
                r = timed(counters, [&] { return library->changeComParam(9, value, 1); });
                if (!oneOf(r, {DORNAK_BUSY, DORNAK_PARAMETER_REFUSED}))
                    counters.note("changeComParam(9): " + std::to_string(r));
                break;
            }
            case 6:
                r = timed(counters, [&] { return library->openSession(); });
                if (r != DORNAK_BUSY) counters.note("openSession with a session open: " + std::to_string(r));
                break;
            case 7:
                r = timed(counters, [&] { return library->performInit(blockFlash.data(), 4, answer, sizeof answer); });
                if (r != DORNAK_BUSY) counters.note("performInit under type 14: " + std::to_string(r));
                break;
            default: {
                // an address that was never a handle
                int32_t status = 0, progress = 0;
                r = library->getOperationStatus(&dummy, &status, &progress);
                if (r != DORNAK_UNKNOWN_OPERATION) counters.note("status of a foreign handle: " + std::to_string(r));
                break;
            }
            }
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(flasher);
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back(poller, 100 + i);
    for (unsigned i = 0; i < 11; ++i) threads.emplace_back(caller, 200 + i);
    const auto started = Clock::now();
    while (Clock::now() - started < runTime() || counters.flashesDone == 0) {
        if (Clock::now() - started > std::chrono::seconds(60)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the main thread only keeps time
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    watchdog.disarm();

    // then
    std::printf(
        "calls %ld, served %ld, refusals %ld (slowest %lld us), transfers started %ld, completions seen %ld, failed "
        "%ld\n",
        counters.calls.load(), counters.served.load(), counters.refusals.load(),
        static_cast<long long>(counters.slowestRefusalUs.load()), counters.flashesStarted.load(),
        counters.flashesDone.load(), counters.flashesFailed.load());
    for (const std::string &what : counters.unexpected) ADD_FAILURE() << what;
    expectRefusalsAtOnce(counters);
    EXPECT_GT(counters.refusals, 0);
    EXPECT_GT(counters.served, 0);
    EXPECT_GT(counters.flashesDone, 0) << "no block transfer completed during the run";
    // the last completed transfer wrote the whole image
    for (const ImageSegment &s : image) {
        Bytes memory(s.data.size());
        sim->readMemory("block-flash", s.address, memory.data(), int32_t(memory.size()));
        EXPECT_EQ(memory, s.data) << std::hex << s.address;
    }
    // the session is open and not pending re-open: open refused, one close, then nothing to close
    EXPECT_EQ(library->openSession(), DORNAK_BUSY);
    EXPECT_EQ(library->closeSession(), 0);
    EXPECT_EQ(library->closeSession(), DORNAK_BUSY);
}

// A block-flash ECU that stays busy for a minute after each command: the
// transfer then holds the library in its status polling until the test takes
// the interface away.
const char *const kStalledBlockFlashProfile = R"({
  "ecus": [{"name": "block-flash", "type": "blockflash", "requestId": "0x750", "responseId": "0x758",
            "lines": ["C01", "C02"], "flashBase": "0x00A04000", "busyMs": 60000, "eraseBusyMs": 60000}]
})";

// Each locking function, called while a transfer holds the library for as
// long as the test wants, must come back with -2 while the transfer is still
// running: a call that waited for the lock could only return after the test
// ends the transfer.
TEST_F(StressTest, lockingCallsWhileATransferHoldsTheLibrary_refuseWithoutWaitingForIt) {
    library.reset();
    ASSERT_EQ(sim->loadProfile(kStalledBlockFlashProfile), 1);
    library = LoadedLibrary::fresh();
    ASSERT_TRUE(openCanLine(*library, 14));
    const Bytes blockFlash{0x50, 0x07, 0x58, 0x07};
    ASSERT_EQ(library->performInit(blockFlash.data(), 4, nullptr, 0), DORNAK_BUSY);  // prepares the interface
    Watchdog watchdog(std::chrono::seconds(120), "the stalled-transfer test");

    sim->clearCallLog();
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, imagePath.c_str());
    ASSERT_NE(operation, nullptr);
    auto running = [&] {
        int32_t status = -1, progress = -1;
        return library->getOperationStatus(operation, &status, &progress) == 0 && status == DORNAK_OPERATION_RUNNING;
    };
    // the transfer holds the library once its first command reaches the
    // interface (asking the library itself could take the lock first and make
    // the transfer refuse)
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (sim->entries("_HvPostCommand").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(running()) << "the transfer ended before it held the library: " << sim->log();
    float volts = 0;

    uint8_t answer[256];
    const uint8_t request[] = {0x31};
    const uint8_t param[] = {0x00};
    const uint8_t protocol[] = {14};
    const std::vector<std::pair<const char *, std::function<int32_t()>>> calls{
        {"openSession", [&] { return library->openSession(); }},
        {"closeSession", [&] { return library->closeSession(); }},
        {"getFirmwareVersion", [&] { return library->getFirmwareVersion(answer, sizeof answer); }},
        {"getAnalogicData", [&] { return library->getAnalogicData(4, &volts); }},
        {"changeComLine", [&] { return library->changeComLine(17); }},
        {"changeComParam", [&] { return library->changeComParam(9, param, 1); }},
        {"bindProtocol", [&] { return library->bindProtocol(protocol, 1); }},
        {"performInit", [&] { return library->performInit(blockFlash.data(), 4, answer, sizeof answer); }},
        {"writeAndRead",
         [&] { return library->writeAndRead(blockFlash.data(), 4, request, 1, answer, sizeof answer, 500); }},
        {"broadcast", [&] { return library->broadcast(blockFlash.data(), 4, request, 1, 250); }},
        {"writeAndReadMultipleFrames",
         [&] {
             return library->writeAndReadMultipleFrames(blockFlash.data(), 4, request, 1, 2, answer, sizeof answer,
                                                        500);
         }},
        {"getOperationResult", [&] { return library->getOperationResult(operation, answer, sizeof answer); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        const auto start = Clock::now();
        std::future<int32_t> value = std::async(std::launch::async, call);
        if (value.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting after 10 s";
            sim->setUnreachable(1);  // ends the transfer, and with it the wait
            value.wait();
            break;
        }
        EXPECT_EQ(value.get(), DORNAK_BUSY);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(), kLongestStallUs);
        EXPECT_TRUE(running()) << "the transfer ended before the call came back";
    }

    // taking the interface away ends the transfer as failed, and the library is served again
    sim->setUnreachable(1);
    int32_t status = -1;
    pollToEnd(*library, operation, status, std::chrono::seconds(60));
    EXPECT_EQ(status, DORNAK_OPERATION_FAILED);
    sim->setUnreachable(0);
    watchdog.disarm();
    EXPECT_NE(library->getAnalogicData(4, &volts), DORNAK_BUSY);
}

// The functions that take no lock (start, status, result) use the current
// line context while another host thread replaces it: they must never touch
// a context that is being destroyed. Handles of a replaced context are then
// simply unknown.
TEST_F(StressTest, lineReplacedWhileOtherThreadsStartPollAndCollect_noUseOfTheOldContext) {
    ASSERT_EQ(library->openSession(), 0);
    ASSERT_EQ(library->changeComLine(17), 0);
    // No protocol is bound after a line switch, so each download ends at once
    // with -9; what matters is the context they run in.
    const std::string missing = (std::filesystem::temp_directory_path() / "dornak_no_such_flash_file.s19").string();
    Counters counters;
    std::atomic<bool> stop{false};
    std::atomic<long> switches{0};
    Watchdog watchdog(std::chrono::seconds(60), "the line-switch phase");
    auto switcher = [&] {
        while (!stop) {
            int32_t r = library->changeComLine(17);
            if (r == 0)
                switches++;
            else if (r != DORNAK_BUSY)
                counters.note("changeComLine: " + std::to_string(r));
        }
    };
    auto host = [&] {
        uint8_t buffer[16];
        while (!stop) {
            DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, missing.c_str());
            counters.calls++;
            if (operation == nullptr) continue;  // between two contexts
            for (int i = 0; i < 50 && !stop; ++i) {
                int32_t status = -1, progress = -1;
                int32_t value = library->getOperationStatus(operation, &status, &progress);
                // -9 no protocol, -2 the switcher held the library when it started
                if (!oneOf(value, {DORNAK_NOT_SET_UP, DORNAK_BUSY, DORNAK_UNKNOWN_OPERATION, 0}))
                    counters.note("getOperationStatus: " + std::to_string(value));
                if (value != 0 || status != DORNAK_OPERATION_RUNNING) break;
            }
            int32_t r = library->getOperationResult(operation, buffer, sizeof buffer);
            if (!oneOf(r, {0, DORNAK_BUSY, DORNAK_NOT_SET_UP, DORNAK_UNKNOWN_OPERATION}))
                counters.note("getOperationResult: " + std::to_string(r));
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(switcher);
    for (int i = 0; i < 6; ++i) threads.emplace_back(host);
    const auto started = Clock::now();
    while (Clock::now() - started < runTime() / 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread &t : threads) t.join();
    watchdog.disarm();

    std::printf("%ld line switches, %ld operations asked for\n", switches.load(), counters.calls.load());
    for (const std::string &what : counters.unexpected) ADD_FAILURE() << what;
    EXPECT_GT(switches, 0);
    EXPECT_GT(counters.calls, 0);
    EXPECT_EQ(library->changeComLine(17), 0);  // nothing is left holding the library
}

// Session calls race each other, with the interface dropping out and coming
// back: whatever interleaving happened, the flags end consistent.
TEST_F(StressTest, openAndCloseRacingWithTheInterfaceComingAndGoing_sessionFlagsStayConsistent) {
    ASSERT_EQ(library->openSession(), 0);  // device route once; the plain route from here on
    ASSERT_EQ(library->changeComLine(17), 0);
    Counters counters;
    std::atomic<bool> stop{false};
    Watchdog watchdog(std::chrono::seconds(60), "the session phase");
    auto caller = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop) {
            int32_t r = 0;
            switch (random() % 4) {
            case 0:
                r = timed(counters, [&] { return library->openSession(); });
                if (!oneOf(r,
                           {0, 1, DORNAK_BUSY, DORNAK_UNREACHABLE, DORNAK_SESSION_REFUSED, DORNAK_INTERFACE_FAILURE}))
                    counters.note("openSession: " + std::to_string(r));
                break;
            case 1:
                r = timed(counters, [&] { return library->closeSession(); });
                if (!oneOf(r, {0, DORNAK_BUSY, DORNAK_UNREACHABLE}))
                    counters.note("closeSession: " + std::to_string(r));
                break;
            case 2: {
                float volts = 0;
                r = timed(counters, [&] { return library->getAnalogicData(4, &volts); });
                break;
            }
            default: {
                const uint8_t value[] = {0x01};
                r = timed(counters, [&] { return library->changeComParam(9, value, 1); });
                break;
            }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 15; ++i) threads.emplace_back(caller, 300 + i);
    const auto started = Clock::now();
    bool unreachable = false;
    while (Clock::now() - started < runTime() / 2) {
        unreachable = !unreachable;
        sim->setUnreachable(unreachable ? 1 : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the pace of the outages
    }
    sim->setUnreachable(0);
    stop = true;
    for (std::thread &t : threads) t.join();
    watchdog.disarm();

    for (const std::string &what : counters.unexpected) ADD_FAILURE() << what;
    expectRefusalsAtOnce(counters);
    // whichever state the race left, closing ends in "closed" and one open gets a session
    library->closeSession();
    EXPECT_EQ(library->closeSession(), DORNAK_BUSY);
    // The interface may still list a session of ours that a close during an
    // outage could not end; it then refuses the open (-12), and the library
    // stays consistently closed.
    int32_t opened = library->openSession();
    EXPECT_TRUE(opened == 0 || opened == 1 || opened == DORNAK_SESSION_REFUSED) << opened << sim->log();
    if (opened == DORNAK_SESSION_REFUSED) {
        EXPECT_EQ(library->closeSession(), DORNAK_BUSY);
        return;
    }
    EXPECT_EQ(library->openSession(), DORNAK_BUSY);
    EXPECT_EQ(library->closeSession(), 0);
    EXPECT_EQ(library->closeSession(), DORNAK_BUSY);
}

// _bindProtocol changes the bound protocol type under apiMutex while
// _performTransferData, which takes no apiMutex, reads it to choose the
// operation: that read must be of a whole value that no write races with
// (ThreadSanitizer shows a race otherwise). Every start gives a handle, and
// every operation ends, whichever type it was started under.
TEST_F(StressTest, bindingWhileOperationsStart_noRaceEveryOperationEnds) {
    ASSERT_TRUE(openCanLine(*library, 3));
    const std::string missing = (std::filesystem::temp_directory_path() / "dornak_no_such_flash_file.s19").string();
    Counters counters;
    std::atomic<bool> stop{false};
    std::atomic<long> bindings{0};
    Watchdog watchdog(std::chrono::seconds(60), "the binding phase");
    auto binder = [&] {
        const uint8_t types[] = {3, 14};
        for (unsigned i = 0; !stop; ++i) {
            int32_t r = library->bindProtocol(&types[i % 2], 1);
            if (r == 0)
                bindings++;
            else if (r != DORNAK_BUSY)
                counters.note("bindProtocol: " + std::to_string(r));
        }
    };
    auto starter = [&] {
        while (!stop) {
            DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, missing.c_str());
            counters.calls++;
            if (operation == nullptr) {
                counters.note("performTransferData gave no handle with a line selected");
                continue;
            }
            // Polled until its status is final (a running operation may show
            // its code already, -14 among them).
            int32_t status = DORNAK_OPERATION_RUNNING, progress = 0, value = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (status == DORNAK_OPERATION_RUNNING && Clock::now() < deadline) {
                value = library->getOperationStatus(operation, &status, &progress);
                std::this_thread::yield();
            }
            // The file is missing: -15 (converted-file download), -2 (block
            // transfer, or the binder held the library), -9 (a refused binding
            // left none), -14 (started under type 3, run under type 14).
            if (status != DORNAK_OPERATION_FAILED || value >= 0)
                counters.note("an operation ended with " + std::to_string(value) + ", status " +
                              std::to_string(status));
            else
                counters.served++;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(binder);
    for (int i = 0; i < 3; ++i) threads.emplace_back(starter);
    const auto started = Clock::now();
    while (Clock::now() - started < runTime() / 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread &t : threads) t.join();
    watchdog.disarm();

    std::printf("%ld bindings, %ld operations started, %ld ended\n", bindings.load(), counters.calls.load(),
                counters.served.load());
    for (const std::string &what : counters.unexpected) ADD_FAILURE() << what;
    EXPECT_GT(bindings, 0);
    EXPECT_GT(counters.served, 0);
}

}  // namespace
}  // namespace dornak::test

// The three operation functions called in different orders on operations
// that end in each way a download can end: with result bytes, without, failed
// without bytes and failed with bytes. The answers are written down once and
// hold for every build that runs these tests, so a 64-bit host, whose calls
// travel to the library through a bridge process that watches the running
// operations, must get the very answers that a host of the library itself
// gets: the same value, status and progress from each call, a final value
// given once, never "running" after it, and -14 once the operation is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "srecord_file.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Ending { BytesWaiting, NoBytes, FailedNoBytes, FailedWithBytes };

const char *name(Ending e) {
    switch (e) {
    case Ending::BytesWaiting:
        return "bytesWaiting";
    case Ending::NoBytes:
        return "noBytes";
    case Ending::FailedNoBytes:
        return "failedNoBytes";
    case Ending::FailedWithBytes:
        return "failedWithBytes";
    }
    return "?";
}

class OperationSequences : public HostTest, public ::testing::WithParamInterface<Ending> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        std::ifstream binary(library->path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 9000u);
        imagePath = (std::filesystem::temp_directory_path() /
                     ("dornak_sequences_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".s19"))
                        .string();
        writeSrecordFile(imagePath, {{0x00010000, Bytes(bytes.begin() + 1000, bytes.begin() + 9000)}});
    }
    void TearDown() override {
        HostTest::TearDown();
        std::filesystem::remove(imagePath);
    }

    Bytes exchange(const Bytes &addressing, const Bytes &request) {
        Bytes answer(256, 0);
        const int32_t n = library->writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                                int32_t(request.size()), answer.data(), int32_t(answer.size()), 2000);
        answer.resize(n > 0 ? size_t(n) : 0);
        return answer;
    }

    // Starts a download that will end as ending says.
    DORNAK_OPERATION start(Ending ending) {
        switch (ending) {
        case Ending::BytesWaiting:   // a converted-file download answers with 12 bytes
        case Ending::FailedNoBytes:  // no file to convert
            EXPECT_EQ(library->changeComLine(17), 0);
            EXPECT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
            EXPECT_FALSE(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
            sim->clearCallLog();
            return library->performTransferData(nullptr, 0,
                                                ending == Ending::BytesWaiting ? imagePath.c_str() : "no-such.s19");
        case Ending::NoBytes: {  // a block transfer delivers no bytes
            EXPECT_EQ(library->changeComLine(17), 0);
            EXPECT_EQ(library->bindProtocol(Bytes{14}.data(), 1), 0);
            EXPECT_EQ(library->performInit(Bytes{0x50, 0x07, 0x58, 0x07}.data(), 4, nullptr, 0), -2);
            sim->clearCallLog();
            return library->performTransferData(nullptr, 0, imagePath.c_str());
        }
        case Ending::FailedWithBytes: {
            // Under type 1 the download is closed by a parameter command after
            // the body's answer gave the result bytes: that command refused.
            EXPECT_EQ(library->changeComLine(7), 0);
            EXPECT_EQ(library->bindProtocol(Bytes{1, 0}.data(), 2), 0);
            uint8_t answer[64];
            EXPECT_GE(library->performInit(Bytes{0x10}.data(), 1, answer, sizeof answer), 0);
            sim->failCommand(221, 255, 1, 1, 1, 2);
            sim->clearCallLog();
            return library->performTransferData(nullptr, 0, imagePath.c_str());
        }
        }
        return nullptr;
    }

    struct Poll {
        int32_t value, status, progress;
    };
    Poll poll(DORNAK_OPERATION operation) {
        Poll p{0, -1, -1};
        p.value = library->getOperationStatus(operation, &p.status, &p.progress);
        return p;
    }
    // Polls until the status is final; that poll's answer.
    Poll pollToEnd(DORNAK_OPERATION operation) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t last = 0;
        for (;;) {
            Poll p = poll(operation);
            if (p.status != DORNAK_OPERATION_RUNNING || std::chrono::steady_clock::now() > deadline) return p;
            EXPECT_GE(p.progress, last) << "progress went back";
            last = p.progress;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Waits until the operation has surely ended, without asking about it:
    // while it runs it holds the library, so a locking call is refused. Such
    // a probe must not meet the worker's start, whose zero-wait take of the
    // library it would refuse (-2, no result): a download that talks to the
    // interface is first seen to have sent a command (start() emptied the
    // call log), so the worker holds the library before the first probe. One
    // that fails before any command (no file to convert) is probed at once;
    // a refused start ends without bytes there too.
    void waitForEndUnasked(Ending ending) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        float volts = 0;
        auto busy = [&] { return library->getAnalogicData(3, &volts) == DORNAK_BUSY; };
        if (ending != Ending::FailedNoBytes) {
            while (sim->calls("_HvPostCommand") == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            // the worker may not have taken the library yet; a quick failure never shows
            for (int i = 0; i < 250 && !busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        while (busy() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void expectGone(DORNAK_OPERATION operation) {
        const Poll p = poll(operation);
        EXPECT_EQ(p.value, DORNAK_UNKNOWN_OPERATION);
        EXPECT_EQ(p.status, 0);
        uint8_t buffer[64];
        EXPECT_EQ(library->getOperationResult(operation, buffer, sizeof buffer), DORNAK_UNKNOWN_OPERATION);
    }
    // The final poll's value and status for each ending.
    static void expectFinal(Ending ending, const Poll &p) {
        switch (ending) {
        case Ending::BytesWaiting:
            EXPECT_EQ(p.value, 12);
            EXPECT_EQ(p.status, DORNAK_OPERATION_DONE);
            EXPECT_EQ(p.progress, 100);
            break;
        case Ending::NoBytes:
            EXPECT_EQ(p.value, 0);
            EXPECT_EQ(p.status, DORNAK_OPERATION_DONE);
            EXPECT_EQ(p.progress, 100);
            break;
        case Ending::FailedNoBytes:
        case Ending::FailedWithBytes:
            EXPECT_EQ(p.value, DORNAK_TRANSFER_FAILED);
            EXPECT_EQ(p.status, DORNAK_OPERATION_FAILED);
            break;
        }
    }
    static bool hasBytes(Ending e) { return e == Ending::BytesWaiting || e == Ending::FailedWithBytes; }
    std::string imagePath;
};

// Polled to its end (at once, and after the end unasked), then collected
// when a value above 0 says bytes wait; a final value of 0 or below is given
// once and the operation is gone.
// A session closed and opened again keeps the line and its operations.
TEST_P(OperationSequences, polledToTheEnd_thenCollected) {
    enum FirstPoll { WhileRunning, AfterTheEnd, AfterTheEndAndANewSession };
    for (FirstPoll first : {WhileRunning, AfterTheEnd, AfterTheEndAndANewSession}) {
        SCOPED_TRACE(first == WhileRunning ? "polled while it runs" : "first poll after the end");
        DORNAK_OPERATION operation = start(GetParam());
        ASSERT_NE(operation, nullptr);
        if (first != WhileRunning) waitForEndUnasked(GetParam());
        if (first == AfterTheEndAndANewSession) {
            ASSERT_EQ(library->closeSession(), 0);
            ASSERT_GE(library->openSession(), 0);  // 1: the interface's session was open already
        }
        const Poll end = pollToEnd(operation);
        expectFinal(GetParam(), end);
        if (end.value > 0) {
            const Poll again = poll(operation);
            EXPECT_EQ(again.value, end.value);
            EXPECT_EQ(again.status, end.status);
            EXPECT_EQ(again.progress, end.progress);
            Bytes buffer(size_t(end.value), 0xEE);
            EXPECT_EQ(library->getOperationResult(operation, buffer.data(), uint32_t(buffer.size())), 0);
            EXPECT_NE(buffer, Bytes(buffer.size(), 0xEE));
        }
        expectGone(operation);
        ASSERT_EQ(library->changeComLine(17), 0);  // the next round's line is made afresh
    }
}

// Collected without a poll: while it runs the collection is refused (-2) and
// the operation stays; once it has ended the collection copies whatever
// bytes it holds, a failed download's included, and gives 0, the end having
// been told to no poll; a buffer too small for its bytes gives -3. Either way
// it is gone afterwards.
TEST_P(OperationSequences, collectedWithoutAPoll) {
    enum Timing { WhileRunning, AfterTheEnd, AfterTheEndTooSmall };
    for (Timing timing : {WhileRunning, AfterTheEnd, AfterTheEndTooSmall}) {
        if (timing == AfterTheEndTooSmall && !hasBytes(GetParam())) continue;
        SCOPED_TRACE(timing == WhileRunning ? "until it is not refused" : "after the end");
        DORNAK_OPERATION operation = start(GetParam());
        ASSERT_NE(operation, nullptr);
        Bytes buffer(64, 0xEE);
        const uint32_t capacity = timing == AfterTheEndTooSmall ? 2 : uint32_t(buffer.size());
        int32_t collected = DORNAK_BUSY;
        if (timing == WhileRunning) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (collected == DORNAK_BUSY && std::chrono::steady_clock::now() < deadline)
                collected = library->getOperationResult(operation, buffer.data(), capacity);
        } else {
            waitForEndUnasked(GetParam());
            collected = library->getOperationResult(operation, buffer.data(), capacity);
        }
        EXPECT_EQ(collected, timing == AfterTheEndTooSmall ? DORNAK_LIBRARY_MISSING : 0);
        EXPECT_EQ(buffer != Bytes(64, 0xEE), hasBytes(GetParam()) && timing != AfterTheEndTooSmall)
            << "the result bytes copied or not";
        expectGone(operation);
        ASSERT_EQ(library->changeComLine(17), 0);
    }
}

// A line change after the end takes the operation with the old line, also
// when the new line number is unknown (a new line context comes all the
// same), even though no poll was told its end.
TEST_P(OperationSequences, lineChangedAfterTheEnd_theOperationIsGone) {
    for (int32_t line : {17, 999}) {
        SCOPED_TRACE(line);
        DORNAK_OPERATION operation = start(GetParam());
        ASSERT_NE(operation, nullptr);
        waitForEndUnasked(GetParam());
        ASSERT_EQ(library->changeComLine(line), line == 17 ? 0 : DORNAK_UNKNOWN_LINE);
        expectGone(operation);
    }
}

// Two host threads poll one operation to its end and a few times after: a
// final value of 0 or below reaches exactly one poll of the two, a value
// above 0 every poll until it is collected, and no poll says "running" to a
// thread after a final value reached either thread.
TEST_P(OperationSequences, twoThreadsPolling) {
    DORNAK_OPERATION operation = start(GetParam());
    ASSERT_NE(operation, nullptr);
    std::atomic<bool> ended{false};
    std::atomic<int> finals{0}, runningAfterEnd{0}, wrong{0};
    std::atomic<int32_t> finalValue{0};
    std::mutex seenMutex;
    std::string seen;  // every thread's answers once they were not "running", for the failure message
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto poller = [&] {
        for (int after = 0; after < 20 && std::chrono::steady_clock::now() < deadline;) {
            // read before the poll: a final value that reached the other
            // thread before this poll began
            const bool endedBefore = ended.load();
            const Poll p = poll(operation);
            if (p.status != DORNAK_OPERATION_RUNNING) {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen += std::to_string(p.value) + "/" + std::to_string(p.status) + " ";
            }
            if (p.status == DORNAK_OPERATION_RUNNING) {
                if (endedBefore) ++runningAfterEnd;
            } else if (p.value == DORNAK_UNKNOWN_OPERATION) {
                // gone before its bytes were collected (for the other endings:
                // gone before either thread saw its end shows in finals)
                if (GetParam() == Ending::BytesWaiting) ++wrong;
            } else {
                ++finals;
                finalValue = p.value;
                ended = true;
            }
            if (ended.load()) ++after;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    };
    std::thread first(poller), second(poller);
    first.join();
    second.join();
    EXPECT_EQ(runningAfterEnd.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << seen;
    if (GetParam() == Ending::BytesWaiting) {
        EXPECT_EQ(finalValue.load(), 12);
        EXPECT_GE(finals.load(), 20) << "a waiting result is told to every poll";
        uint8_t buffer[64];
        EXPECT_EQ(library->getOperationResult(operation, buffer, sizeof buffer), 0);
    } else {
        EXPECT_EQ(finals.load(), 1) << "a final value of 0 or below is told once: " << seen;
    }
    expectGone(operation);
}

INSTANTIATE_TEST_SUITE_P(Endings, OperationSequences,
                         ::testing::Values(Ending::BytesWaiting, Ending::NoBytes, Ending::FailedNoBytes,
                                           Ending::FailedWithBytes),
                         [](const auto &info) { return std::string(name(info.param)); });

}  // namespace
}  // namespace dornak::test

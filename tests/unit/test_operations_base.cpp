// The operation base, its byte buffer and the line context's worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "library_fixture.h"
#include "line/comline.h"
#include "operations/ccmde.h"

namespace dornak::test {
namespace {

// An operation that records when it ran and ends as told.
class RecordingOperation : public CCmde {
public:
    // The list and the mutex are held by reference and must outlive the operation. They are
    // fixture members, while the lines that own operations are locals of the tests and go first.
    RecordingOperation(std::vector<int> &order, std::mutex &m, int id, bool succeed, int32_t code = 0,
                       std::vector<uint8_t> bytes = {})
        : order_(order), mutex_(m), id_(id), succeed_(succeed), code_(code), bytes_(std::move(bytes)) {}
    // Counted in a static because the objects themselves can't be asked once they are gone. Every
    // test's operations add to it, so a test that reads it must set it to 0 first.
    ~RecordingOperation() override { ++destroyed; }
    bool Execute() override {
        {
            // Execute runs on the worker's thread, so the shared list is written under the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            order_.push_back(id_);
        }
        ByteBuffer buffer;
        buffer.append(bytes_.data(), int32_t(bytes_.size()));
        // The buffer ends with this call, but the bytes can still be collected later, so the
        // operation keeps what it needs of them itself.
        setResult(code_, buffer);
        // On a line, true ends the operation with status 2 and false with status 0. Execute does
        // not set the status, which is why a direct call leaves it at 1.
        return succeed_;
    }
    static std::atomic<int> destroyed;

private:
    std::vector<int> &order_;
    std::mutex &mutex_;
    int id_;
    bool succeed_;
    int32_t code_;
    std::vector<uint8_t> bytes_;
};
std::atomic<int> RecordingOperation::destroyed{0};

// Lists the operation on the line and queues it; gives it.
CCmde *queue(CComLine &line, std::unique_ptr<CCmde> made) {
    made->ownerLine = &line;
    // The line owns the operation from here on. The pointer stays good until removeOperation or
    // the end of the line.
    CCmde *operation = line.addOperation(std::move(made));
    EXPECT_NE(operation, nullptr);
    EXPECT_TRUE(line.queueOperation(operation));
    return operation;
}

// The value readStatus returns is dropped, since its meaning depends on the status: 1 is waiting
// or running, 2 ended well, 0 failed.
int32_t statusOf(CCmde *operation) {
    int32_t status = -1, progress = -1;
    operation->readStatus(&status, &progress);
    return status;
}

bool waitUntil(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        // Checked after the condition, so a condition that already holds succeeds without any
        // sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::sleepMs(1);
    }
    return true;
}

// Being members, the list and its mutex are still there while a test's local line finishes its
// queue and destroys its operations.
class OperationBaseTest : public LibraryTest {
protected:
    std::vector<int> order;
    std::mutex orderMutex;
};

TEST_F(OperationBaseTest, newContext_hasCreationValues) {
    CComLine line;
    EXPECT_EQ(line.protocolType, 0);
    EXPECT_EQ(line.initKind, 0);
    EXPECT_EQ(line.lineCode, -1);
    for (int16_t v :
         {line.w5Min, line.p3Min, line.p2Max, line.p4Min, line.baudRate, line.param3Value, line.param4Value})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(line.param5Data[0], 2);
    EXPECT_EQ(
        line.lineConfigured + line.protocolLoaded + line.initRunning + line.lineSwitchRequested + line.lineSwitched, 0);
    // Built with a length of 4 so that all four bytes are compared. A plain conversion would stop
    // at the first zero byte.
    EXPECT_EQ(std::string(line.lineName, 4), std::string(4, '\0'));
}

TEST_F(OperationBaseTest, resetParam5_leavesOtherParameters) {
    CComLine line;
    line.param1Data[0] = 2;
    line.param1Set = 1;
    line.param3Value = 40;
    line.param5Data[0] = 6;
    // A byte far into the block shows that the whole of it is cleared, not just its start. Byte 0
    // is the exception and goes back to 2, its creation value.
    line.param5Data[100] = 9;
    line.param5Set = 1;
    line.resetParam5();
    EXPECT_EQ(line.param5Data[0], 2);
    EXPECT_EQ(line.param5Data[100], 0);
    EXPECT_EQ(line.param5Set, 0);
    EXPECT_EQ(line.param1Data[0], 2);
    EXPECT_EQ(line.param3Value, 40);
    line.resetLineParameters();
    EXPECT_EQ(line.param1Set, 0);
    EXPECT_EQ(line.param3Value, -1);
}

TEST_F(OperationBaseTest, worker_runsOperationsInStartOrder) {
    CComLine line;
    CCmde *first = queue(line, std::make_unique<RecordingOperation>(order, orderMutex, 1, true));
    CCmde *second = queue(line, std::make_unique<RecordingOperation>(order, orderMutex, 2, false, -15));
    // Waiting for the second is enough, as the queue is worked off in order. With nothing left to
    // run, the list can then be read without the mutex.
    ASSERT_TRUE(waitUntil([&] { return statusOf(second) != 1; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(statusOf(first), 2);
    // The code of -15 plays no part in the status; the false from Execute alone makes it 0.
    EXPECT_EQ(statusOf(second), 0);
    EXPECT_EQ(line.findOperation(first), first);
    line.removeOperation(first);
    EXPECT_EQ(line.findOperation(first), nullptr);
    EXPECT_EQ(line.findOperation(nullptr), nullptr);
}

TEST_F(OperationBaseTest, destruction_runsEveryQueuedOperationThenDestroysThem) {
    RecordingOperation::destroyed = 0;
    auto line = std::make_unique<CComLine>();
    // given operations queued while the worker is held up on the first one
    state().operationsMutex->lockFor(1000);
    for (int i = 0; i < 3; ++i) queue(*line, std::make_unique<RecordingOperation>(order, orderMutex, i, true));
    // Must come before the reset. The line's destructor waits until the queue has been run, and
    // the worker can't run it while this thread holds the mutex.
    state().operationsMutex->unlock();
    // when the context is destroyed
    line.reset();
    // then all ran, in order, and none exists any more
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(RecordingOperation::destroyed, 3);
}

// With no operation to wake it, the idle worker has to be told to stop by the destructor; two
// seconds is the limit for that.
TEST_F(OperationBaseTest, destruction_withEmptyQueue_returnsPromptly) {
    auto start = std::chrono::steady_clock::now();
    std::make_unique<CComLine>().reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(OperationBaseTest, readStatus_andCopyResult) {
    // new operation: status 1, progress 0, value 0
    RecordingOperation op(order, orderMutex, 1, true, 0, {1, 2, 3, 4, 5});
    // Set after the first operation is made and before the second, so that the 0 read below can
    // only come from the second constructor.
    state().progressPercent = 40;
    RecordingOperation fresh(order, orderMutex, 2, true);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(fresh.readStatus(&status, &progress), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(progress, 0);  // constructing an operation resets the shared progress
    // running: the code, never the length
    op.Execute();
    EXPECT_EQ(op.readStatus(&status, &progress), 0);
    op.status = 2;
    // The value changes its meaning with the status: at 2 it is the number of result bytes, here
    // 5, and at 0 it is the code, here -15.
    EXPECT_EQ(op.readStatus(&status, &progress), 5);
    op.resultCode = -15;
    op.status = 0;
    EXPECT_EQ(op.readStatus(&status, &progress), -15);
    uint8_t out[5] = {};
    EXPECT_EQ(op.copyResult(out, 4), -3);
    // A refused copy writes nothing, not even the four bytes that would have fitted. The bytes are
    // kept, so the larger capacity works on the same operation.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(op.copyResult(out, 5), 0);
    EXPECT_EQ(out[4], 5);
    // An empty result needs no buffer, so null with a capacity of 0 succeeds.
    EXPECT_EQ(fresh.copyResult(nullptr, 0), 0);
}

TEST(ByteBuffer, appendAndAssign) {
    ByteBuffer a;
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(a.append(bytes, 0));
    // Appending nothing succeeds without allocating.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_TRUE(a.append(bytes, 3));
    EXPECT_TRUE(a.append(bytes, 2));
    EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + a.length), (std::vector<uint8_t>{1, 2, 3, 1, 2}));
    ByteBuffer b;
    b.assign(a);
    // Cleared to show that the assigned buffer has a length of its own and does not follow its
    // source.
    a.clear();
    EXPECT_EQ(b.length, 5);
    ByteBuffer failed;
    failed.allocFailed = 1;
    // Assigning takes over the failure mark and drops the five bytes held before. From then on
    // append refuses, so a result with a gap can't pass for a whole one.
    b.assign(failed);
    EXPECT_EQ(b.length, 0);
    EXPECT_EQ(b.allocFailed, 1);
    EXPECT_FALSE(b.append(bytes, 1));
}

}  // namespace
}  // namespace dornak::test

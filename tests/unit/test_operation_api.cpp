// Starting operations, polling their status and collecting their results.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "dornak.h"
#include "fake_frelmat.h"
#include "flash/block_transfer.h"
#include "frelmat/frelmat_loader.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Seventeen bytes, of which the first five are a head that never reaches the caller. An operation
// given this answer ends with the other twelve as its result, so the tests below expect a length
// of 12 and compare from offset 5.
const ScriptedAnswer kTwelveByteAnswer{
    0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0, 0, 0x10, 0, 0, 0, 0, 6, 0xDE, 0xAD, 0xBE, 0xEF}};

// Holds the worker until released, so that what is queued behind it stays
// at status 1.
class GateOperation : public CCmde {
public:
    bool Execute() override {
        // The time limit is for a test whose ASSERT returns before it opens the gate. Without it
        // the worker would spin here for good, and a line waiting for its worker would never go
        // away.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!open && std::chrono::steady_clock::now() < deadline) platform::yieldProcessor();
        return true;
    }
    // Atomic because the test's thread sets it while the worker is reading it in Execute.
    std::atomic<bool> open{false};
};

// Most tests here queue a gate first, start operations behind it, look at them while they wait,
// then open the gate. Whatever needs a waiting operation has to be checked before that last step.
class OperationApi : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        givenLine(3);
        Bytes file(30, 0);
        file.push_back(0x42);
        frelmat().convertedFile = file;
    }
    GateOperation *queueGate() {
        auto made = std::make_unique<GateOperation>();
        // The plain pointer is taken before the move, since the line owns the operation
        // afterwards. The tests use it just to open the gate.
        GateOperation *gate = made.get();
        CComLine &line = *state().line;
        // Set before queueing, because the worker may begin the operation as soon as it is queued.
        gate->ownerLine = &line;
        EXPECT_EQ(line.addOperation(std::move(made)), gate);
        EXPECT_TRUE(line.queueOperation(gate));
        return gate;
    }
    DORNAK_OPERATION start(const char *path = "image.s19") { return _performTransferData(nullptr, 0, path); }
};

// The kind is chosen when the operation is started, from the protocol type at that moment. The
// type is therefore changed between the starts: 14 gives the 1KR kind, 0 and the fixture's own
// type do not. The gate keeps all three waiting, so none runs while the type changes.
TEST_F(OperationApi, performTransferData_operationKindFollowsProtocolType) {
    GateOperation *gate = queueGate();
    DORNAK_OPERATION generic = start();
    state().line->protocolType = 14;
    DORNAK_OPERATION block = start();
    state().line->protocolType = 0;
    DORNAK_OPERATION unbound = start();
    auto of = [](DORNAK_OPERATION handle) { return findOperationByHandle(*state().line, handle); };
    // A cast of a null pointer is null too, so without this check the next line would pass for an
    // operation that was not found. The second cast of the unbound one serves the same end.
    ASSERT_NE(of(generic), nullptr);
    EXPECT_EQ(dynamic_cast<CCmde_PerformTransferData_1KR *>(of(generic)), nullptr);
    EXPECT_NE(dynamic_cast<CCmde_PerformTransferData_1KR *>(of(block)), nullptr);
    EXPECT_EQ(dynamic_cast<CCmde_PerformTransferData_1KR *>(of(unbound)), nullptr);
    EXPECT_NE(dynamic_cast<CCmde_PerformTransferData *>(of(unbound)), nullptr);
    gate->open = true;
}

// The worker never loads a library: an unload waits for it under the
// system's loader lock. So the converter is bound by the host's call, while
// the worker is still held up by the operation before it.
TEST_F(OperationApi, performTransferData_bindsTheConverterOnTheHostsThread) {
    GateOperation *gate = queueGate();
    // Taking the loader leaves the holder without one, so whatever is found there after start()
    // was put there by that call.
    std::unique_ptr<FrelmatLoader> installed = state().frelmatLoader.take();
    ASSERT_NE(start(), nullptr);
    std::unique_ptr<FrelmatLoader> bound = state().frelmatLoader.take();
    // Has to come before the gate opens, so that the waiting operation converts with the fixture's
    // loader and not the one just bound.
    state().frelmatLoader.replace(std::move(installed));
    gate->open = true;
    EXPECT_NE(bound, nullptr);
}

TEST_F(OperationApi, withoutLineContext_refusesEverything) {
    state().line.reset();
    int32_t status = 7, progress = 0;
    // Its address is a handle that is not null but belongs to no operation. The answer is still -9
    // and not the -14 of an unknown handle, so the missing line is noticed first.
    int dummy = 0;
    EXPECT_EQ(start(), nullptr);
    EXPECT_EQ(_getOperationStatus(&dummy, &status, &progress), -9);
    // Status starts at 7 to show that a refused call writes 0 to it.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(_getOperationResult(&dummy, nullptr, 0), -9);
}

TEST_F(OperationApi, twoOperations_runInStartOrder) {
    // given
    GateOperation *gate = queueGate();
    fake().answers = {kTwelveByteAnswer, kTwelveByteAnswer};
    DORNAK_OPERATION first = start("first.s19");
    DORNAK_OPERATION second = start("second.s19");
    int32_t status = -1, progress = -1;
    EXPECT_EQ(_getOperationStatus(second, &status, &progress), 0);
    EXPECT_EQ(status, 1);
    // when
    gate->open = true;
    // then
    ASSERT_EQ(waitEnded(second), 2);
    EXPECT_EQ(waitEnded(first), 2);
    EXPECT_EQ(frelmat().convertSources, (std::vector<std::string>{"first.s19", "second.s19"}));
}

TEST_F(OperationApi, status_removesEndedOperationWithNothingToCollect) {
    struct Case {
        const char *name;
        ScriptedAnswer answer;
        int32_t value;
        int32_t status;
    };
    // an answer with no payload gives 0; a failed download gives -15
    const Case cases[] = {
        {"ended with code 0", {0, 1, {0x01, 0x00, 0x00, 0x00, 0x05}}, 0, 2},
        {"ended with -15", {1, 2, {}}, -15, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().answers = {c.answer};
        DORNAK_OPERATION handle = start();
        ASSERT_NE(waitEnded(handle), 1);
        int32_t status = -1, progress = -1;
        // The poll that reports the end also removes the operation, so the same call two lines
        // down no longer knows the handle. waitEnded must leave the operation in place for this to
        // work.
        EXPECT_EQ(_getOperationStatus(handle, &status, &progress), c.value);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(_getOperationStatus(handle, &status, &progress), -14);
    }
}

TEST_F(OperationApi, result_collectedOnceAndLostWhenBufferTooSmall) {
    // Twelve is an exact fit and eleven is one byte short.
    for (uint32_t capacity : {12u, 11u}) {
        SCOPED_TRACE(capacity);
        fake().answers = {kTwelveByteAnswer};
        DORNAK_OPERATION handle = start();
        ASSERT_EQ(waitEnded(handle), 2);
        int32_t status = -1, progress = -1;
        EXPECT_EQ(_getOperationStatus(handle, &status, &progress), 12);
        EXPECT_EQ(progress, 100);
        EXPECT_EQ(_getOperationStatus(handle, &status, &progress), 12);  // kept until collected
        uint8_t buffer[12] = {};
        EXPECT_EQ(_getOperationResult(handle, buffer, capacity), capacity == 12 ? 0 : -3);
        if (capacity == 12)
            EXPECT_EQ(Bytes(buffer, buffer + 12),
                      Bytes(kTwelveByteAnswer.result.begin() + 5, kTwelveByteAnswer.result.end()));
        // The handle is gone after either outcome. Too small a buffer costs the caller the result,
        // although CCmde::copyResult by itself would allow another try.
        EXPECT_EQ(_getOperationResult(handle, buffer, 12), -14);
    }
}

TEST_F(OperationApi, result_whileQueued_refusedAndOperationKept) {
    GateOperation *gate = queueGate();
    fake().answers = {kTwelveByteAnswer};
    DORNAK_OPERATION handle = start();
    uint8_t buffer[12] = {};
    // Asking too early gives -2 and, unlike -3, does not remove the operation, so the same handle
    // still delivers its bytes once it has ended.
    EXPECT_EQ(_getOperationResult(handle, buffer, 12), -2);
    gate->open = true;
    ASSERT_EQ(waitEnded(handle), 2);
    EXPECT_EQ(_getOperationResult(handle, buffer, 12), 0);
}

TEST_F(OperationApi, handles_invalidAfterLineContextReplaced) {
    fake().answers = {kTwelveByteAnswer};
    DORNAK_OPERATION handle = start();
    ASSERT_EQ(waitEnded(handle), 2);
    // The old line owned the operation, so the handle now points at nothing that exists. It may
    // only be compared with the new line's list, never followed.
    state().line = std::make_unique<CComLine>();
    int32_t status = -1, progress = -1;
    EXPECT_EQ(_getOperationStatus(handle, &status, &progress), -14);
    // A capacity of 0 would be too small for twelve bytes, yet the answer is -14: the handle is
    // looked up before the size is considered.
    EXPECT_EQ(_getOperationResult(handle, nullptr, 0), -14);
    EXPECT_EQ(_getOperationStatus(nullptr, &status, &progress), -9);
}

}  // namespace
}  // namespace dornak::test

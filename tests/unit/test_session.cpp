// Session opening and closing, and the entry discipline of the locking calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/entry.h"
#include "dornak.h"
#include "library_fixture.h"

namespace dornak::test {
namespace {

float gVolts = 0;  // where the measurements go

class SessionTest : public LibraryTest {};

// Listing two devices shows that one failed preparation does not end the search. Device 1 is
// dropped after its _HvPrepareDevice fails, and the select count proves that device 2 carried the
// session.
TEST_F(SessionTest, deviceRoute_usbFailsBt2Opens_opensAndPreparesDevice) {
    // given a "USB" device whose preparation fails and a "BT_2" device
    fake().drivers = {{"USB", 1}, {"BT_2", 2}};
    // The part after the colon narrows the failure to the call for device 1, so the preparation of
    // device 2 still succeeds.
    fake().failNext("_HvPrepareDevice:1", 1);
    // when
    EXPECT_EQ(_openSession(), 0);
    // then
    EXPECT_EQ(state().sessionOpen, 1);
    EXPECT_EQ(state().interfaceReady, 1);
    EXPECT_EQ(state().halvenLoader->devicePrepared, 1);
    EXPECT_EQ(fake().callCount("_HvSelectDevice:2"), 1);
}

// BT_2 stands first in the list, so the order tried must come from the driver name and not from
// the position. Device 1 fails at its session open, device 2 then succeeds, and device 3 is not
// even prepared.
TEST_F(SessionTest, deviceRoute_triesEveryUsbRecordBeforeBt2) {
    fake().drivers = {{"BT_2", 3}, {"USB", 1}, {"USB", 2}};
    fake().failNext("_HvOpenSessionMvci:1", 1);
    EXPECT_EQ(_openSession(), 0);
    EXPECT_EQ(fake().callCount("_HvPrepareDevice:2"), 1);
    EXPECT_EQ(fake().callCount("_HvPrepareDevice:3"), 0);
}

// Each failing step of the only device gives its code and cleans up.
struct DeviceStepCase {
    // Name of the loader entry made to fail once; each case runs against the fixture's own driver
    // list.
    const char *failing;
    int32_t expected;
    int closes;  // _HvCloseSessionMvci calls
    int resets;  // _HvResetInterfaceMvci calls
};

class DeviceStepTest : public LibraryTest, public ::testing::WithParamInterface<DeviceStepCase> {};

TEST_P(DeviceStepTest, failingStep_givesItsCodeAndUndoesTheOpen) {
    const DeviceStepCase &c = GetParam();
    fake().failNext(c.failing, 1);
    EXPECT_EQ(_openSession(), c.expected);
    EXPECT_EQ(state().sessionOpen, 0);
    EXPECT_EQ(fake().callCount("_HvCloseSessionMvci"), c.closes);
    EXPECT_EQ(fake().callCount("_HvResetInterfaceMvci"), c.resets);
    // The flag must stay 0 after a failure, because a 1 would send the next open down the plain
    // route, which lists no drivers.
    EXPECT_EQ(state().halvenLoader->devicePrepared, 0);
}

// The clean-up grows with the progress made. A failure up to _HvOpenSessionMvci leaves nothing to
// close, a failed _HvInitInterfaceMvci needs the close alone, and the two steps after it need a
// reset and a close. A failed link gives -3 with neither.
INSTANTIATE_TEST_SUITE_P(Steps, DeviceStepTest,
                         ::testing::Values(DeviceStepCase{"_HvPrepareDevice", -3, 0, 0},
                                           DeviceStepCase{"_HvOpenSessionMvci", -12, 0, 0},
                                           DeviceStepCase{"_HvInitInterfaceMvci", -1, 1, 0},
                                           DeviceStepCase{"_HvGetInterfaceInfoMvci", -1, 1, 1},
                                           DeviceStepCase{"_HvSelectDevice", -1, 1, 1},
                                           DeviceStepCase{"_HvCreateLinkEx", -3, 0, 0}));

TEST_F(SessionTest, deviceRoute_emptyOrUnmatchedDriverList_givesUnreachableWithoutSession) {
    fake().drivers = {};
    EXPECT_EQ(_openSession(), -4);
    // A list that holds only other driver names ends like an empty one: the record is skipped and
    // the result is again -4.
    fake().drivers = {{"SERIAL", 4}};
    EXPECT_EQ(_openSession(), -4);
    EXPECT_EQ(state().sessionOpen, 0);
}

TEST_F(SessionTest, deviceRoute_anotherClientsSession_givesRefused) {
    // One non-zero state is enough for a refusal, even behind a zero one. The check comes before
    // any link is created, so there is nothing to undo.
    fake().sessionStates = {0, 1};
    EXPECT_EQ(_openSession(), -12);
    EXPECT_EQ(fake().callCount("_HvCreateLinkEx"), 0);
}

TEST_F(SessionTest, countsBeyondTheBuffers_areClampedToItsRecords) {
    // given counts larger than 20 sessions and 10 drivers
    fake().sessionCountOverride = 1000;
    // Only one driver record is really set up, yet 1000 are reported. The scan must still find
    // device 9 and prepare it once.
    fake().driverCountOverride = 1000;
    fake().drivers = {{"BT_2", 9}};
    // then only the records the buffers hold are read, without overflow
    EXPECT_EQ(_openSession(), 0);
    EXPECT_EQ(fake().callCount("_HvPrepareDevice:9"), 1);
}

TEST_F(SessionTest, driverNameWithoutTerminator_isReadOnlyWithinItsRecord) {
    // given, in the last record of the buffer, a name that runs to the record's
    // end without a zero (the device id bytes inside it are not zero either)
    fake().drivers = std::vector<FakeDriver>(9, FakeDriver{"SERIAL", 1});
    // Nine records precede this one, which makes it the tenth and last. The 3 taken off is the
    // length of "USB", so the name fills its field exactly and leaves no room for a zero.
    fake().drivers.push_back({"USB" + std::string(halven::kDriverNameSize - 3, 'x'), 0x41414141});
    // then it is no "USB" driver, and nothing is read past the record
    EXPECT_EQ(_openSession(), -4);
    EXPECT_EQ(fake().callCount("_HvPrepareDevice"), 0);
}

TEST_F(SessionTest, afterDeviceRouteAndClose_nextOpenTakesPlainRoute) {
    ASSERT_EQ(_openSession(), 0);
    ASSERT_EQ(_closeSession(), 0);
    // The first open went through the device route and listed the drivers, so its calls must be
    // forgotten before the counts below mean anything.
    fake().calls.clear();
    EXPECT_EQ(_openSession(), 1);  // openFlag 0
    EXPECT_EQ(fake().callCount("_HvListDrivers"), 0);
    EXPECT_EQ(fake().callCount("_HvOpenSession"), 1);
}

TEST_F(SessionTest, plainRoute_openFlagNotZero_givesZero) {
    // Setting the flag by hand selects the plain route without running the device route first.
    state().halvenLoader->devicePrepared = 1;
    fake().openFlag = 7;
    // The flag decides between two successes: 7 gives 0 here, while a flag of 0 gives 1.
    EXPECT_EQ(_openSession(), 0);
    EXPECT_EQ(state().sessionOpen, 1);
    EXPECT_EQ(_openSession(), -2);  // already open
}

TEST_F(SessionTest, plainRoute_failures) {
    state().halvenLoader->devicePrepared = 1;
    // The error code decides what follows. Code 30 gives -4 and leaves a reopen pending, while
    // code 5 below gives -12 and clears the pending reopen again.
    fake().failNext("_HvOpenSession", 1, {1, 30});
    EXPECT_EQ(_openSession(), -4);
    EXPECT_EQ(state().reopenPending, 1);
    fake().failNext("_HvOpenSession", 1, {1, 5});
    EXPECT_EQ(_openSession(), -12);
    EXPECT_EQ(state().reopenPending, 0);
    // This step fails after the session was opened, so the session has to be closed again, which
    // is the one close counted below.
    fake().failNext("_HvGetInterfaceInfo", 1);
    EXPECT_EQ(_openSession(), -1);
    EXPECT_EQ(state().sessionOpen, 0);
    EXPECT_EQ(fake().callCount("_HvCloseSession"), 1);
}

TEST_F(SessionTest, closeSession_rules) {
    EXPECT_EQ(_closeSession(), -2);  // nothing open
    givenOpenSession();
    EXPECT_EQ(_closeSession(), 0);
    EXPECT_EQ(_closeSession(), -2);
    givenOpenSession();
    // A failed close still ends the session on the library's side: code 30 gives -4 and
    // sessionOpen drops to 0. That is why a session is set up anew before the next case.
    fake().failNext("_HvCloseSession", 1, {1, 30});
    EXPECT_EQ(_closeSession(), -4);
    EXPECT_EQ(state().sessionOpen, 0);
    givenOpenSession();
    fake().failNext("_HvCloseSession", 1, {1, 2});
    EXPECT_EQ(_closeSession(), -2);
}

TEST_F(SessionTest, closeInReopenPendingState_keepsReopenPending) {
    state().reopenPending = 1;
    // No session is open, yet the result is 0 and not -2, because a pending reopen counts as
    // something to close. The flag itself survives the call.
    EXPECT_EQ(_closeSession(), 0);
    EXPECT_EQ(state().reopenPending, 1);
}

class EntryTest : public LibraryTest {
protected:
    // Puts the library in the state where the next locking call must reopen by itself. The device
    // counts as prepared, so that reopening takes the plain route.
    void givenReopenPending() {
        state().halvenLoader->devicePrepared = 1;
        state().reopenPending = 1;
        state().sessionOpen = 0;
    }
};

TEST_F(EntryTest, noSession_refusesWithoutTouchingTheInterface) {
    EXPECT_EQ(_getAnalogicData(3, &gVolts), -2);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(EntryTest, reopen_opensTheSessionAgainFirst) {
    givenReopenPending();
    float volts = 0;
    EXPECT_EQ(_getAnalogicData(3, &volts), 0);
    EXPECT_EQ(state().sessionOpen, 1);
    EXPECT_EQ(state().reopenPending, 0);
    EXPECT_FLOAT_EQ(volts, 12.6f);
}

TEST_F(EntryTest, reopen_outcomes) {
    // still unreachable: -4 and closed
    givenReopenPending();
    fake().failNext("_HvOpenSession", 1, {1, 30});
    EXPECT_EQ(_getAnalogicData(3, &gVolts), -4);
    EXPECT_EQ(state().sessionOpen, 0);
    EXPECT_EQ(state().reopenPending, 0);
    // another client holds a session: -12
    givenReopenPending();
    fake().sessionStates = {1};
    EXPECT_EQ(_getAnalogicData(3, &gVolts), -12);
    EXPECT_EQ(state().reopenPending, 0);
    EXPECT_TRUE(state().apiMutex.get()->tryLock());
    state().apiMutex.get()->unlock();
    fake().sessionStates = {};
    // liveness probe fails: session closed, -1, then -2
    givenReopenPending();
    fake().failNext("_HvGetInterfaceInfo", 1);
    EXPECT_EQ(_getAnalogicData(3, &gVolts), -1);
    EXPECT_EQ(fake().callCount("_HvCloseSession"), 1);
    EXPECT_EQ(_getAnalogicData(3, &gVolts), -2);
    EXPECT_FALSE(state().sessionOpen == 1 && state().reopenPending == 1);
}

TEST_F(EntryTest, interfaceReadyStep_failures) {
    givenOpenSession();
    // The session is open but the interface is not ready, so entering with this requirement has to
    // initialise it first.
    state().interfaceReady = 0;
    ApiGuard guard;
    fake().failNext("_HvInitInterface", 1, {1, 30});
    EXPECT_EQ(guard.enter({.interfaceReady = true}), -4);
    // A failed entry gives the lock back, which lets the same guard enter again below. An empty
    // optional means that entry succeeded.
    EXPECT_FALSE(guard.held());
    fake().failNext("_HvInitInterface", 1, {1, 7});
    EXPECT_EQ(guard.enter({.interfaceReady = true}), -1);
    EXPECT_EQ(state().interfaceReady, 0);
    EXPECT_EQ(guard.enter({.interfaceReady = true}), std::nullopt);
    EXPECT_EQ(state().interfaceReady, 1);
}

TEST_F(EntryTest, twoThreadsRacing_oneRunsTheOtherIsRefusedAtOnce) {
    // given one call holding apiMutex
    givenOpenSession();
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        ApiGuard guard;
        ASSERT_FALSE(guard.enter({}).has_value());
        holding = true;
        while (!release) std::this_thread::yield();
    });
    while (!holding) std::this_thread::yield();
    fake().calls.clear();
    // when another thread calls, then it gets -2 at once and changes nothing
    EXPECT_EQ(_getAnalogicData(3, &gVolts), -2);
    EXPECT_EQ(_closeSession(), -2);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(state().sessionOpen, 1);
    release = true;
    holder.join();
    EXPECT_EQ(_closeSession(), 0);
}

}  // namespace
}  // namespace dornak::test

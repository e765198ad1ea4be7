// Sessions through the exported functions against the simulated interface.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace dornak::test {
namespace {

// Each test opens the session itself.
class SessionApi : public HostTest {
protected:
    SessionApi() { openSessionOnSetUp = false; }
};

TEST_F(SessionApi, deviceRouteThenPlainRoute) {
    // first open: device route, through the USB device
    EXPECT_EQ(library->openSession(), 0);
    EXPECT_EQ(sim->calls("_HvListDrivers"), 1);
    EXPECT_EQ(sim->calls("_HvSelectDevice"), 1);
    EXPECT_EQ(library->openSession(), -2);  // already open
    EXPECT_EQ(library->closeSession(), 0);
    EXPECT_EQ(library->closeSession(), -2);
    // later opens: plain route only
    sim->clearCallLog();
    EXPECT_GE(library->openSession(), 0);
    EXPECT_EQ(sim->calls("_HvListDrivers"), 0);
    EXPECT_EQ(sim->calls("_HvOpenSession"), 1);
    EXPECT_EQ(library->closeSession(), 0);
}

TEST_F(SessionApi, deviceRoute_usbPreparationFails_bt2Opens) {
    ASSERT_EQ(sim->setDrivers(R"([{"name":"USB","deviceId":1,"prepareFails":true},{"name":"BT_2","deviceId":2}])"), 1);
    EXPECT_EQ(library->openSession(), 0);
    auto selects = sim->entries("_HvSelectDevice");
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0]["device"], 2);
    EXPECT_EQ(selects[0]["ok"], true);
}

TEST_F(SessionApi, deviceRoute_anotherClient_refused) {
    sim->setOtherClientSession(1);
    EXPECT_EQ(library->openSession(), -12);
    sim->setOtherClientSession(0);
    EXPECT_EQ(library->openSession(), 0);
}

TEST_F(SessionApi, reopenAfterUnreachable_nextCallOpensAgain) {
    // given a device-route session closed again, and an interface out of reach
    ASSERT_EQ(library->openSession(), 0);
    ASSERT_EQ(library->closeSession(), 0);
    sim->failNext("_HvOpenSession", 1, 1, 30);
    EXPECT_EQ(library->openSession(), -4);
    // when the next locking call runs, it opens the session first
    float volts = 0;
    EXPECT_EQ(library->getAnalogicData(3, &volts), 0);
    EXPECT_NEAR(volts, 12.6f, 0.01f);
    EXPECT_EQ(library->closeSession(), 0);
}

TEST_F(SessionApi, reopenStillUnreachable_givesUnreachableThenRefused) {
    ASSERT_EQ(library->openSession(), 0);
    ASSERT_EQ(library->closeSession(), 0);
    sim->failNext("_HvOpenSession", 2, 1, 30);
    EXPECT_EQ(library->openSession(), -4);
    float volts = 0;
    EXPECT_EQ(library->getAnalogicData(3, &volts), -4);
    EXPECT_EQ(library->getAnalogicData(3, &volts), -2);
}

TEST_F(SessionApi, deviceInformation) {
    ASSERT_EQ(library->openSession(), 0);
    uint8_t firmware[8] = {};
    EXPECT_EQ(library->getFirmwareVersion(firmware, 5), -10);
    EXPECT_EQ(library->getFirmwareVersion(firmware, 8), 6);
    float volts = 0;
    EXPECT_EQ(library->getAnalogicData(5, &volts), -11);
    EXPECT_EQ(library->getAnalogicData(4, &volts), 0);
    EXPECT_GT(volts, 5.0f);
    EXPECT_EQ(library->getVersion(), 322);
}

}  // namespace
}  // namespace dornak::test

// Version number, firmware version, analogue measurement and link check.
#include <gtest/gtest.h>

#include "dornak.h"
#include "library_fixture.h"
#include "session/device_info.h"
#include "session/link.h"

namespace dornak::test {
namespace {

float gVolts = 0;  // where the measurements go

TEST(VersionNumber, firstThreeCharactersUpToANonDigit) {
    EXPECT_EQ(versionNumber("322.0.0.0"), 322);
    EXPECT_EQ(versionNumber("7.1.0"), 7);
    EXPECT_EQ(versionNumber("1234.5"), 123);
    EXPECT_EQ(versionNumber(""), 0);
    EXPECT_EQ(versionNumber("x1"), 0);
}

TEST(ProductVersion, ownFileCarriesTheProductVersion) {
#if defined(_WIN32)
    GTEST_SKIP() << "the version resource belongs to the DLL; the API tests read it there";
#endif
    // The unit test program links the library's code, embedded version included.
    char buffer[50] = {};
    readProductVersion(platform::modulePath(platform::ownModuleHandle()), buffer);
    EXPECT_STREQ(buffer, "322.0.0.0");
}

class DeviceInfoTest : public LibraryTest {};

TEST_F(DeviceInfoTest, firmwareVersion_capacity) {
    givenOpenSession();
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(_getFirmwareVersion(buffer, 5), -10);
    EXPECT_EQ(fake().callCount("_HvGetInterfaceInfo"), 1);  // asked first
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(_getFirmwareVersion(buffer, 6), 6);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xEE}));
    EXPECT_EQ(_getFirmwareVersion(nullptr, 6), -10);
}

TEST_F(DeviceInfoTest, firmwareVersion_clearsLineAndBindingEvenWhenRefused) {
    state().lineSelected = 1;
    state().protocolBound = 1;
    EXPECT_EQ(_getFirmwareVersion(nullptr, 6), -2);  // no session
    EXPECT_EQ(state().lineSelected, 0);
    EXPECT_EQ(state().protocolBound, 0);
    givenOpenSession();
    fake().failNext("_HvGetInterfaceInfo", 1, {1, 30});
    uint8_t buffer[6];
    EXPECT_EQ(_getFirmwareVersion(buffer, 6), -4);
    fake().failNext("_HvGetInterfaceInfo", 1, {1, 2});
    EXPECT_EQ(_getFirmwareVersion(buffer, 6), -1);
}

TEST_F(DeviceInfoTest, analogueKinds) {
    EXPECT_EQ(_getAnalogicData(5, &gVolts), -2);  // no session first
    givenOpenSession();
    float volts = 0;
    for (int kind : {3, 4, 6}) EXPECT_EQ(_getAnalogicData(kind, &volts), 0) << kind;
    EXPECT_EQ(_getAnalogicData(5, &volts), -11);
    EXPECT_EQ(fake().callCount("_HvReadVoltage"), 3);
}

TEST_F(DeviceInfoTest, analogueMeasurement_statusNotSuccess) {
    givenOpenSession();
    float volts = 0;
    fake().failNext("_HvReadVoltage", 1, {1, 4});
    EXPECT_EQ(_getAnalogicData(3, &volts), -5);
    fake().failNext("_HvReadVoltage", 1, {1, 9});
    EXPECT_EQ(_getAnalogicData(3, &volts), -1);
    fake().failNext("_HvReadVoltage", 1, {1, 30});
    EXPECT_EQ(_getAnalogicData(3, &volts), -4);
    fake().removeSlot("_HvReadVoltage");
    EXPECT_EQ(_getAnalogicData(3, &volts), -2);
}

struct LinkCase {
    halven::ErrorInfo reported;
    int32_t verdict;
    int32_t recovered;
};

class LinkTest : public LibraryTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, verdictAndRecovery) {
    fake().linkError = GetParam().reported;
    EXPECT_EQ(checkLink(), GetParam().verdict);
    EXPECT_EQ(checkLinkAndRecover(), GetParam().recovered);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, LinkTest,
                         ::testing::Values(LinkCase{{0, 30, 0}, 1, 1},   // no error flag: OK whatever the code
                                           LinkCase{{1, 1, 0}, 1, 1},    // code 1: OK
                                           LinkCase{{1, 12, 0}, 3, 1},   // re-initialisation asked and done
                                           LinkCase{{1, 30, 0}, 2, -4},  // lost
                                           LinkCase{{1, 99, 0}, 2, -4}));

TEST_F(DeviceInfoTest, linkReinitialisationRefused_clearsInterfaceReady) {
    state().interfaceReady = 1;
    fake().linkError = {1, 12, 0};
    fake().failNext("_HvInitInterface", 1);
    EXPECT_EQ(checkLinkAndRecover(), -1);
    EXPECT_EQ(state().interfaceReady, 0);
    fake().removeSlot("_HvInitInterface");
    EXPECT_EQ(checkLinkAndRecover(), -2);
    fake().removeSlot("_HvCheckLink");
    EXPECT_EQ(checkLink(), -3);
    EXPECT_EQ(checkLinkAndRecover(), -3);
}

}  // namespace
}  // namespace dornak::test

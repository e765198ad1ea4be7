// ECU addressing and the line switch: storeAddressing, attachEcu, detachEcu,
// switchLineSetting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "line/comline.h"
#include "protocol/addressing.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a new line, so identifiers start as zeros and all flags as 0. The helpers copy
// the identifiers in stored order, which lets the tests compare them directly with the bytes of a
// record.
class AddressingTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        state().line = std::make_unique<CComLine>();
    }
    CComLine &line() { return *state().line; }
    Bytes first() { return Bytes(line().canIdFirst, line().canIdFirst + 4); }
    Bytes second() { return Bytes(line().canIdSecond, line().canIdSecond + 4); }
};

TEST_F(AddressingTest, storeAddressing_twoByteIdentifiers_keepTheirLastTwoBytes) {
    // given
    line().protocolType = 3;
    // The old values differ in every byte, so it shows which ones are replaced. A four-byte record
    // holds two bytes for each identifier; 11 22 33 44 becomes 07 E0 33 44.
    std::memcpy(line().canIdFirst, "\x11\x22\x33\x44", 4);
    std::memcpy(line().canIdSecond, "\x55\x66\x77\x88", 4);
    const uint8_t record[] = {0x07, 0xE0,   // first identifier
                              0x07, 0xE8};  // second identifier
    // The result is passed in and out. Success leaves it as it was and failure sets -2, so it has
    // to hold the success value beforehand.
    int32_t r = 1;
    // when
    storeAddressing(line(), r, record, 4);
    // then
    EXPECT_EQ(r, 1);
    EXPECT_EQ(first(), (Bytes{0x07, 0xE0, 0x33, 0x44}));
    EXPECT_EQ(second(), (Bytes{0x07, 0xE8, 0x77, 0x88}));
}

class AddressingFourByteTest : public AddressingTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AddressingFourByteTest, storeAddressing_takeFourByteIdentifiers) {
    // given
    line().protocolType = GetParam();
    const uint8_t record[] = {0x18, 0xDA, 0x10, 0xF1,   // first identifier
                              0x18, 0xDA, 0xF1, 0x10};  // second identifier
    int32_t r = 1;
    // when: seven bytes are too few
    storeAddressing(line(), r, record, 7);
    // then
    EXPECT_EQ(r, -2);
    EXPECT_EQ(first(), (Bytes{0, 0, 0, 0}));
    // when
    r = 1;
    storeAddressing(line(), r, record, 8);
    // then
    EXPECT_EQ(r, 1);
    EXPECT_EQ(first(), (Bytes{0x18, 0xDA, 0x10, 0xF1}));
    EXPECT_EQ(second(), (Bytes{0x18, 0xDA, 0xF1, 0x10}));
}

INSTANTIATE_TEST_SUITE_P(Types9And10, AddressingFourByteTest, ::testing::Values(9, 10),
                         [](const auto &info) { return "type" + std::to_string(info.param); });

// The bytes after the identifiers, by protocol type: which field of the line
// the record's byte 4 (or 5) lands in.
struct ExtraBytesCase {
    const char *name;
    int32_t protocolType;
    Bytes record;
    uint8_t CComLine::*field;
    uint8_t before;  // the field's value before the record is stored
    uint8_t expected;
};

class AddressingExtraBytesTest : public AddressingTest, public ::testing::WithParamInterface<ExtraBytesCase> {};

TEST_P(AddressingExtraBytesTest, storeAddressing_extraBytesByType) {
    // given
    const ExtraBytesCase &c = GetParam();
    line().protocolType = c.protocolType;
    line().*c.field = c.before;
    int32_t r = 1;
    // when
    storeAddressing(line(), r, c.record.data(), int32_t(c.record.size()));
    // then
    EXPECT_EQ(line().*c.field, c.expected);
    EXPECT_EQ(r, 1);
}

// Records: first identifier 07E0, second 07E8, then the bytes of the type.
INSTANTIATE_TEST_SUITE_P(
    ByType, AddressingExtraBytesTest,
    ::testing::Values(
        // type 7: byte 4 extra byte, byte 5 mode byte
        ExtraBytesCase{"type7ExtraByte", 7, {0x07, 0xE0, 0x07, 0xE8, 0xAB}, &CComLine::type7ExtraByte, 0, 0xAB},
        ExtraBytesCase{"type7NoModeByte", 7, {0x07, 0xE0, 0x07, 0xE8, 0xAB}, &CComLine::type7ModeByte, 0, 0},
        ExtraBytesCase{"type7ModeByte", 7, {0x07, 0xE0, 0x07, 0xE8, 0xAB, 0x01}, &CComLine::type7ModeByte, 0, 1},
        // type 12: byte 4 extra byte
        ExtraBytesCase{"type12ExtraByte", 12, {0x07, 0xE0, 0x07, 0xE8, 0xCD}, &CComLine::type12ExtraByte, 0, 0xCD},
        // type 8: byte 4 not 0 asks for the alternative line setting, 0 withdraws the request
        ExtraBytesCase{"type8AsksForSwitch", 8, {0x07, 0xE0, 0x07, 0xE8, 0x05}, &CComLine::lineSwitchRequested, 0, 1},
        ExtraBytesCase{"type8NoSwitch", 8, {0x07, 0xE0, 0x07, 0xE8, 0x00}, &CComLine::lineSwitchRequested, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AddressingTest, storeAddressing_nullOrShortRecord_givesMinus2AndClearsSwitchRequest) {
    // given
    line().protocolType = 8;
    line().lineSwitchRequested = 1;
    const uint8_t record[] = {0x07, 0xE0, 0x07};
    int32_t r = 1;
    // when
    storeAddressing(line(), r, record, 3);
    // then
    EXPECT_EQ(r, -2);
    // The request is cleared even though the record is refused, so one left by an earlier record
    // can't cause a line switch. The identifiers stay untouched.
    EXPECT_EQ(line().lineSwitchRequested, 0);
    EXPECT_EQ(first(), (Bytes{0, 0, 0, 0}));
    r = 1;
    // The length alone would be enough here, so this -2 comes from the null pointer.
    storeAddressing(line(), r, nullptr, 8);
    EXPECT_EQ(r, -2);
}

TEST_F(AddressingTest, attachAndDetach_failureGivesMinus2_successKeepsResult) {
    // given
    int32_t r = 7;
    // when / then
    detachEcu(r);
    attachEcu(r, 2);
    EXPECT_EQ(r, 7);
    fake().failNext("_HvAttachEcu", 1);
    attachEcu(r, 1);
    EXPECT_EQ(r, -2);
    r = 7;
    // An entry point that is not there gives the same -2 as a call that fails.
    fake().removeSlot("_HvDetachEcu");
    detachEcu(r);
    EXPECT_EQ(r, -2);
}

// The two flags hold the state before the call: what the last record asked for, and what the line
// is set to now. The name takes all four bytes, including the zero that ends "C01".
struct SwitchCase {
    const char *name;
    char lineName[4];
    LineSwitch direction;
    uint8_t requested;
    uint8_t switched;
    Bytes payload;  // empty: nothing sent
    uint8_t switchedAfter;
};

class AddressingLineSwitchTest : public AddressingTest, public ::testing::WithParamInterface<SwitchCase> {};

// Checks the return value, the flag and the command together, because they do not move together:
// the result is 1 even when nothing is sent, and the flag can change without a command.
TEST_P(AddressingLineSwitchTest, switchLineSetting_sendsTablePayload) {
    const SwitchCase &c = GetParam();
    // given
    std::memcpy(line().lineName, c.lineName, 4);
    line().lineSwitchRequested = c.requested;
    line().lineSwitched = c.switched;
    // when
    int32_t r = switchLineSetting(line(), c.direction);
    // then
    EXPECT_EQ(r, 1);
    EXPECT_EQ(line().lineSwitched, c.switchedAfter);
    if (c.payload.empty()) {
        EXPECT_TRUE(fake().posted.empty());
    } else {
        // An ASSERT, since the lines below index the first entry and must not run on an empty
        // list.
        ASSERT_EQ(fake().posted.size(), 1u);
        EXPECT_EQ(fake().posted[0].code, 0x00);
        EXPECT_EQ(fake().posted[0].sub, 0x40);
        EXPECT_EQ(fake().posted[0].timeout, 16500);
        EXPECT_EQ(fake().posted[0].payload, c.payload);
    }
}

// Apply acts only when requested is 1 and switched is 0, Restore only when requested is 0 and
// switched is 1. The line name then picks the command: C01 and C02 differ in the second and fourth
// bytes, while the last byte is 01 for Apply and 03 for Restore.
INSTANTIATE_TEST_SUITE_P(
    AddressingLineSwitches, AddressingLineSwitchTest,
    ::testing::Values(
        SwitchCase{"c01Apply", "C01", LineSwitch::Apply, 1, 0, {0x01, 0x68, 0x02, 0x06, 0x03, 0x01}, 1},
        SwitchCase{"c01Restore", "C01", LineSwitch::Restore, 0, 1, {0x01, 0x68, 0x02, 0x06, 0x03, 0x03}, 0},
        SwitchCase{"c02Apply", "C02", LineSwitch::Apply, 1, 0, {0x01, 0xA8, 0x02, 0x02, 0x03, 0x01}, 1},
        SwitchCase{"c02Restore", "C02", LineSwitch::Restore, 0, 1, {0x01, 0xA8, 0x02, 0x02, 0x03, 0x03}, 0},
        // no command on other lines, the flag follows all the same
        SwitchCase{"c04Apply", "C04", LineSwitch::Apply, 1, 0, {}, 1},
        SwitchCase{"c04Restore", "C04", LineSwitch::Restore, 0, 1, {}, 0},
        SwitchCase{"emptyNameApply", {0, 0, 0, 0}, LineSwitch::Apply, 1, 0, {}, 1},
        // the direction does not act
        SwitchCase{"applyNotRequested", "C01", LineSwitch::Apply, 0, 0, {}, 0},
        SwitchCase{"applyAlreadyApplied", "C01", LineSwitch::Apply, 1, 1, {}, 1},
        SwitchCase{"restoreStillRequested", "C01", LineSwitch::Restore, 1, 1, {}, 1},
        SwitchCase{"restoreNotApplied", "C01", LineSwitch::Restore, 0, 0, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AddressingTest, switchLineSetting_failedCommand_keepsFlagAndGivesCode) {
    // given
    std::memcpy(line().lineName, "C02", 4);
    // The request flag is still 0 from creation, so this is the one state in which Restore acts.
    line().lineSwitched = 1;
    fake().answers.push_back({1, 2, {}});  // refused
    // when
    int32_t r = switchLineSetting(line(), LineSwitch::Restore);
    // then
    EXPECT_EQ(r, -1);
    // The flag follows the line and not the attempt. As the command was refused, it stays 1 and a
    // later Restore will still find something to do.
    EXPECT_EQ(line().lineSwitched, 1);
}

}  // namespace
}  // namespace dornak::test

// Line selection (_changeComLine) and line parameters (_changeComParam).
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dornak.h"
#include "library_fixture.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

// Fixture for tests that select lines themselves: the session is open, and no line has been chosen
// yet.
class LineSelectionTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        givenOpenSession();
    }
};

// One line number with the code and name it should lead to. Unknown numbers expect -6, code -1 and
// an empty name.
struct LineCase {
    int32_t lineNumber;
    int32_t result;
    int32_t lineCode;
    const char *lineName;  // four bytes compared, terminator included
};

class LineTableTest : public LineSelectionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTableTest, changeComLine_setsLineFromTables) {
    const LineCase &c = GetParam();
    // when
    int32_t r = _changeComLine(c.lineNumber);
    // then
    EXPECT_EQ(r, c.result);
    // Holds for refused numbers too: an unknown line still installs a context, and it is
    // lineSelected that tells whether the line can be used.
    ASSERT_NE(state().line, nullptr);
    EXPECT_EQ(state().line->lineCode, c.lineCode);
    // Four bytes are compared so that the terminator of "C01" counts, and so that a line without a
    // name must have all four bytes zero.
    EXPECT_EQ(std::memcmp(state().line->lineName, c.lineName, 4), 0);
    EXPECT_EQ(state().lineSelected.load(), c.result == 0 ? 1 : 0);
}

const char kNoName[4] = {0, 0, 0, 0};

// Several numbers may lead to the same line: 17, 48 and 57 all give C01 with code 100, and 7 and
// 37 both give code 10. The number therefore cannot be worked out from the context.
INSTANTIATE_TEST_SUITE_P(
    LineTables, LineTableTest,
    ::testing::Values(LineCase{17, 0, 100, "C01"}, LineCase{57, 0, 100, "C01"}, LineCase{48, 0, 100, "C01"},
                      LineCase{18, 0, 100, "C02"}, LineCase{58, 0, 100, "C02"}, LineCase{47, 0, 100, "C04"},
                      LineCase{2, 0, 2, kNoName}, LineCase{6, 0, 8, kNoName}, LineCase{7, 0, 10, kNoName},
                      LineCase{37, 0, 10, kNoName}, LineCase{13, 0, 7, kNoName}, LineCase{43, 0, 46, kNoName},
                      // line number 0 is the table's end mark, never a line
                      LineCase{0, -6, -1, kNoName}, LineCase{5, -6, -1, kNoName}, LineCase{44, -6, -1, kNoName}),
    [](const auto &info) { return "line" + std::to_string(info.param.lineNumber); });

TEST_F(LineSelectionTest, changeComLine_replacesContextAndClearsBinding) {
    // given: a bound line with an applied alternative line setting on C01
    ASSERT_EQ(_changeComLine(17), 0);
    // Good only until the next selection, which replaces this context, so it is not used after
    // that call.
    CComLine *old = state().line.get();
    old->lineSwitched = 1;
    old->lineSwitchRequested = 1;
    state().protocolBound = 1;
    // when
    int32_t r = _changeComLine(2);
    // then: the setting was taken back and the ECU detached before a fresh context
    EXPECT_EQ(r, 0);
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].payload, (std::vector<uint8_t>{0x01, 0x68, 0x02, 0x06, 0x03, 0x03}));
    EXPECT_EQ(fake().callCount("_HvDetachEcu"), 1);
    EXPECT_EQ(state().line->lineCode, 2);
    EXPECT_EQ(state().line->lineSwitched, 0);
    EXPECT_EQ(state().protocolBound.load(), 0);
    EXPECT_EQ(state().lineSelected.load(), 1);
}

// Taking back the old line's setting and detaching the ECU are best effort. With both calls
// failing, the selection still returns 0 and installs the new line.
TEST_F(LineSelectionTest, changeComLine_failingRestoreAndDetach_stillSelects) {
    // given
    ASSERT_EQ(_changeComLine(18), 0);
    // Without this mark there would be no setting to take back, and the armed command failure
    // would not be met.
    state().line->lineSwitched = 1;
    fake().failNext("_HvPostCommand", 1, {1, 2});
    fake().failNext("_HvDetachEcu", 1);
    // when / then
    EXPECT_EQ(_changeComLine(47), 0);
    EXPECT_EQ(std::memcmp(state().line->lineName, "C04", 4), 0);
}

TEST_F(LineSelectionTest, changeComLine_busy_clearsFlagsAndKeepsContext) {
    // given: a bound line, and another thread holding apiMutex
    ASSERT_EQ(_changeComLine(17), 0);
    state().protocolBound = 1;
    CComLine *before = state().line.get();
    std::promise<void> locked;
    std::promise<void> done;
    // The lock is held by a second thread, so that the call under test meets a mutex owned by
    // someone else. The two promises fix the order: lock taken, call made, lock released.
    std::thread holder([&] {
        ASSERT_TRUE(state().apiMutex.get()->tryLock());
        locked.set_value();
        done.get_future().wait();
        state().apiMutex.get()->unlock();
    });
    // Without this wait the call could run before the other thread has the lock, and would
    // succeed.
    locked.get_future().wait();
    std::vector<std::string> debug;
    platform::setDebugSink([&](const char *text) { debug.push_back(text); });
    // when
    int32_t r = _changeComLine(18);
    // The sink refers to the local vector, so it is taken out before that vector goes away.
    platform::setDebugSink(nullptr);
    // Has to come before the join: the other thread waits for this signal, and the join would
    // never return without it.
    done.set_value();
    holder.join();
    // then: refused with its reason, yet both flags are cleared
    EXPECT_EQ(r, -2);
    EXPECT_EQ(debug, std::vector<std::string>{"DORNAK - refused (-2): another call runs\n"});
    // A refused selection leaves the old context in place but unusable: with both flags at 0 the
    // caller must select and bind again.
    EXPECT_EQ(state().line.get(), before);
    EXPECT_EQ(state().lineSelected.load(), 0);
    EXPECT_EQ(state().protocolBound.load(), 0);
}

// The same re-open is tried twice. Without an old context its result 1 is returned and the line
// stays unselected. With one to replace, the call returns 0 and selects the line.
TEST_F(LineSelectionTest, changeComLine_reopenedSession_givesReopenResultOnlyWithoutOldContext) {
    // given: a pending re-open whose flag is 0
    state().sessionOpen = 0;
    state().reopenPending = 1;
    // A flag of 0 makes the re-open give 1 instead of 0. It is not changed again, so it also
    // applies to the second half of the test.
    fake().openFlag = 0;
    // when: no context existed before
    int32_t r = _changeComLine(17);
    // then: the re-open's 1 survives; the context is there but the line is not selected
    EXPECT_EQ(r, 1);
    EXPECT_NE(state().line, nullptr);
    EXPECT_EQ(state().lineSelected.load(), 0);
    // The record is valid for this CAN line, so the -9 comes from the missing selection alone.
    const uint8_t record[] = {3};  // type 3
    EXPECT_EQ(_bindProtocol(record, 1), -9);

    // when: a re-open replaces an existing context
    state().sessionOpen = 0;
    state().reopenPending = 1;
    EXPECT_EQ(_changeComLine(17), 0);
    EXPECT_EQ(state().lineSelected.load(), 1);
}

TEST_F(LineSelectionTest, changeComLine_noSession_givesBusyAndClearsFlags) {
    // given
    ASSERT_EQ(_changeComLine(17), 0);
    state().protocolBound = 1;
    CComLine *before = state().line.get();
    // Unlike in the test before, no re-open is pending, so the closed session is refused with -2.
    // The context survives, but both flags are cleared as for a busy library.
    state().sessionOpen = 0;
    // when / then
    EXPECT_EQ(_changeComLine(18), -2);
    EXPECT_EQ(state().line.get(), before);
    EXPECT_EQ(state().lineSelected.load(), 0);
    EXPECT_EQ(state().protocolBound.load(), 0);
}

// Line parameters.

class LineParameterTest : public LineSelectionTest {
protected:
    // Selects and then binds, in that order, because a bind without a selected line gives -9. A
    // failed assertion ends this helper but not the test that called it.
    void givenBound(int32_t lineNumber, std::vector<uint8_t> record) {
        ASSERT_EQ(_changeComLine(lineNumber), 0);
        ASSERT_EQ(_bindProtocol(record.data(), int32_t(record.size())), 0);
    }
};

// Selecting a line is not enough. Parameter 1 with value 1 is accepted on this line once it is
// bound, so the -9 is about the binding.
TEST_F(LineParameterTest, changeComParam_withoutBinding_givesNotSetUp) {
    // given: a selected line, no binding
    ASSERT_EQ(_changeComLine(17), 0);
    const uint8_t value[] = {1};
    // when / then
    EXPECT_EQ(_changeComParam(1, value, 1), -9);
}

// One parameter value with two expected results, because the protocol type decides which
// parameters exist.
struct ParameterCase {
    const char *name;
    int32_t number;
    std::vector<uint8_t> value;
    int32_t underCan;  // protocol types 3 and 12
    int32_t underType6;
};

// Pairs each of the three protocol types with each of the 15 values, 45 tests in all.
class ParameterAcceptanceTest : public LineParameterTest,
                                public ::testing::WithParamInterface<std::tuple<int32_t, ParameterCase>> {};

TEST_P(ParameterAcceptanceTest, changeComParam_acceptsOrRefusesByProtocolType) {
    auto [type, c] = GetParam();
    // given
    if (type == 6) {
        givenBound(2, {6, 0});
    } else {
        givenBound(17, {uint8_t(type)});
    }
    // when
    int32_t r = _changeComParam(c.number, c.value.empty() ? nullptr : c.value.data(), int32_t(c.value.size()));
    // then
    EXPECT_EQ(r, type == 6 ? c.underType6 : c.underCan);
}

// Types 3 and 12 accept parameters 1 to 4: 1 takes the values 1 and 2 but not 3, and 3 needs two
// bytes. Type 6 accepts parameter 5 alone, where 2 and 6 pass and their neighbours 1 and 7 do not.
// All refusals give -13.
INSTANTIATE_TEST_SUITE_P(
    LineParameters, ParameterAcceptanceTest,
    ::testing::Combine(::testing::Values(3, 12, 6),
                       ::testing::Values(ParameterCase{"p1v1", 1, {1}, 0, -13}, ParameterCase{"p1v2", 1, {2}, 0, -13},
                                         ParameterCase{"p1v3", 1, {3}, -13, -13},
                                         ParameterCase{"p1empty", 1, {}, -13, -13},
                                         ParameterCase{"p2v255", 2, {255}, 0, -13},
                                         ParameterCase{"p2v3", 2, {3}, -13, -13},
                                         ParameterCase{"p3len2", 3, {0x10, 0x00}, 0, -13},
                                         ParameterCase{"p3len1", 3, {0x10}, -13, -13},
                                         ParameterCase{"p4len2", 4, {0xFF, 0xFF}, 0, -13},
                                         ParameterCase{"p5v1", 5, {1}, -13, -13}, ParameterCase{"p5v2", 5, {2}, -13, 0},
                                         ParameterCase{"p5v6", 5, {6}, -13, 0}, ParameterCase{"p5v7", 5, {7}, -13, -13},
                                         ParameterCase{"p0", 0, {1}, -13, -13}, ParameterCase{"p6", 6, {1}, -13, -13})),
    [](const auto &info) {
        // Gives names such as type3_p1v1. They have to be unique, so both the type and the case
        // name go in.
        return "type" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST_F(LineParameterTest, changeComParam_storesValues) {
    // given
    givenBound(17, {12});
    const uint8_t p1[] = {2};
    const uint8_t p2[] = {255};
    const uint8_t p3[] = {0x2C, 0x01};  // 300, low byte first
    // Parameter 4 is a signed 16-bit value: the bytes form 0x8000, which reads as -32768.
    const uint8_t p4[] = {0x00, 0x80};  // -32768
    // when
    ASSERT_EQ(_changeComParam(1, p1, 1), 0);
    ASSERT_EQ(_changeComParam(2, p2, 1), 0);
    ASSERT_EQ(_changeComParam(3, p3, 2), 0);
    ASSERT_EQ(_changeComParam(4, p4, 2), 0);
    // then
    const CComLine &l = *state().line;
    EXPECT_EQ(l.param1Data[0], 2);
    EXPECT_EQ(l.param1Set, 1);
    // The byte is kept unsigned, so 255 does not turn into -1.
    EXPECT_EQ(l.param2Data[0], 255);
    EXPECT_EQ(l.param2Pending, 1);
    EXPECT_EQ(l.param3Value, 300);
    EXPECT_EQ(l.param4Value, -32768);
}

// A refusal must leave the context as the bind left it: the flag and data of parameter 1 at 0, and
// parameter 3 at -1, its unset value.
TEST_F(LineParameterTest, changeComParam_refusedValue_storesNothing) {
    // given
    givenBound(17, {12});
    const uint8_t p1[] = {3};
    const uint8_t p3[] = {0x2C};
    // when
    EXPECT_EQ(_changeComParam(1, p1, 1), -13);
    EXPECT_EQ(_changeComParam(3, p3, 1), -13);
    // A null pointer with a non-zero length is refused as a bad value, not read.
    EXPECT_EQ(_changeComParam(1, nullptr, 1), -13);
    // then
    EXPECT_EQ(state().line->param1Data[0], 0);
    EXPECT_EQ(state().line->param1Set, 0);
    EXPECT_EQ(state().line->param3Value, -1);
}

// Mode 4 lies inside the accepted range of parameter 5. The value and its set flag are stored
// together.
TEST_F(LineParameterTest, changeComParam_type6Parameter5_setsExchangeMode) {
    // given
    givenBound(2, {6, 1});
    const uint8_t mode[] = {4};
    // when
    ASSERT_EQ(_changeComParam(5, mode, 1), 0);
    // then
    EXPECT_EQ(state().line->param5Data[0], 4);
    EXPECT_EQ(state().line->param5Set, 1);
}

// Parameters belong to one binding. A new bind on the same line resets them, so a caller has to
// set them after the bind and repeat that after each further one.
TEST_F(LineParameterTest, bindProtocol_clearsParametersSetBefore) {
    // given
    givenBound(17, {3});
    const uint8_t p1[] = {1};
    const uint8_t p3[] = {0x10, 0x00};
    ASSERT_EQ(_changeComParam(1, p1, 1), 0);
    ASSERT_EQ(_changeComParam(3, p3, 2), 0);
    // when
    const uint8_t record[] = {12};
    ASSERT_EQ(_bindProtocol(record, 1), 0);
    // then
    EXPECT_EQ(state().line->param1Set, 0);
    EXPECT_EQ(state().line->param1Data[0], 0);
    EXPECT_EQ(state().line->param3Value, -1);
    // The reset does not block the parameter: the same value is accepted again under the new
    // binding.
    EXPECT_EQ(_changeComParam(1, p1, 1), 0);
}

}  // namespace
}  // namespace dornak::test

// Protocol binding (_bindProtocol): records, defaults, refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dornak.h"
#include "library_fixture.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

constexpr int32_t kKLine = 2;     // line number of a K-line (code 2)
constexpr int32_t kCanLine = 17;  // "C01"

// Fixture that starts with an open session but no line: a test has to select one before a bind can
// succeed.
class BindingTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        givenOpenSession();
    }
    int32_t bind(std::vector<uint8_t> record) {
        // An empty record goes in as a null pointer with length 0, because data() of an empty
        // vector need not be null.
        return _bindProtocol(record.empty() ? nullptr : record.data(), int32_t(record.size()));
    }
};

// Expected timing fields of the context after the bind. A -1 means that the record and its type
// left the field at its initial value.
struct Timings {
    int16_t w5Min, p3Min, p2Max, p4Min, baudRate;
};

struct BindingCase {
    const char *name;
    int32_t lineNumber;
    std::vector<uint8_t> record;
    int32_t result;
    int32_t protocolType;  // in the context afterwards (a refused record leaves the old values)
    const char *protocolCode;
    int32_t initKind;
    Timings timings;
};

class BindingRecordTest : public BindingTest, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(BindingRecordTest, bindProtocol_appliesRecord) {
    const BindingCase &c = GetParam();
    // given
    ASSERT_EQ(_changeComLine(c.lineNumber), 0);
    // Set beforehand so that the 0 checked below proves that the bind cleared it. That holds for
    // refused records as well.
    state().line->protocolLoaded = 1;
    // when
    int32_t r = bind(c.record);
    // then
    EXPECT_EQ(r, c.result);
    const CComLine &l = *state().line;
    EXPECT_EQ(l.protocolType, c.protocolType);
    // Both sides are built with an explicit length of 2. The code is not treated as a terminated
    // string, and the two zero bytes of kNoCode are compared like any others.
    EXPECT_EQ(std::string(l.protocolCode, 2), std::string(c.protocolCode, 2));
    EXPECT_EQ(l.initKind, c.initKind);
    EXPECT_EQ(l.w5Min, c.timings.w5Min);
    EXPECT_EQ(l.p3Min, c.timings.p3Min);
    EXPECT_EQ(l.p2Max, c.timings.p2Max);
    EXPECT_EQ(l.p4Min, c.timings.p4Min);
    EXPECT_EQ(l.baudRate, c.timings.baudRate);
    EXPECT_EQ(l.protocolLoaded, 0);
    // The binding counts only when the record was accepted, whatever a refused one has stored in
    // the context.
    EXPECT_EQ(state().protocolBound.load(), r == 0 ? 1 : 0);
}

const char kNoCode[2] = {0, 0};

INSTANTIATE_TEST_SUITE_P(
    BindingRecords, BindingRecordTest,
    ::testing::Values(
        BindingCase{"type1Fast", kKLine, {1, 0}, 0, 1, "K1", 1, {300, 1, 250, 5, -1}},
        BindingCase{"type1FiveBaud", kKLine, {1, 1}, 0, 1, "K1", 2, {300, 0, 250, 5, -1}},
        // bytes 2-3 w5Min 25, 4-5 p3Min 20; the half field at 6 is not applied
        BindingCase{"type1Fields", kKLine, {1, 0, 0x19, 0x00, 0x14, 0x00, 0x01}, 0, 1, "K1", 1, {25, 20, 250, 5, -1}},
        BindingCase{"type1WithoutInitKind", kKLine, {1}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        // init kind 2 is refused, and nothing of the record is kept
        BindingCase{"type1BadInitKind", kKLine, {1, 2, 0x19, 0x00}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        BindingCase{"type1OnCan", kCanLine, {1, 0}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        BindingCase{"type2", kKLine, {2}, 0, 2, "PS", 0, {-1, -1, -1, -1, -1}},
        BindingCase{"type2OnCan", kCanLine, {2}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        BindingCase{"type3OnCan", kCanLine, {3}, 0, 3, "C2", 0, {-1, -1, 400, -1, -1}},
        // bytes 1-2 p2Max 500
        BindingCase{"type3P2Max", kCanLine, {3, 0xF4, 0x01}, 0, 3, "C2", 0, {-1, -1, 500, -1, -1}},
        BindingCase{"type3OnKLine", kKLine, {3}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        // bytes 2-3 baud 9600 (0x2580)
        BindingCase{"type4FiveBaud9600", kKLine, {4, 1, 0x80, 0x25}, 0, 4, "K4", 2, {300, 55, 250, 5, 9600}},
        BindingCase{"type4Fast", kKLine, {4, 0}, 0, 4, "K4", 1, {300, 55, 50, 5, 10400}},
        // baud 8000 (0x1F40) is refused, and nothing of the record is kept
        BindingCase{"type4Baud8000", kKLine, {4, 1, 0x40, 0x1F, 0x64, 0x00}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        // bytes 2-3 baud 10400, 4-5 w5 301, 6-7 p3 56, 8-9 p2 51, 10-11 p4 6
        BindingCase{"type5AllFields",
                    kKLine,
                    {5, 1, 0xA0, 0x28, 0x2D, 0x01, 0x38, 0x00, 0x33, 0x00, 0x06, 0x00},
                    0,
                    5,
                    "O2",
                    2,
                    {301, 56, 51, 6, 10400}},
        BindingCase{"type6", kKLine, {6, 1, 0x10, 0x00}, 0, 6, "K5", 2, {-1, -1, -1, -1, -1}},
        BindingCase{"type7", kCanLine, {7, 0x10, 0x00}, 0, 7, "C4", 0, {-1, -1, -1, -1, -1}},
        BindingCase{"type8", kCanLine, {8}, 0, 8, "C5", 0, {-1, 0, 50, -1, -1}},
        // bytes 1-2 p2Max 300, 3-4 p3Min 10
        BindingCase{"type9Fields", kCanLine, {9, 0x2C, 0x01, 0x0A, 0x00}, 0, 9, "C6", 0, {-1, 10, 300, -1, -1}},
        BindingCase{"type10", kCanLine, {10}, 0, 10, "C7", 0, {-1, 0, 350, -1, -1}},
        BindingCase{"type14", kCanLine, {14}, 0, 14, "C2", 0, {-1, -1, 250, -1, -1}},
        BindingCase{"type0", kCanLine, {0}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        BindingCase{"type15", kKLine, {15}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}},
        BindingCase{"empty", kKLine, {}, -7, 0, kNoCode, 0, {-1, -1, -1, -1, -1}}),
    [](const auto &info) { return std::string(info.param.name); });

// The missing selection is found before the record is applied: the result is -9 instead of -7, and
// the protocol type stays 0.
TEST_F(BindingTest, bindProtocol_withoutSelectedLine_givesNotSetUp) {
    // given: a line whose number is unknown (context installed, not selected)
    EXPECT_EQ(_changeComLine(5), -6);
    // when / then
    EXPECT_EQ(bind({2}), -9);
    EXPECT_EQ(state().line->protocolType, 0);
}

TEST_F(BindingTest, bindProtocol_refused_clearsEarlierBindingAndKeepsItsValues) {
    // given type 4, five-baud, at 9600 baud
    ASSERT_EQ(_changeComLine(kKLine), 0);
    ASSERT_EQ(bind({4, 1, 0x80, 0x25}), 0);
    // when type 4 at 8000 baud with w5Min 100 is refused
    EXPECT_EQ(bind({4, 1, 0x40, 0x1F, 0x64, 0x00}), -7);
    // then no protocol is bound and the record left nothing behind
    EXPECT_EQ(state().protocolBound.load(), 0);
    EXPECT_EQ(state().line->baudRate, 9600);
    EXPECT_EQ(state().line->w5Min, 300);
    // and a type-1 binding after it keeps the 9600 of the accepted one
    ASSERT_EQ(bind({1, 0}), 0);
    EXPECT_EQ(state().line->baudRate, 9600);
}

// Binding updates the context in place and does not reset it, so what a line carries depends on
// the binds made before.
TEST_F(BindingTest, bindProtocol_keepsFieldsThatTheNewTypeDoesNotSet) {
    // given: type 4 at 9600 baud
    ASSERT_EQ(_changeComLine(kKLine), 0);
    ASSERT_EQ(bind({4, 1, 0x80, 0x25}), 0);
    // when
    ASSERT_EQ(bind({1, 0}), 0);
    // then: type 1 sets no baud rate
    EXPECT_EQ(state().line->baudRate, 9600);
    // Type 4 had set p3Min to 55, and type 1 with init kind 0 overwrites it with 1. Values survive
    // only where the new type has none of its own.
    EXPECT_EQ(state().line->p3Min, 1);
}

TEST_F(BindingTest, bindProtocol_keepsAddressingAndConfiguration) {
    // given
    ASSERT_EQ(_changeComLine(kCanLine), 0);
    // The reference is read again after the bind, so the test also relies on the bind keeping the
    // same context object.
    CComLine &l = *state().line;
    // These three settings belong to the line rather than to a protocol, so they may be made
    // before the bind and must outlast it.
    l.lineConfigured = 1;
    l.canIdFirst[0] = 0x07;
    l.type12ExtraByte = 0x33;
    // when
    ASSERT_EQ(bind({12}), 0);
    // then
    EXPECT_EQ(l.lineConfigured, 1);
    EXPECT_EQ(l.canIdFirst[0], 0x07);
    EXPECT_EQ(l.type12ExtraByte, 0x33);
}

}  // namespace
}  // namespace dornak::test

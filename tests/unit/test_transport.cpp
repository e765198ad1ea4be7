// The command transport: postCommand, evaluateStatus, extractResponse.
#include <gtest/gtest.h>

#include "frames/transport.h"
#include "library_fixture.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

// The first argument is the failure flag and the second the error code. With codes 1 and 3 the
// flag decides, whereas code 30 and the group in the loop overrule it.
TEST(EvaluateStatus, successNoAnswerAndFailureCodes) {
    EXPECT_EQ(evaluateStatus(0, 1), 1);
    EXPECT_EQ(evaluateStatus(0, 3), 1);
    EXPECT_EQ(evaluateStatus(1, 1), -1);
    for (int code : {4, 129, 130, 209, 212, 216}) {
        EXPECT_EQ(evaluateStatus(0, code), -5) << code;
        EXPECT_EQ(evaluateStatus(1, code), -5) << code;
    }
    // Code 2 gives -1 even with the flag at 0, so a clear flag alone does not mean success.
    EXPECT_EQ(evaluateStatus(0, 2), -1);
    // error 30: the interface cannot be reached, whatever the flag says
    EXPECT_EQ(evaluateStatus(1, 30), -4);
    EXPECT_EQ(evaluateStatus(0, 30), -4);
}

class TransportTest : public LibraryTest {};

// Stands in for a fetch that fails and leaves its error record alone, so the caller can tell only
// from the return value.
halven::Bool HV_CALL fetchFailsWithoutRecord(int32_t, int32_t, uint8_t *, halven::ErrorInfo *) { return 0; }

TEST_F(TransportTest, postCommand_sendsTheRecordAndFetchesTheAnswer) {
    // The first two values are the flag and code of the status, and the bytes are what the fetch
    // hands out afterwards.
    fake().answers.push_back({0, 1, {0x01, 0x10, 0x00, 0x00, 0x05, 0x61, 0x01}});
    const uint8_t frame[] = {0x10, 0xF1, 0x21, 0x01};
    Reply reply;
    EXPECT_EQ(postCommand(221, 2, 1000, frame, 4, reply), 1);
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].code, 221);
    EXPECT_EQ(fake().posted[0].sub, 2);
    EXPECT_EQ(fake().posted[0].timeout, 1000);
    EXPECT_EQ(fake().posted[0].payload, std::vector<uint8_t>(frame, frame + 4));
    ASSERT_EQ(reply.length, 7);
    EXPECT_EQ(reply.data[6], 0x01);
}

TEST_F(TransportTest, postCommand_answersOfEveryLengthComeWholeIntoOneReply) {
    // on either side of the reply record's own room, one reply used for all,
    // a long answer before short ones
    Reply reply;
    for (size_t n : {4000u, 1u, 255u, 256u, 300u, 7u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> answer(n);
        for (size_t i = 0; i < n; ++i) answer[i] = uint8_t(0xA0 + i * 7);
        fake().answers.push_back({0, 1, answer});
        reply.clear();
        ASSERT_EQ(postCommand(221, 1, 1000, nullptr, 0, reply), 1);
        ASSERT_EQ(reply.length, int32_t(n));
        EXPECT_EQ(std::vector<uint8_t>(reply.data.get(), reply.data.get() + n), answer);
        EXPECT_EQ(reply.data[n], 0);  // the zero byte after the answer
    }
}

TEST_F(TransportTest, postCommand_untouchedStatusIsSuccessWithoutResult) {
    fake().defaultAnswer = {0, 3, {}};
    Reply reply;
    EXPECT_EQ(postCommand(221, 1, 500, nullptr, 0, reply), 1);
    EXPECT_EQ(reply.data.get(), nullptr);
    EXPECT_EQ(fake().callCount("_HvFetchResult"), 0);
}

TEST_F(TransportTest, postCommand_failedFetch_handsNoBytesOn) {
    // with the error record left as the status wrote it, with error 99 and with error 30
    struct Case {
        bool writesRecord;
        uint16_t code;
        int32_t expected;
    };
    for (Case c : {Case{false, 0, -1}, Case{true, 99, -1}, Case{true, 30, -4}}) {
        SCOPED_TRACE(c.code);
        fake().answers.push_back({0, 1, {0x01, 0x10, 0x00, 0x00, 0x05, 0x61}});
        if (c.writesRecord) {
            fake().failNext("_HvFetchResult", 1, {1, c.code});
        } else {
            fake().loader()._HvFetchResult = fetchFailsWithoutRecord;
        }
        Reply reply;
        EXPECT_EQ(postCommand(221, 2, 1000, nullptr, 0, reply), c.expected);
        EXPECT_EQ(reply.data.get(), nullptr);
        EXPECT_EQ(reply.length, 0);
        EXPECT_TRUE(reply.fetchFailed);
        fake().install();
    }
}

TEST_F(TransportTest, postCommand_missingEntries) {
    Reply reply;
    // The answer carries bytes so that a fetch is needed; without them the missing fetch entry
    // would not be noticed.
    fake().answers.push_back({0, 1, {1, 2, 3}});
    fake().removeSlot("_HvFetchResult");
    EXPECT_EQ(postCommand(221, 1, 500, nullptr, 0, reply), -2);
    // With the post entry gone as well, nothing can be sent, and the result is the same -2.
    fake().removeSlot("_HvPostCommand");
    EXPECT_EQ(postCommand(221, 1, 500, nullptr, 0, reply), -2);
}

struct ExtractCase {
    const char *name;
    int32_t protocolType;
    // Selects the header form for framed answers: 3 bytes for kind 3, and 5 bytes with the data
    // offset in the last one for kind 5.
    int32_t kind;
    std::vector<uint8_t> answer;
    int32_t capacity;
    int32_t expected;
    // Bytes expected at the start of the buffer; left empty where nothing may be written.
    std::vector<uint8_t> copied;
    // Sender whose blocks are wanted in type 5 answers. The cases build their tables around this
    // default.
    uint8_t ecuAddress = 0x10;
};

class ExtractTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractTest, extracts) {
    const ExtractCase &c = GetParam();
    CComLine line;
    line.protocolType = c.protocolType;
    line.ecuAddress = c.ecuAddress;
    // The filler makes stray writes visible. The whole buffer is compared, so a failed extraction
    // must leave all 16 bytes as they were.
    std::vector<uint8_t> buffer(16, 0xEE);
    // An empty answer is passed as a null pointer, the form a reply has when nothing was fetched.
    int32_t n = extractResponse(c.kind, c.answer.empty() ? nullptr : c.answer.data(), int32_t(c.answer.size()), line,
                                buffer.data(), c.capacity);
    EXPECT_EQ(n, c.expected);
    std::vector<uint8_t> expectedBuffer(16, 0xEE);
    std::copy(c.copied.begin(), c.copied.end(), expectedBuffer.begin());
    EXPECT_EQ(buffer, expectedBuffer);
}

// Offsets count from the start of the answer. In kind5Offset the data starts at 5 of 7 bytes,
// which leaves 2; in tooLarge 15 - 5 = 10 bytes exceed the capacity of 9. A type 5 answer has a
// block count and then 4 bytes for each block, so two blocks put the data at 1 + 2 * 4 = 9. In
// type5TableBeyond five blocks would need 21 bytes where 6 exist, and in type5BlockBeyond 5 + 9
// runs past the end.
INSTANTIATE_TEST_SUITE_P(
    Answers, ExtractTest,
    ::testing::Values(
        //                                     header            offset  data
        ExtractCase{"kind5Offset", 1, 5, {0x00, 0x00, 0x00, 0x00, 0x05, 0x41, 0x42}, 16, 2, {0x41, 0x42}},
        ExtractCase{"kind3OnlyHeader", 3, 3, {0x01, 0x00, 0x00}, 16, 0, {}},
        ExtractCase{"kind3Data", 3, 3, {0x01, 0x00, 0x00, 0x62, 0xF1}, 16, 2, {0x62, 0xF1}},
        ExtractCase{"shorterThanHeader", 1, 5, {0x01, 0x00, 0x00, 0x00}, 16, -1, {}},
        ExtractCase{"noAnswer", 1, 5, {}, 16, -2, {}}, ExtractCase{"noAnswerType5", 5, 5, {}, 16, 0, {}},
        ExtractCase{"offsetBeyondAnswer", 4, 5, {0x01, 0x00, 0x00, 0x00, 0x09, 0x41}, 16, -10, {}},
        ExtractCase{"tooLarge", 6, 5, {1, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9, -10, {}},
        ExtractCase{"otherKind", 1, 4, {1, 0, 0, 0, 5, 1}, 16, -1, {}},
        //                       blocks  sender len off     sender len off     data
        ExtractCase{"type5Sender",
                    5,
                    5,
                    {0x02, 0x10, 0x02, 0x00, 0x09, 0x11, 0x01, 0x00, 0x0B, 0xA1, 0xA2, 0xB1},
                    16,
                    2,
                    {0xA1, 0xA2}},
        ExtractCase{"type5BlockBeyond", 5, 5, {0x01, 0x10, 0x09, 0x00, 0x05, 0xA1}, 16, -1, {}},
        // a 4-byte block of 0x10 for capacity 3: lost, whatever follows from other senders
        ExtractCase{"type5TooLargeThenOther",
                    5,
                    5,
                    {0x02, 0x10, 0x04, 0x00, 0x09, 0x11, 0x01, 0x00, 0x0D, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1},
                    3,
                    -10,
                    {}},
        // ... unless a later block of 0x10 is copied whole
        ExtractCase{"type5TooLargeThenSameFits",
                    5,
                    5,
                    {0x02, 0x10, 0x04, 0x00, 0x09, 0x10, 0x02, 0x00, 0x0D, 0xA1, 0xA2, 0xA3, 0xA4, 0xC1, 0xC2},
                    3,
                    2,
                    {0xC1, 0xC2}},
        ExtractCase{"type5OnlyOtherSenders",
                    5,
                    5,
                    {0x02, 0x11, 0x01, 0x00, 0x09, 0x18, 0x01, 0x00, 0x0A, 0xB1, 0xB2},
                    16,
                    -5,
                    {}},
        ExtractCase{"type5NoBlocks", 5, 5, {0x00, 0x00, 0x00, 0x00, 0x00}, 16, 0, {}},
        ExtractCase{"type5TableBeyond", 5, 5, {0x05, 0x10, 0x01, 0x00, 0x05, 0xA1}, 16, -1, {}},
        ExtractCase{"type2Whole", 2, 5, {0x55, 0xAA, 0x01}, 16, 3, {0x55, 0xAA, 0x01}},
        ExtractCase{"type2TooLarge", 2, 5, {0x55, 0xAA, 0x01}, 2, -10, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a buffer the answer's data bytes are counted, by protocol type.
struct CountCase {
    const char *name;
    int32_t protocolType;
    uint8_t ecuAddress;
    std::vector<uint8_t> answer;
    int32_t count;
};

class ExtractCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(ExtractCountTest, nullBufferCountsOnly) {
    const CountCase &c = GetParam();
    CComLine line;
    line.protocolType = c.protocolType;
    line.ecuAddress = c.ecuAddress;
    EXPECT_EQ(extractResponse(5, c.answer.data(), int32_t(c.answer.size()), line, nullptr, 0), c.count);
}

// Type 5: blocks tagged with their sender; the expected sender 0x10 has two.
const std::vector<uint8_t> kSenderBlocks = {0x03,                                 // blocks
                                            0x10, 0x02, 0x00, 0x0D,               // sender, length, offset
                                            0x11, 0x01, 0x00, 0x0F,               // another sender's block
                                            0x10, 0x03, 0x00, 0x10,               // sender, length, offset
                                            0xA1, 0xA2, 0xB1, 0xC1, 0xC2, 0xC3};  // data

INSTANTIATE_TEST_SUITE_P(Extract, ExtractCountTest,
                         ::testing::Values(CountCase{"type2Whole", 2, 0, {1, 2, 3, 4}, 4},
                                           CountCase{"type1AfterHeader", 1, 0, {1, 0, 0, 0, 5, 0x61, 0x01, 0x02}, 3},
                                           // the bytes of the expected sender's blocks, summed
                                           CountCase{"type5SenderBlocks", 5, 0x10, kSenderBlocks, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Extract, fiveBaudInitialisationExpectsSender0x33) {
    CComLine line;
    line.protocolType = 5;
    line.ecuAddress = 0x10;
    // Together with initRunning this changes the sender looked for. The ECU address stays at 0x10
    // but is not used for the match.
    line.initKind = 2;
    line.initRunning = 1;
    const uint8_t answer[] = {0x02, 0x10, 0x01, 0x00, 0x09, 0x33, 0x02, 0x00, 0x0A, 0xAA, 0x55, 0x66};
    uint8_t buffer[4] = {};
    // The block of 0x10 holds only 0xAA. The block of 0x33 has length 2 at offset 10, so 0x55 and
    // 0x66 are copied.
    EXPECT_EQ(extractResponse(5, answer, sizeof answer, line, buffer, 4), 2);
    EXPECT_EQ(buffer[0], 0x55);
}

}  // namespace
}  // namespace dornak::test

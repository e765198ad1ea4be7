// The transfer-data operation: its entry discipline and the converted-file
// download.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_frelmat.h"
#include "flash/block_transfer.h"
#include "flash/transfer_data.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A converted file of the CAN conversions: 30 header bytes, then the body.
Bytes canConvertedFile(const Bytes &body) {
    // Sized once and copied into: GCC 12 reports a false -Wstringop-overread
    // when a vector filled from a list grows by insert.
    Bytes file(30 + body.size(), 0xEE);
    // The body starts at offset 30. The header keeps its 0xEE filler, so a download that sent
    // header bytes by mistake would show them in the posted payload.
    std::copy(body.begin(), body.end(), file.begin() + 30);
    return file;
}

// Its six bytes are what the 6 in the scripted answer's byte count and the 7 ms in the expected
// timeout rest on, so a change of length here has to be carried into both.
const Bytes kBody{0x46, 0x4D, 0x49, 0x31, 0xAA, 0xBB};  // "FMI1" then records
// ECU answer: frames 1, sender 0, 0, data offset 00 05, then 12 payload bytes
// (start address, byte count, CRC-32).
const ScriptedAnswer kTwelveByteAnswer{
    0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0, 0, 0x10, 0, 0, 0, 0, 6, 0xDE, 0xAD, 0xBE, 0xEF}};

// Fixture for running the operation synchronously: the test scripts the fakes, runs Execute on its
// own thread and then reads the result and the posted commands.
class FlashTransferData : public FlashTest {
protected:
    // Runs a converted-file download on the worker thread's stead.
    bool runConverted(CCmde_PerformTransferData &operation) {
        // The operation works on the line it is given, so givenLine must have run before this. The
        // pointer is borrowed: state().line keeps ownership, and the context has to stay in place
        // while the operation runs.
        operation.ownerLine = state().line.get();
        return operation.Execute();
    }
};

TEST_F(FlashTransferData, convertedDownload_canType_sendsBodyAfterHeaderAndKeepsPayload) {
    // given
    givenLine(3);
    frelmat().convertedFile = canConvertedFile(kBody);
    fake().answers.push_back(kTwelveByteAnswer);
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    // when
    bool succeeded = runConverted(operation);
    // then
    ASSERT_TRUE(succeeded);
    // On success the result code is the payload length: 17 answer bytes less the 5 bytes of
    // frames, sender and data offset leave 12.
    EXPECT_EQ(operation.resultCode, 12);
    // This has to stop the test on failure, because the next check reads 12 bytes from
    // result.data.
    ASSERT_EQ(operation.result.length, 12);
    EXPECT_EQ(Bytes(operation.result.data, operation.result.data + 12),
              Bytes(kTwelveByteAnswer.result.begin() + 5, kTwelveByteAnswer.result.end()));
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].code, 221);
    EXPECT_EQ(fake().posted[0].sub, 3);
    EXPECT_EQ(fake().posted[0].timeout, 30007);  // 30 000 ms + 6 bytes at 9600 baud
    EXPECT_EQ(fake().posted[0].payload, kBody);
    EXPECT_EQ(frelmat().convertMode, 0);
    EXPECT_EQ(frelmat().convertSources, std::vector<std::string>{"image.s19"});
    // the progress routine is registered for the download and taken back after it
    EXPECT_EQ(fake().callCount("_HvSetNotifier"), 2);
    EXPECT_EQ(fake().notifier, nullptr);
}

struct ConversionCase {
    int32_t type;
    int32_t mode;
    int32_t extra;
};

class FlashConversionMode : public FlashTransferData, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(FlashConversionMode, convertedDownload_conversionModeFollowsProtocolType) {
    const ConversionCase &c = GetParam();
    CComLine &line = givenLine(c.type);
    line.type12ExtraByte = 0x5A;
    frelmat().convertedFile = canConvertedFile(kBody);
    fake().answers.push_back(kTwelveByteAnswer);
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    EXPECT_TRUE(runConverted(operation));
    EXPECT_EQ(frelmat().convertMode, c.mode);
    EXPECT_EQ(frelmat().convertExtra, c.extra);
}

INSTANTIATE_TEST_SUITE_P(CanTypes, FlashConversionMode,
                         ::testing::Values(ConversionCase{3, 0, 0}, ConversionCase{11, 2, 0},
                                           ConversionCase{12, 4, 0x5A}),
                         [](const auto &info) { return "type" + std::to_string(info.param.type); });

// The length decides, not the pointer: a non-null pointer with length 0 leaves the descriptor
// null, and a null descriptor selects the converted-file download.
TEST_F(FlashTransferData, convertedDownload_dataPointerWithLengthZero_isConvertedDownload) {
    givenLine(3);
    frelmat().convertedFile = canConvertedFile(kBody);
    fake().answers.push_back(kTwelveByteAnswer);
    const uint8_t data[] = {'T'};
    CCmde_PerformTransferData operation(data, 0, "image.s19");
    EXPECT_EQ(operation.descriptor, nullptr);
    EXPECT_TRUE(runConverted(operation));
    EXPECT_EQ(frelmat().callCount("_FmConvertToCan"), 1);
}

class FlashConversionRefused : public FlashTransferData, public ::testing::WithParamInterface<int32_t> {};

TEST_P(FlashConversionRefused, convertedDownload_otherProtocolTypes_refusedWithNothingSent) {
    givenLine(GetParam());
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    EXPECT_FALSE(runConverted(operation));
    EXPECT_EQ(operation.resultCode, -14);
    EXPECT_TRUE(fake().posted.empty());
}

INSTANTIATE_TEST_SUITE_P(OtherTypes, FlashConversionRefused, ::testing::Values(2, 4, 5, 6, 7, 8, 9, 10, 13),
                         [](const auto &info) { return "type" + std::to_string(info.param); });

// Type 1 needs three commands in this order: open (sub 255, payload 0x01), the download itself,
// and close (sub 255, payload 0x00). The answers are scripted in the same order.
TEST_F(FlashTransferData, convertedDownload_type1_bracketsDownloadWithOpenAndClose) {
    // given: the body alone, and a K-line answer (3-byte header, then data)
    givenLine(1);
    // No 30-byte header here: the file goes through _FmConvertToBin and is sent whole, while the
    // CAN types skip a header first.
    frelmat().convertedFile = kBody;
    fake().answers = {{0, 1, {}}, {0, 1, {0x01, 0x10, 0x00, 0x21, 0x22}}, {0, 1, {}}};
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    // when
    bool succeeded = runConverted(operation);
    // then
    EXPECT_TRUE(succeeded);
    // The K-line header is three bytes, so the five answer bytes leave two of payload, and the
    // code is 2.
    EXPECT_EQ(operation.resultCode, 2);
    ASSERT_EQ(fake().posted.size(), 3u);
    EXPECT_EQ(fake().posted[0].sub, 255);
    EXPECT_EQ(fake().posted[0].timeout, 500);
    EXPECT_EQ(fake().posted[0].payload, Bytes{0x01});
    EXPECT_EQ(fake().posted[1].payload, kBody);
    EXPECT_EQ(fake().posted[2].sub, 255);
    EXPECT_EQ(fake().posted[2].payload, Bytes{0x00});
    EXPECT_EQ(frelmat().callCount("_FmConvertToBin"), 1);
}

// A failed open ends the sequence at once. There is nothing to close, so one command is the whole
// traffic.
TEST_F(FlashTransferData, convertedDownload_type1OpenFails_sendsNeitherDownloadNorClose) {
    givenLine(1);
    frelmat().convertedFile = kBody;
    fake().answers = {{1, 2, {}}};
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    EXPECT_FALSE(runConverted(operation));
    EXPECT_EQ(operation.resultCode, -15);
    EXPECT_EQ(fake().posted.size(), 1u);
}

// The download has already delivered its payload when the close fails. The operation reports
// failure with -15, yet result still holds the two bytes, so a filled result is no sign of
// success.
TEST_F(FlashTransferData, convertedDownload_type1CloseFails_failsButKeepsPayload) {
    givenLine(1);
    frelmat().convertedFile = kBody;
    fake().answers = {{0, 1, {}}, {0, 1, {0x01, 0x10, 0x00, 0x21, 0x22}}, {1, 2, {}}};
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    EXPECT_FALSE(runConverted(operation));
    EXPECT_EQ(operation.resultCode, -15);
    EXPECT_EQ(operation.result.length, 2);
}

TEST_F(FlashTransferData, convertedDownload_failures_giveTheirCodes) {
    struct Case {
        const char *name;
        // A plain function pointer takes lambdas without captures, which is enough because the
        // fakes and the state are reached through free functions.
        void (*given)();
        int32_t code;
    };
    const Case cases[] = {
        {"converter entry missing", [] { frelmat().removeSlot("_FmConvertToBin"); }, -9},
        {"conversion fails", [] { frelmat().failNext("_FmConvertToCan", 1, 0x10001); }, -15},
        {"file shorter than header", [] { frelmat().convertedFile = Bytes(29, 0); }, -3},
        {"no notifier entry", [] { fake().removeSlot("_HvSetNotifier"); }, -3},
        {"download command fails",
         [] {
             fake().answers.push_back({1, 2, {}});
         },
         -15},
        {"reply without bytes",
         [] {
             fake().answers.push_back({0, 1, {}});
         },
         -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases remove entries or arm failures in the fakes. Installing both again and clearing
        // the answers keeps one case from deciding the outcome of the next.
        frelmat().install();
        fake().install();
        fake().answers.clear();
        state().line.reset();
        givenLine(3);
        frelmat().convertedFile = canConvertedFile(kBody);
        // Runs last, so that a case can override the valid defaults above, as the 29-byte file
        // does. 29 is one byte less than the header and gives -3.
        c.given();
        CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
        EXPECT_FALSE(runConverted(operation));
        EXPECT_EQ(operation.resultCode, c.code);
    }
}

// The lower limit of a valid file: 30 bytes less the 30-byte header is an empty body. It is not an
// error, and the command is still posted, with no payload.
TEST_F(FlashTransferData, convertedDownload_headerOnlyFile_sendsEmptyBody) {
    givenLine(3);
    frelmat().convertedFile = Bytes(30, 0);
    fake().answers.push_back(kTwelveByteAnswer);
    CCmde_PerformTransferData operation(nullptr, 0, "image.s19");
    EXPECT_TRUE(runConverted(operation));
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_TRUE(fake().posted[0].payload.empty());
}

// The three preconditions are broken one at a time, and each is put right before the next, so that
// every code can have one cause: -2 for the session, -9 for the binding, -1 for the interface.
TEST_F(FlashTransferData, execute_refusals_areStoredAsResult) {
    // given: no session
    givenLine(3);
    state().sessionOpen = 0;
    CCmde_PerformTransferData noSession(nullptr, 0, "image.s19");
    EXPECT_FALSE(runConverted(noSession));
    EXPECT_EQ(noSession.resultCode, -2);
    // given: protocol not bound
    state().sessionOpen = 1;
    state().protocolBound = 0;
    CCmde_PerformTransferData unbound(nullptr, 0, "image.s19");
    EXPECT_FALSE(runConverted(unbound));
    EXPECT_EQ(unbound.resultCode, -9);
    // given: the interface does not initialise, without an error
    state().protocolBound = 1;
    // With this flag at 0 the operation has to initialise the interface itself, which is the call
    // made to fail next.
    state().interfaceReady = 0;
    fake().failNext("_HvInitInterface", 1, {0, 1});
    CCmde_PerformTransferData notReady(nullptr, 0, "image.s19");
    EXPECT_FALSE(runConverted(notReady));
    EXPECT_EQ(notReady.resultCode, -1);
    // then: every refusal released apiMutex
    ASSERT_TRUE(state().apiMutex.get()->tryLock());
    // The successful tryLock above took the mutex, so it has to be given back or later calls would
    // find it busy.
    state().apiMutex.get()->unlock();
    EXPECT_TRUE(fake().posted.empty());
}

TEST_F(FlashTransferData, fileProgressNotifier_scalesTo100) {
    // The raw value runs from 0 to 255 and the percentage is cut to a whole number: 128 * 100 /
    // 255 is 50.19, read back as 50.
    for (auto [value, percent] : {std::pair{0, 0}, {128, 50}, {255, 100}}) {
        fileProgressNotifier(value, 0);
        EXPECT_EQ(readProgressPercent(), percent) << value;
    }
}

TEST_F(FlashTransferData, construction_copiesInputsAndResetsProgress) {
    // Both values start out non-zero, otherwise the reset by the constructor could not be seen.
    setProgressPercent(77);
    state().progressHold = 1;
    const uint8_t data[] = {'A', 'B'};
    CCmde_PerformTransferData operation(data, 2, "");
    // The input has no terminator, so this string comparison also requires the copy to add one
    // after its two bytes.
    EXPECT_STREQ(operation.descriptor, "AB");
    EXPECT_EQ(operation.descriptorLength, 2);
    // An empty path is stored as a null pointer, not as an empty string.
    EXPECT_EQ(operation.sourcePath, nullptr);
    EXPECT_EQ(readProgressPercent(), 0);
    EXPECT_EQ(state().progressHold, 0);
}

// The n-th copy that an operation allocates fails (counted from 1).
int copiesToFail = 0;
int copiesMade = 0;
// Stands in for the allocator of the constructor's copies. The count goes up before the
// comparison, so a copiesToFail of 0 never matches and lets all copies through.
std::unique_ptr<char[]> failingAllocation(size_t bytes) {
    if (++copiesMade == copiesToFail) return nullptr;
    return std::make_unique<char[]>(bytes);
}

// A copy of the host's bytes or text that cannot be allocated fails the
// operation with -3 under every type, before anything is sent: without its
// descriptor a segment download must not turn into a converted-file download
// of the same file, nor run without its path, and a block transfer must not
// run without its path either.
TEST_F(FlashTransferData, copyThatCannotBeAllocated_failsWithoutRunningAnything) {
    struct Restore {
        ~Restore() { allocateHostCopy = saved; }
        CopyAllocator saved = allocateHostCopy;
    } restore;
    allocateHostCopy = failingAllocation;
    const char descriptor[] = "Target$FullUDS$DFI$00";
    for (int32_t type : {3, 14}) {
        givenLine(type);
        for (auto [copy, name] : {std::pair{1, "the descriptor"}, std::pair{2, "the text"}}) {
            SCOPED_TRACE(std::string(name) + " under type " + std::to_string(type));
            fake().posted.clear();
            fake().calls.clear();
            frelmat().calls.clear();
            frelmat().convertedFile = canConvertedFile(kBody);
            frelmat().blocks = {{{{0x1000, 4, Bytes(16, 0x11)}}}};
            fake().defaultAnswer = kTwelveByteAnswer;
            copiesMade = 0;
            copiesToFail = copy;
            const auto *data = reinterpret_cast<const uint8_t *>(descriptor);
            std::unique_ptr<CCmde_PerformTransferData> operation;
            if (type == 14)
                operation =
                    std::make_unique<CCmde_PerformTransferData_1KR>(data, int32_t(sizeof descriptor - 1), "image.s19");
            else
                operation =
                    std::make_unique<CCmde_PerformTransferData>(data, int32_t(sizeof descriptor - 1), "image.s19");
            EXPECT_FALSE(runConverted(*operation));
            EXPECT_EQ(operation->resultCode, -3);
            EXPECT_TRUE(fake().posted.empty());
            EXPECT_TRUE(fake().calls.empty());
            EXPECT_TRUE(frelmat().calls.empty());
        }
    }
}

}  // namespace
}  // namespace dornak::test

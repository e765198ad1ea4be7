// The segment download: descriptor, RequestDownload bytes, the replies, the
// temporary files and the weighted progress.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_frelmat.h"
#include "flash/transfer_data.h"
#include "halven/halven_loader.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ECU answers: frames 1, sender 0, 0, data offset 00 05, then the response.
const ScriptedAnswer kDownloadAccepted{0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0x74, 0x20, 0x0F, 0xFA}};
// Byte 5 is 0x76, the TransferData request 0x36 plus 0x40, as UDS forms a positive response.
const ScriptedAnswer kTransferAccepted{0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0x76, 0x01}};
// Six bytes, the shortest reply here that still has a byte 5 to judge.
const ScriptedAnswer kExitAccepted{0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0x77}};

// Queues three answers per segment in the order the download uses them: request, data, exit. They
// are appended, so a test that loops over cases has to clear the queue first or a refused case's
// unused answers would serve the next one.
void givenSegmentAnswers(int segments) {
    for (int i = 0; i < segments; ++i) {
        fake().answers.push_back(kDownloadAccepted);
        fake().answers.push_back(kTransferAccepted);
        fake().answers.push_back(kExitAccepted);
    }
}

// The sum wraps at 256. As the step of 7 is odd, no value repeats within 256 bytes, so shifted or
// swapped data shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

// The communication library calls this one; it records the progress that
// each notification leaves.
halven::NotifierFn registered = nullptr;
std::vector<int32_t> progressSeen;
// Forwards to the real notifier first and reads the progress afterwards, so each entry is the
// percentage that resulted from the notification, not the one before it.
int32_t HV_CALL recordingNotifier(int32_t value, int32_t unused) {
    int32_t r = registered(value, unused);
    progressSeen.push_back(state().progressPercent);
    return r;
}
// Stands in for the library's registration entry: it keeps the routine for forwarding and gives
// the fake the recording wrapper instead. A null routine stays null, so that unregistering leaves
// the fake with nothing to call.
halven::Bool HV_CALL setRecordingNotifier(halven::NotifierFn routine, int32_t) {
    registered = routine;
    fake().notifier = routine != nullptr ? recordingNotifier : nullptr;
    return 1;
}

class FlashSegmentDownload : public FlashTest {
protected:
    // progressSeen is shared by the whole program, so it is emptied for each test. The line has
    // protocol type 9 here, unlike the block transfer's 14.
    void SetUp() override {
        FlashTest::SetUp();
        givenLine(9);
        progressSeen.clear();
    }
    // Runs one download and returns its result code. The operation gets a pointer into the
    // descriptor and its length without a terminator; the string outlives the operation. Each run
    // also checks that Execute succeeds exactly when the code is not negative, and that no result
    // bytes are left.
    int32_t run(const std::string &descriptor) {
        CCmde_PerformTransferData operation(reinterpret_cast<const uint8_t *>(descriptor.data()),
                                            int32_t(descriptor.size()), "image.s19");
        operation.ownerLine = state().line.get();
        bool succeeded = operation.Execute();
        EXPECT_EQ(succeeded, operation.resultCode >= 0);
        EXPECT_EQ(operation.result.length, 0);
        return operation.resultCode;
    }
    // Commands posted with command 221, sub-code 1 (the UDS requests).
    std::vector<Bytes> requests() {
        std::vector<Bytes> out;
        for (const PostedCommand &p : fake().posted) {
            if (p.sub == 1) out.push_back(p.payload);
        }
        return out;
    }
};

TEST_F(FlashSegmentDownload, download_oneSegment_sendsRequestTransferDataAndExit) {
    // given
    const Bytes data = pattern(0x100, 1);
    frelmat().blocks = {{{{0x00012345, 4, data}}}};
    givenSegmentAnswers(1);
    // when
    int32_t code = run("Target$FullUDS$DFI$00");
    // then
    EXPECT_EQ(code, 0);
    // One segment takes exactly three commands: the request, the data (sub-code 3) and the exit.
    ASSERT_EQ(fake().posted.size(), 3u);
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0x34,                       // RequestDownload
                                               0x00,                       // data format identifier
                                               0x44,                       // 4-byte size, 4-byte address
                                               0x00, 0x01, 0x23, 0x45,     // address
                                               0x00, 0x00, 0x01, 0x00}));  // size 0x100
    EXPECT_EQ(fake().posted[0].code, 221);
    EXPECT_EQ(fake().posted[0].timeout, 500);
    EXPECT_EQ(fake().posted[1].sub, 3);
    // 256 bytes at 10 bits each are 2560 bits, which take 266.67 ms at 9600 baud; rounded up to
    // 267.
    EXPECT_EQ(fake().posted[1].timeout, 30267);  // 30 000 ms + 256 bytes at 9600 baud
    EXPECT_EQ(fake().posted[1].payload, data);
    EXPECT_EQ(fake().posted[2].payload, Bytes{0x37});
    EXPECT_EQ(fake().posted[2].timeout, 500);
    ASSERT_EQ(frelmat().segmentDataCalls.size(), 1u);
    // Taken from the accepted request's reply: the high digit of 0x20 announces two length bytes,
    // and 0F FA follow.
    EXPECT_EQ(frelmat().segmentDataCalls[0].maxBlockLength, 0x0FFA);
    EXPECT_EQ(frelmat().callCount("_FmSrecClose"), 1);
    EXPECT_TRUE(filesInTemp().empty());
}

// The third request byte holds the size length in its high digit, 4 in each case, and the address
// length in its low digit. A shorter address drops its leading bytes: 0x00A04000 with length 3
// gives 0x43 and then A0 40 00. Both numbers go out with the high byte first.
TEST_F(FlashSegmentDownload, requestDownload_bytesFollowAddressLengthAndSize) {
    struct Case {
        uint32_t address;
        int32_t addressLength;
        size_t size;
        const char *descriptor;
        Bytes request;
    };
    const Case cases[] = {
        {0x80000000,
         4,
         0x1234,
         "Target$FullUDS$DFI$11",
         {0x34, 0x11, 0x44, 0x80, 0x00, 0x00, 0x00, /* size */ 0x00, 0x00, 0x12, 0x34}},
        {0x00A04000,
         3,
         0x10,
         "Target$FullUDS$DFI$0",
         {0x34, 0x00, 0x43, 0xA0, 0x40, 0x00, /* size */ 0x00, 0x00, 0x00, 0x10}},
        {0x00001234,
         2,
         0x10,
         "Target$FullUDS$DFI$1",
         {0x34, 0x01, 0x42, 0x12, 0x34, /* size */ 0x00, 0x00, 0x00, 0x10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addressLength);
        fake().posted.clear();
        fake().answers.clear();
        frelmat().blocks = {{{{c.address, c.addressLength, pattern(c.size, 3)}}}};
        givenSegmentAnswers(1);
        EXPECT_EQ(run(c.descriptor), 0);
        ASSERT_FALSE(fake().posted.empty());
        EXPECT_EQ(fake().posted[0].payload, c.request);
    }
}

// An address length of 5 is refused with -15 rather than cut to 4, and the refusal comes before
// the first command.
TEST_F(FlashSegmentDownload, requestDownload_unsupportedAddressLength_failsBeforeSending) {
    frelmat().blocks = {{{{0x1000, 5, pattern(16, 0)}}}};
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), -15);
    EXPECT_TRUE(fake().posted.empty());
    EXPECT_TRUE(filesInTemp().empty());
}

// The keywords match in any case and empty fields between dollar signs are skipped. The last value
// is read as hexadecimal, at most two digits: "7" gives 0x07 and "123" gives 0x12. A further field
// such as "$x" is ignored. A missing or unreadable value, or a wrong keyword, gives -14 and sends
// nothing.
TEST_F(FlashSegmentDownload, descriptor_formsAcceptedAndRefused) {
    struct Case {
        const char *descriptor;
        int32_t code;
        uint8_t dfi;
    };
    const Case cases[] = {
        {"target$fulluds$dfi$11", 0, 0x11},    {"Target$$FullUDS$DFI$0", 0, 0x00},
        {"$$Target$FullUDS$$DFI$$7", 0, 0x07}, {"Target$FullUDS$DFI$1A$x", 0, 0x1A},
        {"Target$FullUDS$DFI$123", 0, 0x12},   {"Target$FullUDS$DFI", -14, 0},
        {"Target$FullUDS$DFI$zz", -14, 0},     {"Target$FullUDS$XYZ$11", -14, 0},
        {"Target$Partial$DFI$11", -14, 0},     {"Target", -14, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.descriptor);
        fake().posted.clear();
        fake().answers.clear();
        frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}}}};
        givenSegmentAnswers(1);
        EXPECT_EQ(run(c.descriptor), c.code);
        if (c.code == 0) {
            ASSERT_FALSE(fake().posted.empty());
            // The data format identifier follows the service byte 0x34.
            EXPECT_EQ(fake().posted[0].payload[1], c.dfi);
        } else {
            EXPECT_TRUE(fake().posted.empty());
        }
    }
}

// The code tells how a reply failed: -15 for a failed transport or a wrong byte 5, -5 for no bytes
// at all, -10 for a reply too short to use. The posted count shows at which command the download
// stopped.
TEST_F(FlashSegmentDownload, replies_judgedByByte5) {
    struct Case {
        const char *name;
        std::vector<ScriptedAnswer> answers;
        int32_t code;
        size_t posted;
    };
    const ScriptedAnswer failed{1, 2, {}};
    const ScriptedAnswer empty{0, 1, {}};
    // Only the five header bytes, so byte 5 does not exist; the download has to check the length
    // before it reads it.
    const ScriptedAnswer header{0, 1, {0x01, 0x00, 0x00, 0x00, 0x05}};
    const ScriptedAnswer negative{0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0x7F, 0x34, 0x31}};
    // Byte 5 is the right 0x74, but the two length bytes that 0x20 announces are not there.
    const ScriptedAnswer noBlockLength{0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0x74, 0x20}};
    // The last case answers the exit with 0x76, a positive response to another service: being
    // positive is not enough, byte 5 must match the command just sent.
    const Case cases[] = {
        {"request transport fails", {failed}, -15, 1},
        {"request without reply bytes", {empty}, -5, 1},
        {"request reply of 5 bytes", {header}, -10, 1},
        {"request refused 7F", {negative}, -15, 1},
        {"request reply without block length", {noBlockLength}, -10, 1},
        {"transfer fails", {kDownloadAccepted, failed}, -15, 2},
        {"transfer refused", {kDownloadAccepted, negative}, -15, 2},
        {"exit without reply bytes", {kDownloadAccepted, kTransferAccepted, empty}, -5, 3},
        {"exit answered 76", {kDownloadAccepted, kTransferAccepted, kTransferAccepted}, -15, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().posted.clear();
        fake().answers.assign(c.answers.begin(), c.answers.end());
        frelmat().calls.clear();
        // Two segments, so a download that went on to the second after a failure in the first
        // would exceed the expected number of commands.
        frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}, {0x2000, 4, pattern(8, 1)}}}};
        EXPECT_EQ(run("Target$FullUDS$DFI$00"), c.code);
        EXPECT_EQ(fake().posted.size(), c.posted);
        // The file is closed exactly once on each path, which is why the recorded calls are
        // cleared for every case.
        EXPECT_EQ(frelmat().callCount("_FmSrecClose"), 1);
        EXPECT_TRUE(filesInTemp().empty());
    }
}

TEST_F(FlashSegmentDownload, negativeRequestDownloadReply_deletesTemporaryFileAndClosesFile) {
    // given
    frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}}}};
    fake().answers.push_back({0, 1, {0x01, 0x00, 0x00, 0x00, 0x05, 0x7F, 0x34, 0x22}});
    // when
    int32_t code = run("Target$FullUDS$DFI$00");
    // then
    EXPECT_EQ(code, -15);
    EXPECT_EQ(fake().posted.size(), 1u);
    // The segment's data is fetched only after the request is accepted, because the converter
    // needs the block length from that reply.
    EXPECT_EQ(frelmat().callCount("_FmSrecSegmentData"), 0);
    EXPECT_EQ(frelmat().callCount("_FmSrecClose"), 1);
    EXPECT_TRUE(filesInTemp().empty());
}

TEST_F(FlashSegmentDownload, temporaryFile_takesFirstFreeNumberAndDeletesOnlyItsOwn) {
    // given
    std::ofstream(tempDir + "GenericDownload_1.JXF") << "other";
    std::ofstream(tempDir + "GenericDownload_2.JXF") << "other";
    frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}}}};
    givenSegmentAnswers(1);
    // when
    int32_t code = run("Target$FullUDS$DFI$00");
    // then
    EXPECT_EQ(code, 0);
    ASSERT_EQ(frelmat().segmentDataCalls.size(), 1u);
    // Numbers 1 and 2 are taken, so the search settles on 3.
    EXPECT_EQ(frelmat().segmentDataCalls[0].path, tempDir + "GenericDownload_3.JXF");
    EXPECT_TRUE(frelmat().segmentDataCalls[0].existed);
    // The clean-up removes file 3 alone; the two files that were there before must survive it.
    EXPECT_EQ(filesInTemp(), (std::vector<std::string>{"GenericDownload_1.JXF", "GenericDownload_2.JXF"}));
}

// Only a name that is taken moves the search on: in a directory that cannot
// take the file every name would fail, so the first failure ends it.
TEST_F(FlashSegmentDownload, temporaryFile_directoryThatCannotTakeIt_failsAtTheFirstName) {
    frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}}}};
    givenSegmentAnswers(1);
    std::filesystem::remove_all(std::filesystem::path(tempDir));
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), -3);
    EXPECT_TRUE(
        debuggedStartingWith("DORNAK - segmentDownload : cannot create " + tempDir + "GenericDownload_1.JXF : "));
    EXPECT_TRUE(fake().posted.empty());
    // The image was opened before the temporary file was tried, so this early failure still owes
    // the close.
    EXPECT_EQ(frelmat().callCount("_FmSrecClose"), 1);
}

// The data command's time-out grows with its bytes: 30 000 ms would not carry
// 16 MiB over any line.
TEST_F(FlashSegmentDownload, dataCommandTimeOut_growsWithTheSegment) {
    frelmat().blocks = {{{{0x00000000, 4, Bytes(16u << 20, 0x5A)}}}};
    givenSegmentAnswers(1);
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), 0);
    ASSERT_EQ(fake().posted.size(), 3u);
    EXPECT_EQ(fake().posted[1].payload.size(), 16u << 20);
    // 16,777,216 bytes times 10,000 / 9600 is 17,476,267 ms when rounded up, plus the fixed
    // 30,000.
    EXPECT_EQ(fake().posted[1].timeout, 17506267);  // 30 000 ms + 16 MiB at 9600 baud
    EXPECT_EQ(fake().posted[0].timeout, 500);       // the requests around it keep theirs
    EXPECT_EQ(fake().posted[2].timeout, 500);
}

// Each converter call in turn is made to fail. A failed open leaves nothing to close; every later
// failure must still close the file once and leave no temporary file.
TEST_F(FlashSegmentDownload, converterFailures_giveTheirCodes) {
    struct Case {
        const char *entry;
        int32_t code;
        bool closed;
    };
    const Case cases[] = {
        {"_FmSrecOpen", -15, false},          {"_FmSrecSegmentCount", -15, true}, {"_FmSrecSegmentSize", -15, true},
        {"_FmSrecSegmentAddress", -15, true}, {"_FmSrecSegmentData", -15, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        frelmat().calls.clear();
        frelmat().failNext(c.entry, 1);
        fake().posted.clear();
        fake().answers.clear();
        frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}}}};
        givenSegmentAnswers(1);
        EXPECT_EQ(run("Target$FullUDS$DFI$00"), c.code);
        EXPECT_EQ(frelmat().callCount("_FmSrecClose"), c.closed ? 1 : 0);
        EXPECT_TRUE(filesInTemp().empty());
    }
}

// Different set-up failures keep different codes: -9 for a missing converter entry, -14 for an
// image without a segment, -3 for a missing notifier entry.
TEST_F(FlashSegmentDownload, setUpFailures_giveTheirCodes) {
    // an S-record entry point missing
    frelmat().removeSlot("_FmSrecClose");
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), -9);
    // a file without blocks, and one whose block holds no segment
    frelmat().install();
    frelmat().blocks = {};
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), -14);
    frelmat().blocks = {{{}}};
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), -14);
    // no notifier entry in the communication library
    frelmat().blocks = {{{{0x1000, 4, pattern(8, 0)}}}};
    fake().removeSlot("_HvSetNotifier");
    EXPECT_EQ(run("Target$FullUDS$DFI$00"), -3);
    // The posted commands are not cleared between the runs, so this covers all four of them.
    EXPECT_TRUE(fake().posted.empty());
}

TEST_F(FlashSegmentDownload, progress_weightedBySegmentSize) {
    // given: segments of 1000 and 3000 bytes; each data command reports 0 then 255
    fake().loader()._HvSetNotifier = setRecordingNotifier;
    fake().notifierValues = {0, 255};
    frelmat().blocks = {{{{0x1000, 4, pattern(1000, 0)}, {0x9000, 4, pattern(3000, 1)}}}};
    givenSegmentAnswers(2);
    // when
    int32_t code = run("Target$FullUDS$DFI$00");
    // then
    EXPECT_EQ(code, 0);
    // The total is 4000 bytes. The first segment goes from 0 to 1000 / 4000 = 25 %; the second
    // starts from those 1000 bytes, so its 0 gives 25 again and its 255 gives 4000 / 4000 = 100 %.
    EXPECT_EQ(progressSeen, (std::vector<int32_t>{0, 25, 25, 100}));
}

// The arguments of beginSegmentProgress are the segment's size, the bytes done before it and the
// total. A notified value of 255 means the whole segment.
TEST_F(FlashSegmentDownload, segmentProgressNotifier_heldOrWithoutTotal_leavesProgress) {
    beginSegmentProgress(1000, 0, 4000);
    segmentProgressNotifier(255, 0);
    EXPECT_EQ(readProgressPercent(), 25);
    holdProgress();
    // Without the hold, a value of 0 would set the progress back to 0 %.
    segmentProgressNotifier(0, 0);
    EXPECT_EQ(readProgressPercent(), 25);
    // A total of 0 has no percentage, so the notification must leave the 25 as it is instead of
    // dividing by zero.
    beginSegmentProgress(0, 0, 0);
    segmentProgressNotifier(255, 0);
    EXPECT_EQ(readProgressPercent(), 25);
    // images above 42 MB do not wrap
    beginSegmentProgress(0x10000000, 0x10000000, 0x20000000);
    segmentProgressNotifier(255, 0);
    EXPECT_EQ(readProgressPercent(), 100);
}

}  // namespace
}  // namespace dornak::test

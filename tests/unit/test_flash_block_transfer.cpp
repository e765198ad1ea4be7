// The block transfer of protocol type 14 and its ECU commands.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_frelmat.h"
#include "flash/block_transfer.h"
#include "flash/transfer_rules.h"
#include "halven/halven_loader.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Status replies (no answer header): 01 xx 03 00 05 3C status 3C.
const ScriptedAnswer kEnded00{0, 1, {0x01, 0x07, 0x03, 0x00, 0x05, 0x3C, 0x00, 0x3C}};
const ScriptedAnswer kEnded01{0, 1, {0x01, 0x07, 0x03, 0x00, 0x05, 0x3C, 0x01, 0x3C}};
const ScriptedAnswer kBusy{0, 1, {0x01, 0x07, 0x03, 0x00, 0x05, 0x3C, 0x21, 0x3C}};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 13);
    return bytes;
}

// The block-flash ECU as the commands see it: each 221/1 command answered
// positively (answer header, command byte + 0x40), each status request
// (221/6) with the next of statusReplies or else statusDefault, the 255
// commands acknowledged without bytes. A command for which refuseCommand
// holds fails in the interface (status 1, 2). Explicitly scripted answers of
// the fake come first.
std::deque<ScriptedAnswer> statusReplies;
ScriptedAnswer statusDefault = kEnded00;
// The status reply by the last 221/1 command byte (a space check asking for
// the erase, an internal check that fails), and during the check pass by the
// number of frames sent since its request (1 after the first).
std::map<uint8_t, ScriptedAnswer> statusAfter;
std::function<ScriptedAnswer(int frames)> checkPassStatus;
uint8_t lastRequest = 0;
int checkFrames = 0;
std::function<bool(uint8_t code, uint8_t sub, const uint8_t *payload)> refuseCommand;
std::map<uint8_t, ScriptedAnswer> commandAnswers;  // by 221/1 command byte
halven::HvPostCommandFn fakePost = nullptr;

void HV_CALL blockFlashPost(int32_t one, const halven::CommandRecord *r, halven::CommandStatus *s,
                            const uint8_t *payload) {
    ScriptedAnswer answer{0, 1, {}};
    if (refuseCommand && refuseCommand(r->commandCode, r->subCode, payload)) {
        answer = {1, 2, {}};
    } else if (r->commandCode == 221 && r->subCode == 1 && r->payloadLength > 0) {
        lastRequest = payload[0];
        checkFrames = 0;
        auto scripted = commandAnswers.find(payload[0]);
        answer = scripted != commandAnswers.end()
                     ? scripted->second
                     : ScriptedAnswer{0, 1, {0x01, 0x07, 0x00, 0x00, 0x05, uint8_t(payload[0] + 0x40)}};
    } else if (r->commandCode == 221 && r->subCode == 6) {
        answer = statusDefault;
        if (auto after = statusAfter.find(lastRequest); after != statusAfter.end()) answer = after->second;
        if (lastRequest == 0x16 && checkPassStatus) answer = checkPassStatus(checkFrames);
        if (!statusReplies.empty()) {
            answer = statusReplies.front();
            statusReplies.pop_front();
        }
    }
    if (r->commandCode == 255 && r->subCode == 3 && lastRequest == 0x16) ++checkFrames;
    fake().defaultAnswer = answer;
    fakePost(one, r, s, payload);
}

// Progress when the request to check the written data goes out, that is,
// after the write pass of the block.
std::vector<int32_t> progressAtCheckRequest;
void HV_CALL progressRecordingPost(int32_t one, const halven::CommandRecord *r, halven::CommandStatus *s,
                                   const uint8_t *payload) {
    if (r->commandCode == 221 && r->subCode == 1 && payload != nullptr && payload[0] == 0x16) {
        progressAtCheckRequest.push_back(state().progressPercent);
    }
    blockFlashPost(one, r, s, payload);
}

class FlashBlockTransfer : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        givenLine(14);
        statusReplies.clear();
        statusDefault = kEnded00;
        statusAfter.clear();
        checkPassStatus = nullptr;
        lastRequest = 0;
        checkFrames = 0;
        refuseCommand = nullptr;
        commandAnswers.clear();
        fakePost = fake().loader()._HvPostCommand;
        fake().loader()._HvPostCommand = blockFlashPost;
    }
    std::unique_ptr<CCmde_PerformTransferData_1KR> operation() {
        auto op = std::make_unique<CCmde_PerformTransferData_1KR>(nullptr, 0, "image.tyt");
        op->ownerLine = state().line.get();
        return op;
    }
    // The commands sent, without the status polling (255/255 and 221/6):
    // code, sub-code, then the payload.
    std::vector<Bytes> commands() {
        std::vector<Bytes> out;
        for (const PostedCommand &p : fake().posted) {
            if ((p.code == 255 && p.sub == 255) || (p.code == 221 && p.sub == 6)) continue;
            Bytes c{p.code, p.sub};
            c.insert(c.end(), p.payload.begin(), p.payload.end());
            out.push_back(c);
        }
        return out;
    }
    // The 221/1 commands with this command byte, as code, sub-code, payload.
    std::vector<Bytes> commandsOf(uint8_t command) {
        std::vector<Bytes> out;
        for (const Bytes &c : commands()) {
            if (c[0] == 221 && c[1] == 1 && c.size() > 2 && c[2] == command) out.push_back(c);
        }
        return out;
    }
};

TEST_F(FlashBlockTransfer, execute_oneBlock_writesThenChecksEveryFrameWithFrameProgress) {
    // given: 3 segments giving 2, 2, 1 frames of 1024 and 8, 8, 2 of 256
    const Bytes a = pattern(2048, 1), b = pattern(2048, 2), c = pattern(512, 3);
    frelmat().blocks = {{{{0x10000, 4, a}, {0x10800, 4, b}, {0x11000, 4, c}}}};
    fake().loader()._HvPostCommand = progressRecordingPost;
    progressAtCheckRequest.clear();
    auto op = operation();
    // when
    bool succeeded = op->Execute();
    // then
    ASSERT_TRUE(succeeded);
    EXPECT_EQ(op->resultCode, 0);
    EXPECT_EQ(op->totalFrameCount, 23);
    EXPECT_EQ(progressAtCheckRequest, std::vector<int32_t>{21});  // 5 * 100 / 23
    EXPECT_EQ(readProgressPercent(), 100);
    std::vector<Bytes> sent = commands();
    ASSERT_EQ(sent.size(), 4u + 10u + 2u + 18u);
    // the base address first: the range of the space check counts from it
    EXPECT_EQ(sent[0], (Bytes{255, 5, 0x01, 0x00, 0x00, 0xFF}));        // base address 0x010000
    EXPECT_EQ(sent[1], (Bytes{221, 1, 0x36, 0x00, 0x00, 0x00, 0x04}));  // CheckSpace ids 0..4
    EXPECT_EQ(sent[2], (Bytes{221, 1, 0x41}));                          // AskFastWrite
    EXPECT_EQ(sent[3], (Bytes{255, 5, 0x01, 0x00, 0x00, 0xFF}));        // base address again
    Bytes expectedFrame{255, 3};
    Bytes frame = toyotaFrame(0x10000, a.data(), 1024);
    expectedFrame.insert(expectedFrame.end(), frame.begin(), frame.end());
    EXPECT_EQ(sent[4], expectedFrame);
    EXPECT_EQ(sent[5], (Bytes{221, 1, 0x45}));                           // NextFastWrite
    EXPECT_EQ(sent[14], (Bytes{221, 1, 0x48, 0x00, 0x00, 0x00, 0x04}));  // InternalCheck
    EXPECT_EQ(sent[15], (Bytes{221, 1, 0x16, 0x00, 0x00, 0x00, 0x04}));  // RequestCheckDataWritten
    // every byte of the file went out, in order, in each pass
    Bytes file = a;
    file.insert(file.end(), b.begin(), b.end());
    file.insert(file.end(), c.begin(), c.end());
    Bytes written, checked;
    for (size_t i = 4; i < sent.size(); ++i) {
        if (sent[i][0] != 255 || sent[i][1] != 3) continue;
        Bytes &pass = i < 15 ? written : checked;
        pass.insert(pass.end(), sent[i].begin() + 8, sent[i].end());
    }
    EXPECT_EQ(written, file);
    EXPECT_EQ(checked, file);
}

TEST_F(FlashBlockTransfer, planBlock_idsCountFromBaseAddressPerBlock) {
    // given: block 0 one frame at the base; block 1 0x8000 above it with 16 frames
    frelmat().blocks = {{{{0x20000, 4, pattern(1024, 0)}}}, {{{0x28000, 4, pattern(16 * 1024, 1)}}}};
    auto op = operation();
    // when
    bool succeeded = op->Execute();
    // then
    ASSERT_TRUE(succeeded);
    std::vector<Bytes> checkSpaces = commandsOf(0x36);
    ASSERT_EQ(checkSpaces.size(), 2u);
    EXPECT_EQ(checkSpaces[0], (Bytes{221, 1, 0x36, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(checkSpaces[1], (Bytes{221, 1, 0x36, /* startId */ 0x00, 0x20, /* endId */ 0x00, 0x2F}));
}

TEST_F(FlashBlockTransfer, writeByBlock_erasesOnlyWhenCheckSpaceStatusAsks) {
    for (auto [status, erased] : {std::pair{kEnded00, false}, std::pair{kEnded01, true}}) {
        SCOPED_TRACE(erased);
        fake().posted.clear();
        statusReplies = {status};  // the status that ends CheckSpace's wait
        frelmat().blocks = {{{{0x10000, 4, pattern(100, 0)}}}};
        auto op = operation();
        ASSERT_TRUE(op->Execute());
        std::vector<Bytes> sent = commands();
        EXPECT_EQ(sent[1], (Bytes{221, 1, 0x36, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(sent[2] == (Bytes{221, 1, 0x26, 0x00, 0x00, 0x00, 0x00}), erased);
        EXPECT_EQ(sent[erased ? 3 : 2], (Bytes{221, 1, 0x41}));
    }
}

TEST_F(FlashBlockTransfer, prepareTransfer_refusals) {
    struct Case {
        const char *name;
        void (*given)();
        int32_t code;
    };
    const Case cases[] = {
        {"no Toyota entry points", [] { frelmat().removeSlot("_FmToyotaClose"); }, -2},
        {"not protocol type 14", [] { state().line->protocolType = 9; }, -2},
        {"no session", [] { state().sessionOpen = 0; }, -2},
        {"protocol not bound", [] { state().protocolBound = 0; }, -9},
        {"file does not open", [] { frelmat().failNext("_FmToyotaOpen", 1); }, -2},
        {"no block", [] { frelmat().blocks.clear(); }, -2},
        {"frame count fails", [] { frelmat().failNext("_FmToyotaFrameCount", 1); }, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frelmat().install();
        fake().posted.clear();
        givenOpenSession();
        state().protocolBound = 1;
        state().line->protocolType = 14;
        frelmat().blocks = {{{{0x10000, 4, pattern(100, 0)}}}};
        c.given();
        auto op = operation();
        EXPECT_FALSE(op->Execute());
        EXPECT_EQ(op->resultCode, c.code);
        EXPECT_TRUE(fake().posted.empty());
        ASSERT_TRUE(state().apiMutex.get()->tryLock());
        state().apiMutex.get()->unlock();
    }
}

TEST_F(FlashBlockTransfer, checkLastOpStatus_replyForms) {
    struct Case {
        const char *name;
        ScriptedAnswer reply;
        bool ok;
        bool running;
        uint8_t lastOpStatus;
    };
    const Case cases[] = {
        {"ended", kEnded00, true, false, 0x00},
        {"busy 21", kBusy, true, true, 0x21},
        {"7 bytes", {0, 1, {0x01, 0x07, 0x03, 0x00, 0x05, 0x3C, 0x00}}, true, true, 0xFF},
        {"status 10", {0, 1, {0x01, 0x07, 0x03, 0x00, 0x05, 0x3C, 0x10, 0x3C}}, true, true, 0x10},
        {"request fails", {1, 2, {}}, false, true, 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().posted.clear();
        fake().answers = {kEnded00, c.reply};
        auto op = operation();
        bool running = true;
        EXPECT_EQ(op->CheckLastOpStatus(running), c.ok);
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(op->lastOpStatus, c.lastOpStatus);
        EXPECT_EQ(op->resultCode, c.ok ? 0 : -15);
        ASSERT_EQ(fake().posted.size(), 2u);
        EXPECT_EQ(fake().posted[0].payload, (Bytes{0x0A, 0x01, 0x00}));
        EXPECT_EQ(fake().posted[1].payload, Bytes{0x50});
        EXPECT_EQ(fake().posted[1].timeout, 5000);
    }
}

TEST_F(FlashBlockTransfer, waitEndOfOperation_pollsUntilEndedAndGivesUpAtTheLimit) {
    // given: busy twice, then ended
    fake().answers = {kEnded00, kBusy, kEnded00, kBusy, kEnded00, kEnded00};
    auto op = operation();
    EXPECT_TRUE(op->WaitEndOfOperation());
    EXPECT_EQ(fake().posted.size(), 6u);
    // given: an ECU that stays busy
    setWaitEndOfOperationLimitMs(50);
    statusDefault = kBusy;
    auto stuck = operation();
    EXPECT_FALSE(stuck->WaitEndOfOperation());
    EXPECT_EQ(stuck->resultCode, -15);
    EXPECT_TRUE(debugged("DORNAK - CCmde_PerformTransferData_1KR() WaitEndOfOperation : time limit reached\n"));
}

TEST_F(FlashBlockTransfer, commands_bytesAndRangeRefusal) {
    auto op = operation();
    EXPECT_TRUE(op->CheckSpace(32, 47));
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0x36, 0x00, 0x20, 0x00, 0x2F}));
    EXPECT_EQ(fake().posted[0].code, 221);
    EXPECT_EQ(fake().posted[0].sub, 1);
    EXPECT_EQ(fake().posted[0].timeout, 5000);
    fake().posted.clear();
    EXPECT_TRUE(op->SendAddressToWrite(0x00A04000));
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0xA0, 0x40, 0x00, 0xFF}));
    EXPECT_EQ(fake().posted[0].code, 255);
    EXPECT_EQ(fake().posted[0].sub, 5);
    // ids above 0xFFFF and reversed ranges are refused before sending, with
    // -15 stored: a refusal that left 0 would read as a finished transfer
    fake().posted.clear();
    for (auto [startId, endId] : {std::pair<uint32_t, uint32_t>{0, 0x10000}, {0x10000, 0x10001}, {5, 4}}) {
        SCOPED_TRACE(std::to_string(startId) + ".." + std::to_string(endId));
        auto refused = operation();
        EXPECT_FALSE(refused->CheckSpace(startId, endId));
        EXPECT_FALSE(refused->EraseBlock(startId, endId));
        EXPECT_FALSE(refused->InternalCheck(startId, endId));
        EXPECT_FALSE(refused->RequestCheckDataWritten(startId, endId));
        EXPECT_EQ(refused->resultCode, -15);
    }
    EXPECT_TRUE(fake().posted.empty());
    EXPECT_TRUE(
        debugged("DORNAK - CCmde_PerformTransferData_1KR() CheckSpace error : provided input id exceed ushort max\n"));
    EXPECT_TRUE(debugged("DORNAK - CCmde_PerformTransferData_1KR() EraseBlock error : range ends before it starts\n"));
}

TEST_F(FlashBlockTransfer, failingCommand_storesTransferFailedWithItsMessages) {
    // given: AskFastWrite's command fails in the interface
    frelmat().blocks = {{{{0x10000, 4, pattern(100, 0)}}}};
    commandAnswers[0x41] = {1, 2, {}};
    auto op = operation();
    // when
    bool succeeded = op->Execute();
    // then
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(op->resultCode, -15);
    EXPECT_TRUE(debugged("DORNAK - CCmde_PerformTransferData_1KR() SendCmd returned an error\n"));
    EXPECT_TRUE(debugged("DORNAK - CCmde_PerformTransferData_1KR() RequestWrite error : SendCmd to VCI Error\n"));
    EXPECT_TRUE(debugged("DORNAK - CCmde_PerformTransferData_1KR() WriteByBlock/AskFastWrite has return an error\n"));
}

TEST_F(FlashBlockTransfer, frameTheConverterCannotGive_failsInsteadOfSkipping) {
    for (const char *entry : {"_FmToyotaFrame", "_FmToyotaSegmentStartEx"}) {
        SCOPED_TRACE(entry);
        frelmat().install();
        frelmat().blocks = {{{{0x10000, 4, pattern(2048, 0)}}}};
        // _FmToyotaFrame is first used in the write pass, StartEx by the plan
        auto op = operation();
        frelmat().failNext(entry, 1);
        EXPECT_FALSE(op->Execute());
        EXPECT_EQ(op->resultCode, -15);
        size_t internalChecks = 0;
        for (const Bytes &c : commands()) internalChecks += (c[0] == 221 && c[2] == 0x48) ? 1 : 0;
        EXPECT_EQ(internalChecks, 0u);
        fake().posted.clear();
    }
}

// Range of a 221/1 range command: id bytes 3..6 as first and last unit.
std::pair<uint32_t, uint32_t> idsOf(const Bytes &command) {
    return {uint32_t(command[3] << 8 | command[4]), uint32_t(command[5] << 8 | command[6])};
}

TEST_F(FlashBlockTransfer, plan_checksAndErasesExactlyTheTouchedUnits) {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char *name;
        std::vector<FakeBlock> blocks;
        Ranges checked;   // space checks, each followed by an erase (status 01)
        Ranges internal;  // internal checks, one per block
    };
    const Case cases[] = {
        {"contiguous", {{{{0x10000, 4, pattern(3000, 1)}}}}, {{0, 2}}, {{0, 2}}},
        {"a gap unit between two segments",
         {{{{0x10000, 4, pattern(1024, 1)}, {0x10800, 4, pattern(1024, 2)}}}},
         {{0, 0}, {2, 2}},
         {{0, 2}}},
        // 0x600 bytes take units 0 and 1 in one frame and a half; unit 2 is the gap
        {"a misaligned end and a gap",
         {{{{0x10000, 4, pattern(0x600, 1)}, {0x10C00, 4, pattern(0x100, 2)}}}},
         {{0, 1}, {3, 3}},
         {{0, 3}}},
        // units count from the base address, which need not be aligned
        {"an unaligned base",
         {{{{0x10200, 4, pattern(1024, 1)}, {0x10A00, 4, pattern(512, 2)}}}},
         {{0, 0}, {2, 2}},
         {{0, 2}}},
        // the unit that both blocks touch is checked and erased once, before block 0 writes into it
        {"two blocks sharing a unit",
         {{{{0x10000, 4, pattern(1500, 1)}}}, {{{0x105DC, 4, pattern(1000, 2)}}}},
         {{0, 1}, {2, 2}},
         {{0, 1}, {1, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().posted.clear();
        frelmat().blocks = c.blocks;
        // every space check reports written data, so each checked range is erased too
        statusAfter[0x36] = kEnded01;
        auto op = operation();
        ASSERT_TRUE(op->Execute());
        Ranges checked, erased, internal;
        for (const Bytes &cmd : commandsOf(0x36)) checked.push_back(idsOf(cmd));
        for (const Bytes &cmd : commandsOf(0x26)) erased.push_back(idsOf(cmd));
        for (const Bytes &cmd : commandsOf(0x48)) internal.push_back(idsOf(cmd));
        EXPECT_EQ(checked, c.checked);
        EXPECT_EQ(erased, c.checked);
        EXPECT_EQ(internal, c.internal);
        // the check of the written data covers the block's units like the internal check
        Ranges requested;
        for (const Bytes &cmd : commandsOf(0x16)) requested.push_back(idsOf(cmd));
        EXPECT_EQ(requested, c.internal);
    }
}

TEST_F(FlashBlockTransfer, plan_refusesWhatTheCommandsCannotAddressBeforeSendingAnything) {
    struct Case {
        const char *name;
        std::vector<FakeBlock> blocks;
        const char *message;
    };
    const Case cases[] = {
        {"data above 16 MiB", {{{{0x01030000, 4, pattern(100, 1)}}}}, "data above 16 MiB, beyond the address command"},
        {"data reaching past 16 MiB",
         {{{{0x00FFFF00, 4, pattern(0x200, 1)}}}},
         "data above 16 MiB, beyond the address command"},
        {"a second block above 16 MiB",
         {{{{0x10000, 4, pattern(100, 1)}}}, {{{0x01000000, 4, pattern(100, 2)}}}},
         "data above 16 MiB, beyond the address command"},
        {"a block below the base address",
         {{{{0x20000, 4, pattern(100, 1)}}}, {{{0x10000, 4, pattern(100, 2)}}}},
         "segment below the base address"},
        {"a block without a 1024-byte frame",
         {{{{0x10000, 4, pattern(100, 1)}}}, {{{0x20000, 4, {}}}}},
         "block without a 1024-byte frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().posted.clear();
        frelmat().blocks = c.blocks;
        auto op = operation();
        EXPECT_FALSE(op->Execute());
        EXPECT_EQ(op->resultCode, -15);
        EXPECT_TRUE(fake().posted.empty());
        EXPECT_TRUE(
            debugged(std::string("DORNAK - CCmde_PerformTransferData_1KR() planBlock error : ") + c.message + "\n"));
    }
    // a converter that cannot describe a segment
    fake().posted.clear();
    frelmat().blocks = {{{{0x10000, 4, pattern(100, 1)}}}};
    auto op = operation();
    frelmat().failNext("_FmToyotaSegmentSize", 1);
    EXPECT_FALSE(op->Execute());
    EXPECT_EQ(op->resultCode, -15);
    EXPECT_TRUE(fake().posted.empty());
}

// Every command that carries data or asks for a check is judged: its
// transport result, and for 221/1 the ECU's answer. A failure ends the
// block with -15 and nothing after it is sent.
TEST_F(FlashBlockTransfer, everyDataCommandAndAnswer_isJudged) {
    struct Case {
        const char *name;
        std::function<bool(uint8_t, uint8_t, const uint8_t *)> refuse;  // refused by the interface
        int negativeFor;                                                // or answered 7F xx 22 by the ECU
        const char *message;
    };
    auto nth = [](uint8_t code, uint8_t sub, int n) {
        auto seen = std::make_shared<int>(0);
        return [=](uint8_t c, uint8_t s, const uint8_t *) { return c == code && s == sub && ++*seen == n; };
    };
    const Case cases[] = {
        {"the address command after the write request", nth(255, 5, 2), -1,
         "DORNAK - CCmde_PerformTransferData_1KR() SendAddressToWrite error : SendCmd to VCI Error\n"},
        {"a frame of the write pass", nth(255, 3, 1), -1,
         "DORNAK - CCmde_PerformTransferData_1KR() DownloadBuffFrame() SendCmd to VCI Error\n"},
        {"a frame of the check pass", nth(255, 3, 4), -1,
         "DORNAK - CCmde_PerformTransferData_1KR() DownloadBuffFrame() SendCmd to VCI Error\n"},
        {"space check refused by the ECU", nullptr, 0x36,
         "DORNAK - CCmde_PerformTransferData_1KR() CheckSpace error : the ECU refused the request (NRC 22)\n"},
        {"erase refused by the ECU", nullptr, 0x26,
         "DORNAK - CCmde_PerformTransferData_1KR() EraseBlock error : the ECU refused the request (NRC 22)\n"},
        {"write request refused by the ECU", nullptr, 0x41,
         "DORNAK - CCmde_PerformTransferData_1KR() RequestWrite error : the ECU refused the request (NRC 22)\n"},
        {"next write refused by the ECU", nullptr, 0x45,
         "DORNAK - CCmde_PerformTransferData_1KR() NextFastWrite error : the ECU refused the request (NRC 22)\n"},
        {"internal check refused by the ECU", nullptr, 0x48,
         "DORNAK - CCmde_PerformTransferData_1KR() InternalCheck error : the ECU refused the request (NRC 22)\n"},
        {"check request refused by the ECU", nullptr, 0x16,
         "DORNAK - CCmde_PerformTransferData_1KR() RequestCheckDataWritten error : the ECU refused the request (NRC "
         "22)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().posted.clear();
        commandAnswers.clear();
        refuseCommand = c.refuse;
        if (c.negativeFor >= 0)
            commandAnswers[uint8_t(c.negativeFor)] = {
                0, 1, {0x01, 0x07, 0x00, 0x00, 0x05, 0x7F, uint8_t(c.negativeFor), 0x22}};
        statusReplies = {kEnded01};  // the space check asks for the erase
        // one block of 2 frames of 1024 bytes (8 of 256)
        frelmat().blocks = {{{{0x10000, 4, pattern(2048, 1)}}}};
        auto op = operation();
        EXPECT_FALSE(op->Execute());
        EXPECT_EQ(op->resultCode, -15);
        EXPECT_TRUE(debugged(c.message));
        // the refused answer ends the transfer: nothing goes out after it
        if (c.negativeFor >= 0) {
            std::vector<Bytes> sent = commands();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back()[2], uint8_t(c.negativeFor));
        }
    }
}

// The ECU's own verdict: the status byte that ends the internal check and
// the one that ends the last frame of the check pass must be 00. Any other
// ended status fails the block with -15 and a line naming the command, the
// byte and the units; the status after the other frames of the check pass
// does not count.
TEST_F(FlashBlockTransfer, ecuStatusAfterInternalCheckAndLastCheckFrame_decides) {
    auto ended = [](uint8_t status) {
        return ScriptedAnswer{0, 1, {0x01, 0x07, 0x03, 0x00, 0x05, 0x3C, status, 0x3C}};
    };
    struct Case {
        const char *name;
        uint8_t afterInternalCheck;
        uint8_t afterLastCheckFrame;
        uint8_t afterOtherCheckFrames;
        const char *message;  // nullptr: success
    };
    const Case cases[] = {
        {"both 00, frames in between 06", 0x00, 0x00, 0x06, nullptr},
        {"internal check 02", 0x02, 0x00, 0x00,
         "DORNAK - CCmde_PerformTransferData_1KR() InternalCheck error : ECU reported status 02 after its internal "
         "check of units 0-1\n"},
        {"internal check 01", 0x01, 0x00, 0x00,
         "DORNAK - CCmde_PerformTransferData_1KR() InternalCheck error : ECU reported status 01 after its internal "
         "check of units 0-1\n"},
        {"last check frame 06", 0x00, 0x06, 0x00,
         "DORNAK - CCmde_PerformTransferData_1KR() CheckByBlock error : ECU reported status 06 after the last frame "
         "of its check of units 0-1\n"},
        {"last check frame 0F", 0x00, 0x0F, 0x00,
         "DORNAK - CCmde_PerformTransferData_1KR() CheckByBlock error : ECU reported status 0F after the last frame "
         "of its check of units 0-1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().posted.clear();
        // one block of 2 frames of 1024 bytes, 8 of 256
        frelmat().blocks = {{{{0x10000, 4, pattern(2048, 1)}}}};
        statusAfter = {{0x48, ended(c.afterInternalCheck)}};
        checkPassStatus = [&](int frames) {
            return ended(frames == 8 ? c.afterLastCheckFrame : c.afterOtherCheckFrames);
        };
        auto op = operation();
        const bool succeeded = op->Execute();
        EXPECT_EQ(succeeded, c.message == nullptr);
        EXPECT_EQ(op->resultCode, c.message == nullptr ? 0 : -15);
        if (c.message != nullptr) EXPECT_TRUE(debugged(c.message));
        // a failed internal check sends no check pass
        EXPECT_EQ(commandsOf(0x16).size(), c.afterInternalCheck == 0 ? 1u : 0u);
    }
}

// Only an explicit negative answer to the command fails it: a positive
// answer of another form than our simulated ECU's, or no answer bytes at
// all, goes on.
TEST_F(FlashBlockTransfer, answersOtherThanANegativeOne_goOn) {
    const ScriptedAnswer forms[] = {
        {0, 1, {}},                                                // no answer bytes
        {0, 1, {0x01, 0x07, 0x00, 0x00, 0x05}},                    // the header alone
        {0, 1, {0x01, 0x07, 0x00, 0x00, 0x05, 0x00}},              // another positive form
        {0, 1, {0x01, 0x07, 0x00, 0x00, 0x05, 0x7F, 0x31, 0x22}},  // 7F for another service
        {0, 1, {0x7F}},                                            // too short to be a negative answer
    };
    for (uint8_t command : {0x36, 0x26, 0x41, 0x45, 0x48, 0x16}) {
        for (const ScriptedAnswer &form : forms) {
            SCOPED_TRACE("command " + std::to_string(command) + ", answer of " + std::to_string(form.result.size()) +
                         " bytes");
            fake().posted.clear();
            frelmat().blocks = {{{{0x10000, 4, pattern(2048, 1)}}}};
            statusAfter = {{0x36, kEnded01}};  // the erase goes out too
            commandAnswers = {{command, form}};
            auto op = operation();
            EXPECT_TRUE(op->Execute());
            EXPECT_EQ(op->resultCode, 0);
            EXPECT_EQ(commandsOf(0x16).size(), 1u);
        }
    }
}

// The address before the first space check is sent, but its refusal only
// writes a line: the transfer goes on and sends the address again after the
// write request.
TEST_F(FlashBlockTransfer, firstAddressRefused_isNotFatal) {
    frelmat().blocks = {{{{0x10000, 4, pattern(2048, 1)}}}};
    auto seen = std::make_shared<int>(0);
    refuseCommand = [seen](uint8_t c, uint8_t s, const uint8_t *) { return c == 255 && s == 5 && ++*seen == 1; };
    auto op = operation();
    EXPECT_TRUE(op->Execute());
    EXPECT_EQ(op->resultCode, 0);
    EXPECT_TRUE(
        debugged("DORNAK - CCmde_PerformTransferData_1KR() SendAddressToWrite before the space check was "
                 "refused; going on\n"));
    // address, space check, write request, address again
    std::vector<Bytes> sent = commands();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], (Bytes{255, 5, 0x01, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(sent[1], (Bytes{221, 1, 0x36, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(sent[2], (Bytes{221, 1, 0x41}));
    EXPECT_EQ(sent[3], (Bytes{255, 5, 0x01, 0x00, 0x00, 0xFF}));
}

TEST(TransferTimeout, growsWithTheBytesAtTheSlowestLineRate) {
    // 30 000 ms + ceil(bytes * 10 000 / 9600): 10 bits a byte at 9600 baud
    const std::pair<int64_t, int32_t> cases[] = {
        {0, 30000},
        {1, 30002},
        {9600, 40000},
        {2500, 32605},
        {int64_t(1) << 20, 1122267},
        {int64_t(16) << 20, 17506267},
        {int64_t(0x7FFFFFFF), 0x7FFFFFFF},  // saturates instead of wrapping
    };
    for (auto [bytes, timeoutMs] : cases) EXPECT_EQ(flash::transferTimeoutMs(bytes), timeoutMs) << bytes;
}

}  // namespace
}  // namespace dornak::test

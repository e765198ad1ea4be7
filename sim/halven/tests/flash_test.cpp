// Downloads into ECU memory: UDS RequestDownload / TransferData /
// RequestTransferExit, transfer-data files, converted images, the block-flash
// ECU, and the flash memory with its S-record dump.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ecu/block_flash_ecu.h"
#include "ecu/flash_memory.h"
#include "harness.h"

namespace dornak::sim::test {
namespace {

std::vector<int32_t> notified;
int32_t HV_CALL recordProgress(int32_t value, int32_t) {
    notified.push_back(value);
    return 0;
}

class Flash : public Harness {
protected:
    void prepareUnlocked() {
        Bytes delta = readDataFile("P_Delta.pro");
        patchCanIds(delta, 0x7E0, 0x7E8);
        prepare("C01", "C2", delta);
        ASSERT_TRUE(uds("10 02").answered());
        uds("27 01");
        ASSERT_EQ(uds("27 02 4B 78 96 E1").data(), hex("67 02"));
    }
    Reply uds(const char *request) { return post(221, 1, 500, hex(request)); }
    // A transfer-data file: 16-bit big-endian length, then 36 counter data.
    static Bytes transferFile(const std::vector<Bytes> &requests) {
        Bytes file;
        for (const Bytes &r : requests) {
            appendBe(file, static_cast<uint32_t>(r.size()), 2);
            file.insert(file.end(), r.begin(), r.end());
        }
        return file;
    }
    Bytes memory(const char *ecu, uint32_t address, int32_t length) {
        Bytes out(static_cast<std::size_t>(length));
        sim().readMemory(ecu, address, out.data(), length);
        return out;
    }
};

TEST_F(Flash, requestDownload_answersMaximumBlockLengthAndChecksTheFormat) {
    prepareUnlocked();
    // ISO 14229-1 format 0x44: 4 size bytes (high nibble), 4 address bytes (low nibble)
    EXPECT_EQ(uds("34 00 44 00 01 23 45 00 00 01 00").data(), hex("74 20 04 02"));
    EXPECT_EQ(uds("34 00 44 00 01 23 45 00 00 01 00").data(), hex("7F 34 22"));  // already open
    sim().reset();
    prepareUnlocked();
    EXPECT_EQ(uds("34 00 42 00 01 23 45 00 00 01 00").data(), hex("7F 34 13"));  // 2 address bytes: wrong length
    EXPECT_EQ(uds("34 11 44 00 01 23 45 00 00 01 00").data(), hex("7F 34 31"));  // compression not offered
}

TEST_F(Flash, transferDataFile_writesMemoryNotifiesProgressAndWrapsTheCounter) {
    // given a download of 257 blocks of 1 byte: counters 01..FF, 00, 01
    prepareUnlocked();
    ASSERT_EQ(uds("34 00 44 00 00 10 00 00 00 01 01").data(), hex("74 20 04 02"));
    std::vector<Bytes> requests;
    for (int i = 0; i < 257; ++i)
        requests.push_back(Bytes{0x36, static_cast<uint8_t>((i + 1) & 0xFF), static_cast<uint8_t>(i)});
    notified.clear();
    ASSERT_TRUE(sim().setNotifier(recordProgress, 0x7FFFFFFF));
    // when the file goes out with sub-code 3
    Reply r = post(221, 3, 30000, transferFile(requests));
    // then the last positive answer comes back, the bytes are in memory and
    // the notifier went from 0 to 255
    EXPECT_EQ(r.result, hex("01 00 00 00 05 76 01"));
    EXPECT_EQ(memory("engine-can", 0x10FE, 3), hex("FE FF 00"));
    ASSERT_FALSE(notified.empty());
    EXPECT_EQ(notified.front(), 0);
    EXPECT_EQ(notified.back(), 255);
    EXPECT_TRUE(std::is_sorted(notified.begin(), notified.end()));
    EXPECT_EQ(uds("37").data(), hex("77"));
}

TEST_F(Flash, transferData_wrongCounterEndsWith7F3673AndExitNeedsAllData) {
    prepareUnlocked();
    uds("34 00 44 00 00 20 00 00 00 00 04");
    Reply r = post(221, 3, 30000, transferFile({hex("36 01 AA BB"), hex("36 03 CC DD")}));
    EXPECT_EQ(r.data(), hex("7F 36 73"));
    EXPECT_EQ(uds("37").data(), hex("7F 37 24"));  // only 2 of 4 bytes
    EXPECT_EQ(post(221, 1, 500, hex("36 02 CC DD")).data(), hex("76 02"));
    EXPECT_EQ(post(221, 1, 500, hex("36 02 CC DD")).data(), hex("76 02"));  // repeat: acknowledged, not rewritten
    EXPECT_EQ(uds("37").data(), hex("77"));
    EXPECT_EQ(memory("engine-can", 0x2000, 4), hex("AA BB CC DD"));
}

// Both kinds of data command are judged by one rule: the interface gives up
// on the command once its bus time passes the command's time-out, and what
// came after that is not written. 1 MiB (about 37 s of the 500 kbit/s bus)
// fails with 30 000 ms; 1 MiB and 16 MiB go through with the time-out that
// the library gives a data command, 30 000 ms + ceil(bytes * 10 000 / 9600).
TEST_F(Flash, dataCommands_areJudgedByTheirTimeOut) {
    auto libraryTimeOut = [](std::size_t bytes) {
        return static_cast<int32_t>(30000 + (uint64_t(bytes) * 10000 + 9599) / 9600);
    };
    const struct {
        uint32_t size;
        bool libraryTimeOut;  // else 30 000 ms
        bool fits;
    } cases[] = {{1u << 20, false, false}, {1u << 20, true, true}, {16u << 20, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) +
                     (c.libraryTimeOut ? " bytes, the library's time-out" : " bytes, 30 000 ms"));
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
        const Bytes last(data.end() - 4, data.end());
        // the transfer-data file of the download: requests of 1024 bytes
        std::vector<Bytes> requests;
        for (uint32_t offset = 0; offset < c.size; offset += 1024) {
            Bytes r{0x36, static_cast<uint8_t>((offset / 1024 + 1) & 0xFF)};
            r.insert(r.end(), data.begin() + offset, data.begin() + offset + 1024);
            requests.push_back(r);
        }
        const Bytes file = transferFile(requests);
        sim().reset();
        prepareUnlocked();
        Bytes request = hex("34 00 44 00 00 00 00");
        appendBe(request, c.size, 4);
        ASSERT_EQ(post(221, 1, 500, request).data(), hex("74 20 04 02"));
        Reply played = post(221, 3, c.libraryTimeOut ? libraryTimeOut(file.size()) : 30000, file);
        EXPECT_EQ(played.errorCode, c.fits ? 1 : kErrNoAnswer);
        EXPECT_EQ(memory("engine-can", c.size - 4, 4) == last, c.fits);
        // the converted image of the same bytes: "FMI1", one record
        Bytes image = hex("46 4D 49 31 00 00 00 00");
        appendBe(image, c.size, 4);
        image.insert(image.end(), data.begin(), data.end());
        sim().reset();
        prepareUnlocked();
        Reply written = post(221, 3, c.libraryTimeOut ? libraryTimeOut(image.size()) : 30000, image);
        EXPECT_EQ(written.errorCode, c.fits ? 1 : kErrNoAnswer);
        EXPECT_EQ(memory("engine-can", c.size - 4, 4) == last, c.fits);
    }
}

// Without a capture, the timing model or a call log that keeps records
// whole, a data command leaves the stuff bits of its requests uncounted
// (and its record without busUs) until its time-out needs them: at time-outs
// just under and just over the exact bus time, a transfer-data file and a
// converted image fail and go through as when every bit is counted.
TEST_F(Flash, dataCommandsAtTheirTimeOut_areJudgedAlikeWithTheBusTimeCountedOrNot) {
    struct KeepOff {
        ~KeepOff() { sim().keepCallLog(false); }
    } keepOff;
    const Bytes data = pseudoRandomBytes(4096, 3);
    std::vector<Bytes> requests;
    for (uint32_t offset = 0; offset < data.size(); offset += 1024) {
        Bytes r{0x36, static_cast<uint8_t>(offset / 1024 + 1)};
        r.insert(r.end(), data.begin() + offset, data.begin() + offset + 1024);
        requests.push_back(r);
    }
    Bytes image = hex("46 4D 49 31 00 00 00 00");
    appendBe(image, static_cast<uint32_t>(data.size()), 4);
    image.insert(image.end(), data.begin(), data.end());
    const Bytes last(data.end() - 4, data.end());
    for (const Bytes &command : {transferFile(requests), image}) {
        const bool converted = command.front() == 0x46;  // "FMI1"
        SCOPED_TRACE(converted ? "converted image" : "transfer-data file");
        // The command's error code and whether its last bytes reached memory.
        auto play = [&](bool counted, int32_t timeoutMs) {
            sim().reset();
            sim().keepCallLog(counted);
            prepareUnlocked();
            if (!converted) {
                EXPECT_EQ(post(221, 1, 500, hex("34 00 44 00 00 00 00 00 00 10 00")).data(), hex("74 20 04 02"));
            }
            const Reply r = post(221, 3, timeoutMs, command);
            return std::make_pair(r.errorCode, memory("engine-can", static_cast<uint32_t>(data.size() - 4), 4) == last);
        };
        const auto done = std::make_pair(uint16_t(1), true);
        ASSERT_EQ(play(true, 30000), done);
        const double busUs = lastCall("_HvPostCommand")["busUs"].get<double>();
        ASSERT_EQ(play(false, 30000), done);
        EXPECT_FALSE(lastCall("_HvPostCommand").contains("busUs"));
        // the last whole millisecond before the command's end, and the next
        const int32_t under = static_cast<int32_t>(std::ceil(busUs / 1000)) - 1;
        for (int32_t timeoutMs : {under, under + 1}) {
            SCOPED_TRACE(timeoutMs);
            const auto counted = play(true, timeoutMs);
            EXPECT_EQ(counted.first, timeoutMs == under ? uint16_t(kErrNoAnswer) : uint16_t(1));
            EXPECT_EQ(play(false, timeoutMs), counted);
        }
    }
}

TEST_F(Flash, completedDownload_isDumpedAsSrecord) {
    std::string path = ::testing::TempDir() + "halven_memory_out.s19";
    std::remove(path.c_str());
    setEnv("HALVEN_SIM_MEMORY_OUT", path);
    sim().reset();
    prepareUnlocked();
    uds("34 00 44 00 00 30 00 00 00 00 02");
    post(221, 3, 30000, transferFile({hex("36 01 12 34")}));
    uds("37");
    setEnv("HALVEN_SIM_MEMORY_OUT", "");
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // S0 with the ECU's name, one S3 record of the two bytes, S7
    EXPECT_NE(text.str().find("S30700003000123482\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().rfind("S70500000000FA\n"), text.str().size() - 15);
}

TEST_F(Flash, convertedImage_isWrittenAndAnsweredWithAddressCountAndCrc) {
    prepareUnlocked();
    // "FMI1", record 0x00004000 length 4: 31 32 33 34, record 0x00005000 length 1: 35
    Bytes body = hex("46 4D 49 31  00 00 40 00 00 00 00 04 31 32 33 34  00 00 50 00 00 00 00 01 35");
    Reply r = post(221, 3, 30000, body);
    // CRC-32 of "12345" is CBF53A1C
    EXPECT_EQ(r.result, hex("01 00 00 00 05  00 00 40 00  00 00 00 05  CB F5 3A 1C"));
    EXPECT_EQ(memory("engine-can", 0x4000, 4), hex("31 32 33 34"));
    Bytes broken = body;
    broken.pop_back();
    EXPECT_EQ(post(221, 3, 30000, broken).errorCode, kErrRefused);
}

TEST_F(Flash, convertedImageOnKLine_needsTheOpeningCommandAndAnswersWithA3ByteHeader) {
    Bytes amber = readDataFile("P_Amber.68K");
    patchAddress(amber, 0x10);
    prepare("K07", "K1", amber, 2);
    ASSERT_TRUE(post(221, 1, 5000, hex("10 F1")).answered());
    Bytes body = hex("46 4D 49 31 00 00 00 10 00 00 00 01 AB");
    // Not opened: sub-code 3 is then an ordinary request frame, which nobody answers.
    EXPECT_EQ(post(221, 3, 30000, body).errorCode, kErrNoAnswer);
    EXPECT_EQ(memory("engine", 0x10, 1), hex("FF"));
    ASSERT_TRUE(post(221, 255, 500, hex("01")).answered());
    Reply r = post(221, 3, 30000, body);
    ASSERT_EQ(r.result.size(), 15u);
    EXPECT_EQ(Bytes(r.result.begin(), r.result.begin() + 11), hex("01 10 00  00 00 00 10  00 00 00 01"));
    EXPECT_TRUE(post(221, 255, 500, hex("00")).answered());
    EXPECT_EQ(memory("engine", 0x10, 1), hex("AB"));
}

class BlockFlash : public Harness {
protected:
    void SetUp() override {
        Harness::SetUp();
        prepare("C01", "C2", readDataFile("P_Pine.pro"));  // sent unpatched
    }
    Reply command(const char *bytes) { return post(221, 1, 5000, hex(bytes)); }
    // The library's status poll: prepare, then ask, until the status byte is below 0x10.
    Reply waitStatus(int *polls) {
        *polls = 0;
        for (;;) {
            post(255, 255, 5000, hex("0A 01 00"));
            Reply r = post(221, 6, 5000, hex("50"));
            ++*polls;
            if (r.errorPresent != 0 || (r.result.size() == 8 && r.result[6] < 0x10) || *polls > 1000) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static Bytes frame(uint32_t address, const Bytes &data) {
        Bytes f;
        appendBe(f, address, 4);
        appendBe(f, static_cast<uint32_t>(data.size()), 2);
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
};

TEST_F(BlockFlash, writeCheckAndVerify_withRealBusyTime) {
    int polls = 0;
    // check space of unit 32: empty, status 00 after busy polling
    command("36 00 20 00 20");
    Reply status = waitStatus(&polls);
    EXPECT_EQ(status.result, hex("01 07 03 00 05 3C 00 3C"));
    EXPECT_GT(polls, 1);  // 20 ms busy: the first poll sees 21
    // fast write from base 0xA04000: a frame at unit 32
    command("41");
    ASSERT_TRUE(post(255, 5, 5000, hex("A0 40 00 FF")).answered());
    ASSERT_TRUE(post(255, 3, 16500, frame(0xA04000 + 32 * 1024, hex("01 02 03 04"))).answered());
    waitStatus(&polls);
    command("45");
    command("48 00 20 00 2F");
    EXPECT_EQ(waitStatus(&polls).result[6], 0x00);
    // check space now reports written data
    command("36 00 20 00 2F");
    EXPECT_EQ(waitStatus(&polls).result[6], 0x01);
    // check of written data: a matching frame passes, a different one ends
    // the check with status 04, and so does every frame after it
    command("16 00 20 00 2F");
    post(255, 3, 16500, frame(0xA04000 + 32 * 1024, hex("01 02 03 04")));
    EXPECT_EQ(waitStatus(&polls).result[6], 0x00);
    post(255, 3, 16500, frame(0xA04000 + 32 * 1024, hex("01 02 03 05")));
    EXPECT_EQ(waitStatus(&polls).result, hex("01 07 03 00 05 3C 04 3C"));
    post(255, 3, 16500, frame(0xA04000 + 32 * 1024, hex("01 02 03 04")));
    EXPECT_EQ(waitStatus(&polls).result[6], 0x04);
}

// The ECU checks what it received, whatever the library was told: a unit
// readied by a space check or an erase must get data before the internal
// check passes, and the check pass must compare every byte that the write
// programmed in its range, each equal and written.
TEST_F(BlockFlash, internalCheckAndCheckPass_failOnMissingOrDifferentData) {
    const Bytes unit0(1024, 0x5A), unit1(1024, 0xFF);  // 0xFF programmed is not blank
    Bytes acrossUnits(0x200, 0x5A);                    // the last 0x200 bytes of unit 0, the first 0x100 of unit 1
    acrossUnits.resize(0x300, 0xFF);
    struct Case {
        const char *name;
        bool writeUnit1;        // the frame of unit 1 reached the ECU
        uint8_t internalCheck;  // status after 48 00 00 00 01
        std::vector<Bytes> checkFrames;
        uint8_t afterCheckPass;  // status after the last check frame
    };
    const std::vector<Case> cases = {
        {"all frames", true, 0x00, {frame(0xA04000, unit0), frame(0xA04400, unit1)}, 0x00},
        {"write frame missing", false, 0x02, {frame(0xA04000, unit0), frame(0xA04400, unit1)}, 0x04},
        {"check frame missing", true, 0x00, {frame(0xA04000, unit0)}, 0x06},
        {"no check frame", true, 0x00, {}, 0x06},
        {"check frame differs", true, 0x00, {frame(0xA04000, unit0), frame(0xA04400, Bytes(1024, 0xFE))}, 0x04},
        // Bytes compared twice count once: overlapping pieces across the unit
        // border cover everything; the first unit sent twice leaves the second
        // unit not compared.
        {"overlapping check frames",
         true,
         0x00,
         {frame(0xA04000, Bytes(0x300, 0x5A)), frame(0xA04200, acrossUnits), frame(0xA04480, Bytes(0x380, 0xFF)),
          frame(0xA04400, Bytes(0x100, 0xFF))},
         0x00},
        {"one check frame twice", true, 0x00, {frame(0xA04000, unit0), frame(0xA04000, unit0)}, 0x06},
        {"last byte not compared", true, 0x00, {frame(0xA04000, unit0), frame(0xA04400, Bytes(1023, 0xFF))}, 0x06},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        prepare("C01", "C2", readDataFile("P_Pine.pro"));
        int polls = 0;
        command("36 00 00 00 01");
        EXPECT_EQ(waitStatus(&polls).result[6], 0x00);  // blank
        command("41");
        post(255, 3, 16500, frame(0xA04000, unit0));
        waitStatus(&polls);
        command("45");
        if (c.writeUnit1) {
            post(255, 3, 16500, frame(0xA04400, unit1));
            waitStatus(&polls);
            command("45");
        }
        command("48 00 00 00 01");
        EXPECT_EQ(waitStatus(&polls).result[6], c.internalCheck);
        command("16 00 00 00 01");
        for (const Bytes &f : c.checkFrames) post(255, 3, 16500, f);
        EXPECT_EQ(waitStatus(&polls).result[6], c.afterCheckPass);
    }
}

// A unit that the range holds but no space check readied (a gap between two
// segments of a block) needs no data; old data there is not compared.
TEST_F(BlockFlash, unitsNotReadiedForTheWrite_needNoData) {
    int polls = 0;
    command("41");
    post(255, 3, 16500, frame(0xA04400, hex("77")));  // unit 1 written earlier
    waitStatus(&polls);
    command("48 00 01 00 01");
    ASSERT_EQ(waitStatus(&polls).result[6], 0x00);
    command("36 00 00 00 00");
    command("36 00 02 00 02");
    waitStatus(&polls);
    command("41");
    post(255, 3, 16500, frame(0xA04000, hex("01")));
    post(255, 3, 16500, frame(0xA04800, hex("02")));
    command("48 00 00 00 02");
    EXPECT_EQ(waitStatus(&polls).result[6], 0x00);
    command("16 00 00 00 02");
    post(255, 3, 16500, frame(0xA04000, hex("01")));
    post(255, 3, 16500, frame(0xA04800, hex("02")));
    EXPECT_EQ(waitStatus(&polls).result[6], 0x00);
    // comparing the old data does not stand in for a byte of the write
    command("16 00 00 00 02");
    post(255, 3, 16500, frame(0xA04000, hex("01")));
    post(255, 3, 16500, frame(0xA04400, hex("77")));
    EXPECT_EQ(waitStatus(&polls).result[6], 0x06);
}

TEST_F(BlockFlash, writingOverUnerasedData_failsTheInternalCheckUntilErased) {
    int polls = 0;
    command("41");
    post(255, 3, 16500, frame(0xA04000, hex("11")));
    waitStatus(&polls);
    command("41");
    post(255, 3, 16500, frame(0xA04000, hex("22")));
    waitStatus(&polls);
    command("48 00 00 00 00");
    EXPECT_EQ(waitStatus(&polls).result[6], 0x02);
    command("26 00 00 00 00");
    waitStatus(&polls);
    command("41");
    post(255, 3, 16500, frame(0xA04000, hex("22")));
    waitStatus(&polls);
    command("48 00 00 00 00");
    EXPECT_EQ(waitStatus(&polls).result[6], 0x00);
    Bytes byte(1);
    sim().readMemory("block-flash", 0xA04000, byte.data(), 1);
    EXPECT_EQ(byte, hex("22"));
}

TEST_F(BlockFlash, framesWithoutWriteRequestOrBrokenLength_areRefused) {
    EXPECT_EQ(post(255, 3, 16500, frame(0xA04000, hex("11"))).errorCode, kErrRefused);
    command("41");
    Bytes bad = frame(0xA04000, hex("11 22"));
    bad.pop_back();
    EXPECT_EQ(post(255, 3, 16500, bad).errorCode, kErrRefused);
    EXPECT_EQ(post(255, 5, 5000, hex("A0 40 00 00")).errorCode, kErrRefused);
}

TEST(FlashMemory, srecordHoldsOnlyWrittenRunsWithChecksums) {
    FlashMemory memory;
    Bytes data(40, 0x5A);
    memory.write(0x0FFE, data.data(), data.size());  // crosses a page boundary
    memory.write(0x8000, data.data(), 1);
    std::string s = memory.toSrecord("T");
    // runs: 0x0FFE..0x1025 in records of 32 and 8 bytes, then 0x8000
    EXPECT_EQ(s.find("S30900000FFE"), std::string::npos);  // the first record is 32 bytes long
    EXPECT_NE(s.find("S32500000FFE"), std::string::npos);
    EXPECT_NE(s.find("S30D0000101E"), std::string::npos);
    EXPECT_NE(s.find("S306000080005A1F\n"), std::string::npos);
    EXPECT_EQ(memory.totalWritten(), 41u);
    memory.erase(0x0FFE, 40);
    EXPECT_EQ(memory.totalWritten(), 1u);
    EXPECT_EQ(memory.read(0x1000), 0xFF);
}

// The range operations walk page by page; each must agree with the byte view
// at page boundaries, in pages never written and at the top of memory.
TEST(FlashMemory, rangeOperationsAcrossPagesAndAtTheTopOfMemory) {
    FlashMemory memory;
    Bytes first(6000);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 7 + 1);
    memory.write(0x1F00, first.data(), first.size());        // three pages
    EXPECT_EQ(memory.writtenCount(0x1E00, 0x1000), 0xF00u);  // two pages, from the middle of each
    EXPECT_EQ(memory.writtenCount(0x1F00 + 6000, 5000), 0u);
    Bytes back(6200);
    EXPECT_EQ(memory.readRange(0x1E80, back.data(), uint32_t(back.size())), 6000u);
    EXPECT_EQ(back[0x7F], 0xFF);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), back.begin() + 0x80));
    EXPECT_EQ(back[0x80 + 6000], 0xFF);

    // programming over written bytes fails only where a value would change
    Bytes same(first.begin() + 100, first.begin() + 4200);
    EXPECT_TRUE(memory.program(0x1F00 + 100, same.data(), same.size()));
    same[4000] ^= 0xFF;
    EXPECT_FALSE(memory.program(0x1F00 + 100, same.data(), same.size()));
    EXPECT_EQ(memory.read(0x1F00 + 4100), first[4100]);

    // an erase across two pages leaves the bytes around it
    memory.erase(0x2FF0, 0x20);
    EXPECT_EQ(memory.writtenCount(0x1F00, 6000), 6000u - 0x20);
    EXPECT_TRUE(memory.isWritten(0x2FEF));
    EXPECT_FALSE(memory.isWritten(0x2FF0));
    EXPECT_TRUE(memory.isWritten(0x3010));

    // a range reaching past the top of memory stops there
    const Bytes top{1, 2, 3, 4};
    memory.write(0xFFFFFFFE, top.data(), top.size());
    EXPECT_EQ(memory.read(0xFFFFFFFF), 2);
    EXPECT_FALSE(memory.isWritten(0));
    Bytes end(4, 0);
    EXPECT_EQ(memory.readRange(0xFFFFFFFE, end.data(), 4), 2u);
    EXPECT_EQ(end, (Bytes{1, 2, 0xFF, 0xFF}));
}


// A page keeps no map of written bytes once all are written: filled piece by
// piece, partly erased and written again, it must still tell written bytes
// from erased ones, and holds() must refuse a byte that was never written
// even where the data sent is 0xFF.
TEST(FlashMemory, aPageFilledInPiecesAndErasedAgainKeepsWhichBytesAreWritten) {
    FlashMemory memory;
    Bytes page(FlashMemory::kPageSize);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 13 + 5);
    const uint32_t base = 0x40000;
    EXPECT_TRUE(memory.program(base + 1000, page.data() + 1000, 3096));
    EXPECT_FALSE(memory.holds(base, page.data(), uint32_t(page.size())));
    EXPECT_TRUE(memory.program(base, page.data(), 1500));  // overlaps written bytes of equal value: the page is full
    EXPECT_EQ(memory.writtenCount(base, FlashMemory::kPageSize), FlashMemory::kPageSize);
    EXPECT_TRUE(memory.holds(base, page.data(), uint32_t(page.size())));
    Bytes changed = page;
    changed[4095] ^= 1;
    EXPECT_FALSE(memory.holds(base, changed.data(), uint32_t(changed.size())));
    EXPECT_FALSE(memory.program(base, changed.data(), uint32_t(changed.size())));

    memory.erase(base + 10, 2);
    EXPECT_EQ(memory.totalWritten(), FlashMemory::kPageSize - 2);
    EXPECT_FALSE(memory.isWritten(base + 10));
    EXPECT_EQ(memory.read(base + 11), 0xFF);
    const Bytes erased(2, 0xFF);
    EXPECT_FALSE(memory.holds(base + 10, erased.data(), 2));
    EXPECT_EQ(memory.toSrecord("T").find("S30500040A"), std::string::npos);  // no record for the erased bytes

    EXPECT_TRUE(memory.program(base + 10, page.data() + 10, 2));
    EXPECT_TRUE(memory.holds(base, page.data(), uint32_t(page.size())));
    EXPECT_EQ(memory.totalWritten(), FlashMemory::kPageSize);
    EXPECT_FALSE(memory.holds(0xFFFFFFFF, page.data(), 2));  // past the top nothing is written
}

}  // namespace
}  // namespace dornak::sim::test

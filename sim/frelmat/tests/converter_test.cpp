// The converter's operations as the library calls them: S-record image,
// transfer-data files, conversions, Toyota frames and file record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "converter.h"
#include "crc32.h"
#include "fixtures.h"
#include "result.h"

namespace dornak::frelmat::sim {
namespace {

using test::readBytes;
using test::ScratchFolder;

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more doesn't land in
// the sign bit of an int. Four readable bytes are the caller's duty, as no length is checked.
// Converted files and Toyota frames hold their numbers in this order.
uint32_t bigEndian32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}
// The same for the Toyota file record, whose fields have the low byte first: 00 05 00 00 gives
// 0x500.
uint32_t littleEndian32(const uint8_t *bytes) {
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0];
}

// Every test starts and ends with nothing open and the default conversion.
class Converter : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The open images and the conversion mode live in the converter, not in the fixture, so they
    // would carry over to the next test in the same process. The results are ignored because
    // closing with nothing open returns kNoImage, which is the usual case here.
    static void reset() {
        srecClose();
        toyotaClose();
        setConvertInfo(0, 0);
    }
    // gtest builds a new fixture object for each test, so files made here belong to one test. The
    // file count in convert_badInput relies on the folder starting out empty.
    ScratchFolder scratch;
};

// ---------------------------------------------------------------- S-record

TEST_F(Converter, srecEntryPoints_openedFile_reportBlocksSegmentsAndAddresses) {
    // given: S1 up to 0xFFFF, S2 above (see fixtures.h)
    ASSERT_EQ(srecOpen("multi.s19", "", "", 2), 0);

    // when / then
    ASSERT_EQ(srecBlockCount(), 3);
    // addressLength is the number of address bytes in the record type that carried the segment: 2
    // for S1, 3 for S2.
    struct Expected {
        int32_t block, segment;
        uint32_t address, size;
        int32_t addressLength;
    };
    // A block covers one 64 KiB window, and windows without data get no number. 0xFF00 + 0x100
    // ends exactly at 0x10000, so the data runs on without a gap but starts block 1. The gap from
    // 0x10100 to 0x10400 starts a second segment in the same block, and 0x30000 is block 2,
    // although it lies in window 3.
    const Expected expected[] = {
        {0, 0, 0xFF00, 0x100, 2}, {1, 0, 0x10000, 0x100, 3}, {1, 1, 0x10400, 0x10, 3}, {2, 0, 0x30000, 0x800, 3}};
    const int32_t segments[] = {1, 2, 1};
    for (int32_t block = 0; block < 3; ++block) {
        // Starts at a value that can't be a count, so a call that reports success without writing
        // is noticed.
        int32_t count = -1;
        EXPECT_EQ(srecSegmentCount(block, &count), 0);
        EXPECT_EQ(count, segments[block]);
    }
    for (const Expected &e : expected) {
        uint32_t size = 0;
        uint32_t address = 0;
        // In: the room for the address in bytes. Out: the address bytes used, so the call has to
        // lower the 4 to 2 or 3 here.
        int32_t length = 4;
        EXPECT_EQ(srecSegmentSize(e.block, e.segment, &size, 4), 0);
        EXPECT_EQ(srecSegmentAddress(e.block, e.segment, &address, &length), 0);
        EXPECT_EQ(size, e.size);
        EXPECT_EQ(address, e.address);
        EXPECT_EQ(length, e.addressLength);
    }
}

// The first pass has nothing open thanks to SetUp. The second opens a good file first, so it shows
// that a failed open also drops the image that was there before.
TEST_F(Converter, srecEntryPoints_withoutOpenImage_giveNoImage) {
    // given: a good file replaced by a failed open, and no file at all
    const std::string bad = scratch.file("bad.s19", "S1070810AAAAAAAA39\n");  // bad checksum
    for (bool openGoodFirst : {false, true}) {
        if (openGoodFirst) {
            ASSERT_EQ(srecOpen("multi.s37", "", "", 2), 0);
        }
        // Results of reading a file can carry the number of the offending line, so codeOf takes
        // the bare code out before the comparison.
        EXPECT_EQ(codeOf(srecOpen(bad.c_str(), "", "", 2)), kChecksum);

        // when / then
        int32_t count = 7;
        uint32_t value = 7;
        int32_t length = 4;
        // The block count has no output parameter. Errors come back negated, so that they can't be
        // mistaken for a count.
        EXPECT_EQ(srecBlockCount(), -kNoImage);
        EXPECT_EQ(srecSegmentCount(0, &count), kNoImage);
        // The 7 set above must be gone: the count is cleared even when the call is refused.
        EXPECT_EQ(count, 0);
        EXPECT_EQ(srecSegmentSize(0, 0, &value, 4), kNoImage);
        EXPECT_EQ(srecSegmentAddress(0, 0, &value, &length), kNoImage);
        EXPECT_EQ(srecSegmentData(0, 0, 100, (scratch / "t.bin").string().c_str(), 1, 1), kNoImage);
        EXPECT_EQ(srecClose(), kNoImage);
    }
}

// The calls share one open image with blocks 0 to 2. The order matters at the end: the refused
// srecOpen drops the image, so it has to follow all checks that need it.
TEST_F(Converter, srecEntryPoints_badNumbersAndArguments_areRefused) {
    // given
    ASSERT_EQ(srecOpen("multi.s37", "", "", 2), 0);
    int32_t count = 0;
    uint32_t value = 0;
    int32_t length = 4;

    // when / then
    EXPECT_EQ(srecSegmentCount(-1, &count), kOutOfRange);
    // Blocks are numbered 0 to 2, so 3 is the first number past the end.
    EXPECT_EQ(srecSegmentCount(3, &count), kOutOfRange);
    EXPECT_EQ(srecSegmentCount(0, nullptr), kBadArgument);
    // Block 1 holds segments 0 and 1, so 2 is just past its end, while block 0 has no segment 1 at
    // all.
    EXPECT_EQ(srecSegmentSize(1, 2, &value, 4), kOutOfRange);
    EXPECT_EQ(srecSegmentSize(0, -1, &value, 4), kOutOfRange);
    // The last argument is the size of the output variable. A room of 2 bytes can't take the
    // 32-bit size and is refused as an argument, whereas a short address room gives
    // kBufferTooSmall.
    EXPECT_EQ(srecSegmentSize(0, 0, &value, 2), kBadArgument);
    EXPECT_EQ(srecSegmentAddress(2, 1, &value, &length), kOutOfRange);
    length = 3;  // room below the 4 address bytes of an S3 file
    EXPECT_EQ(srecSegmentAddress(0, 0, &value, &length), kBufferTooSmall);
    // The refused call leaves the length that it needs, so a caller can try again with enough
    // room.
    EXPECT_EQ(length, 4);
    EXPECT_EQ(srecSegmentData(0, 1, 100, (scratch / "t.bin").string().c_str(), 1, 1), kOutOfRange);
    EXPECT_EQ(srecSegmentData(0, 0, 100, nullptr, 1, 1), kBadArgument);
    EXPECT_EQ(srecOpen("multi.s37", "", "", 1), kBadArgument);
    // Even an open refused for its arguments closes the image that was open before.
    EXPECT_EQ(srecBlockCount(), -kNoImage);
}

// The maximum block length of 0x82 counts the service byte and the counter, which leaves 0x80 data
// bytes per request. The 0x800 bytes of the segment thus take 16 requests.
TEST_F(Converter, srecSegmentData_existingFile_isTruncatedAndHoldsTheRequests) {
    // given: the file that the library created beforehand, here with old content
    ASSERT_EQ(srecOpen("multi.hex", "", "", 2), 0);
    const std::filesystem::path path = scratch / "GenericDownload_1.JXF";
    test::writeText(path, std::string(5000, 'x'));

    // when: segment 0x30000..0x307FF with a maximum block length of 0x82
    int32_t result = srecSegmentData(2, 0, 0x82, path.string().c_str(), 1, 1);

    // then: 16 requests of 0x80 data bytes, counters 01..10, nothing else
    ASSERT_EQ(result, 0);
    std::vector<uint8_t> file = readBytes(path);
    // 16 * (2 + 0x82) is 2112 bytes, less than the 5000 of old content, so a file that was
    // overwritten but not truncated would fail here.
    ASSERT_EQ(file.size(), 16u * (2 + 0x82));
    for (size_t request = 0; request < 16; ++request) {
        // Each request is preceded by a two-byte length that doesn't count itself, so records lie
        // 2 + 0x82 bytes apart.
        const uint8_t *record = file.data() + request * (2 + 0x82);
        EXPECT_EQ(record[0], 0x00);                               // L high
        EXPECT_EQ(record[1], 0x82);                               // L low
        EXPECT_EQ(record[2], 0x36);                               // TransferData
        EXPECT_EQ(record[3], static_cast<uint8_t>(request + 1));  // block sequence counter
        for (size_t i = 0; i < 0x80; ++i)
            ASSERT_EQ(record[4 + i], test::multiByte(0x30000 + static_cast<uint32_t>(request * 0x80 + i)));
    }
}

// Two refusals that must differ: a folder that doesn't exist isn't created but gives kCannotWrite,
// and a block length of 2 has no room for data after the service byte and the counter.
TEST_F(Converter, srecSegmentData_unwritablePathOrShortBlock_isRefused) {
    ASSERT_EQ(srecOpen("multi.s37", "", "", 2), 0);
    const std::string inMissingFolder = (scratch / "missing" / "t.bin").string();
    EXPECT_EQ(srecSegmentData(0, 0, 100, inMissingFolder.c_str(), 1, 1), kCannotWrite);
    EXPECT_EQ(srecSegmentData(0, 0, 2, (scratch / "t.bin").string().c_str(), 1, 1), kBadArgument);
    // The short block length is refused before the output file is created.
    EXPECT_FALSE(std::filesystem::exists(scratch / "t.bin"));
}

// ---------------------------------------------------------------- conversions

TEST(Crc32, crc32_checkValue_isThatOfIsoHdlc) {
    const char *text = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u);
    // The third argument carries on from an earlier result. The inner call covers "1234" and the
    // outer one "56789", and together they must equal the CRC of the whole text in one go.
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text + 4), 5, crc32(reinterpret_cast<const uint8_t *>(text), 4)),
              0xCBF43926u);
}

// In the S1 record the count 06 covers 2 address bytes, 3 data bytes and the checksum.
// 06+80+00+61+62+63 is 0x1AC, and the complement of AC is the checksum 53.
TEST_F(Converter, convertToCan_smallFile_writesHeaderAndBodyOfTheWorkedExample) {
    // given: "abc" at 0x8000, mode 2
    const std::string source = scratch.file("abc.s19", "S106800061626353\nS9030000FC\n");
    ASSERT_EQ(setConvertInfo(2, 0), 0);
    char outPath[260] = {};

    // when
    int32_t result = convertToCan(0, source.c_str(), scratch.path().string().c_str(), outPath, 0, 0);

    // then
    ASSERT_EQ(result, 0);
    // Comparing whole vectors also fixes the file size: a header of 30 bytes and a body of 4 + 4 +
    // 4 + 3 = 15. The two-byte S1 address is widened to four bytes in the body.
    EXPECT_EQ(readBytes(outPath), (std::vector<uint8_t>{
                                      'F',  'R',  'E',  'L',  'M', 'A', 'T', '1',        // magic
                                      'C',                                               // converted for CAN
                                      0x02,                                              // mode
                                      0x00,                                              // extra
                                      0x00,                                              //
                                      0x00, 0x00, 0x00, 0x0F,                            // body length 15
                                      0xC2, 0x80, 0xFD, 0x9B,                            // CRC-32 of the body
                                      0,    0,    0,    0,    0,   0,   0,   0,   0, 0,  // reserved
                                      'F',  'M',  'I',  '1',                             // body magic
                                      0x00, 0x00, 0x80, 0x00,                            // address 0x8000
                                      0x00, 0x00, 0x00, 0x03,                            // length 3
                                      'a',  'b',  'c',                                   // data
                                  }));
}

TEST_F(Converter, convertToCanAndBin_multiFile_writeNewFilesInTheTemporaryDirectory) {
    // given
    ASSERT_EQ(setConvertInfo(4, 0x5A), 0);
    // Room for the longest path, 259 characters, and its terminator.
    char canPath[260];
    char binPath[260];
    char secondPath[260];
    // Without zeros in the buffer, the terminator found below has to come from convertToCan.
    std::memset(canPath, 'x', sizeof canPath);
    const std::string folder = scratch.path().string();

    // when
    ASSERT_EQ(convertToCan(0, "multi.s37", folder.c_str(), canPath, 0, 0), 0);
    ASSERT_EQ(convertToBin(0, "multi.s37", folder.c_str(), binPath, 0, 0), 0);
    // The same source, mode and folder again: the second call must pick a new name and not
    // overwrite the first file.
    ASSERT_EQ(convertToCan(0, "multi.s37", folder.c_str(), secondPath, 0, 0), 0);

    // then: three distinct files in the folder
    ASSERT_LT(std::strlen(canPath), 260u);
    EXPECT_EQ(std::filesystem::path(canPath).parent_path(), scratch.path());
    EXPECT_NE(std::string(canPath), std::string(secondPath));
    EXPECT_NE(std::string(canPath), std::string(binPath));
    std::vector<uint8_t> can = readBytes(canPath);
    std::vector<uint8_t> body = readBytes(binPath);
    // The CAN file is the 30-byte header followed by exactly the body that convertToBin writes on
    // its own.
    ASSERT_EQ(can.size(), 30 + body.size());
    EXPECT_EQ(can[9], 4);      // mode
    EXPECT_EQ(can[10], 0x5A);  // extra
    EXPECT_EQ(bigEndian32(&can[12]), body.size());
    EXPECT_EQ(bigEndian32(&can[16]), crc32(body.data(), body.size()));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), can.begin() + 30));
    // Equal input gives equal bytes, so nothing that varies from call to call may enter the
    // header.
    EXPECT_EQ(readBytes(secondPath), can);

    // and the body holds every segment, in order
    const std::vector<std::pair<uint32_t, uint32_t>> segments = {
        {0xFF00, 0x100}, {0x10000, 0x100}, {0x10400, 0x10}, {0x30000, 0x800}};
    // 4 bytes of magic, four segment heads of address and length with 8 bytes each, and 0x100 +
    // 0x100 + 0x10 + 0x800 = 0xA10 data bytes.
    ASSERT_EQ(body.size(), 4 + 4 * 8 + 0xA10u);
    EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "FMI1");
    size_t at = 4;
    for (const auto &[address, size] : segments) {
        EXPECT_EQ(bigEndian32(&body[at]), address);
        EXPECT_EQ(bigEndian32(&body[at + 4]), size);
        for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(body[at + 8 + i], test::multiByte(address + i));
        // Steps over the head and the data to the next segment head; the heads are found by
        // walking, as the body has no table of them.
        at += 8 + size;
    }
}

// Each failure must leave an empty path, so that a caller can't pick up a stale name, and no
// partly written file in the folder.
TEST_F(Converter, convert_badInput_failsWithEmptyOutPath) {
    const std::string folder = scratch.path().string();
    const std::string malformed = scratch.file("bad.hex", ":02000000ABCD86\n");  // no end of file
    const std::string missingFolder = (scratch / "missing").string();
    const std::string longFolder = (scratch / std::string(250, 'd')).string();
    // The pointers borrow from the strings above, which must outlive the table.
    struct Case {
        const char *name;
        const char *source;
        const char *folder;
        int32_t result;
    };
    const Case cases[] = {
        {"missing source", "missing.s19", folder.c_str(), kCannotRead},
        {"malformed source", malformed.c_str(), folder.c_str(), withLine(kEndRecord, 2)},
        {"no source", nullptr, folder.c_str(), kBadArgument},
        {"no folder", "multi.s37", nullptr, kBadArgument},
        {"empty folder name", "multi.s37", "", kBadArgument},
        {"missing folder", "multi.s37", missingFolder.c_str(), kCannotWrite},
        {"path over 259 characters", "multi.s37", longFolder.c_str(), kPathTooLong},
    };
    for (const Case &c : cases) {
        for (auto convert : {convertToCan, convertToBin}) {
            char outPath[260];
            // Filled so that the empty string below proves a write by the refused call.
            std::memset(outPath, 'x', sizeof outPath);
            EXPECT_EQ(convert(0, c.source, c.folder, outPath, 0, 0), c.result) << c.name;
            EXPECT_EQ(outPath[0], '\0') << c.name;
        }
    }
    // Outside the table because the loop reads outPath[0], which needs a real buffer.
    EXPECT_EQ(convertToCan(0, "multi.s37", folder.c_str(), nullptr, 0, 0), kBadArgument);
    // nothing was left behind but the malformed source
    size_t files = 0;
    // Entries are just counted; the one expected is bad.hex, which the test itself put there.
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(scratch.path())) ++files;
    EXPECT_EQ(files, 1u);
}

// The refused calls bring an extra byte of their own, 0x22. Finding 0x11 in the header shows that
// mode and extra are taken over together or not at all.
TEST_F(Converter, setConvertInfo_unknownMode_isRefusedAndKeepsTheLastMode) {
    // given
    ASSERT_EQ(setConvertInfo(2, 0x11), 0);

    // when
    EXPECT_EQ(setConvertInfo(3, 0x22), kBadArgument);
    EXPECT_EQ(setConvertInfo(-1, 0x22), kBadArgument);
    char outPath[260] = {};
    // The kept values can be seen here through the header of a converted file, so one has to be
    // written.
    ASSERT_EQ(convertToCan(0, "multi.s37", scratch.path().string().c_str(), outPath, 0, 0), 0);

    // then
    std::vector<uint8_t> can = readBytes(outPath);
    ASSERT_GE(can.size(), 30u);
    EXPECT_EQ(can[9], 2);
    EXPECT_EQ(can[10], 0x11);
}

// ---------------------------------------------------------------- Toyota

TEST_F(Converter, toyotaOpen_objcopyFile_fillsTheFileRecordAndKeepsTheRest) {
    // given: the record as the library hands it over
    std::vector<uint8_t> fileInfo(2128, 0xEE);
    // These two bytes belong to the caller. They differ from the 0xEE filling, so they show that
    // toyotaOpen keeps what was handed in.
    fileInfo[1863] = 0x05;
    fileInfo[1864] = 0x00;

    // when
    int32_t result = toyotaOpen("frames.s28", scratch.path().string().c_str(), 0, 2, fileInfo.data());

    // then
    ASSERT_EQ(result, 0);
    // The expected bytes are worked out again from framesByte, so the CRC check below doesn't
    // depend on the converter's reading of the file.
    std::vector<uint8_t> data(test::kFramesSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = test::framesByte(i);
    EXPECT_EQ(std::string(fileInfo.begin(), fileInfo.begin() + 4), "FMTI");
    EXPECT_EQ(fileInfo[4] | fileInfo[5] << 8, 1);           // layout
    EXPECT_EQ(fileInfo[6] | fileInfo[7] << 8, 1);           // S-record
    EXPECT_EQ(littleEndian32(&fileInfo[8]), 1u);            // blocks
    EXPECT_EQ(littleEndian32(&fileInfo[12]), 1u);           // segments
    EXPECT_EQ(littleEndian32(&fileInfo[16]), 0x500u);       // data bytes
    EXPECT_EQ(littleEndian32(&fileInfo[20]), 0x00A04000u);  // lowest address
    // The highest address is that of the last byte, not one past it: 0xA04000 + 0x500 - 1 =
    // 0xA044FF.
    EXPECT_EQ(littleEndian32(&fileInfo[24]), 0x00A044FFu);  // highest address
    EXPECT_EQ(littleEndian32(&fileInfo[28]), 0x00A04000u);  // start address of the S8 record
    EXPECT_EQ(littleEndian32(&fileInfo[32]), 3u);           // start address given (S8), header given
    EXPECT_EQ(littleEndian32(&fileInfo[36]), crc32(data.data(), data.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&fileInfo[44])), "frames.s28");  // objcopy names its output
    // The file name field runs from offset 44 to 107 and ends in a zero.
    EXPECT_EQ(fileInfo[107], 0);
    // From 108 on, the record must come back untouched.
    for (size_t i = 108; i < fileInfo.size(); ++i)
        if (i != 1863 && i != 1864) {
            ASSERT_EQ(fileInfo[i], 0xEE) << i;
        }
    EXPECT_EQ(fileInfo[1863], 0x05);
    EXPECT_EQ(fileInfo[1864], 0x00);
}

// The segment has 0x500 = 1280 bytes. Frames of 1024 give one full frame and one of 256, frames of
// 256 give five full ones. The second pass prepares the same segment again without a new open, and
// its frames replace the first ones.
TEST_F(Converter, toyotaFrames_of1024And256_coverTheSegmentInOrder) {
    // given
    std::vector<uint8_t> fileInfo(2128);
    ASSERT_EQ(toyotaOpen("frames.s28", "", 0, 2, fileInfo.data()), 0);
    ASSERT_EQ(toyotaBlockCount(), 1);

    for (const auto &[frameDataSize, frames] : {std::pair{1024, 2}, std::pair{256, 5}}) {
        // when
        ASSERT_EQ(toyotaSegmentToCanOpt(0, 0, frameDataSize), 0);
        int32_t count = 0;
        ASSERT_EQ(toyotaFrameCount(0, 0, &count), 0);

        // then
        EXPECT_EQ(count, frames) << frameDataSize;
        size_t offset = 0;
        for (int32_t i = 0; i < count; ++i) {
            // A new zeroed buffer per frame, so bytes of an earlier frame can't satisfy the
            // checks. 1177 is the 6-byte frame head and 1171 data bytes.
            uint8_t buffer[1177] = {};
            int32_t length = 1177;
            ASSERT_EQ(toyotaFrame(0, 0, i, buffer, &length), 0);
            // What is left of the segment limits the last frame: with 1024 it is min(1024, 1280 -
            // 1024) = 256.
            const size_t n = std::min<size_t>(frameDataSize, test::kFramesSize - offset);
            ASSERT_EQ(length, static_cast<int32_t>(6 + n));
            EXPECT_EQ(bigEndian32(buffer), test::kFramesAddress + offset);  // frame address
            EXPECT_EQ(size_t{buffer[4]} << 8 | buffer[5], n);               // data length
            for (size_t j = 0; j < n; ++j) ASSERT_EQ(buffer[6 + j], test::framesByte(offset + j));
            offset += n;
        }
        // Together with the address checks, this shows that the frames cover the segment without a
        // gap or an overlap.
        EXPECT_EQ(offset, test::kFramesSize);
    }
}

// The buffer is larger than any frame asked for and filled with 0xEE, so a write by a refused
// call, or one past the end of a frame, shows up.
TEST_F(Converter, toyotaFrame_unpreparedOrShortBuffer_isRefusedWithoutWriting) {
    // given
    std::vector<uint8_t> fileInfo(2128);
    ASSERT_EQ(toyotaOpen("frames.s28", "", 0, 2, fileInfo.data()), 0);
    int32_t count = 0;
    uint8_t buffer[1200];
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t length = 1177;

    // when / then: nothing prepared yet
    EXPECT_EQ(toyotaFrameCount(0, 0, &count), kNotPrepared);
    EXPECT_EQ(toyotaFrame(0, 0, 0, buffer, &length), kNotPrepared);

    // a frame of 6 + 1024 bytes into a room of 1029
    ASSERT_EQ(toyotaSegmentToCan(0, 0), 0);
    length = 1029;
    EXPECT_EQ(toyotaFrame(0, 0, 0, buffer, &length), kBufferTooSmall);
    // The needed length, 6 + 1024, comes back although nothing was copied.
    EXPECT_EQ(length, 1030);
    EXPECT_EQ(buffer[0], 0xEE);
    // toyotaSegmentToCan used frames of 1024 data bytes, so frames 0 and 1 exist and 2 is the
    // first past the end.
    for (int32_t frame : {2, -1}) {
        // Set anew for each call, because the length is overwritten even on refusal, here with 0.
        length = 1177;
        EXPECT_EQ(toyotaFrame(0, 0, frame, buffer, &length), kOutOfRange);
        EXPECT_EQ(length, 0);
    }
    length = 1177;
    EXPECT_EQ(toyotaFrame(0, 0, 0, nullptr, &length), kBadArgument);
    ASSERT_EQ(toyotaFrame(0, 0, 1, buffer, &length), 0);
    EXPECT_EQ(length, 6 + 256);
    // Frame 1 ends at byte 261; the byte after it must still hold the filling.
    EXPECT_EQ(buffer[6 + 256], 0xEE);

    // a refused frame size leaves the segment unprepared
    EXPECT_EQ(toyotaSegmentToCanOpt(0, 0, 1172), kBadArgument);
    // The segment was prepared further up, so the refused call has dropped those frames as well
    // and not kept the old size.
    EXPECT_EQ(toyotaFrameCount(0, 0, &count), kNotPrepared);
    EXPECT_EQ(toyotaSegmentToCanOpt(0, 0, 0), kBadArgument);
    EXPECT_EQ(toyotaSegmentToCanOpt(0, 1, 256), kOutOfRange);
}

// Preparation belongs to a single segment: (1,0) and (2,0) get different frame sizes and keep them
// side by side, while (1,1) stays unprepared although its block neighbour is ready.
TEST_F(Converter, toyotaEntryPoints_multiBlockFile_reportEachSegmentOnItsOwn) {
    // given
    std::vector<uint8_t> fileInfo(2128);
    ASSERT_EQ(toyotaOpen("multi.hex", "", 0, 2, fileInfo.data()), 0);
    ASSERT_EQ(toyotaBlockCount(), 3);
    int32_t count = 0;
    ASSERT_EQ(toyotaSegmentCount(1, &count), 0);
    EXPECT_EQ(count, 2);

    // when: segments prepared with different frame sizes
    ASSERT_EQ(toyotaSegmentToCanOpt(1, 0, 1024), 0);
    ASSERT_EQ(toyotaSegmentToCanOpt(2, 0, 256), 0);

    // then
    ASSERT_EQ(toyotaFrameCount(1, 0, &count), 0);
    EXPECT_EQ(count, 1);  // 0x100 bytes
    ASSERT_EQ(toyotaFrameCount(2, 0, &count), 0);
    EXPECT_EQ(count, 8);  // 0x800 bytes
    EXPECT_EQ(toyotaFrameCount(1, 1, &count), kNotPrepared);

    uint32_t address = 0;
    int32_t length = 4;
    uint32_t size = 0;
    // This call takes the room by value, while the Ex form takes a pointer and reports the address
    // length back through it.
    EXPECT_EQ(toyotaSegmentStart(1, 1, &address, 4), 0);
    EXPECT_EQ(address, 0x10400u);
    EXPECT_EQ(toyotaSegmentStartEx(2, 0, &address, &length), 0);
    EXPECT_EQ(address, 0x30000u);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(toyotaSegmentSize(0, 0, &size, 4), 0);
    EXPECT_EQ(size, 0x100u);
    EXPECT_EQ(toyotaSegmentStart(3, 0, &address, 4), kOutOfRange);

    // the transfer data of a Toyota segment is that of the S-record entry point
    const std::filesystem::path toyotaFile = scratch / "toyota.bin";
    const std::filesystem::path srecFile = scratch / "srec.bin";
    ASSERT_EQ(toyotaSegmentData(1, 1, 10, toyotaFile.string().c_str(), 1, 1), 0);
    ASSERT_EQ(srecOpen("multi.hex", "", "", 2), 0);
    ASSERT_EQ(srecSegmentData(1, 1, 10, srecFile.string().c_str(), 1, 1), 0);
    // A block length of 10 leaves 8 data bytes, so the 0x10 bytes of segment (1,1) take 2
    // requests. Each has a 2-byte length, the service byte, the counter and 8 data bytes, 24 bytes
    // in all.
    EXPECT_EQ(readBytes(toyotaFile).size(), 2 * (2 + 2 + 8u));
    EXPECT_EQ(readBytes(toyotaFile), readBytes(srecFile));
}

// The first pass follows a plain close. The second opens the file again and then fails an open
// with a null record, which must drop the good image just as a close does.
TEST_F(Converter, toyotaEntryPoints_withoutOpenFile_giveNoImage) {
    // given: opened, then closed; and a failed open
    std::vector<uint8_t> fileInfo(2128);
    ASSERT_EQ(toyotaOpen("frames.s28", "", 0, 2, fileInfo.data()), 0);
    ASSERT_EQ(toyotaClose(), 0);
    for (bool failedOpen : {false, true}) {
        if (failedOpen) {
            ASSERT_EQ(toyotaOpen("frames.s28", "", 0, 2, fileInfo.data()), 0);
            EXPECT_EQ(toyotaOpen("frames.s28", "", 0, 2, nullptr), kBadArgument);
        }
        int32_t count = 0;
        uint32_t value = 0;
        int32_t length = 1177;
        uint8_t buffer[1177];

        // when / then
        EXPECT_EQ(toyotaBlockCount(), -kNoImage);
        EXPECT_EQ(toyotaSegmentCount(0, &count), kNoImage);
        EXPECT_EQ(toyotaSegmentToCanOpt(0, 0, 1024), kNoImage);
        EXPECT_EQ(toyotaFrameCount(0, 0, &count), kNoImage);
        EXPECT_EQ(toyotaFrame(0, 0, 0, buffer, &length), kNoImage);
        EXPECT_EQ(toyotaSegmentStart(0, 0, &value, 4), kNoImage);
        EXPECT_EQ(toyotaSegmentSize(0, 0, &value, 4), kNoImage);
    }
}

// ---------------------------------------------------------------- large and changed files

// big.s37 and big.hex: objcopy's records of big.bin (0x180007 bytes) at 0x12348, so that
// records run across window boundaries and the text is many times the readers' buffer.
TEST_F(Converter, entryPoints_largeFiles_giveEveryByteOfTheBinary) {
    const std::vector<uint8_t> binary = readBytes("big.bin");
    ASSERT_EQ(binary.size(), 0x180007u);
    constexpr uint32_t kBase = 0x12348;
    const std::string transferFile = (scratch / "segment.bin").string();
    for (const char *name : {"big.s37", "big.hex"}) {
        SCOPED_TRACE(name);
        // when: every segment's transfer data, in requests of up to 0x1000 data bytes
        ASSERT_EQ(srecOpen(name, "", "", 2), 0);
        // The data ends at 0x12348 + 0x180007 - 1 = 0x19234E, in window 0x19. The first block has
        // 0xDCB8 bytes, the next 23 are full windows of 0x10000, and the last has 0x234F.
        ASSERT_EQ(srecBlockCount(), 25);  // windows 0x01 to 0x19
        size_t total = 0;
        for (int32_t block = 0; block < 25; ++block) {
            int32_t segments = 0;
            ASSERT_EQ(srecSegmentCount(block, &segments), 0);
            ASSERT_EQ(segments, 1);
            uint32_t address = 0, size = 0;
            int32_t length = 4;
            ASSERT_EQ(srecSegmentAddress(block, 0, &address, &length), 0);
            ASSERT_EQ(srecSegmentSize(block, 0, &size, 4), 0);
            // 0x1002 is 0x1000 data bytes plus service byte and counter. The same file is used for
            // each block, which works because srecSegmentData truncates it.
            ASSERT_EQ(srecSegmentData(block, 0, 0x1002, transferFile.c_str(), 1, 1), 0);

            // then: the requests carry the binary's bytes of that range, in order
            const std::vector<uint8_t> file = readBytes(transferFile);
            // The binary starts at kBase, so the difference is the segment's place in it.
            size_t at = 0, offset = address - kBase;
            // The counter starts at 1 again for each segment. A full window takes 16 requests, so
            // it doesn't wrap here.
            uint8_t counter = 1;
            while (at + 4 <= file.size()) {
                const size_t l = size_t{file[at]} << 8 | file[at + 1];
                // At least one data byte per request; this also keeps l - 2 from wrapping below
                // zero.
                ASSERT_GE(l, 3u);
                ASSERT_EQ(file[at + 2], 0x36);
                ASSERT_EQ(file[at + 3], counter++);
                // Has to come before the comparison, which would otherwise read past the end of a
                // cut-off file.
                ASSERT_LE(at + 2 + l, file.size());
                ASSERT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       file.begin() + static_cast<std::ptrdiff_t>(at + 2 + l),
                                       binary.begin() + static_cast<std::ptrdiff_t>(offset)))
                    << "block " << block << " at " << offset;
                offset += l - 2;
                at += 2 + l;
            }
            // The loop stops when fewer than 4 bytes remain, so this catches stray bytes after the
            // last request.
            EXPECT_EQ(at, file.size());
            EXPECT_EQ(offset, address - kBase + size);
            total += size;
        }
        EXPECT_EQ(total, binary.size());

        // and the file record's CRC and the converted body cover the same bytes
        std::vector<uint8_t> fileInfo(2128);
        ASSERT_EQ(toyotaOpen(name, "", 0, 2, fileInfo.data()), 0);
        // The CRC covers data bytes alone, without addresses or block limits, so it equals that of
        // the plain binary.
        EXPECT_EQ(littleEndian32(&fileInfo[36]), crc32(binary.data(), binary.size()));
        char outPath[260] = {};
        ASSERT_EQ(convertToBin(0, name, scratch.path().string().c_str(), outPath, 0, 0), 0);
        const std::vector<uint8_t> body = readBytes(outPath);
        std::vector<uint8_t> joined;
        // Drops the segment heads and joins the data. This gives the binary back because the
        // segments follow one another in address order without gaps.
        for (size_t at = 4; at + 8 <= body.size();) {
            const size_t n = bigEndian32(&body[at + 4]);
            joined.insert(joined.end(), body.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          body.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
            at += 8 + n;
        }
        EXPECT_EQ(joined, binary);
    }
}

// The file record's CRC is of the bytes in address order: taken while
// reading when the records come in that order, and the same when they come
// in another (which must not give the CRC of the file order).
TEST_F(Converter, toyotaOpen_recordsOutOfAddressOrder_giveTheCrcInAddressOrder) {
    auto s1 = [](uint16_t address, std::vector<uint8_t> data) {
        std::vector<uint8_t> record{uint8_t(data.size() + 3), uint8_t(address >> 8), uint8_t(address)};
        record.insert(record.end(), data.begin(), data.end());
        unsigned sum = 0;
        for (uint8_t b : record) sum += b;
        record.push_back(uint8_t(~sum));
        std::string line = "S1";
        for (uint8_t b : record) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", b);
            line += digits;
        }
        return line + "\n";
    };
    const std::string low = s1(0x0800, {0x01, 0x02}), high = s1(0x1000, {0xAA, 0xBB}), next = s1(0x1002, {0xCC});
    const std::vector<uint8_t> inAddressOrder{0x01, 0x02, 0xAA, 0xBB, 0xCC};
    for (const std::string &text : {low + high + next, high + low + next, next + high + low}) {
        SCOPED_TRACE(text);
        std::vector<uint8_t> fileInfo(2128);
        ASSERT_EQ(toyotaOpen(scratch.file("order.s19", text).c_str(), "", 0, 2, fileInfo.data()), 0);
        EXPECT_EQ(littleEndian32(&fileInfo[36]), crc32(inAddressOrder.data(), inAddressOrder.size()));
    }
}

// A flash file changed after it was opened is never handed out as if it were
// the file that was read: a segment of it is refused instead.
TEST_F(Converter, segmentBytes_fileChangedAfterOpen_areRefused) {
    const std::vector<uint8_t> original = readBytes("multi.s37");
    const std::string text(original.begin(), original.end());
    // The record of 0x30000 with its first data byte changed and its checksum made right again.
    std::string changedRecord = text;
    // S3, count 25, the address 00030000, then the data bytes 01 02. Two characters of type, two
    // of count and eight of address put the first data byte at offset 12.
    const size_t at = text.find("S325000300000102");
    ASSERT_NE(at, std::string::npos);
    changedRecord[at + 12] = 'F';  // first data byte 01 -> F1
    changedRecord[at + 13] = '1';
    // The checksum is the last two digits before the newline.
    const size_t checksumAt = text.find('\n', at) - 2;
    // 01 to F1 raises the sum by 0xF0, so its complement drops by 0xF0. The result may be
    // negative, and the masks below bring it back into a byte: 0x20 would become 0x30. With a
    // right checksum, the change can be noticed only by comparing content with what was read at
    // open.
    const int checksum = std::stoi(text.substr(checksumAt, 2), nullptr, 16) - 0xF0;
    const char *digits = "0123456789ABCDEF";
    changedRecord[checksumAt] = digits[(checksum >> 4) & 0xF];
    changedRecord[checksumAt + 1] = digits[checksum & 0xF];

    const std::string path = (scratch / "changing.s37").string();
    const std::string out = (scratch / "out.bin").string();
    struct Case {
        const char *name;
        std::function<void()> change;
        int32_t result;
    };
    // Writing the same text again is accepted, so content decides and not the mere fact of a
    // write. The cut searches from size - 2 to skip the final newline, finds the one before the
    // last record and keeps it. That leaves the bytes of the tested segment alone, yet the segment
    // is refused.
    const Case cases[] = {
        {"unchanged", [] {}, kOk},
        {"written again alike", [&] { test::writeText(path, text); }, kOk},
        {"a data byte changed with a right checksum", [&] { test::writeText(path, changedRecord); }, kSourceChanged},
        {"without its last record",
         [&] { test::writeText(path, text.substr(0, text.rfind('\n', text.size() - 2) + 1)); }, kSourceChanged},
        {"removed", [&] { std::filesystem::remove(path); }, kCannotRead},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // given
        test::writeText(path, text);
        ASSERT_EQ(srecOpen(path.c_str(), "", "", 2), 0);
        std::vector<uint8_t> fileInfo(2128);
        ASSERT_EQ(toyotaOpen(path.c_str(), "", 0, 2, fileInfo.data()), 0);
        // Prepared before the change on purpose: toyotaFrame below must still notice it, so
        // preparing frames doesn't exempt them from the check.
        ASSERT_EQ(toyotaSegmentToCanOpt(2, 0, 1024), 0);
        // An output file from the case before would spoil the check that a refused call leaves
        // none.
        std::filesystem::remove(out);

        // when
        c.change();

        // then
        EXPECT_EQ(srecSegmentData(2, 0, 0x82, out.c_str(), 1, 1), c.result);
        EXPECT_EQ(std::filesystem::exists(out), c.result == kOk);
        uint8_t frame[1177];
        int32_t length = 1177;
        EXPECT_EQ(toyotaFrame(2, 0, 0, frame, &length), c.result);
        // while the file as it is now opens and converts
        char convertedPath[260] = {};
        // The refusal is tied to the earlier open, not to the file: a new read accepts each
        // variant that still exists, even the one without its last record.
        if (c.result != kCannotRead) {
            EXPECT_EQ(convertToBin(0, path.c_str(), scratch.path().string().c_str(), convertedPath, 0, 0), 0);
        }
    }
}

// Both sides of the limit: a file well above 64 MiB must still open, and one a single byte above
// 256 MiB must not.
TEST_F(Converter, srecOpen_fileSize_isLimitedTo256MiB) {
    // given: a file of 65 MiB, above the size a flash file once could have:
    // a record, then lines of blanks, then the start record
    const std::string padded = (scratch / "padded.s19").string();
    {
        // The inner scope closes the stream, so all text is on disk before the size is taken and
        // the file is opened.
        std::ofstream file(padded, std::ios::binary);
        // 07+08+10 and four times AA add up to 0x2C7, and the complement of C7 is 38. The count 07
        // is 2 address bytes, 4 data bytes and the checksum, hence the segment size of 4 below.
        file << "S1070810AAAAAAAA38\n";
        const std::string blanks(1000000, ' ');
        // 68 lines of 1,000,001 bytes are 68,000,068 bytes, just above 64 MiB (67,108,864).
        for (int i = 0; i < 68; ++i) file << blanks << '\n';
        file << "S9030000FC\n";
    }
    const std::string tooLarge = (scratch / "large.s19").string();
    test::writeText(tooLarge, "S1070810AAAAAAAA38\n");
    std::filesystem::resize_file(tooLarge, (256u << 20) + 1);  // sparse: nothing is written

    // when / then
    ASSERT_GT(std::filesystem::file_size(padded), 64u << 20);
    EXPECT_EQ(srecOpen(padded.c_str(), "", "", 2), 0);
    uint32_t size = 0;
    EXPECT_EQ(srecSegmentSize(0, 0, &size, 4), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(srecSegmentData(0, 0, 10, (scratch / "t.bin").string().c_str(), 1, 1), 0);
    EXPECT_EQ(srecOpen(tooLarge.c_str(), "", "", 2), kTooLarge);
}

// ---------------------------------------------------------------- threads

TEST_F(Converter, entryPoints_calledFromTwoThreads_seeWholeImagesOnly) {
    // given: one thread opening and closing, one reading
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        for (int i = 0; i < 200; ++i) {
            // Both files hold the same blocks and segments, so the reader's expectations fit
            // whichever is open.
            srecOpen(i % 2 ? "multi.s37" : "multi.hex", "", "", 2);
            srecClose();
        }
        stop = true;
    });

    // when / then: either no image or all of it
    while (!stop) {
        int32_t blocks = srecBlockCount();
        // The image can change between two calls, so each result is judged on its own and not
        // against the one before. EXPECT is used because a failing ASSERT would return with the
        // thread still joinable, and its destructor would end the program.
        EXPECT_TRUE(blocks == -kNoImage || blocks == 3) << blocks;
        uint32_t size = 0;
        int32_t result = srecSegmentSize(2, 0, &size, 4);
        EXPECT_TRUE((result == kNoImage && size == 0) || (result == 0 && size == 0x800)) << result;
    }
    // The thread uses stop by reference and must have finished before stop goes out of scope and
    // TearDown closes the images.
    opener.join();
}

}  // namespace
}  // namespace dornak::frelmat::sim

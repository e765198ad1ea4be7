#include <gtest/gtest.h>

#include "flash_file.h"

using namespace dornak::cli;

TEST(crc32, theZlibCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text.data()), text.size()), 0xCBF43926u);
    // in two pieces, the second continuing the first
    uint32_t first = crc32(reinterpret_cast<const uint8_t *>(text.data()), 4);
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text.data()) + 4, 5, first), 0xCBF43926u);
}

TEST(parseFlashText, srecordRecordsInAnyOrder_mergeIntoContiguousSegments) {
    // S1 at 0x1010 (2 bytes) before S1 at 0x1000 (16 bytes): one run 0x1000-0x1011; S3 elsewhere
    std::vector<Segment> image{{0x1010, {0xAA, 0xBB}}, {0x1000, Bytes(16, 0x11)}, {0x00030000, {0x01, 0x02, 0x03}}};
    std::string text = makeSrecord(image, "t", 16);
    FlashFileResult r = parseFlashText(text);
    ASSERT_TRUE(r.image.has_value()) << (r.fault ? r.fault->fault : "");
    ASSERT_EQ(r.image->segments.size(), 2u);
    EXPECT_EQ(r.image->segments[0].address, 0x1000u);
    EXPECT_EQ(r.image->segments[0].data.size(), 18u);
    EXPECT_EQ(r.image->segments[0].data[16], 0xAA);
    EXPECT_EQ(r.image->bytes, 21u);
    EXPECT_EQ(r.image->blocks, 2u);
    Bytes all = r.image->segments[0].data;
    all.insert(all.end(), r.image->segments[1].data.begin(), r.image->segments[1].data.end());
    EXPECT_EQ(r.image->crc, crc32(all.data(), all.size()));
}

TEST(parseFlashText, intelHexWithExtendedLinearAddress) {
    const std::string text =
        ":020000040001F9\n"      // base 0x00010000
        ":0400100001020304E2\n"  // 4 bytes at 0x00010010
        ":00000001FF\n";
    FlashFileResult r = parseFlashText(text);
    ASSERT_TRUE(r.image.has_value()) << (r.fault ? r.fault->fault : "");
    EXPECT_EQ(r.image->format, "Intel HEX");
    EXPECT_EQ(r.image->segments[0].address, 0x00010010u);
    EXPECT_EQ(r.image->segments[0].data, (Bytes{1, 2, 3, 4}));
}

TEST(parseFlashText, faultsNameTheirLine) {
    struct Case {
        std::string text;
        int line;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"S00600004844521B\nS1051000AABB00\n", 2, "bad checksum"},
        {"S1051000AABB8\n", 1, "odd digit count"},
        {"S4051000AABBE4\n", 1, "bad record type S4"},
        {"S1061000AABBE4\n", 1, "count byte does not match"},
        {"S1051000AABB85\nS1051001CCDD40\n", 2, "overlaps"},
        {"S1051000AABB85\nS5030002FA\n", 2, "count record does not match"},
        {"S1051000AABB85\nS9030000FC\nS1051010AABB75\n", 3, "after the end record"},
        {":0400100001020304E2\n", 0, "no end-of-file record"},
        {":0400100601020304DC\n:00000001FF\n", 1, "bad record type 06"},
    };
    for (const Case &c : cases) {
        FlashFileResult r = parseFlashText(c.text);
        ASSERT_TRUE(r.fault.has_value()) << c.text;
        EXPECT_EQ(r.fault->line, c.line) << c.text;
        EXPECT_NE(r.fault->fault.find(c.fault), std::string::npos) << c.text << ": " << r.fault->fault;
    }
    EXPECT_TRUE(parseFlashText("\x7f"
                               "ELF binary")
                    .unknownFormat);
    EXPECT_TRUE(parseFlashText("").unknownFormat);
}

// The S-record copy of a raw binary image, as the library is handed it: a
// 33-byte image takes a full record of 32 and one of 1.
TEST(toSrecordText, rawImageCopy_recordsAsTheLibraryReadsThem) {
    FlashImage image;
    Bytes data(33, 0x00);
    data[0] = 0x12;
    data[32] = 0x34;
    image.segments.push_back({0x00A00000, data});
    const std::string text = toSrecordText(image);
    EXPECT_EQ(text.substr(0, 17), "S00600004844521B\n");
    EXPECT_NE(text.find("\nS30600A000203405\nS70500000000FA\n"), std::string::npos) << text;
    FlashFileResult back = parseFlashText(text);
    ASSERT_TRUE(back.image.has_value());
    EXPECT_EQ(back.image->segments[0].data, data);
}

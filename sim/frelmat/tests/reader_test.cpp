// The S-record and Intel HEX readers: good files, files of real tools, and
// malformed input, which must give an error and never a crash or a read
// outside the text (the sanitizer build runs these).
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "image_reader.h"
#include "record_text.h"

namespace dornak::frelmat::sim {
namespace {

using test::SegmentShape;
using test::shapeOf;

std::vector<uint8_t> segmentData(const Image &image, size_t block, size_t segment) {
    std::vector<uint8_t> data;
    EXPECT_EQ(readSegment(image, image.blocks.at(block).segments.at(segment), data), 0);
    return data;
}

TEST(SrecordReader, parseSrecord_goodFile_givesHeaderDataAndStart) {
    // given
    const std::string text =
        "S00600004844521B\n"    // S0, 6 bytes follow, address 0000, "HDR", checksum 1B
        "S1070810AAAAAAAA38\n"  // S1, 7 bytes follow, address 0810, AA AA AA AA, checksum 38
        "S10508140102DB\n"      // S1, address 0814, 01 02: continues the run
        "S5030002FA\n"          // S5: 2 data records so far
        "S9030000FC\n";         // S9: start address 0000
    Image image;

    // when
    int32_t result = parseSrecord(text, image);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(shapeOf(image), (std::vector<std::vector<SegmentShape>>{{{0x0810, 6, 2}}}));
    EXPECT_EQ(segmentData(image, 0, 0), (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x02}));
    EXPECT_EQ(image.header, "HDR");
    EXPECT_TRUE(image.hasStartAddress);
    EXPECT_EQ(image.dataRecordCount, 2u);
}

TEST(SrecordReader, parseSrecord_recordTypes_giveTheirAddressLength) {
    struct Case {
        std::string text;
        uint32_t address;
        uint8_t addressLength;
        uint32_t start;
    };
    const Case cases[] = {
        // S1, address 0810 / S9 0000
        {"S1070810AAAAAAAA38\nS9030000FC\n", 0x0810, 2, 0x0000},
        // S2, address 123456, data 01 / S8 123456
        {"S205123456015D\nS8041234565F\n", 0x123456, 3, 0x123456},
        // S3, address 80000000, data 01 / S7 80000000
        {"S306800000000178\nS705800000007A\n", 0x80000000, 4, 0x80000000},
    };
    for (const Case &c : cases) {
        Image image;
        ASSERT_EQ(parseSrecord(c.text, image), 0) << c.text;
        ASSERT_EQ(image.blocks.size(), 1u);
        EXPECT_EQ(image.blocks[0].segments.at(0).address, c.address);
        EXPECT_EQ(image.blocks[0].segments.at(0).addressLength, c.addressLength);
        EXPECT_EQ(image.startAddress, c.start);
    }
}

TEST(SrecordReader, parseImage_crLfLowerCaseAndBlankLines_areAccepted) {
    // given: lower-case digits, CR LF, blanks around records, no S9
    const std::string text = "\r\n  S1070810aaaaaaaa38 \r\n\r\n\tS10508140102db\r\n";
    Image image;

    // when
    int32_t result = parseImage(text, image);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(image.format, SourceFormat::srecord);
    EXPECT_EQ(shapeOf(image), (std::vector<std::vector<SegmentShape>>{{{0x0810, 6, 2}}}));
    EXPECT_FALSE(image.hasStartAddress);
}

TEST(IntelHexReader, parseIntelHex_extendedAddresses_placeData) {
    // given
    const std::string text =
        ":020000021000EC\n"      // 02 extended segment address 1000: base 0x10000
        ":02000000ABCD86\n"      // 00 data AB CD at offset 0000: 0x10000
        ":020000040002F8\n"      // 04 extended linear address 0002: base 0x20000
        ":02FFFF000102FD\n"      // 00 data 01 02 at offset FFFF: 0x2FFFF, 0x30000
        ":0400000500020000F5\n"  // 05 start linear address 0x00020000
        ":00000001FF\n";         // 01 end of file
    Image image;

    // when
    int32_t result = parseIntelHex(text, image);

    // then: the linear record runs on into the next window
    ASSERT_EQ(result, 0);
    EXPECT_EQ(shapeOf(image),
              (std::vector<std::vector<SegmentShape>>{{{0x10000, 2, 4}}, {{0x2FFFF, 1, 4}}, {{0x30000, 1, 4}}}));
    EXPECT_EQ(segmentData(image, 0, 0), (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(segmentData(image, 1, 0), (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(segmentData(image, 2, 0), (std::vector<uint8_t>{0x02}));
    EXPECT_TRUE(image.hasStartAddress);
    EXPECT_EQ(image.startAddress, 0x00020000u);
}

TEST(IntelHexReader, parseIntelHex_segmentAddressing_wrapsWithinTheSegment) {
    // given
    const std::string text =
        ":020000022000DC\n"  // 02 extended segment address 2000: base 0x20000
        ":02FFFF00EEFF13\n"  // 00 data EE FF at offset FFFF: EE at 0x2FFFF, FF wraps to 0x20000
        ":00000001FF\n";
    Image image;

    // when
    int32_t result = parseIntelHex(text, image);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(shapeOf(image), (std::vector<std::vector<SegmentShape>>{{{0x20000, 1, 4}, {0x2FFFF, 1, 4}}}));
    EXPECT_EQ(segmentData(image, 0, 0), (std::vector<uint8_t>{0xFF}));
    EXPECT_EQ(segmentData(image, 0, 1), (std::vector<uint8_t>{0xEE}));
}

TEST(ImageReader, parseImage_malformedInput_isRefusedWithCodeAndLine) {
    struct Case {
        const char *name;
        std::string text;
        int32_t code;
        int32_t line;
    };
    const std::string good = "S1070810AAAAAAAA38\n";  // one good S1 record
    const std::string end = ":00000001FF\n";          // Intel HEX end of file
    const Case cases[] = {
        // Motorola S-record
        {"bad checksum", "S1070810AAAAAAAA39\n", kChecksum, 1},
        {"odd digit count", "S1070810AAAAAAAA3\n", kSyntax, 1},
        {"record shorter than its count", "S1070810AAAA38\n", kLength, 1},
        {"record longer than its count", "S1070810AAAAAAAA3800\n", kLength, 1},
        {"absurd count", "S1FF0810AAAAAAAA38\n", kLength, 1},
        {"count below address and checksum", good + "S1020812\n", kLength, 2},
        {"only the type", good + "S1\n", kLength, 2},
        {"only the mark", good + "S\n", kSyntax, 2},
        {"not a hex digit", "S1070810AAAAGAAA38\n", kSyntax, 1},
        {"reserved type S4", "S4030000FC\n", kSyntax, 1},
        {"type not a digit", "SX030000FC\n", kSyntax, 1},
        {"line without record mark", good + "1070810AAAAAAAA38\n", kSyntax, 2},
        {"S5 count wrong", good + "S5030003F9\n", kRecordCount, 2},    // S5: 3 records, 1 read
        {"S6 count wrong", good + "S604000002F9\n", kRecordCount, 2},  // S6: 2 records, 1 read
        {"start record with data", "S9040000AA51\n", kLength, 1},      // S9 0000, data AA
        {"overlapping data", good + "S1040812BB26\n", kOverlap, 2},    // BB at 0812, inside line 1
        // a run of contiguous records (lines 2-4) whose last one overlaps line 1
        {"overlap inside a later run",
         "S1070818AAAAAAAA30\nS1070810BBBBBBBBF4\nS1070814BBBBBBBBF0\nS1070818BBBBBBBBEC\n", kOverlap, 4},
        {"record after the end", "S9030000FC\n" + good, kEndRecord, 2},
        {"two end records", "S9030000FC\nS9030000FC\n", kEndRecord, 2},
        {"data past 4 GiB", "S308FFFFFFFE010203F6\n", kAddressRange, 1},  // 3 bytes at FFFFFFFE
        {"binary junk after a record", good + std::string("\x00\x01\xFFS1", 5) + "\n", kSyntax, 2},
        {"NUL inside a record",
         std::string("S107\x00"
                     "810AAAAAAAA38\n",
                     19),
         kSyntax, 1},
        {"huge line", "S1" + std::string(1 << 20, 'A') + "\n", kLength, 1},
        {"huge line without line end", good + "S1" + std::string(3 << 20, 'A'), kLength, 2},
        {"huge line of junk", "S1" + std::string(3 << 20, 'x') + "\n" + good, kSyntax, 1},
        // Intel HEX
        {"intel bad checksum", ":02000000ABCD87\n" + end, kChecksum, 1},
        {"intel odd digit count", ":02000000ABCD8\n" + end, kSyntax, 1},
        {"intel record shorter than its count", ":02000000AB86\n" + end, kLength, 1},
        {"intel too short", ":0000\n" + end, kLength, 1},
        {"intel unknown type", ":00000006FA\n" + end, kSyntax, 1},
        {"intel extended address of one byte", ":0100000410EB\n" + end, kLength, 1},
        {"intel end of file with data", ":01000001AA54\n", kLength, 1},
        {"intel missing end of file", ":02000000ABCD86\n", kEndRecord, 2},
        {"intel record after end of file", end + ":02000000ABCD86\n", kEndRecord, 2},
        {"intel overlapping data", ":03000000616263D7\n:02000000ABCD86\n" + end, kOverlap, 2},
        {"intel overlap inside a later run",
         ":0400080001020304EA\n:0400000005050505E8\n:0400040006060606E0\n:0400080007070707D8\n" + end, kOverlap, 4},
        {"intel data past 4 GiB",
         ":02000004FFFFFC\n"                              // base FFFF0000
         ":10FFF8000102030405060708090A0B0C0D0E0F1071\n"  // 16 bytes at FFFFFFF8
             + end,
         kAddressRange, 2},
        {"intel with an S-record line", ":02000000ABCD86\n" + good + end, kSyntax, 2},
        // Neither
        {"empty file", "", kUnknownFormat, 0},
        {"blank lines only", "\n  \r\n", kUnknownFormat, 0},
        {"binary file",
         std::string("\x7F"
                     "ELF\x01\x01\x01\x00",
                     8),
         kUnknownFormat, 1},
    };
    test::ScratchFolder scratch;
    for (const Case &c : cases) {
        Image image;
        int32_t result = parseImage(c.text, image);
        EXPECT_EQ(codeOf(result), c.code) << c.name;
        EXPECT_EQ(lineOf(result), c.line) << c.name;
        // read from a file in blocks, the same
        EXPECT_EQ(readImageFile(scratch.file("case", c.text).c_str(), image), result) << c.name;
    }
}

// Every prefix that cuts a record and every changed hex digit covered by the
// checksum must be refused.
TEST(ImageReader, parseImage_truncatedOrCorruptedText_isAlwaysRefused) {
    const std::string srecord = "S00600004844521B\nS1070810AAAAAAAA38\nS10508140102DB\nS5030002FA\nS9030000FC\n";
    const std::string intelHex =
        ":020000021000EC\n:02000000ABCD86\n:020000040002F8\n:02FFFF000102FD\n"
        ":0400000500020000F5\n:00000001FF\n";
    for (const std::string &text : {srecord, intelHex}) {
        const bool isSrecord = text[0] == 'S';
        size_t lineStart = 0;
        for (size_t cut = 0; cut < text.size(); ++cut) {
            if (cut > 0 && text[cut - 1] == '\n') lineStart = cut;
            Image image;
            int32_t result = parseImage(text.substr(0, cut), image);
            // An S-record file may stop after any whole record; Intel HEX needs its end record.
            const bool cutsRecord = text[cut] != '\n' && cut > lineStart;
            const bool lacksEnd = cut < text.size() - 1;
            if (isSrecord ? cutsRecord : lacksEnd) {
                EXPECT_NE(result, 0) << "prefix of " << cut << " bytes of\n" << text;
            }
        }
        lineStart = 0;
        for (size_t at = 0; at < text.size(); ++at) {
            if (at > 0 && text[at - 1] == '\n') lineStart = at;
            const size_t firstChecked = isSrecord ? 2 : 1;  // after "Sn" or ":"
            if (text[at] == '\n' || at - lineStart < firstChecked) continue;
            std::string changed = text;
            changed[at] = "0123456789ABCDEF"[(hexValue(text[at]) + 1) % 16];
            Image image;
            EXPECT_NE(parseImage(changed, image), 0) << "digit " << at << " changed:\n" << changed;
            for (char junk : {'\0', '\xFF', 'G', ' '}) {
                changed[at] = junk;
                EXPECT_NE(parseImage(changed, image), 0) << "junk at " << at;
            }
        }
    }
}

TEST(ImageReader, parseImage_filesOfRealTools_giveTheSameImage) {
    // given: the same three ranges written as S3, as S1/S2 and as Intel HEX
    for (const char *name : {"multi.s37", "multi.s19", "multi.hex"}) {
        Image image;

        // when
        int32_t result = readImageFile(name, image);

        // then: the bytes of every range and nothing else
        ASSERT_EQ(result, 0) << name;
        uint64_t bytes = 0;
        for (const Block &block : image.blocks)
            for (const Segment &segment : block.segments) {
                std::vector<uint8_t> data;
                ASSERT_EQ(readSegment(image, segment, data), 0) << name;
                for (size_t i = 0; i < data.size(); ++i, ++bytes)
                    ASSERT_EQ(data[i], test::multiByte(segment.address + static_cast<uint32_t>(i)))
                        << name << " at " << segment.address + i;
            }
        EXPECT_EQ(bytes, 0x200u + 0x10u + 0x800u) << name;
    }
}

// Every character at every place of a run long enough for the wide decoding
// path: a hex digit decodes to its value, anything else refuses the run.
TEST(RecordText, decodeHex_everyCharacterAtEveryPlace_decodesOrRefuses) {
    const std::string base = "0123456789abcdefABCDEF0011223344556677FF";  // 40 digits, 20 bytes
    auto reference = [](const std::string &digits, std::vector<uint8_t> &bytes) {
        bytes.clear();
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            const int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
            if (high < 0 || low < 0) return false;
            bytes.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        return true;
    };
    for (size_t at = 0; at < base.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string digits = base;
            digits[at] = static_cast<char>(c);
            std::vector<uint8_t> expected, decoded;
            unsigned sum = 0;
            const bool valid = reference(digits, expected);
            ASSERT_EQ(decodeHex(digits, decoded, sum), valid) << "character " << c << " at " << at;
            if (!valid) continue;
            ASSERT_EQ(decoded, expected) << "character " << c << " at " << at;
            unsigned expectedSum = 0;
            for (uint8_t byte : expected) expectedSum += byte;
            ASSERT_EQ(sum, expectedSum) << "character " << c << " at " << at;
        }
    }
}

TEST(ImageReader, readImageFile_missingFile_givesCannotRead) {
    Image image;
    EXPECT_EQ(readImageFile("no such file.s19", image), kCannotRead);
}

}  // namespace
}  // namespace dornak::frelmat::sim

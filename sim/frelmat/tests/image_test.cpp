// Division of an image into blocks (64 KiB windows) and segments (contiguous
// runs inside a window).
#include <gtest/gtest.h>

#include <array>

#include "fixtures.h"
#include "image.h"
#include "image_reader.h"

namespace dornak::frelmat::sim {
namespace {

using test::SegmentShape;
using test::shapeOf;
using Shape = std::vector<std::vector<SegmentShape>>;

void add(ImageBuilder &builder, uint32_t address, size_t size, uint8_t fill, uint8_t addressLength = 4,
         int64_t line = 1) {
    std::vector<uint8_t> data(size, fill);
    builder.addData(address, data.data(), data.size(), addressLength, line);
}

TEST(ImageDivision, build_recordsInAnyOrder_giveRunsInAddressOrder) {
    // given: records out of order; 0x100..0x10F and 0x110..0x11F touch, 0x200 stands apart
    ImageBuilder builder;
    add(builder, 0x30010, 4, 0xCC);
    add(builder, 0x110, 16, 0xBB);
    add(builder, 0x200, 8, 0xDD);
    add(builder, 0x100, 16, 0xAA);
    Image image;

    // when
    int32_t result = builder.build(image);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(shapeOf(image), (Shape{{{0x100, 32, 4}, {0x200, 8, 4}}, {{0x30010, 4, 4}}}));
    EXPECT_EQ(image.blocks[0].window, 0u);
    EXPECT_EQ(image.blocks[1].window, 3u);
}

TEST(ImageDivision, readSegment_recordsInAnyOrder_giveTheBytesInAddressOrder) {
    // given: S3 records of 0x30010 (4 x CC), 0x110 (16 x BB), 0x200 (8 x DD), 0x100 (16 x AA), in that order
    const std::string text =
        "S30900030010CCCCCCCCB3\n"
        "S31500000110BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB29\n"
        "S30D00000200DDDDDDDDDDDDDDDD08\n"
        "S31500000100AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA49\n";
    Image image;
    ASSERT_EQ(parseSrecord(text, image), 0);
    ASSERT_EQ(shapeOf(image), (Shape{{{0x100, 32, 4}, {0x200, 8, 4}}, {{0x30010, 4, 4}}}));

    // when
    std::vector<uint8_t> joined, last;
    ASSERT_EQ(readSegment(image, image.blocks[0].segments[0], joined), 0);
    ASSERT_EQ(readSegment(image, image.blocks[1].segments[0], last), 0);

    // then: the run at 0x100 is the AA record, then the BB record read before it
    std::vector<uint8_t> expected(16, 0xAA);
    expected.insert(expected.end(), 16, 0xBB);
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(last, (std::vector<uint8_t>{0xCC, 0xCC, 0xCC, 0xCC}));
}

TEST(ImageDivision, build_runAcrossWindows_isCutAtEachBoundary) {
    // given: one run from 0x1FFF0 to 0x3000F, 0x10020 bytes
    ImageBuilder builder;
    add(builder, 0x1FFF0, 0x10020, 0x55);
    Image image;

    // when
    int32_t result = builder.build(image);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(shapeOf(image), (Shape{{{0x1FFF0, 0x10, 4}}, {{0x20000, 0x10000, 4}}, {{0x30000, 0x10, 4}}}));
}

TEST(ImageDivision, build_addressLength_isTheWidestAndHoldsTheAddress) {
    // given: an S1 run continued by S2 records, and S1 data running on past 0xFFFF
    ImageBuilder builder;
    add(builder, 0x1000, 4, 1, 2);
    add(builder, 0x1004, 4, 2, 3);
    add(builder, 0xFFF8, 16, 3, 2);
    Image image;

    // when
    ASSERT_EQ(builder.build(image), 0);

    // then
    EXPECT_EQ(shapeOf(image), (Shape{{{0x1000, 8, 3}, {0xFFF8, 8, 2}}, {{0x10000, 8, 3}}}));
}

TEST(ImageDivision, build_overlaps_areRefusedWithTheLaterLine) {
    struct Case {
        const char *name;
        std::vector<std::array<uint32_t, 3>> records;  // address, size, line
        int32_t line;
    };
    const Case cases[] = {
        {"same start", {{0x100, 4, 1}, {0x100, 1, 2}}, 2},
        {"last byte shared", {{0x100, 4, 1}, {0x103, 4, 2}}, 2},
        {"earlier line starts higher", {{0x104, 4, 1}, {0x100, 5, 2}}, 2},
        {"inside a long record", {{0x100, 64, 1}, {0x120, 4, 2}}, 2},
        {"adjacent, then overlapping the first", {{0x100, 8, 3}, {0x108, 8, 1}, {0x104, 2, 2}}, 3},
    };
    for (const Case &c : cases) {
        ImageBuilder builder;
        for (const auto &record : c.records) add(builder, record[0], record[1], 0, 4, record[2]);
        Image image;
        int32_t result = builder.build(image);
        EXPECT_EQ(codeOf(result), kOverlap) << c.name;
        EXPECT_EQ(lineOf(result), c.line) << c.name;
    }
}

TEST(ImageDivision, readImageFile_srecCatFiles_divideAsFormatsSay) {
    // given: ranges 0xFF00..0x100FF, 0x10400..0x1040F, 0x30000..0x307FF
    const Shape s3 = {{{0xFF00, 0x100, 4}}, {{0x10000, 0x100, 4}, {0x10400, 0x10, 4}}, {{0x30000, 0x800, 4}}};
    // srec_cat writes S1 up to 0xFFFF (its last S1 record runs on past it) and S2 above
    const Shape s1s2 = {{{0xFF00, 0x100, 2}}, {{0x10000, 0x100, 3}, {0x10400, 0x10, 3}}, {{0x30000, 0x800, 3}}};
    for (const auto &[name, shape] :
         {std::pair{"multi.s37", s3}, std::pair{"multi.s19", s1s2}, std::pair{"multi.hex", s3}}) {
        Image image;

        // when
        ASSERT_EQ(readImageFile(name, image), 0) << name;

        // then
        EXPECT_EQ(shapeOf(image), shape) << name;
    }
}

}  // namespace
}  // namespace dornak::frelmat::sim

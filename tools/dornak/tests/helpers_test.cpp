#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic_names.h"
#include "helpers.h"
#include "progress.h"

using namespace dornak::cli;

TEST(parseHex, acceptedForms_giveTheBytes) {
    struct Case {
        const char *text;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"10", {0x10}},
        {"E007E807", {0xE0, 0x07, 0xE8, 0x07}},
        {"e0 07 e8 07", {0xE0, 0x07, 0xE8, 0x07}},
        {"0x22 0xF1 0x90", {0x22, 0xF1, 0x90}},
        {"0x22F190", {0x22, 0xF1, 0x90}},
        {"21:01", {0x21, 0x01}},
        {"21-01", {0x21, 0x01}},
        {"  1 0  ", {0x10}},  // digits pair up once separators are gone
    };
    for (const Case &c : cases) {
        auto bytes = parseHex(c.text);
        ASSERT_TRUE(bytes.has_value()) << c.text;
        EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
}

TEST(parseHex, malformedText_isRefused) {
    for (const char *text : {"", "   ", "1", "E007E80", "E0G7", "0x", "0xZZ", "12x4", "2 1 0", "\xC3\xA9"})
        EXPECT_FALSE(parseHex(text).has_value()) << '"' << text << '"';
}

TEST(toHex, spacedUpperCasePairs_longOnesCutForMessages) {
    EXPECT_EQ(toHex(Bytes{0x7F, 0x0a, 0x00}), "7F 0A 00");
    EXPECT_EQ(toHex(Bytes{}), "");
    EXPECT_EQ(shortHex(Bytes(3, 0x36), 3), "36 36 36");
    EXPECT_EQ(shortHex(Bytes(1026, 0x36), 3), "36 36 36 ... (1026 bytes)");
}

TEST(parseNumbers, hexAndDecimal) {
    EXPECT_EQ(parseHexNumber("7E0"), 0x7E0u);
    EXPECT_EQ(parseHexNumber("0x18DA10F1"), 0x18DA10F1u);
    for (const char *bad : {"", "0x", "123456789", "7G0", "-1"}) EXPECT_FALSE(parseHexNumber(bad).has_value()) << bad;
    EXPECT_EQ(parseDecimal("-12"), -12);
    EXPECT_EQ(parseDecimal("500"), 500);
    for (const char *bad : {"", "-", "1a", "0x10", "1234567890123"}) EXPECT_FALSE(parseDecimal(bad).has_value()) << bad;
}

TEST(describeAnswer, decodesNegativeAndPositiveAnswers) {
    struct Case {
        Bytes answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        // 7F sid nrc
        {{0x7F, 0x22, 0x31}, "negative response to ReadDataByIdentifier (0x22): 0x31 requestOutOfRange"},
        {{0x7F, 0x34, 0x78},
         "negative response to RequestDownload (0x34): 0x78 requestCorrectlyReceived-ResponsePending"},
        {{0x7F, 0x10, 0x7E},
         "negative response to DiagnosticSessionControl (0x10): 0x7E subFunctionNotSupportedInActiveSession"},
        {{0x7F, 0x27, 0x35}, "negative response to SecurityAccess (0x27): 0x35 invalidKey"},
        {{0x7F, 0xBA, 0x55}, "negative response to service 0xBA: 0x55 (no ISO 14229 name)"},
        {{0x7F, 0x22}, "negative response (too short to decode)"},
        // service id + 0x40
        {{0x62, 0xF1, 0x90, 0x41}, "positive response to ReadDataByIdentifier (0x22)"},
        {{0x58, 0x00}, "positive response to ReadDiagnosticTroubleCodesByStatus (0x18)"},
        {{0x67, 0x02}, "positive response to SecurityAccess (0x27)"},
        {{0xC1, 0xEF, 0x8F}, "positive response to StartCommunication (0x81)"},
        // neither
        {{0x01, 0x02}, ""},
        {{0x7A}, ""},
        {{}, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(describeAnswer(c.answer), c.text) << toHex(c.answer);
}

TEST(identificationText, printableValuesOfIdentificationAnswers) {
    EXPECT_EQ(identificationText({0x62, 0xF1, 0x90, 'W', 'D', '1'}), "WD1");
    EXPECT_EQ(identificationText({0x5A, 0x80, 'H', 'W'}), "HW");
    EXPECT_FALSE(identificationText({0x62, 0x01, 0x00, 0x12, 0x34}).has_value());  // binary value
    EXPECT_FALSE(identificationText({0x62, 0xF1, 0x90}).has_value());              // no value
    EXPECT_FALSE(identificationText({0x61, 0x01, 'A', 'B'}).has_value());          // other service
}

TEST(nrcName, namesTheIso14229Codes) {
    EXPECT_EQ(nrcName(0x10), "generalReject");
    EXPECT_EQ(nrcName(0x13), "incorrectMessageLengthOrInvalidFormat");
    EXPECT_EQ(nrcName(0x73), "wrongBlockSequenceCounter");
    EXPECT_EQ(nrcName(0x7F), "serviceNotSupportedInActiveSession");
    EXPECT_EQ(nrcName(0x00), "");
}

TEST(resultCodeMeaning, everyLibraryCodeHasOne) {
    for (int32_t code = -1; code >= -15; --code) EXPECT_FALSE(resultCodeMeaning(code).empty()) << code;
    EXPECT_TRUE(resultCodeMeaning(0).empty());
    EXPECT_TRUE(resultCodeMeaning(-16).empty());
    EXPECT_EQ(describeResultCode(-6), "-6 (unknown line number)");
    EXPECT_EQ(describeResultCode(12), "12");
}

TEST(parseLineParameter, numberOneToFiveAndHexValue) {
    auto p = parseLineParameter("3=F401");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->number, 3);
    EXPECT_EQ(p->value, (Bytes{0xF4, 0x01}));
    for (const char *text : {"0=01", "6=01", "31=01", "=01", "3=", "3", "3=F4G1", "a=01"})
        EXPECT_FALSE(parseLineParameter(text).has_value()) << text;
}

TEST(formatProgressBar, percentElapsedAndRemaining) {
    EXPECT_EQ(formatProgressBar(0, 1.0, std::nullopt, 10), "[----------]   0%  elapsed 0:01  remaining --:--");
    EXPECT_EQ(formatProgressBar(50, 10.0, 10.0, 10), "[#####-----]  50%  elapsed 0:10  remaining 0:10");
    EXPECT_EQ(formatProgressBar(25, 30.0, 90.0, 4), "[#---]  25%  elapsed 0:30  remaining 1:30");
    // Out-of-range values from a confused interface are clamped.
    EXPECT_EQ(formatProgressBar(150, 5.0, 0.0, 4), "[####] 100%  elapsed 0:05  remaining 0:00");
    EXPECT_EQ(formatProgressBar(-3, 5.0, std::nullopt, 4), "[----]   0%  elapsed 0:05  remaining --:--");
    EXPECT_EQ(formatDuration(3723.9), "1:02:03");
    EXPECT_EQ(formatDuration(-1), "0:00");
}

namespace {

// Reads S-record text back into (type, address, data) and checks each
// record's count and checksum.
struct Record {
    char type;
    uint32_t address;
    Bytes data;
};
std::vector<Record> readBack(const std::string &text) {
    std::vector<Record> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
        std::string line = text.substr(start, end - start);
        start = end + 1;
        EXPECT_EQ(line[0], 'S');
        auto bytes = parseHex(line.substr(2));
        EXPECT_TRUE(bytes.has_value()) << line;
        EXPECT_EQ(bytes->at(0), bytes->size() - 1) << "count: " << line;
        unsigned sum = 0;
        for (uint8_t b : *bytes) sum += b;
        EXPECT_EQ(sum & 0xFF, 0xFFu) << "checksum: " << line;
        std::size_t addressBytes = line[1] == '3' || line[1] == '7' ? 4 : 2;
        uint32_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i) address = address << 8 | bytes->at(1 + i);
        records.push_back({line[1], address, Bytes(bytes->begin() + 1 + addressBytes, bytes->end() - 1)});
    }
    return records;
}

}  // namespace

TEST(makeSrecord, recordsCarryCountChecksumAndTheImage) {
    // Given two segments, one of them longer than a record.
    Bytes first(40);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    std::vector<Segment> image{{0x00010000, first}, {0x00030000, {0xDE, 0xAD}}};

    // When
    std::string text = makeSrecord(image, "hdr", 32);
    std::vector<Record> records = readBack(text);

    // Then: S0 "hdr", S3 records of at most 32 bytes, the standard S7 end.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(text.substr(0, text.find('\n')), "S0060000686472BB");
    EXPECT_EQ(records[1].type, '3');
    EXPECT_EQ(records[1].address, 0x00010000u);
    EXPECT_EQ(records[1].data, Bytes(first.begin(), first.begin() + 32));
    EXPECT_EQ(records[2].address, 0x00010020u);
    EXPECT_EQ(records[2].data, Bytes(first.begin() + 32, first.end()));
    EXPECT_EQ(records[3].address, 0x00030000u);
    EXPECT_EQ(records[3].data, (Bytes{0xDE, 0xAD}));
    EXPECT_EQ(text.substr(text.rfind('S')), "S70500000000FA\n");
}

TEST(RateEstimator, bytesPerSecondOverTheWindow_soAStallFadesOut) {
    RateEstimator rate(5.0);
    EXPECT_FALSE(rate.remainingSeconds(1000).has_value());  // nothing to go by yet
    rate.add(0.0, 0);
    rate.add(1.0, 100);
    EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 100.0);
    EXPECT_DOUBLE_EQ(*rate.remainingSeconds(1000), 9.0);
    // a 10 s stall, then 400 bytes a second: after the window only the new pace counts
    rate.add(11.0, 100);
    for (int t = 12; t <= 17; ++t) rate.add(t, 100 + 400u * static_cast<uint64_t>(t - 11));
    EXPECT_NEAR(*rate.bytesPerSecond(), 400.0, 1e-9);
    EXPECT_DOUBLE_EQ(*rate.remainingSeconds(2500), 0.0);
}

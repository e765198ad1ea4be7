#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "helpers.h"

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

TEST(toHex, spacedUpperCasePairs) {
    EXPECT_EQ(toHex(Bytes{0x7F, 0x0a, 0x00}), "7F 0A 00");
    EXPECT_EQ(toHex(Bytes{}), "");
}

TEST(describeAnswer, decodesNegativeAndPositiveAnswers) {
    struct Case {
        Bytes answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        // 7F sid nrc
        {{0x7F, 0x22, 0x31}, "negative response to ReadDataByIdentifier (0x22): 0x31 requestOutOfRange"},
        {{0x7F, 0x34, 0x78}, "negative response to RequestDownload (0x34): 0x78 requestCorrectlyReceived-ResponsePending"},
        {{0x7F, 0x10, 0x7E}, "negative response to DiagnosticSessionControl (0x10): 0x7E subFunctionNotSupportedInActiveSession"},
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

TEST(lineTables, knownAndUnknownNumbers) {
    const std::vector<int> can = {17, 18, 47, 48, 57, 58};
    const std::vector<int> kline = {2, 6, 7, 9, 10, 11, 12, 13, 14, 31, 33, 37, 38, 39, 41, 42, 43};
    const std::vector<int> unknown = {-1, 0, 1, 3, 5, 8, 15, 16, 19, 30, 32, 36, 40, 44, 46, 49, 56, 59, 100};
    for (int line : can) EXPECT_TRUE(isCanLine(line) && !isKLine(line) && isKnownLine(line)) << line;
    for (int line : kline) EXPECT_TRUE(isKLine(line) && !isCanLine(line) && isKnownLine(line)) << line;
    for (int line : unknown) EXPECT_FALSE(isKnownLine(line)) << line;
}

TEST(bindingRecord, initKindOnlyForKLineTypes1456) {
    EXPECT_EQ(bindingRecord(1, false), (Bytes{0x01, 0x00}));
    EXPECT_EQ(bindingRecord(4, true), (Bytes{0x04, 0x01}));
    EXPECT_EQ(bindingRecord(6, false), (Bytes{0x06, 0x00}));
    EXPECT_EQ(bindingRecord(2, true), (Bytes{0x02}));
    EXPECT_EQ(bindingRecord(3, true), (Bytes{0x03}));
    EXPECT_EQ(bindingRecord(14, false), (Bytes{0x0E}));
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
    EXPECT_EQ(formatProgressBar(0, 1.0, 10), "[----------]   0%  elapsed 0:01  remaining --:--");
    EXPECT_EQ(formatProgressBar(50, 10.0, 10), "[#####-----]  50%  elapsed 0:10  remaining 0:10");
    EXPECT_EQ(formatProgressBar(25, 30.0, 4), "[#---]  25%  elapsed 0:30  remaining 1:30");
    // Out-of-range values from a confused interface are clamped.
    EXPECT_EQ(formatProgressBar(150, 5.0, 4), "[####] 100%  elapsed 0:05  remaining 0:00");
    EXPECT_EQ(formatProgressBar(-3, 5.0, 4), "[----]   0%  elapsed 0:05  remaining --:--");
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

TEST(xorKey, xorsTheSeedWithTheConstantsLowBytes) {
    EXPECT_EQ(xorKey({0x11, 0x22, 0x33, 0x44}, 0x5A5AA5A5), (Bytes{0x4B, 0x78, 0x96, 0xE1}));
    EXPECT_EQ(xorKey({0x12, 0x34}, 0x5A5AA5A5), (Bytes{0xB7, 0x91}));
}

TEST(checkLinkOptions, badInputIsAUsageError) {
    LinkOptions good;
    good.line = 17;
    good.protocol = 3;
    good.address = "E007E807";
    good.params = {"3=F401"};
    LinkSetup setup = checkLinkOptions(good);
    EXPECT_EQ(setup.addressing, (Bytes{0xE0, 0x07, 0xE8, 0x07}));
    ASSERT_EQ(setup.params.size(), 1u);
    EXPECT_EQ(setup.params[0].number, 3);

    struct Case {
        const char *what;
        void (*change)(LinkOptions &);
    };
    const std::vector<Case> cases = {
        {"unknown line", [](LinkOptions &o) { o.line = 5; }},
        {"protocol 0", [](LinkOptions &o) { o.protocol = 0; }},
        {"protocol 15", [](LinkOptions &o) { o.protocol = 15; }},
        {"init kind", [](LinkOptions &o) { o.init = "slow"; }},
        {"malformed address", [](LinkOptions &o) { o.address = "E0G7E807"; }},
        {"short CAN address", [](LinkOptions &o) { o.address = "E007E8"; }},
        {"29-bit type needs 8 bytes", [](LinkOptions &o) { o.protocol = 9; }},
        {"timeout", [](LinkOptions &o) { o.timeoutMs = 0; }},
        {"parameter", [](LinkOptions &o) { o.params = {"7=01"}; }},
    };
    for (const Case &c : cases) {
        LinkOptions options = good;
        c.change(options);
        EXPECT_THROW(checkLinkOptions(options), UsageError) << c.what;
    }
}

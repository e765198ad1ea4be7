// The configuration and protocol files: the K-line and CAN patchers on
// in-memory fixtures, the loaders on hand-made files in a temporary
// directory, and the mapping of download failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/library_state.h"
#include "library_fixture.h"
#include "platform/platform.h"
#include "protocol/protocol_files.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One 45-byte line of a K-line protocol file: the text padded with blanks
// to 43 columns, then CR LF.
std::string kLine(std::string s) {
    s.resize(43, ' ');
    return s + "\r\n";
}

// A baud column (columns 29-33) placed into a line.
std::string withBaud(const std::string &start, const std::string &baud) {
    std::string s = start;
    s.resize(29, ' ');
    return kLine(s + baud);
}

// ------------------------------------------------------------- K-line

struct TimingCase {
    const char *name;
    std::string line;  // columns 0-14
    int16_t w5, p3, p2, p4;
    std::string expected;  // columns 0-14 afterwards
};

class ProtocolKLineTimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ProtocolKLineTimingTest, patchKLineTimings_writesRecognisedLines) {
    const TimingCase &c = GetParam();
    // given
    Bytes file = text(kLine(c.line));
    // when
    patchKLineTimings(file, c.w5, c.p3, c.p2, c.p4);
    // then
    EXPECT_EQ(std::string(file.begin(), file.begin() + 15), c.expected);
    EXPECT_EQ(std::string(file.begin() + 15, file.end()), kLine(c.line).substr(15));
}

//                                           0    5    1 1 1
//                                                     0 2 4
INSTANTIATE_TEST_SUITE_P(
    ProtocolKLineTimings, ProtocolKLineTimingTest,
    ::testing::Values(TimingCase{"w5Value300", "Wtime5xxxxxxm N", 300, -1, -1, -1, "Wtime5  300Mm N"},
                      TimingCase{"w5Value12000", "Wtime5xxxxxxm N", 12000, -1, -1, -1, "Wtime512000Mm N"},
                      TimingCase{"w5Negative", "Wtime5xxxxxxm N", -5, -1, -1, -1, "Wtime5   -5Mm N"},
                      TimingCase{"w5Keep32767", "Wtime5xxxxxxm N", 32767, 1, 1, 1, "Wtime5xxxxxxm N"},
                      TimingCase{"w5KeepMinus1", "Wtime5xxxxxxm N", -1, 1, 1, 1, "Wtime5xxxxxxm N"},
                      // six characters do not fit the five columns: the line stays as it is
                      TimingCase{"w5TooWide", "Wtime5xxxxxxm N", -12000, -1, -1, -1, "Wtime5xxxxxxm N"},
                      TimingCase{"p3", "Ptime3xxxxxxm N", -1, 55, 1, 1, "Ptime3   55Mm N"},
                      TimingCase{"p2", "Ptime2xxxxxxM N", -1, 1, 250, 1, "Ptime2  250MM N"},
                      TimingCase{"p4", "Ptime4xxxxxxm N", -1, 1, 1, 5, "Ptime4    5Mm N"},
                      // P2 wants 'M' in column 12; P3 'm'
                      TimingCase{"p2WrongUnit", "Ptime2xxxxxxm N", 1, 1, 250, 1, "Ptime2xxxxxxm N"},
                      TimingCase{"noN", "Wtime5xxxxxxm X", 300, -1, -1, -1, "Wtime5xxxxxxm X"},
                      TimingCase{"p1NotATimingLine", "Ptime1xxxxxxM N", 9, 9, 9, 9, "Ptime1xxxxxxM N"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProtocolKLineFile, patchKLineTimings_shortLastLineIsExaminedWithinItsBytes) {
    // given: a full line, then 14 bytes (no column 14)
    Bytes file = text(kLine("Wtime5xxxxxxm N") + "Ptime3xxxxxxm ");
    Bytes before = file;
    // when
    patchKLineTimings(file, 300, 55, -1, -1);
    // then
    EXPECT_EQ(std::string(file.begin(), file.begin() + 15), "Wtime5  300Mm N");
    EXPECT_TRUE(std::equal(file.begin() + 45, file.end(), before.begin() + 45));
}

class ProtocolKLineBaudTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setDebugSink([this](const char *t) { shown += t; });
    }
    void TearDown() override { platform::setDebugSink(nullptr); }
    std::string shown;
};

TEST_F(ProtocolKLineBaudTest, patchKLineBaudRate_keepsMarkedColumnsAndReportsColumn29) {
    // given
    Bytes file = text(withBaud("SPEED", "10400") +  // replaced
                      withBaud("ADDR", "-    ") +   // '-' in column 29: kept
                      withBaud("FIVE", "    5") +   // four blanks and 5: kept
                      withBaud("GAP", "     "));    // replaced
    // when
    patchKLineBaudRate(file, 9600);
    // then
    EXPECT_EQ(std::string(file.begin() + 29, file.begin() + 34), " 9600");
    EXPECT_EQ(std::string(file.begin() + 45 + 29, file.begin() + 45 + 34), "-    ");
    EXPECT_EQ(std::string(file.begin() + 90 + 29, file.begin() + 90 + 34), "    5");
    EXPECT_EQ(std::string(file.begin() + 135 + 29, file.begin() + 135 + 34), " 9600");
    EXPECT_EQ(shown, "1 \n- \n  \n  \n");
}

TEST_F(ProtocolKLineBaudTest, patchKLineBaudRate_minus1_changesNothingAndIsSilent) {
    // given
    Bytes file = text(withBaud("SPEED", "10400"));
    Bytes before = file;
    // when
    patchKLineBaudRate(file, -1);
    // then
    EXPECT_EQ(file, before);
    EXPECT_EQ(shown, "");
}

TEST_F(ProtocolKLineBaudTest, patchKLineBaudRate_lastLineEndingInsideColumn_isKept) {
    // given: a full line, then a line of 31 bytes
    std::string partial = withBaud("SPEED", "10400").substr(0, 31);
    Bytes file = text(withBaud("SPEED", "10400") + partial);
    // when
    patchKLineBaudRate(file, 9600);
    // then
    EXPECT_EQ(std::string(file.begin() + 45, file.end()), partial);
    EXPECT_EQ(std::string(file.begin() + 29, file.begin() + 34), " 9600");
}

TEST(ProtocolKLineFile, patchKLineAddress_replacesOnlyFirstMark) {
    // given
    Bytes file = text("ADDR  XX ECU  XX tester");
    Bytes none = text("ADDR  -- ECU");
    // when
    patchKLineAddress(file, 0x3A);
    patchKLineAddress(none, 0x3A);
    // then
    EXPECT_EQ(std::string(file.begin(), file.end()), "ADDR  3A ECU  XX tester");
    EXPECT_EQ(std::string(none.begin(), none.end()), "ADDR  -- ECU");
}

// ---------------------------------------------------------------- CAN

const uint8_t kId1[4] = {0xE8, 0x07, 0x00, 0x00};     // 0x07E8, low byte first
const uint8_t kId2[4] = {0xE0, 0x07, 0x00, 0x00};     // 0x07E0
const uint8_t kExtId1[4] = {0xF1, 0x10, 0xDA, 0x18};  // 0x18DA10F1
const uint8_t kExtId2[4] = {0x10, 0xF1, 0xDA, 0x18};  // 0x18DAF110

TEST(ProtocolCanFile, patchCanProtocol_writesIdentifiersTimingsAndOptions) {
    // given
    Bytes file = {
        0x41, 0x54,                          //  0 A: one byte (a 'T' that is no record)
        0x43, 0x54, 0x05, 0x00, 0x00, 0x00,  //  2 C: five bytes
        0x66, 0x00, 0x00, 0x00,              //  8 f 0: 11-bit identifiers
        0x50, 0x01, 0x00, 0x00,              // 12 P 1: identifier 1
        0x51, 0x02, 0x00, 0x00,              // 16 Q 2: identifier 2
        0x54, 0x05, 0x00, 0x00,              // 20 T 5
        0x54, 0x0B, 0x00, 0x00,              // 24 T 11
        0x54, 0x04, 0x00, 0x00,              // 28 T 4
        0x54, 0x02, 0x00, 0x00,              // 32 T 2
        0x54, 0x03, 0x00, 0x00,              // 36 T 3: not written
        0x66, 0x01, 0x00, 0x00,              // 40 f 1
        0x66, 0x03, 0x00, 0x00,              // 44 f 3
        0x66, 0x04, 0x00, 0x00,              // 48 f 4
        0x66, 0x06, 0x00, 0x00,              // 52 f 6
        0x66, 0x02, 0x00, 0x00,              // 56 f 2: not written
    };
    // when
    patchCanProtocol(file, kId1, kId2, 400, 20, 0x1234, -2, 0x11, 0x22, 0x02);
    // then
    Bytes expected = {
        0x41, 0x54, 0x43, 0x54, 0x05, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00, 0x50, 0x01, 0x07, 0xE8,  // MSB first
        0x51, 0x02, 0x07, 0xE0, 0x54, 0x05, 0x90, 0x01,                          // 400 = 0x0190, low byte first
        0x54, 0x0B, 0x14, 0x00, 0x54, 0x04, 0x34, 0x12, 0x54, 0x02, 0xFE, 0xFF,  // -2
        0x54, 0x03, 0x00, 0x00, 0x66, 0x01, 0x03, 0x00,                          // 3 because option 6 is written
        0x66, 0x03, 0x02, 0x00, 0x66, 0x04, 0x11, 0x00, 0x66, 0x06, 0x22, 0x00, 0x66, 0x02, 0x00, 0x00,
    };
    EXPECT_EQ(file, expected);
}

TEST(ProtocolCanFile, patchCanProtocol_extendedIdentifiers_useSixByteRecords) {
    // given
    Bytes file = {
        0x66, 0x00, 0x01, 0x00,              //  0 f 0: 29-bit identifiers
        0x50, 0x01, 0x00, 0x00, 0x00, 0x00,  //  4 P 1, 4 identifier bytes
        0x50, 0x02, 0x00, 0x00, 0x00, 0x00,  // 10 P 2
        0x54, 0x05, 0x00, 0x00,              // 16 T 5: found only if in step
    };
    // when
    patchCanProtocol(file, kExtId1, kExtId2, 0x0032, -1, -1, -1, 0, 0, 0);
    // then
    Bytes expected = {
        0x66, 0x00, 0x01, 0x00, 0x50, 0x01, 0x18, 0xDA, 0x10, 0xF1,
        0x50, 0x02, 0x18, 0xDA, 0xF1, 0x10, 0x54, 0x05, 0x32, 0x00,
    };
    EXPECT_EQ(file, expected);
}

TEST(ProtocolCanFile, patchCanProtocol_optionOneStaysWithoutOptionSix) {
    // given: as under protocol type 7, option 4 set and option 6 zero
    Bytes file = {
        0x66, 0x01, 0x00, 0x00,  // f 1
        0x66, 0x04, 0x00, 0x00,  // f 4
        0x66, 0x06, 0x00, 0x00,  // f 6
    };
    // when
    patchCanProtocol(file, kId1, kId2, -1, -1, -1, -1, 0x55, 0, 0);
    // then
    Bytes expected = {
        0x66, 0x01, 0x00, 0x00, 0x66, 0x04, 0x55, 0x00, 0x66, 0x06, 0x00, 0x00,
    };
    EXPECT_EQ(file, expected);
}

TEST(ProtocolCanFile, patchCanProtocol_minus1AndZeroKeepTheFileAndTruncatedRecordEndsWalk) {
    // given
    Bytes file = {
        0x54, 0x05, 0xAA, 0xBB,  // T 5
        0x66, 0x04, 0xCC, 0x00,  // f 4
        0x54, 0x02, 0xDD,        // T 2 cut short by the end of the file
    };
    Bytes before = file;
    // when
    patchCanProtocol(file, kId1, kId2, -1, -1, -1, 0x0101, 0, 0, 0);
    // then
    EXPECT_EQ(file, before);
}

TEST(ProtocolCanFile, patchCanProtocol_laterRecordWins_andWidthSwitchedLateStaysInsideRecord) {
    // given: identifier 2 given twice; extended identifiers switched on only
    // after the 4-byte record of identifier 1
    Bytes file = {
        0x51, 0x02, 0x00, 0x00,              //  0 Q 2 (replaced by the later one)
        0x50, 0x01, 0x00, 0x00,              //  4 P 1, 2 identifier bytes
        0x66, 0x00, 0x01, 0x00,              //  8 f 0: 29-bit from here on
        0x51, 0x02, 0x00, 0x00, 0x00, 0x00,  // 12 Q 2, 4 identifier bytes
    };
    // when
    patchCanProtocol(file, kExtId1, kExtId2, -1, -1, -1, -1, 0, 0, 0);
    // then
    Bytes expected = {
        0x51, 0x02, 0x00, 0x00, 0x50, 0x01, 0x18, 0xDA,  // cut at the record's end
        0x66, 0x00, 0x01, 0x00,                          // intact
        0x51, 0x02, 0x18, 0xDA, 0xF1, 0x10,
    };
    EXPECT_EQ(file, expected);
}

// ------------------------------------------------------------ loaders

class ProtocolLoaderTest : public ModuleDirectoryTest {
protected:
    ProtocolLoaderTest() : ModuleDirectoryTest("dornak_files_") {}
};

// A configuration file of the given length; the library writes bytes 6-8
// and 13-14 of a 28-byte one.
Bytes configuration(size_t length) { return Bytes(length, '.'); }

struct ConfigurationCase {
    const char *name;
    size_t length;
    bool kLine;
    std::string patched;  // bytes 6-8 and 13-14 afterwards
};

class ProtocolConfigurationTest : public ProtocolLoaderTest, public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ProtocolConfigurationTest, configurationLoaders_patchOnly28Bytes) {
    const ConfigurationCase &c = GetParam();
    // given
    write("C_Lodge.68k", configuration(c.length));
    // when
    int32_t r = c.kLine ? loadKLineConfiguration(7, "K1") : loadCanConfiguration("C02", "C4");
    // then
    EXPECT_EQ(r, 1);
    ASSERT_EQ(fake().loaded.size(), 1u);
    EXPECT_EQ(fake().loaded[0].kind, 5);
    Bytes expected = configuration(c.length);
    if (c.length == 28) {
        std::copy(c.patched.begin(), c.patched.begin() + 3, expected.begin() + 6);
        std::copy(c.patched.begin() + 3, c.patched.end(), expected.begin() + 13);
    }
    EXPECT_EQ(fake().loaded[0].bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(ProtocolConfigurations, ProtocolConfigurationTest,
                         ::testing::Values(ConfigurationCase{"kLine28", 28, true, ".07K1"},
                                           ConfigurationCase{"can28", 28, false, "C02C4"},
                                           ConfigurationCase{"kLine27", 27, true, ""},
                                           ConfigurationCase{"kLine29", 29, true, ""},
                                           ConfigurationCase{"can29", 29, false, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProtocolLoaderTest, loaders_emptyOrMissingFile_giveMinus2WithoutCall) {
    // given
    write("C_Lodge.68k", {});
    write("P_Amber.68K", {});
    const uint8_t id[4] = {};
    // when / then
    EXPECT_EQ(loadKLineConfiguration(2, "K1"), -2);
    EXPECT_EQ(loadCanConfiguration("C01", "C2"), -2);
    EXPECT_EQ(loadKLineProtocolWithAddress("P_Amber.68K", 0x10, 1, 1, 1, 1, 1), -2);
    EXPECT_EQ(loadKLineProtocol("P_Ember.68K", 1, 1, 1, 1, 1), -2);  // missing
    EXPECT_EQ(loadCanProtocol("P_Delta.pro", id, id, 1, 1, 1, 1, 1, 1, 1, true), -2);
    EXPECT_EQ(fake().callCount("_HvLoadProtocolFile"), 0);
}

TEST_F(ProtocolLoaderTest, loadKLineProtocolWithAddress_patchesAddressTimingsAndBaud) {
    // given
    std::string file = kLine("Wtime5  300Mm N") + withBaud("SPEED", "10400") + kLine("ADDR  XX ECU");
    write("P_Birch.68k", text(file));
    // when
    int32_t r = loadKLineProtocolWithAddress("P_Birch.68k", 0x33, 25, -1, -1, -1, 9600);
    // then
    EXPECT_EQ(r, 1);
    ASSERT_EQ(fake().loaded.size(), 1u);
    EXPECT_EQ(fake().loaded[0].kind, 4);
    std::string expected = kLine("Wtime5   25Mm N").replace(29, 5, " 9600") + withBaud("SPEED", " 9600") +
                           kLine("ADDR  33 ECU").replace(29, 5, " 9600");
    EXPECT_EQ(std::string(fake().loaded[0].bytes.begin(), fake().loaded[0].bytes.end()), expected);
}

TEST_F(ProtocolLoaderTest, loadCanProtocol_withoutPatchFlag_sendsFileUnchanged) {
    // given
    Bytes file = {0x50, 0x01, 0x07, 0xE8, 0x54, 0x05, 0x64, 0x00};  // P 1 07E8, T 5 100
    write("P_Pine.pro", file);
    // when
    int32_t r = loadCanProtocol("P_Pine.pro", kId1, kId2, 400, -1, -1, -1, 1, 1, 1, false);
    // then
    EXPECT_EQ(r, 1);
    ASSERT_EQ(fake().loaded.size(), 1u);
    EXPECT_EQ(fake().loaded[0].kind, 22);
    EXPECT_EQ(fake().loaded[0].bytes, file);
}

// Outcome of a refused download, by loader.
enum class Loader { KLineConfiguration, CanConfiguration, KLineProtocol, CanProtocol };

struct FailureCase {
    const char *name;
    Loader loader;
    FailWith error;
    int32_t expected;
    uint8_t initRequestedAfter;  // initRequested starts at 1
};

class ProtocolDownloadFailureTest : public ProtocolLoaderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProtocolDownloadFailureTest, refusedDownload_mapsErrorCode) {
    const FailureCase &c = GetParam();
    // given
    write("C_Lodge.68k", configuration(28));
    write("P_Inlet.68K", text(kLine("Wtime5  300Mm N")));
    write("P_Delta.pro", {0x54, 0x05, 0x00, 0x00});
    state().initRequested = 1;
    fake().failNext("_HvLoadProtocolFile", 1, c.error);
    const uint8_t id[4] = {};
    // when
    int32_t r = 0;
    switch (c.loader) {
    case Loader::KLineConfiguration:
        r = loadKLineConfiguration(2, "K1");
        break;
    case Loader::CanConfiguration:
        r = loadCanConfiguration("C01", "C2");
        break;
    case Loader::KLineProtocol:
        r = loadKLineProtocol("P_Inlet.68K", -1, -1, -1, -1, -1);
        break;
    case Loader::CanProtocol:
        r = loadCanProtocol("P_Delta.pro", id, id, 1, -1, -1, -1, 0, 0, 0, true);
        break;
    }
    // then
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(state().initRequested.load(), c.initRequestedAfter);
}

INSTANTIATE_TEST_SUITE_P(ProtocolDownloadFailures, ProtocolDownloadFailureTest,
                         ::testing::Values(FailureCase{"kLineConfigNoInfo", Loader::KLineConfiguration, {0, 0}, -1, 1},
                                           FailureCase{"kLineConfig30", Loader::KLineConfiguration, {1, 30}, -4, 1},
                                           FailureCase{"kLineConfig41", Loader::KLineConfiguration, {1, 41}, -4, 0},
                                           FailureCase{"kLineConfigOther", Loader::KLineConfiguration, {1, 7}, -1, 1},
                                           FailureCase{"canConfig41", Loader::CanConfiguration, {1, 41}, -4, 1},
                                           FailureCase{"canConfig30", Loader::CanConfiguration, {1, 30}, -4, 1},
                                           FailureCase{"kLineProtocol30", Loader::KLineProtocol, {1, 30}, -4, 1},
                                           FailureCase{"kLineProtocol41", Loader::KLineProtocol, {1, 41}, -1, 1},
                                           FailureCase{"canProtocolNoInfo", Loader::CanProtocol, {0, 30}, -1, 1},
                                           FailureCase{"canProtocol41", Loader::CanProtocol, {1, 41}, -1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProtocolLoaderTest, loaders_missingEntryPoint_giveMinus2) {
    // given
    write("C_Lodge.68k", configuration(28));
    write("P_Inlet.68K", text(kLine("Wtime5  300Mm N")));
    fake().removeSlot("_HvLoadProtocolFile");
    // when / then
    EXPECT_EQ(loadKLineConfiguration(2, "K1"), -2);
    EXPECT_EQ(loadKLineProtocol("P_Inlet.68K", -1, -1, -1, -1, -1), -2);
}

}  // namespace
}  // namespace dornak::test

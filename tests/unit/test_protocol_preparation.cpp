// Protocol preparation: the two lazy tests, the downloads with the protocol
// file table, and the preparation sequence of the frame exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library_state.h"
#include "library_fixture.h"
#include "line/comline.h"
#include "platform/platform.h"
#include "protocol/preparation.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string kLine(std::string s) {
    s.resize(43, ' ');
    return s + "\r\n";
}

// K-line protocol files: the name, a W5 line and an address mark.
Bytes kLineFile(const std::string &name) {
    std::string s = kLine(name) + kLine("Wtime5xxxxxxm N") + kLine("ADDR  XX");
    return Bytes(s.begin(), s.end());
}

// CAN protocol files: the name (read as a 'P' record of subtype '_' and
// single bytes), then one record of each kind the library writes.
Bytes canFile(const std::string &name) {
    Bytes f(name.begin(), name.end());
    const Bytes records = {
        0x66, 0x00, 0x00, 0x00,  // +0  f 0: 11-bit identifiers
        0x50, 0x01, 0x00, 0x00,  // +4  P 1
        0x50, 0x02, 0x00, 0x00,  // +8  P 2
        0x54, 0x05, 0xAA, 0xAA,  // +12 T 5
        0x54, 0x0B, 0xAA, 0xAA,  // +16 T 11
        0x54, 0x04, 0xAA, 0xAA,  // +20 T 4
        0x54, 0x02, 0xAA, 0xAA,  // +24 T 2
        0x66, 0x01, 0xAA, 0x00,  // +28 f 1
        0x66, 0x03, 0xAA, 0x00,  // +32 f 3
        0x66, 0x04, 0xAA, 0x00,  // +36 f 4
        0x66, 0x06, 0xAA, 0x00,  // +40 f 6
    };
    f.insert(f.end(), records.begin(), records.end());
    return f;
}

const char *const kKLineFiles[] = {"P_Amber.68K", "P_Birch.68k", "P_Cedar.68K", "P_Ember.68K",  "P_Fjord.68k",
                                   "P_Grove.68K", "P_Heath.68k", "P_Inlet.68K", "P_Juniper.68k"};
const char *const kCanFiles[] = {"P_Delta.pro",  "P_Kestrel.pro", "P_Larch.pro", "P_Maple.pro",
                                 "P_Nettle.pro", "P_Osprey.pro",  "P_Pine.pro"};

class PreparationTest : public ModuleDirectoryTest {
protected:
    PreparationTest() : ModuleDirectoryTest("dornak_prep_") {}
    void SetUp() override {
        ModuleDirectoryTest::SetUp();
        write("C_Lodge.68k", Bytes(28, '.'));
        for (const char *name : kKLineFiles) write(name, kLineFile(name));
        for (const char *name : kCanFiles) write(name, canFile(name));
        state().line = std::make_unique<CComLine>();
    }
    CComLine &line() { return *state().line; }
    void givenCanLine(int32_t type, const char *name = "C01") {
        std::memcpy(line().lineName, name, 4);
        line().lineCode = 100;
        line().protocolType = type;
        std::memcpy(line().protocolCode, "C2", 2);
    }
    void givenKLine(int32_t type, int32_t initKind) {
        line().lineCode = 2;
        line().protocolType = type;
        line().initKind = initKind;
        std::memcpy(line().protocolCode, "K1", 2);
    }
    std::string loadedText(size_t i) {
        return std::string(fake().loaded.at(i).bytes.begin(), fake().loaded.at(i).bytes.end());
    }
};

// ------------------------------------------------- protocol file table

struct FileCase {
    int32_t type;
    int32_t initKind;
    const char *file;
    bool addressPatched;  // "XX" becomes the ECU address
    bool timingsPatched;  // the W5 line receives w5Min
};

class PreparationFileTableTest : public PreparationTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(PreparationFileTableTest, downloadProtocolFile_choosesFileByTypeAndInitKind) {
    const FileCase &c = GetParam();
    // given
    if (c.type == 3 || c.type >= 7) {
        givenCanLine(c.type);
    } else {
        givenKLine(c.type, c.initKind);
    }
    line().ecuAddress = 0x33;
    line().w5Min = 25;
    int32_t r = 0;
    // when
    bool ok = downloadProtocolFile(line(), r);
    // then
    EXPECT_TRUE(ok);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(line().protocolLoaded, 1);
    ASSERT_EQ(fake().loaded.size(), 1u);
    std::string sent = loadedText(0);
    EXPECT_EQ(sent.substr(0, std::strlen(c.file)), c.file);
    bool kLineFile = c.type != 3 && c.type < 7;
    EXPECT_EQ(fake().loaded[0].kind, kLineFile ? 4 : 22);
    if (kLineFile) {
        EXPECT_EQ(sent.substr(90, 8), c.addressPatched ? "ADDR  33" : "ADDR  XX");
        EXPECT_EQ(sent.substr(45, 15), c.timingsPatched ? "Wtime5   25Mm N" : "Wtime5xxxxxxm N");
    }
}

INSTANTIATE_TEST_SUITE_P(
    PreparationFileTable, PreparationFileTableTest,
    ::testing::Values(FileCase{1, 1, "P_Amber.68K", true, true}, FileCase{1, 2, "P_Birch.68k", true, true},
                      FileCase{2, 0, "P_Cedar.68K", true, false}, FileCase{2, 2, "P_Cedar.68K", true, false},
                      FileCase{3, 0, "P_Delta.pro"}, FileCase{4, 1, "P_Ember.68K", false, true},
                      FileCase{4, 2, "P_Fjord.68k", true, true}, FileCase{5, 1, "P_Grove.68K", false, true},
                      FileCase{5, 2, "P_Heath.68k", true, true}, FileCase{6, 1, "P_Inlet.68K", false, false},
                      FileCase{6, 2, "P_Juniper.68k", true, false}, FileCase{7, 0, "P_Kestrel.pro"},
                      FileCase{8, 0, "P_Larch.pro"}, FileCase{9, 0, "P_Maple.pro"}, FileCase{10, 0, "P_Maple.pro"},
                      FileCase{11, 0, "P_Nettle.pro"}, FileCase{12, 0, "P_Nettle.pro"}, FileCase{13, 0, "P_Osprey.pro"},
                      FileCase{14, 0, "P_Pine.pro"}),
    [](const auto &info) {
        return "type" + std::to_string(info.param.type) + "_init" + std::to_string(info.param.initKind);
    });

// What each CAN type writes into its file; -1 keeps the file's bytes AA AA.
struct CanValuesCase {
    int32_t type;
    int32_t t5, t11, t4, t2;
    int32_t option1, option3, option4, option6;  // -1: kept (AA)
};

class PreparationCanValuesTest : public PreparationTest, public ::testing::WithParamInterface<CanValuesCase> {};

TEST_P(PreparationCanValuesTest, downloadProtocolFile_writesTheTypesValues) {
    const CanValuesCase &c = GetParam();
    // given
    givenCanLine(c.type);
    CComLine &l = line();
    l.p2Max = 0x0190;
    l.p3Min = 0x0014;
    l.param3Value = 0x1234;
    l.param4Value = 0x0056;
    l.type7ExtraByte = 0x77;
    l.type12ExtraByte = 0x66;
    l.param1Data[0] = 2;
    l.param1Set = 1;
    std::memcpy(l.canIdSecond, "\xE8\x07", 2);  // 0x07E8, low byte first
    std::memcpy(l.canIdFirst, "\xE0\x07", 2);   // 0x07E0
    int32_t r = 0;
    // when
    ASSERT_TRUE(downloadProtocolFile(l, r));
    // then
    const Bytes &sent = fake().loaded.at(0).bytes;
    size_t base = sent.size() - 44;
    auto word = [&](size_t at) { return int32_t(sent[base + at] | sent[base + at + 1] << 8); };
    auto expectWord = [&](size_t at, int32_t v) { EXPECT_EQ(word(at), v == -1 ? 0xAAAA : v) << "at +" << at; };
    auto expectByte = [&](size_t at, int32_t v) { EXPECT_EQ(sent[base + at], v == -1 ? 0xAA : v) << "at +" << at; };
    if (c.type == 14) {
        EXPECT_EQ(sent, canFile("P_Pine.pro"));
        return;
    }
    // identifier 1 is canIdSecond, identifier 2 canIdFirst, MSB first
    EXPECT_EQ(Bytes(sent.begin() + long(base) + 6, sent.begin() + long(base) + 8), (Bytes{0x07, 0xE8}));
    EXPECT_EQ(Bytes(sent.begin() + long(base) + 10, sent.begin() + long(base) + 12), (Bytes{0x07, 0xE0}));
    expectWord(14, c.t5);
    expectWord(18, c.t11);
    expectWord(22, c.t4);
    expectWord(26, c.t2);
    expectByte(30, c.option1);
    expectByte(34, c.option3);
    expectByte(38, c.option4);
    expectByte(42, c.option6);
}

INSTANTIATE_TEST_SUITE_P(PreparationCanValues, PreparationCanValuesTest,
                         ::testing::Values(CanValuesCase{3, 0x0190, -1, 0x1234, 0x0056, -1, 2, -1, -1},
                                           CanValuesCase{7, -1, -1, -1, -1, -1, -1, 0x77, -1},
                                           CanValuesCase{8, 0x0190, 0x0014, -1, -1, -1, -1, -1, -1},
                                           CanValuesCase{9, 0x0190, 0x0014, -1, -1, -1, -1, -1, -1},
                                           CanValuesCase{11, 0x0190, -1, 0x1234, 0x0056, 3, -1, -1, 0x66},
                                           CanValuesCase{12, 0x0190, -1, 0x1234, 0x0056, 3, 2, -1, 0x66},
                                           CanValuesCase{13, 0x0190, -1, 0x1234, 0x0056, 3, 2, -1, 0x66},
                                           CanValuesCase{14, 0, 0, 0, 0, 0, 0, 0, 0}),
                         [](const auto &info) { return "type" + std::to_string(info.param.type); });

TEST_F(PreparationTest, downloads_withoutApplicableFile_giveMinus1AndLoadNothing) {
    int32_t r = 0;
    // given: a K-line type without a valid initialisation kind
    givenKLine(4, 0);
    line().protocolLoaded = 1;
    // when / then
    EXPECT_FALSE(downloadProtocolFile(line(), r));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(line().protocolLoaded, 0);
    // given: no protocol type
    line().protocolType = 0;
    line().lineConfigured = 1;
    EXPECT_FALSE(downloadLineConfiguration(line(), r));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(line().lineConfigured, 0);
    EXPECT_TRUE(fake().loaded.empty());
}

TEST_F(PreparationTest, downloadLineConfiguration_kLineWritesCodeAndCanWritesName) {
    int32_t r = 0;
    // given
    givenKLine(1, 1);
    line().lineCode = 7;
    // when
    ASSERT_TRUE(downloadLineConfiguration(line(), r));
    givenCanLine(3, "C02");
    ASSERT_TRUE(downloadLineConfiguration(line(), r));
    // then
    EXPECT_EQ(loadedText(0),
              "......."
              "07"
              "...."
              "K1"
              ".............");
    EXPECT_EQ(loadedText(1),
              "......"
              "C02"
              "...."
              "C2"
              ".............");
    EXPECT_EQ(line().lineConfigured, 1);
}

// --------------------------------------------------------- lazy tests

TEST_F(PreparationTest, configurationNeeded_kLineWaitsForInitRequest) {
    givenKLine(1, 1);
    EXPECT_FALSE(configurationNeeded(line()));
    state().initRequested = 1;
    EXPECT_TRUE(configurationNeeded(line()));
    line().lineConfigured = 1;
    EXPECT_FALSE(configurationNeeded(line()));
    givenCanLine(3);
    state().initRequested = 0;
    line().lineConfigured = 0;
    EXPECT_TRUE(configurationNeeded(line()));
}

struct NeededCase {
    const char *name;
    int32_t type;
    Bytes record;
    bool needed;
};

class PreparationNeededTest : public PreparationTest, public ::testing::WithParamInterface<NeededCase> {};

// The stored addressing: identifiers 07E0 / 07E8 (four bytes under 9 and
// 10: 18 DA 10 F1 / 18 DA F1 10), extra byte 0x66, mode byte 1.
TEST_P(PreparationNeededTest, protocolDownloadNeeded_comparesStoredAddressing) {
    const NeededCase &c = GetParam();
    // given
    givenCanLine(c.type);
    CComLine &l = line();
    l.protocolLoaded = 1;
    if (c.type == 9 || c.type == 10) {
        std::memcpy(l.canIdFirst, "\x18\xDA\x10\xF1", 4);
        std::memcpy(l.canIdSecond, "\x18\xDA\xF1\x10", 4);
    } else {
        std::memcpy(l.canIdFirst, "\x07\xE0", 2);
        std::memcpy(l.canIdSecond, "\x07\xE8", 2);
    }
    l.type7ExtraByte = 0x66;
    l.type7ModeByte = 1;
    l.type12ExtraByte = 0x66;
    // when / then
    EXPECT_EQ(protocolDownloadNeeded(l, c.record.data(), int32_t(c.record.size())), c.needed);
}

INSTANTIATE_TEST_SUITE_P(
    PreparationNeeded, PreparationNeededTest,
    ::testing::Values(NeededCase{"type3Same", 3, {0x07, 0xE0, 0x07, 0xE8}, false},
                      NeededCase{"type3NewFirst", 3, {0x07, 0xE1, 0x07, 0xE8}, true},
                      NeededCase{"type3NewSecond", 3, {0x07, 0xE0, 0x07, 0xE9}, true},
                      NeededCase{"type3ByteSixIgnored", 3, {0x07, 0xE0, 0x07, 0xE8, 0x00, 0x00, 0x55}, false},
                      NeededCase{"type9Same", 9, {0x18, 0xDA, 0x10, 0xF1, 0x18, 0xDA, 0xF1, 0x10}, false},
                      NeededCase{"type9ByteThree", 9, {0x18, 0xDA, 0x10, 0xF2, 0x18, 0xDA, 0xF1, 0x10}, true},
                      NeededCase{"type10ByteSix", 10, {0x18, 0xDA, 0x10, 0xF1, 0x18, 0xDA, 0xF2, 0x10}, true},
                      NeededCase{"type8ByteFourAlone", 8, {0x07, 0xE0, 0x07, 0xE8, 0x05}, false},
                      NeededCase{"type7Same", 7, {0x07, 0xE0, 0x07, 0xE8, 0x66, 0x01}, false},
                      NeededCase{"type7NewMode", 7, {0x07, 0xE0, 0x07, 0xE8, 0x66, 0x00}, true},
                      NeededCase{"type12NewExtra", 12, {0x07, 0xE0, 0x07, 0xE8, 0x67}, true},
                      NeededCase{"type12Same", 12, {0x07, 0xE0, 0x07, 0xE8, 0x66}, false},
                      // bytes the host did not pass ask for no change; only those passed count
                      NeededCase{"type3Short", 3, {0x07, 0xE0, 0x07}, false},
                      NeededCase{"type3ShortNewFirst", 3, {0x07, 0xE1, 0x07}, true},
                      NeededCase{"type9Short", 9, {0x18, 0xDA, 0x10, 0xF1, 0x18, 0xDA, 0xF1}, false},
                      NeededCase{"type7WithoutMode", 7, {0x07, 0xE0, 0x07, 0xE8, 0x66}, false},
                      NeededCase{"type12WithoutExtra", 12, {0x07, 0xE0, 0x07, 0xE8}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PreparationTest, protocolDownloadNeeded_kLineComparesEcuAddress) {
    // given
    givenKLine(1, 1);
    line().ecuAddress = 0x10;
    const uint8_t same[] = {0x10};
    const uint8_t other[] = {0x11};
    // when / then: not loaded but no init requested yet: the address decides
    EXPECT_FALSE(protocolDownloadNeeded(line(), same, 1));
    EXPECT_TRUE(protocolDownloadNeeded(line(), other, 1));
    EXPECT_FALSE(protocolDownloadNeeded(line(), same, 0));
    state().initRequested = 1;
    EXPECT_TRUE(protocolDownloadNeeded(line(), same, 1));
    line().protocolLoaded = 1;
    EXPECT_FALSE(protocolDownloadNeeded(line(), same, 1));
    // and no protocol type at all
    line().protocolType = 0;
    line().protocolLoaded = 0;
    EXPECT_FALSE(protocolDownloadNeeded(line(), other, 1));
}

// ------------------------------------------------- preparation sequence

TEST_F(PreparationTest, prepareExchange_sameIdentifiersDownloadNothing_newFirstIdentifierDownloadsAgain) {
    // given
    givenCanLine(3);
    const uint8_t record[] = {0xE0, 0x07,   // first identifier 0x07E0, low byte first
                              0xE8, 0x07};  // second identifier 0x07E8
    const uint8_t other[] = {0xE1, 0x07, 0xE8, 0x07};
    // when: the first exchange configures the line and downloads the protocol
    EXPECT_EQ(prepareExchange(line(), record, 4), 1);
    // then
    ASSERT_EQ(fake().loaded.size(), 2u);
    EXPECT_EQ(fake().loaded[0].kind, 5);
    EXPECT_EQ(fake().loaded[1].kind, 22);
    EXPECT_EQ(fake().callCount("_HvDetachEcu"), 1);
    EXPECT_EQ(fake().callCount("_HvAttachEcu"), 1);
    // when: the same identifiers again
    EXPECT_EQ(prepareExchange(line(), record, 4), 1);
    // then
    EXPECT_EQ(fake().loaded.size(), 2u);
    // when: another first identifier
    EXPECT_EQ(prepareExchange(line(), other, 4), 1);
    // then: only the protocol file, with identifier 2 = 07 E1
    ASSERT_EQ(fake().loaded.size(), 3u);
    EXPECT_EQ(fake().loaded[2].kind, 22);
    const Bytes &sent = fake().loaded[2].bytes;
    EXPECT_EQ(Bytes(sent.end() - 34, sent.end() - 32), (Bytes{0x07, 0xE1}));
    EXPECT_EQ(fake().callCount("_HvCheckLink"), 3);
}

TEST_F(PreparationTest, prepareExchange_type8_appliesAndRestoresLineSwitch) {
    // given
    givenCanLine(8, "C01");
    const uint8_t alternative[] = {0xE0, 0x07, 0xE8, 0x07, 0x05};  // byte 4: alternative setting
    const uint8_t sameNormal[] = {0xE0, 0x07, 0xE8, 0x07, 0x00};
    const uint8_t otherNormal[] = {0xE1, 0x07, 0xE8, 0x07, 0x00};
    // when
    ASSERT_EQ(prepareExchange(line(), alternative, 5), 1);
    // then: downloaded, then the alternative setting applied
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0x01, 0x68, 0x02, 0x06, 0x03, 0x01}));
    EXPECT_EQ(line().lineSwitched, 1);
    EXPECT_EQ(line().protocolLoaded, 1);
    // when: only byte 4 changes
    ASSERT_EQ(prepareExchange(line(), sameNormal, 5), 1);
    // then: nothing is downloaded or switched
    EXPECT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().loaded.size(), 2u);
    EXPECT_EQ(line().lineSwitched, 1);
    // when: new identifiers without the alternative setting
    ASSERT_EQ(prepareExchange(line(), otherNormal, 5), 1);
    // then: restored before the download, not applied again
    ASSERT_EQ(fake().posted.size(), 2u);
    EXPECT_EQ(fake().posted[1].payload, (Bytes{0x01, 0x68, 0x02, 0x06, 0x03, 0x03}));
    EXPECT_EQ(line().lineSwitched, 0);
    EXPECT_EQ(fake().loaded.size(), 3u);
}

TEST_F(PreparationTest, prepareExchange_type8OnC04_switchesWithoutCommand) {
    // given
    givenCanLine(8, "C04");
    const uint8_t alternative[] = {0xE0, 0x07, 0xE8, 0x07, 0x01};
    const uint8_t otherNormal[] = {0xE1, 0x07, 0xE8, 0x07, 0x00};
    // when / then
    ASSERT_EQ(prepareExchange(line(), alternative, 5), 1);
    EXPECT_EQ(line().lineSwitched, 1);
    ASSERT_EQ(prepareExchange(line(), otherNormal, 5), 1);
    EXPECT_EQ(line().lineSwitched, 0);
    EXPECT_TRUE(fake().posted.empty());
}

TEST_F(PreparationTest, downloadProtocolFile_failedSwitchCommands) {
    int32_t r = 0;
    // given: a failing restore
    givenCanLine(8, "C02");
    line().lineSwitched = 1;
    line().protocolLoaded = 1;
    fake().answers.push_back({1, 2, {}});
    // when / then: nothing downloaded, protocolLoaded kept
    EXPECT_FALSE(downloadProtocolFile(line(), r));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(line().protocolLoaded, 1);
    EXPECT_TRUE(fake().loaded.empty());
    // given: the restore works, the apply after the download fails
    line().lineSwitchRequested = 0;
    ASSERT_TRUE(downloadProtocolFile(line(), r));
    line().lineSwitchRequested = 1;
    fake().answers.push_back({1, 2, {}});
    // when / then: downloaded, yet marked for another download
    EXPECT_FALSE(downloadProtocolFile(line(), r));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(fake().loaded.size(), 2u);
    EXPECT_EQ(line().protocolLoaded, 0);
    EXPECT_EQ(line().lineSwitched, 0);
}

TEST_F(PreparationTest, prepareExchange_kLineBeforeInit_downloadsProtocolThenEndsWithNoAnswer) {
    // given: no _performInit in the process, a new ECU address
    givenKLine(1, 1);
    const uint8_t record[] = {0x10};
    // when
    int32_t r = prepareExchange(line(), record, 1);
    // then
    EXPECT_EQ(r, -5);
    ASSERT_EQ(fake().loaded.size(), 1u);
    EXPECT_EQ(fake().loaded[0].kind, 4);
    EXPECT_EQ(line().lineConfigured, 0);
}

TEST_F(PreparationTest, prepareExchange_kLineAfterInitRequest_configuresAndGoesOn) {
    // given
    givenKLine(1, 2);
    state().initRequested = 1;
    const uint8_t record[] = {0x33};
    // when
    int32_t r = prepareExchange(line(), record, 1);
    // then: the short record's -2 from storeAddressing is overwritten
    EXPECT_EQ(r, 1);
    ASSERT_EQ(fake().loaded.size(), 2u);
    EXPECT_EQ(fake().loaded[0].kind, 5);
    EXPECT_EQ(loadedText(1).substr(0, 11), "P_Birch.68k");
}

TEST_F(PreparationTest, prepareExchange_failuresEndTheSequenceWithTheirCode) {
    // given
    givenCanLine(3);
    const uint8_t record[] = {0xE0, 0x07, 0xE8, 0x07};
    // when: the link is lost
    fake().linkError = {1, 5, 0.0f};
    EXPECT_EQ(prepareExchange(line(), record, 4), -4);
    EXPECT_TRUE(fake().loaded.empty());
    fake().linkError = {};
    // when: the configuration download is refused
    fake().failNext("_HvLoadProtocolFile", 1, {1, 30});
    EXPECT_EQ(prepareExchange(line(), record, 4), -4);
    EXPECT_EQ(line().lineConfigured, 0);
    EXPECT_EQ(fake().loaded.size(), 1u);
    // when: the configuration goes in, the protocol file is missing
    std::filesystem::remove(directory / "P_Delta.pro");
    EXPECT_EQ(prepareExchange(line(), record, 4), -2);
    // then
    EXPECT_EQ(line().lineConfigured, 1);
    EXPECT_EQ(line().protocolLoaded, 0);
    // when: the file is back, the next call downloads only the protocol file
    write("P_Delta.pro", canFile("P_Delta.pro"));
    fake().loaded.clear();
    EXPECT_EQ(prepareExchange(line(), record, 4), 1);
    ASSERT_EQ(fake().loaded.size(), 1u);
    EXPECT_EQ(fake().loaded[0].kind, 22);
}

}  // namespace
}  // namespace dornak::test

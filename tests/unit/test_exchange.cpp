// Request and response, broadcast, multi-frame exchange and ECU
// initialisation against the fake communication library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dornak.h"
#include "library_fixture.h"
#include "line/comline.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ECU answer with the 5-byte header: frames, sender, 0, data offset 5.
Bytes ecuAnswer(const Bytes &data) {
    // Sized once and copied into: GCC 12 reports a false -Wstringop-overread
    // when a vector filled from a list grows by insert.
    const uint8_t header[5] = {0x01, 0x10, 0x00, 0x00, 0x05};
    Bytes answer(sizeof header + data.size());
    std::copy(header, header + sizeof header, answer.begin());
    std::copy(data.begin(), data.end(), answer.begin() + sizeof header);
    return answer;
}

class ExchangeTest : public ModuleDirectoryTest {
protected:
    ExchangeTest() : ModuleDirectoryTest("dornak_exchange_") {}
    void SetUp() override {
        ModuleDirectoryTest::SetUp();
        // Minimal files: a 28-byte configuration and tiny protocol files.
        writeText("C_Lodge.68k", std::string(28, 'c'));
        for (const char *name : {"P_Amber.68K", "P_Birch.68k", "P_Cedar.68K", "P_Ember.68K", "P_Fjord.68k",
                                 "P_Grove.68K", "P_Heath.68k", "P_Inlet.68K", "P_Juniper.68k"})
            writeText(name, std::string(45, ' '));
        for (const char *name : {"P_Delta.pro", "P_Kestrel.pro", "P_Larch.pro", "P_Maple.pro", "P_Nettle.pro",
                                 "P_Osprey.pro", "P_Pine.pro"})
            writeText(name, "AxDy");
    }
    // A line prepared for protocolType: configuration and protocol file
    // already in the interface, _performInit called.
    CComLine &givenPreparedLine(int32_t protocolType, const Bytes &addressing) {
        givenOpenSession();
        state().line = std::make_unique<CComLine>();
        CComLine *line = state().line.get();
        line->protocolType = protocolType;
        line->initKind = 1;
        line->lineConfigured = 1;
        line->protocolLoaded = 1;
        line->ecuAddress = addressing[0];
        if (addressing.size() >= 4) {
            std::copy(addressing.begin(), addressing.begin() + 2, line->canIdFirst);
            std::copy(addressing.begin() + 2, addressing.begin() + 4, line->canIdSecond);
        }
        state().protocolBound = 1;
        state().initRequested = 1;
        return *line;
    }
    int32_t writeAndRead(const Bytes &addressing, const Bytes &data, uint8_t *buffer, int32_t capacity) {
        return _writeAndRead(addressing.data(), int32_t(addressing.size()), data.data(), int32_t(data.size()), buffer,
                             capacity, 1000);
    }
};

TEST_F(ExchangeTest, typeOne_framesWithHeaderAndStoresTheAddress) {
    CComLine &line = givenPreparedLine(1, {0x10});
    fake().answers.push_back({0, 1, ecuAnswer({0x61, 0x01, 0xAA})});
    uint8_t buffer[64];
    EXPECT_EQ(writeAndRead({0x10}, {0x21, 0x01}, buffer, 64), 3);
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].sub, 2);
    EXPECT_EQ(fake().posted[0].timeout, 1000);
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0x10, 0xF1, 0x21, 0x01}));
    EXPECT_EQ(line.ecuAddress, 0x10);
    EXPECT_EQ(buffer[0], 0x61);
}

// How each protocol type chooses the exchange's sub-code and frames its data.
struct FrameCase {
    const char *name;
    int32_t protocolType;
    Bytes addressing;
    uint8_t parameter5;  // line parameter 5: type 6's exchange mode
    uint8_t modeByte;    // type 7's mode byte
    Bytes data;
    int32_t sub;    // 0: the exchange is refused (-8) and nothing is sent
    Bytes payload;  // what is sent
};

// n request bytes 36 01 02 ..., and the frame of type 6 that carries them.
Bytes longRequest(size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i == 0 ? 0x36 : i);
    return data;
}
Bytes framedForType6(const Bytes &data) {
    Bytes frame{0x10, 0xF1};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

class ExchangeFrameTest : public ExchangeTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ExchangeFrameTest, subCodeAndFrameByProtocolType) {
    // given
    const FrameCase &c = GetParam();
    CComLine &line = givenPreparedLine(c.protocolType, c.addressing);
    line.param5Data[0] = c.parameter5;
    line.type7ModeByte = c.modeByte;
    const size_t sent = fake().posted.size();
    uint8_t buffer[64];
    // when
    const int32_t result = writeAndRead(c.addressing, c.data, buffer, 64);
    // then
    if (c.sub == 0) {
        EXPECT_EQ(result, -8);
        EXPECT_EQ(fake().posted.size(), sent);
        return;
    }
    ASSERT_GT(fake().posted.size(), sent);
    EXPECT_EQ(fake().posted.back().sub, c.sub);
    EXPECT_EQ(fake().posted.back().payload, c.payload);
}

INSTANTIATE_TEST_SUITE_P(ByType, ExchangeFrameTest,
                         ::testing::Values(
                             // type 6, exchange mode 4: the header uses the stored address
                             FrameCase{"type6", 6, {0x10}, 4, 0, {0x1A, 0x90}, 4, {0x10, 0xF1, 0x1A, 0x90}},
                             // type 3: the data alone, sub-code 1
                             FrameCase{
                                 "type3", 3, {0x07, 0xE0, 0x07, 0xE8}, 0, 0, {0x22, 0xF1, 0x90}, 1, {0x22, 0xF1, 0x90}},
                             // type 7 with mode byte 2: refused, nothing sent
                             FrameCase{"type7ModeByte2", 7, {0x07, 0xE0, 0x07, 0xE8}, 0, 2, {0x3E}, 0, {}},
                             // long requests, framed whole on either side of the frame record's room
                             FrameCase{"type6Frame256", 6, {0x10}, 4, 0, longRequest(254), 4,
                                       framedForType6(longRequest(254))},
                             FrameCase{"type6Frame257", 6, {0x10}, 4, 0, longRequest(255), 4,
                                       framedForType6(longRequest(255))},
                             FrameCase{"type6Frame4002", 6, {0x10}, 4, 0, longRequest(4000), 4,
                                       framedForType6(longRequest(4000))},
                             FrameCase{"type3Request4000", 3, {0x07, 0xE0, 0x07, 0xE8}, 0, 0, longRequest(4000), 1,
                                       longRequest(4000)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, negativeAnswerInTheBuffer_givesNoAnswer) {
    givenPreparedLine(1, {0x10});
    uint8_t buffer[8] = {0x7F, 0x10, 0x88};
    fake().answers.push_back({0, 1, ecuAnswer({})});
    EXPECT_EQ(writeAndRead({0x10}, {0x21, 0x01}, buffer, 8), -5);
    fake().answers.push_back({0, 1, ecuAnswer({0x61, 0x01})});
    EXPECT_EQ(writeAndRead({0x10}, {0x21, 0x01}, nullptr, 0), 2);
}

TEST_F(ExchangeTest, canTransportFailure_becomesNoAnswer) {
    givenPreparedLine(3, {0xE0, 0x07, 0xE8, 0x07});
    fake().answers.push_back({1, 2, {}});
    uint8_t buffer[8];
    EXPECT_EQ(writeAndRead({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}, buffer, 8), -5);
}

TEST_F(ExchangeTest, pendingParameterTwo_goesFirstAndOnlyOnce) {
    CComLine &line = givenPreparedLine(12, {0xE0, 0x07, 0xE8, 0x07});
    line.param2Data[0] = 0xFF;
    line.param2Pending = 1;
    fake().answers.push_back({1, 2, {}});  // the parameter command fails
    uint8_t buffer[8];
    writeAndRead({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}, buffer, 8);
    ASSERT_EQ(fake().posted.size(), 2u);
    EXPECT_EQ(fake().posted[0].sub, 255);
    EXPECT_EQ(fake().posted[0].timeout, 1000);
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0x0A, 0xFF, 0x02}));
    EXPECT_EQ(line.param2Pending, 0);
    writeAndRead({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}, buffer, 8);
    EXPECT_EQ(fake().posted.size(), 3u);
}

TEST_F(ExchangeTest, preconditions) {
    uint8_t buffer[8];
    givenOpenSession();
    EXPECT_EQ(writeAndRead({0x10}, {0x21}, buffer, 8), -9);  // no line
    givenPreparedLine(1, {0x10});
    EXPECT_EQ(_writeAndRead(nullptr, 1, buffer, 1, buffer, 8, 1000), -8);
    EXPECT_EQ(_writeAndRead(buffer, 0, buffer, 1, buffer, 8, 1000), -8);
    state().initRequested = 0;
    EXPECT_EQ(writeAndRead({0x10}, {0x21}, buffer, 8), -5);  // K-line guard
    EXPECT_EQ(writeAndRead({0x10}, {0x21}, buffer, 8), -5);  // and not refused as busy
    state().protocolBound = 0;
    EXPECT_EQ(writeAndRead({0x10}, {0x21}, buffer, 8), -9);
}

TEST_F(ExchangeTest, broadcast) {
    CComLine &line = givenPreparedLine(1, {0x33});
    std::vector<std::string> debug;
    platform::setDebugSink([&](const char *text) { debug.push_back(text); });
    const Bytes data{0x01, 0x00};
    EXPECT_EQ(_broadcast(Bytes{0x33}.data(), 1, data.data(), 2, 100), 1);
    EXPECT_EQ(fake().posted.back().sub, 5);
    EXPECT_EQ(fake().posted.back().timeout, 250);
    EXPECT_EQ(fake().posted.back().payload, (Bytes{0x33, 0xF1, 0x01, 0x00}));
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0], "DORNAK - Min Timeout for broadcast is set to 250 msec let some time for the VCI \n");
    EXPECT_EQ(_broadcast(Bytes{0x33}.data(), 1, data.data(), 2, 250), 1);
    EXPECT_EQ(debug.size(), 1u);
    // refused (no session): the message is still written, then the refusal's reason
    state().sessionOpen = 0;
    EXPECT_EQ(_broadcast(Bytes{0x33}.data(), 1, data.data(), 2, -5), -2);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[1], debug[0]);
    EXPECT_EQ(debug[2], "DORNAK - refused (-2): no session is open\n");
    platform::setDebugSink(nullptr);
    // CAN failure -1 becomes -5
    givenOpenSession();
    line.protocolType = 3;
    fake().answers.push_back({1, 2, {}});
    EXPECT_EQ(_broadcast(Bytes{0xE0, 0x07, 0xE8, 0x07}.data(), 4, data.data(), 2, 300), -5);
}

TEST_F(ExchangeTest, multipleFrames) {
    CComLine &line = givenPreparedLine(1, {0x10});
    uint8_t buffer[64];
    const Bytes request{0x21, 0x01};
    fake().answers.push_back({1, 2, {}});  // the frame count fails: not reported
    fake().answers.push_back({0, 1, ecuAnswer({0x61, 0x01})});
    EXPECT_EQ(_writeAndReadMultipleFrames(Bytes{0x10}.data(), 1, request.data(), 2, 258, buffer, 64, 900), 2);
    ASSERT_EQ(fake().posted.size(), 2u);
    EXPECT_EQ(fake().posted[0].sub, 255);
    EXPECT_EQ(fake().posted[0].timeout, 900);
    EXPECT_EQ(fake().posted[0].payload, (Bytes{0x07, 0x02}));
    EXPECT_EQ(fake().posted[1].payload, (Bytes{0x10, 0xF1, 0x21, 0x01}));
    // other protocol types: refused, and the mutex is left free
    line.protocolType = 6;
    EXPECT_EQ(_writeAndReadMultipleFrames(Bytes{0x10}.data(), 1, request.data(), 2, 3, buffer, 64, 900), -2);
    EXPECT_TRUE(state().apiMutex.get()->tryLock());
    state().apiMutex.get()->unlock();
}

class InitTest : public ExchangeTest {
protected:
    int32_t init(const Bytes &request, uint8_t *buffer, int32_t capacity) {
        return _performInit(request.data(), int32_t(request.size()), buffer, capacity);
    }
};

struct InitCase {
    int32_t protocolType;
    int32_t initKind;
    int32_t timeout;
    Bytes sent;
};

class InitCommandTest : public InitTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitCommandTest, sendsTheCommandOfTypeAndKind) {
    const InitCase &c = GetParam();
    CComLine &line = givenPreparedLine(c.protocolType, {0x10});
    line.initKind = c.initKind;
    uint8_t buffer[16];
    init({0x10, 0xAA, 0xBB, 0xCC, 0xDD}, buffer, 16);  // only the first byte counts
    ASSERT_EQ(fake().posted.size(), 1u);
    EXPECT_EQ(fake().posted[0].code, 0xDD);
    EXPECT_EQ(fake().posted[0].sub, 0x01);
    EXPECT_EQ(fake().posted[0].timeout, c.timeout);
    EXPECT_EQ(fake().posted[0].payload, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Commands, InitCommandTest,
                         ::testing::Values(InitCase{1, 1, 5000, {0x10, 0xF1}}, InitCase{1, 2, 12000, {0x10}},
                                           InitCase{2, 1, 12000, {0x10}}, InitCase{4, 2, 12000, {0x10}},
                                           InitCase{6, 2, 12000, {0x10}}, InitCase{5, 1, 5000, {0x10, 0xF1}},
                                           InitCase{5, 2, 12000, {}}));

TEST_F(InitTest, refusedCall_stillSetsInitRequested) {
    state().initRequested = 0;
    EXPECT_EQ(init({0x10}, nullptr, 0), -2);  // no session
    EXPECT_EQ(state().initRequested, 1);
}

TEST_F(InitTest, canType_downloadsBothFilesAndEndsWithNoAnswer) {
    givenPreparedLine(3, {0xE0, 0x07, 0xE8, 0x07});
    EXPECT_EQ(init({0xE0, 0x07, 0xE8, 0x07}, nullptr, 0), -2);
    EXPECT_EQ(fake().loaded.size(), 2u);
    EXPECT_TRUE(fake().posted.empty());
    EXPECT_EQ(init({0xE0, 0x07, 0xE8, 0x07}, nullptr, 0), -2);
    EXPECT_EQ(fake().loaded.size(), 4u);  // downloaded again on every call
}

// Under the CAN types any request of at least one byte prepares the
// interface; one that holds the identifiers stores them first, a shorter one
// keeps the line's.
TEST_F(InitTest, canType_requestHoldingTheIdentifiers_storesThemFirst) {
    for (int32_t type : {3, 14}) {
        SCOPED_TRACE("type " + std::to_string(type));
        CComLine &line = givenPreparedLine(type, {0xE0, 0x07, 0xE8, 0x07});
        fake().loaded.clear();
        EXPECT_EQ(init({0xE1}, nullptr, 0), -2);
        EXPECT_EQ(fake().loaded.size(), 2u);
        EXPECT_EQ(Bytes(line.canIdFirst, line.canIdFirst + 2), (Bytes{0xE0, 0x07}));
        EXPECT_EQ(init({0xE1, 0x07, 0xE9, 0x07}, nullptr, 0), -2);
        EXPECT_EQ(fake().loaded.size(), 4u);
        EXPECT_EQ(Bytes(line.canIdFirst, line.canIdFirst + 2), (Bytes{0xE1, 0x07}));
        EXPECT_EQ(Bytes(line.canIdSecond, line.canIdSecond + 2), (Bytes{0xE9, 0x07}));
        EXPECT_EQ(init({}, nullptr, 0), -8);
        EXPECT_EQ(fake().loaded.size(), 4u);
    }
}

// Whether the initialisation's answer is tested for a negative answer, by
// protocol type and buffer.
struct NegativeInitCase {
    const char *name;
    int32_t protocolType;
    Bytes answer;
    bool withBuffer;
    int32_t result;
};

class InitNegativeAnswerTest : public InitTest, public ::testing::WithParamInterface<NegativeInitCase> {};

TEST_P(InitNegativeAnswerTest, negativeAnswerTest_byProtocolType) {
    // given
    const NegativeInitCase &c = GetParam();
    CComLine &line = givenPreparedLine(c.protocolType, {0x10});
    uint8_t buffer[8];
    fake().answers.push_back({0, 1, c.answer});
    // when / then
    EXPECT_EQ(init({0x10}, c.withBuffer ? buffer : nullptr, c.withBuffer ? 8 : 0), c.result);
    EXPECT_EQ(line.initRunning, 0);
    EXPECT_EQ(line.param5Data[0], 2);
}

INSTANTIATE_TEST_SUITE_P(ByType, InitNegativeAnswerTest,
                         ::testing::Values(NegativeInitCase{"type1", 1, ecuAnswer({0x7F, 0x81, 0x88}), true, -5},
                                           // type 2's answer has no header and is not tested
                                           NegativeInitCase{"type2", 2, {0x7F, 0x81, 0x88}, true, 3},
                                           // a null buffer skips the test
                                           NegativeInitCase{"type1NullBuffer", 1, ecuAnswer({0x7F, 0x81, 0x88}), false,
                                                            3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InitTest, preconditionsAndFailures) {
    givenOpenSession();
    EXPECT_EQ(init({0x10}, nullptr, 0), -9);
    givenPreparedLine(1, {0x10});
    EXPECT_EQ(_performInit(nullptr, 1, nullptr, 0), -8);
    EXPECT_EQ(init({}, nullptr, 0), -8);
    fake().linkError = {1, 30, 0};
    EXPECT_EQ(init({0x10}, nullptr, 0), -4);
    fake().linkError = {};
    std::filesystem::remove(directory / "P_Amber.68K");
    EXPECT_EQ(init({0x10}, nullptr, 0), -2);
}

}  // namespace
}  // namespace dornak::test

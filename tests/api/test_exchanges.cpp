// Diagnostic exchanges end to end: the library against the simulated
// interface and its ECUs, through the exported functions.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host_fixture.h"
#include "loaded_library.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

class ExchangeApi : public HostTest {
protected:
    int32_t bind(const Bytes &record) { return library->bindProtocol(record.data(), int32_t(record.size())); }
    int32_t exchange(const Bytes &addressing, const Bytes &request, Bytes &answer, int32_t timeout = 1000) {
        answer.assign(256, 0);
        int32_t n = library->writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                          int32_t(request.size()), answer.data(), int32_t(answer.size()), timeout);
        answer.resize(n > 0 ? size_t(n) : 0);
        return n;
    }
};

TEST_F(ExchangeApi, typicalKLineRequest) {
    // given K-line 7, protocol type 1 with fast initialisation, the ECU at 0x10 initialised
    ASSERT_EQ(library->changeComLine(7), 0);
    ASSERT_EQ(bind({1, 0}), 0);
    uint8_t initAnswer[64];
    ASSERT_GE(library->performInit(Bytes{0x10}.data(), 1, initAnswer, sizeof initAnswer), 0);
    sim->clearCallLog();
    // when the host reads local identifier 01
    Bytes answer;
    int32_t n = exchange({0x10}, {0x21, 0x01}, answer);
    // then the frame 10 F1 21 01 went out with sub-code 2 and the data came back
    ASSERT_GT(n, 2);
    EXPECT_EQ(answer[0], 0x61);
    EXPECT_EQ(answer[1], 0x01);
    auto posts = sim->entries("_HvPostCommand");
    ASSERT_EQ(posts.size(), 1u) << sim->log();
    EXPECT_EQ(posts[0]["code"], 221);
    EXPECT_EQ(posts[0]["sub"], 2);
    EXPECT_EQ(posts[0]["timeout"], 1000);
    EXPECT_EQ(posts[0]["payload"], "10F12101");
    EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 0);  // nothing downloaded again
}

TEST_F(ExchangeApi, kLineExchangeBeforeAnyInit_noAnswerThenNotBusy) {
    ASSERT_EQ(library->changeComLine(7), 0);
    ASSERT_EQ(bind({1, 0}), 0);
    Bytes answer;
    EXPECT_EQ(exchange({0x10}, {0x21, 0x01}, answer), -5);
    EXPECT_EQ(exchange({0x10}, {0x21, 0x01}, answer), -5);
}

TEST_F(ExchangeApi, wrongKLineAddress_givesNoAnswer) {
    ASSERT_EQ(library->changeComLine(7), 0);
    ASSERT_EQ(bind({1, 0}), 0);
    uint8_t initAnswer[64];
    ASSERT_GE(library->performInit(Bytes{0x10}.data(), 1, initAnswer, sizeof initAnswer), 0);
    Bytes answer;
    EXPECT_LT(exchange({0x22}, {0x21, 0x01}, answer), 0);
}

TEST_F(ExchangeApi, udsOnCan_readsTheVin) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(bind({3}), 0);
    Bytes answer;
    // request 0x7E0, response 0x7E8, each named low byte first
    int32_t n = exchange({0xE0, 0x07, 0xE8, 0x07}, {0x22, 0xF1, 0x90}, answer);
    ASSERT_GT(n, 3) << sim->log();
    EXPECT_EQ(answer[0], 0x62);
    EXPECT_EQ(answer[1], 0xF1);
    EXPECT_EQ(answer[2], 0x90);
    // the same identifiers again download nothing
    sim->clearCallLog();
    EXPECT_GT(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}, answer), 0);
    EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 0);
}

TEST_F(ExchangeApi, udsOnCan_wrongIdentifier_givesNoAnswer) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(bind({3}), 0);
    Bytes answer;
    EXPECT_EQ(exchange({0xE1, 0x07, 0xE9, 0x07}, {0x22, 0xF1, 0x90}, answer), -5);
}

TEST_F(ExchangeApi, unloadWithLiveLineContext_returnsPromptly) {
    ASSERT_EQ(library->changeComLine(17), 0);
    auto start = std::chrono::steady_clock::now();
    library->unload();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dornak::test

namespace dornak::test {
namespace {

// An ECU that answers ReadDataByIdentifier after three response-pending
// answers 100 ms apart.
const char *const kPendingProfile = R"({
  "ecus": [{"name": "slow-can", "type": "uds", "requestId": "0x7E0", "responseId": "0x7E8",
            "dids": {"F190": "ascii:WDORNAKSLOW000001"},
            "responsePending": {"22": {"count": 3, "intervalMs": 100}}}]
})";

TEST_F(ExchangeApi, responsePending_isWaitedOutWithinTheHostsTimeout) {
    // given a fresh library on a device with the slow ECU
    library.reset();
    ASSERT_EQ(sim->loadProfile(kPendingProfile), 1);
    library = LoadedLibrary::fresh();
    ASSERT_EQ(library->openSession(), 0);
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(bind({3}), 0);
    Bytes answer;
    ASSERT_GT(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x22, 0xF1, 0x90}, answer, 1000), 3) << sim->log();
    EXPECT_EQ(answer[0], 0x62);
    // a time-out shorter than the pending answers gets no answer
    EXPECT_EQ(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x22, 0xF1, 0x90}, answer, 250), -5);
}

TEST_F(ExchangeApi, severalEcus_fiveBaudAnsweredBySender0x33_thenEachEcuByItsAddress) {
    ASSERT_EQ(library->changeComLine(7), 0);
    ASSERT_EQ(bind({5, 1}), 0);
    uint8_t initAnswer[64];
    ASSERT_GT(library->performInit(Bytes{0x33}.data(), 1, initAnswer, sizeof initAnswer), 0) << sim->log();
    Bytes answer;
    ASSERT_GT(exchange({0x10}, {0x21, 0x01}, answer), 0) << sim->log();
    EXPECT_EQ(answer[0], 0x61);
    ASSERT_GT(exchange({0x18}, {0x21, 0x01}, answer), 0) << sim->log();
    EXPECT_EQ(answer[0], 0x61);
}

TEST_F(ExchangeApi, broadcastAndMultipleFrames) {
    ASSERT_EQ(library->changeComLine(7), 0);
    ASSERT_EQ(bind({1, 0}), 0);
    uint8_t buffer[256];
    ASSERT_GE(library->performInit(Bytes{0x10}.data(), 1, buffer, sizeof buffer), 0);
    const Bytes testerPresent{0x3E, 0x02};
    EXPECT_EQ(library->broadcast(Bytes{0x10}.data(), 1, testerPresent.data(), 2, 100), 1);
    const Bytes request{0x21, 0x01};
    int32_t n =
        library->writeAndReadMultipleFrames(Bytes{0x10}.data(), 1, request.data(), 2, 2, buffer, sizeof buffer, 1000);
    EXPECT_GT(n, 0) << sim->log();
    auto posts = sim->entries("_HvPostCommand");
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[posts.size() - 2]["payload"], "0702");
    EXPECT_EQ(posts.back()["payload"], "10F12101");
}

}  // namespace
}  // namespace dornak::test

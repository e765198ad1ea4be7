// Every protocol type end to end: bind it, prepare the interface through
// the first initialisation or exchange, check what the simulated interface
// parsed from the downloads, and talk to the simulated ECU behind it.
#include <gtest/gtest.h>

#include <vector>

#include "host_fixture.h"
#include "loaded_library.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs one parameterised test body over the table of bindings at the end. Each row supplies the
// line, the binding and addressing bytes, and the values expected back, while its kLine flag and a
// possibly empty request choose the path through the body. The order is changeComLine,
// bindProtocol, then an initialisation or exchange, and only then the simulator's configuration is
// read. The body opens no session and relies on the HostTest fixture for that and for the library
// and sim it uses.
struct ProtocolCase {
    const char *name;
    int32_t line;
    Bytes binding;
    Bytes addressing;
    bool kLine;           // initialise first
    const char *code;     // protocol code in the configuration
    const char *file;     // protocol file the interface holds
    Bytes request;        // empty: no exchange
    uint8_t answerFirst;  // first byte of the answer's data
    uint32_t requestId;   // CAN only
    uint32_t responseId;  // CAN only
    int32_t timing = -1;  // K-line: the baud rate; CAN: timing record 5 (P2); -1: not checked
};

// HostTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ProtocolTypeApi : public HostTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolTypeApi, bindsPreparesAndTalksToTheEcu) {
    const ProtocolCase &c = GetParam();
    ASSERT_EQ(library->changeComLine(c.line), 0);
    ASSERT_EQ(library->bindProtocol(c.binding.data(), int32_t(c.binding.size())), 0);
    Bytes answer(256, 0);
    int32_t n = 0;
    // The initialisation must come before a K-line exchange. A result of 0 is accepted here,
    // whereas the exchange below must return data.
    if (c.kLine) {
        n = library->performInit(c.addressing.data(), int32_t(c.addressing.size()), answer.data(),
                                 int32_t(answer.size()));
        ASSERT_GE(n, 0) << sim->log();
    }
    // An empty request splits two ways: type2 is K-line and is done after its initialisation,
    // while type14 is CAN and expects -2 from performInit, yet its configuration is still checked
    // below.
    if (!c.request.empty()) {
        n = library->writeAndRead(c.addressing.data(), int32_t(c.addressing.size()), c.request.data(),
                                  int32_t(c.request.size()), answer.data(), int32_t(answer.size()), 1000);
        ASSERT_GT(n, 0) << sim->log();
        // A positive response echoes the service plus 0x40, so 0x22 gives 0x62 and 0x21 gives
        // 0x61. The buffer is shared with the initialisation, so this byte means something only
        // after n > 0.
        EXPECT_EQ(answer[0], c.answerFirst);
    } else if (!c.kLine) {
        // CAN without a request: the initialisation prepares the interface only
        EXPECT_EQ(library->performInit(c.addressing.data(), int32_t(c.addressing.size()), nullptr, 0), -2);
    }
    // With exceptions off, bad JSON yields a discarded value, which must be ruled out before any
    // key is looked up.
    nlohmann::json config = nlohmann::json::parse(sim->configuration(), nullptr, false);
    ASSERT_FALSE(config.is_discarded()) << sim->configuration();
    EXPECT_EQ(config["protocolCode"], c.code) << config.dump();
    EXPECT_EQ(config["protocol"]["file"], c.file) << config.dump();
    EXPECT_EQ(config["consistent"], true) << config.dump();
    if (c.kLine) {
        EXPECT_EQ(config["line"]["kind"], "kline") << config.dump();
        // Indexing a non-const object with an absent key inserts null, so a missing address and a
        // null one both skip the check. 0x10 is the addressing byte of every K-line row.
        if (!config["protocol"]["ecuAddress"].is_null()) EXPECT_EQ(config["protocol"]["ecuAddress"], 0x10);
        // Type4FiveBaud carries its rate in the binding, low byte first: 0x80, 0x25 is 0x2580, or
        // 9600.
        if (c.timing >= 0) EXPECT_EQ(config["protocol"]["baud"], c.timing) << config.dump();
    } else {
        EXPECT_EQ(config["line"]["kind"], "can") << config.dump();
        EXPECT_EQ(config["protocol"]["requestId"], c.requestId) << config.dump();
        EXPECT_EQ(config["protocol"]["responseId"], c.responseId) << config.dump();
        // Type3 expects 400 without a value in its binding; type3SlowerP2 adds 0xF4, 0x01, which
        // is 0x01F4, or 500.
        if (c.timing >= 0) EXPECT_EQ(config["protocol"]["timings"]["5"], c.timing) << config.dump();
    }
}

// Request id, then response id, two bytes each, low byte first: 0x07E0 and 0x07E8.
const Bytes kUds{0xE0, 0x07, 0xE8, 0x07};
// The same order with four bytes per id: 0x18DA10F1, then 0x18DAF110.
const Bytes kUds29{0xF1, 0x10, 0xDA, 0x18, 0x10, 0xF1, 0xDA, 0x18};
const Bytes kVin{0x22, 0xF1, 0x90};

// The row name becomes the test name suffix, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, ProtocolTypeApi,
    ::testing::Values(
        ProtocolCase{"type1", 7, {1, 0}, {0x10}, true, "K1", "P_Amber.68K", {0x21, 0x01}, 0x61, 0, 0, 10400},
        ProtocolCase{"type1FiveBaud", 7, {1, 1}, {0x10}, true, "K1", "P_Birch.68k", {0x21, 0x01}, 0x61, 0, 0},
        ProtocolCase{"type2", 7, {2}, {0x10}, true, "PS", "P_Cedar.68K", {}, 0, 0, 0},
        ProtocolCase{"type3", 17, {3}, kUds, false, "C2", "P_Delta.pro", kVin, 0x62, 0x7E0, 0x7E8, 400},
        ProtocolCase{
            "type3SlowerP2", 17, {3, 0xF4, 0x01}, kUds, false, "C2", "P_Delta.pro", kVin, 0x62, 0x7E0, 0x7E8, 500},
        ProtocolCase{"type4", 7, {4, 0}, {0x10}, true, "K4", "P_Ember.68K", {0x21, 0x01}, 0x61, 0, 0},
        ProtocolCase{
            "type4FiveBaud", 7, {4, 1, 0x80, 0x25}, {0x10}, true, "K4", "P_Fjord.68k", {0x21, 0x01}, 0x61, 0, 0, 9600},
        ProtocolCase{"type5", 7, {5, 0}, {0x10}, true, "O2", "P_Grove.68K", {0x21, 0x01}, 0x61, 0, 0},
        ProtocolCase{"type6", 7, {6, 0}, {0x10}, true, "K5", "P_Inlet.68K", {0x21, 0x01}, 0x61, 0, 0},
        ProtocolCase{"type7",
                     17,
                     {7},
                     {0xE0, 0x07, 0xE8, 0x07, 0x00, 0x00},
                     false,
                     "C4",
                     "P_Kestrel.pro",
                     kVin,
                     0x62,
                     0x7E0,
                     0x7E8},
        ProtocolCase{
            "type8", 18, {8}, {0xE0, 0x07, 0xE8, 0x07, 0x00}, false, "C5", "P_Larch.pro", kVin, 0x62, 0x7E0, 0x7E8, 50},
        ProtocolCase{"type9", 17, {9}, kUds29, false, "C6", "P_Maple.pro", kVin, 0x62, 0x18DA10F1, 0x18DAF110},
        ProtocolCase{"type10", 17, {10}, kUds29, false, "C7", "P_Maple.pro", kVin, 0x62, 0x18DA10F1, 0x18DAF110},
        ProtocolCase{"type11", 17, {11}, kUds, false, "C2", "P_Nettle.pro", kVin, 0x62, 0x7E0, 0x7E8},
        ProtocolCase{
            "type12", 17, {12}, {0xE0, 0x07, 0xE8, 0x07, 0x00}, false, "C2", "P_Nettle.pro", kVin, 0x62, 0x7E0, 0x7E8},
        ProtocolCase{"type13", 17, {13}, kUds, false, "C2", "P_Osprey.pro", kVin, 0x62, 0x7E0, 0x7E8},
        ProtocolCase{"type14", 17, {14}, {0x50, 0x07, 0x58, 0x07}, false, "C2", "P_Pine.pro", {}, 0, 0x750, 0x758}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dornak::test

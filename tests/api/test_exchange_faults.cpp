// Exchanges that must never hand the host another ECU's answer, or bytes that
// never came, as success: short addressing records, the ECU address that the
// protocol file carries, answers of several ECUs, result bytes lost by the
// fetch, an unreachable interface, missing request data and a broadcast to
// another K-line address. Through the exported functions against the
// simulated interface, whose call log shows what was sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_fixture.h"
#include "loaded_library.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kUds{0xE0, 0x07, 0xE8, 0x07};    // request 0x7E0, response 0x7E8, low byte first
const Bytes kUds29{0xF1, 0x10, 0xDA, 0x18,   // request 0x18DA10F1
                   0x10, 0xF1, 0xDA, 0x18};  // response 0x18DAF110
const Bytes kVin{0x22, 0xF1, 0x90};          // ReadDataByIdentifier F190
const Bytes kLocalId01{0x21, 0x01};          // ReadDataByLocalIdentifier 01
constexpr uint8_t kUntouched = 0xEE;

bool selectAndBind(LoadedLibrary &l, int32_t lineNumber, const Bytes &binding) {
    return l.changeComLine(lineNumber) == 0 && l.bindProtocol(binding.data(), int32_t(binding.size())) == 0;
}

// K-line 7 with the binding, the ECU at address initialised.
bool initialisedKLine(LoadedLibrary &l, const Bytes &binding, uint8_t address) {
    uint8_t answer[64];
    return selectAndBind(l, 7, binding) && l.performInit(&address, 1, answer, sizeof answer) >= 0;
}

// CAN line 17, protocol type 3, one exchange with the ECU at 0x7E0 / 0x7E8.
bool udsLine(LoadedLibrary &l) {
    uint8_t answer[64];
    return selectAndBind(l, 17, {3}) && l.writeAndRead(kUds.data(), 4, kVin.data(), 3, answer, 64, 1000) > 0;
}

class ExchangeFaultApi : public HostTest {
protected:
    void givenLine(int32_t lineNumber, const Bytes &binding) {
        ASSERT_TRUE(selectAndBind(*library, lineNumber, binding));
    }
    void givenInitialisedKLine(const Bytes &binding, uint8_t address) {
        ASSERT_TRUE(initialisedKLine(*library, binding, address)) << sim->log();
    }
    int32_t writeAndRead(const Bytes &addressing, const Bytes &request, Bytes &answer, int32_t capacity = 64) {
        answer.assign(size_t(capacity), kUntouched);
        return library->writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                     int32_t(request.size()), answer.data(), capacity, 1000);
    }
    // What the simulated interface parsed from the last protocol download.
    nlohmann::json protocol() const { return nlohmann::json::parse(sim->configuration())["protocol"]; }
    static bool untouched(const Bytes &buffer) {
        for (uint8_t b : buffer)
            if (b != kUntouched) return false;
        return true;
    }
};

// ------------------------------------------------------------------ short records

struct ShortRecordCase {
    const char *name;
    int32_t line;
    Bytes binding;
    Bytes full;         // names the ECU that answered first
    Bytes shortRecord;  // too short to name any ECU under the type
};

class ShortRecordApi : public ExchangeFaultApi, public ::testing::WithParamInterface<ShortRecordCase> {};

TEST_P(ShortRecordApi, recordShorterThanTheIdentifiers_isRefusedAndSendsNothing) {
    const ShortRecordCase &c = GetParam();
    // given an exchange with the ECU that the full record names
    givenLine(c.line, c.binding);
    Bytes answer;
    ASSERT_GT(writeAndRead(c.full, kVin, answer), 0) << sim->log();
    sim->clearCallLog();
    // when the host passes the short record to each function that takes one
    const int32_t length = int32_t(c.shortRecord.size());
    EXPECT_EQ(writeAndRead(c.shortRecord, kVin, answer), -8);
    EXPECT_TRUE(untouched(answer));
    EXPECT_EQ(library->broadcast(c.shortRecord.data(), length, kVin.data(), 3, 250), -8);
    // then nothing reached the interface: no download, no command, not even a
    // link check (_performInit takes any request of one byte or more: it only
    // prepares the interface under the CAN types)
    EXPECT_TRUE(sim->entries().empty()) << sim->log();
}

INSTANTIATE_TEST_SUITE_P(
    Records, ShortRecordApi,
    ::testing::Values(ShortRecordCase{"type3TwoBytes", 17, {3}, kUds, {0xE1, 0x07}},
                      ShortRecordCase{"type3ThreeBytes", 17, {3}, kUds, {0xE1, 0x07, 0xE8}},
                      ShortRecordCase{"type12ThreeBytes", 17, {12}, {0xE0, 0x07, 0xE8, 0x07, 0x00}, {0xE1, 0x07, 0xE8}},
                      ShortRecordCase{"type9SevenBytes", 17, {9}, kUds29, Bytes(kUds29.begin(), kUds29.end() - 1)},
                      ShortRecordCase{"type10FourBytes", 17, {10}, kUds29, Bytes(kUds29.begin(), kUds29.begin() + 4)}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------- address in the protocol file

struct FileAddressCase {
    const char *name;
    Bytes binding;
    const char *file;
    uint8_t initAddress;
};

class FileAddressApi : public ExchangeFaultApi, public ::testing::WithParamInterface<FileAddressCase> {};

TEST_P(FileAddressApi, exchangeWithAnotherEcu_downloadsTheFileWithThatAddress) {
    const FileAddressCase &c = GetParam();
    givenInitialisedKLine(c.binding, c.initAddress);
    Bytes answer;
    for (uint8_t address : {uint8_t(0x18), uint8_t(0x10), uint8_t(0x18)}) {
        SCOPED_TRACE(address);
        sim->clearCallLog();
        // when the host names another ECU than the last one
        writeAndRead({address}, kLocalId01, answer);
        // then the file is downloaded once, carrying the address the frame goes to
        auto loads = sim->entries("_HvLoadProtocolFile");
        ASSERT_EQ(loads.size(), 1u) << sim->log();
        EXPECT_EQ(loads[0]["file"], c.file);
        EXPECT_EQ(protocol()["ecuAddress"], address) << sim->configuration();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FileAddressApi,
                         ::testing::Values(FileAddressCase{"type1Fast", {1, 0}, "P_Amber.68K", 0x10},
                                           FileAddressCase{"type1FiveBaud", {1, 1}, "P_Birch.68k", 0x10},
                                           FileAddressCase{"type2", {2}, "P_Cedar.68K", 0x10},
                                           FileAddressCase{"type4FiveBaud", {4, 1}, "P_Fjord.68k", 0x10},
                                           FileAddressCase{"type5FiveBaud", {5, 1}, "P_Heath.68k", 0x33}),
                         [](const auto &info) { return std::string(info.param.name); });

struct TypeSixCase {
    const char *name;
    Bytes binding;
};

class TypeSixApi : public ExchangeFaultApi, public ::testing::WithParamInterface<TypeSixCase> {};

TEST_P(TypeSixApi, exchanges_goToTheInitialisedEcuAndDownloadNothing) {
    givenInitialisedKLine(GetParam().binding, 0x10);
    sim->clearCallLog();
    Bytes answer;
    // whatever address the record holds, the frame goes to the initialised ECU
    for (uint8_t address : {uint8_t(0x18), uint8_t(0x18), uint8_t(0x10)}) {
        EXPECT_GT(writeAndRead({address}, kLocalId01, answer), 0) << sim->log();
        EXPECT_EQ(sim->entries("_HvPostCommand").back()["payload"], "10F12101");
    }
    EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 0) << sim->log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TypeSixApi,
                         ::testing::Values(TypeSixCase{"fast", {6, 0}}, TypeSixCase{"fiveBaud", {6, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------- answers of several ECUs

struct BlocksCase {
    const char *name;
    Bytes answer;  // block count, table of (sender, length, offset 16-bit big-endian), data
    bool nullBuffer;
    int32_t expected;
    Bytes copied;  // the buffer's first bytes afterwards; empty: untouched
};

class SeveralEcusApi : public ExchangeFaultApi, public ::testing::WithParamInterface<BlocksCase> {};

TEST_P(SeveralEcusApi, typeFiveAnswer_givesTheAddressedEcusBlocksOrAFailure) {
    const BlocksCase &c = GetParam();
    // given protocol type 5 with the ECU at 0x10 initialised and the next answer scripted
    givenInitialisedKLine({5, 0}, 0x10);
    ASSERT_EQ(sim->queueAnswer(0, 1, c.answer.data(), int32_t(c.answer.size())), 1);
    // when the host asks 0x10 with room for 3 bytes (or no buffer at all)
    Bytes buffer(3, kUntouched);
    int32_t n = library->writeAndRead(Bytes{0x10}.data(), 1, kLocalId01.data(), 2,
                                      c.nullBuffer ? nullptr : buffer.data(), 3, 1000);
    // then
    EXPECT_EQ(n, c.expected);
    if (c.copied.empty()) {
        EXPECT_TRUE(untouched(buffer));
    } else {
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + int(c.copied.size())), c.copied);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SeveralEcusApi,
    ::testing::Values(
        //                                   blocks  0x10: 4 bytes at 9      0x11: 1 byte at 13
        BlocksCase{"tooLargeThenOtherSender",
                   {0x02, 0x10, 0x04, 0x00, 0x09, 0x11, 0x01, 0x00, 0x0D, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1},
                   false,
                   -10,
                   {}},
        //                                   blocks  0x11: 1 byte at 9       0x10: 4 bytes at 10
        BlocksCase{"otherSenderThenTooLarge",
                   {0x02, 0x11, 0x01, 0x00, 0x09, 0x10, 0x04, 0x00, 0x0A, 0xB1, 0xA1, 0xA2, 0xA3, 0xA4},
                   false,
                   -10,
                   {}},
        //                                   blocks  0x10: 4 bytes at 9      0x10: 2 bytes at 13
        BlocksCase{"tooLargeThenSameEcuFits",
                   {0x02, 0x10, 0x04, 0x00, 0x09, 0x10, 0x02, 0x00, 0x0D, 0xA1, 0xA2, 0xA3, 0xA4, 0xC1, 0xC2},
                   false,
                   2,
                   {0xC1, 0xC2}},
        //                                   blocks  0x11: 1 byte at 9       0x18: 1 byte at 10
        BlocksCase{
            "onlyOtherSenders", {0x02, 0x11, 0x01, 0x00, 0x09, 0x18, 0x01, 0x00, 0x0A, 0xB1, 0xB2}, false, -5, {}},
        //                                   blocks  0x10: 2 bytes at 9      0x11: 1 byte at 11
        BlocksCase{"fromTheEcu",
                   {0x02, 0x10, 0x02, 0x00, 0x09, 0x11, 0x01, 0x00, 0x0B, 0xA1, 0xA2, 0xB1},
                   false,
                   2,
                   {0xA1, 0xA2}},
        // no buffer: the bytes of 0x10's blocks are counted, 4 + 2, whatever the capacity
        BlocksCase{"nullBufferCounts",
                   {0x02, 0x10, 0x04, 0x00, 0x09, 0x10, 0x02, 0x00, 0x0D, 0xA1, 0xA2, 0xA3, 0xA4, 0xC1, 0xC2},
                   true,
                   6,
                   {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------ lost result bytes, unreachable interface

struct FailingCommandCase {
    const char *name;
    std::function<bool(LoadedLibrary &)> given;
    std::function<int32_t(LoadedLibrary &, Bytes &)> action;  // may fill the buffer it is given
    int32_t skipPosts;        // commands of the action that go before the one that fails
    int32_t fetchLostResult;  // result when the fetch fails without an error record; 0: no answer is fetched
};

std::vector<FailingCommandCase> failingCommandCases() {
    auto kLine = [](LoadedLibrary &l) { return initialisedKLine(l, {1, 0}, 0x10); };
    auto writeAndReadTo = [](Bytes addressing, Bytes request) {
        return [=](LoadedLibrary &l, Bytes &buffer) {
            return l.writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                  int32_t(request.size()), buffer.data(), int32_t(buffer.size()), 1000);
        };
    };
    auto broadcastTo = [](Bytes addressing, Bytes data) {
        return [=](LoadedLibrary &l, Bytes &) {
            return l.broadcast(addressing.data(), int32_t(addressing.size()), data.data(), int32_t(data.size()), 250);
        };
    };
    return {
        {"writeAndReadKLine", kLine, writeAndReadTo({0x10}, kLocalId01), 0, -1},
        {"writeAndReadCan", udsLine, writeAndReadTo(kUds, kVin), 0, -1},
        {"broadcastKLine", kLine, broadcastTo({0x10}, {0x3E, 0x02}), 0, 0},
        {"broadcastCan", udsLine, broadcastTo(kUds, {0x3E, 0x80}), 0, 0},
        {"multipleFramesKLine", kLine,
         [](LoadedLibrary &l, Bytes &buffer) {
             return l.writeAndReadMultipleFrames(Bytes{0x10}.data(), 1, kLocalId01.data(), 2, 1, buffer.data(),
                                                 int32_t(buffer.size()), 1000);
         },
         1, -1},  // the frame-count command goes first, and its failure is not reported
        {"performInitKLine", kLine,
         [](LoadedLibrary &l, Bytes &buffer) {
             const uint8_t address = 0x10;
             return l.performInit(&address, 1, buffer.data(), int32_t(buffer.size()));
         },
         0, -1},
        // type 8 on line 17 (C01) with byte 4 asking for the alternative line
        // setting: the line switch after the download is the first command
        {"lineSwitch", [](LoadedLibrary &l) { return selectAndBind(l, 17, {8}); },
         writeAndReadTo({0xE0, 0x07, 0xE8, 0x07, 0x01}, kVin), 0, 0},
    };
}

class FailingCommandApi : public ExchangeFaultApi, public ::testing::WithParamInterface<size_t> {
protected:
    const FailingCommandCase &testCase() const {
        static const std::vector<FailingCommandCase> cases = failingCommandCases();
        return cases[GetParam()];
    }
};

TEST_P(FailingCommandApi, errorThirtyInTheCommandStatus_givesUnreachable) {
    const FailingCommandCase &c = testCase();
    ASSERT_TRUE(c.given(*library)) << sim->log();
    sim->clearCallLog();
    // the interface is lost during the command
    ASSERT_EQ(sim->failAfter("_HvPostCommand", c.skipPosts, 1, 1, 30), 1);
    Bytes buffer(64, kUntouched);
    EXPECT_EQ(c.action(*library, buffer), -4) << sim->log();
    EXPECT_TRUE(untouched(buffer));
    auto posts = sim->entries("_HvPostCommand");
    ASSERT_EQ(posts.size(), size_t(c.skipPosts) + 1) << sim->log();
    EXPECT_EQ(posts.back()["errorCode"], 30);
}

class LostResultApi : public FailingCommandApi {};

TEST_P(LostResultApi, fetchFailingWithoutAnErrorRecord_givesInterfaceFailureAndCopiesNothing) {
    const FailingCommandCase &c = testCase();
    ASSERT_TRUE(c.given(*library)) << sim->log();
    sim->clearCallLog();
    // the interface holds the answer but does not hand it over, and says nothing about why
    ASSERT_EQ(sim->failNextWithoutError("_HvFetchResult", 1), 1);
    Bytes buffer(64, kUntouched);
    EXPECT_EQ(c.action(*library, buffer), c.fetchLostResult) << sim->log();
    EXPECT_TRUE(untouched(buffer));
    auto fetches = sim->entries("_HvFetchResult");
    ASSERT_EQ(fetches.size(), 1u) << sim->log();
    EXPECT_EQ(fetches[0]["ok"], false);
    EXPECT_GT(sim->entries("_HvPostCommand").back()["resultLength"].get<int>(), 0);
}

// The cases whose command has an answer to fetch.
std::vector<size_t> answeredCases() {
    std::vector<size_t> found;
    const std::vector<FailingCommandCase> cases = failingCommandCases();
    for (size_t i = 0; i < cases.size(); ++i)
        if (cases[i].fetchLostResult != 0) found.push_back(i);
    return found;
}

std::string caseName(const ::testing::TestParamInfo<size_t> &info) { return failingCommandCases()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Commands, FailingCommandApi, ::testing::Range<size_t>(0, failingCommandCases().size()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Commands, LostResultApi, ::testing::ValuesIn(answeredCases()), caseName);

// ------------------------------------------------------------ missing request data

enum class Call { writeAndRead, broadcast, multipleFrames };

struct RequestDataCase {
    const char *name;
    bool can;
    Call call;
    bool nullData;
    int32_t length;
};

class RequestDataApi : public ExchangeFaultApi, public ::testing::WithParamInterface<RequestDataCase> {};

TEST_P(RequestDataApi, missingOrNegativeRequestData_isRefusedAndSendsNothing) {
    const RequestDataCase &c = GetParam();
    ASSERT_TRUE(c.can ? udsLine(*library) : initialisedKLine(*library, {1, 0}, 0x10)) << sim->log();
    sim->clearCallLog();
    const Bytes addressing = c.can ? kUds : Bytes{0x10};
    const uint8_t *data = c.nullData ? nullptr : kLocalId01.data();
    const int32_t n = int32_t(addressing.size());
    Bytes buffer(64, kUntouched);
    int32_t r = 0;
    switch (c.call) {
    case Call::writeAndRead:
        r = library->writeAndRead(addressing.data(), n, data, c.length, buffer.data(), 64, 1000);
        break;
    case Call::broadcast:
        r = library->broadcast(addressing.data(), n, data, c.length, 250);
        break;
    case Call::multipleFrames:
        r = library->writeAndReadMultipleFrames(addressing.data(), n, data, c.length, 1, buffer.data(), 64, 1000);
        break;
    }
    EXPECT_EQ(r, -8);
    EXPECT_TRUE(untouched(buffer));
    EXPECT_TRUE(sim->entries().empty()) << sim->log();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDataApi,
    ::testing::Values(RequestDataCase{"writeAndReadNullKLine", false, Call::writeAndRead, true, 2},
                      RequestDataCase{"writeAndReadNegativeKLine", false, Call::writeAndRead, false, -1},
                      RequestDataCase{"writeAndReadNullCan", true, Call::writeAndRead, true, 3},
                      RequestDataCase{"writeAndReadNegativeCan", true, Call::writeAndRead, false, -2},
                      RequestDataCase{"broadcastNullKLine", false, Call::broadcast, true, 2},
                      RequestDataCase{"broadcastNegativeCan", true, Call::broadcast, false, -1},
                      RequestDataCase{"multipleFramesNull", false, Call::multipleFrames, true, 2},
                      RequestDataCase{"multipleFramesNegative", false, Call::multipleFrames, false, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExchangeFaultApi, emptyRequestData_isNoMistake) {
    // a null pointer with length 0 is an empty request: the K-line broadcast sends the header alone
    givenInitialisedKLine({1, 0}, 0x10);
    sim->clearCallLog();
    library->broadcast(Bytes{0x10}.data(), 1, nullptr, 0, 250);
    auto posts = sim->entries("_HvPostCommand");
    ASSERT_EQ(posts.size(), 1u) << sim->log();
    EXPECT_EQ(posts[0]["payload"], "10F1");
}

// ------------------------------------------------- broadcast to another K-line address

struct BroadcastCase {
    const char *name;
    Bytes binding;
    bool fileCarriesAddress;
};

class BroadcastAddressApi : public ExchangeFaultApi, public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(BroadcastAddressApi, broadcastToAnotherAddress_goesThereAndTheNextExchangePreparesAgain) {
    const BroadcastCase &c = GetParam();
    // given the ECU at 0x10 initialised
    givenInitialisedKLine(c.binding, 0x10);
    sim->clearCallLog();
    // when the host broadcasts 01 00 to the functional address 0x33
    const Bytes data{0x01, 0x00};
    EXPECT_EQ(library->broadcast(Bytes{0x33}.data(), 1, data.data(), 2, 250), 1) << sim->log();
    // then the frame, and the protocol file downloaded for it, carry 0x33
    auto posts = sim->entries("_HvPostCommand");
    ASSERT_EQ(posts.size(), 1u) << sim->log();
    EXPECT_EQ(posts[0]["sub"], 5);
    EXPECT_EQ(posts[0]["payload"], "33F10100");
    EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 1) << sim->log();
    if (c.fileCarriesAddress) EXPECT_EQ(protocol()["ecuAddress"], 0x33) << sim->configuration();
    // and the next exchange with 0x10 prepares the interface for 0x10 again
    sim->clearCallLog();
    Bytes answer;
    EXPECT_GT(writeAndRead({0x10}, kLocalId01, answer), 0) << sim->log();
    EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 1) << sim->log();
    if (c.fileCarriesAddress) EXPECT_EQ(protocol()["ecuAddress"], 0x10) << sim->configuration();
    EXPECT_EQ(sim->entries("_HvPostCommand").back()["payload"], "10F12101");
}

INSTANTIATE_TEST_SUITE_P(Bindings, BroadcastAddressApi,
                         ::testing::Values(BroadcastCase{"type1Fast", {1, 0}, true},
                                           BroadcastCase{"type1FiveBaud", {1, 1}, true},
                                           BroadcastCase{"type4Fast", {4, 0}, false},
                                           BroadcastCase{"type4FiveBaud", {4, 1}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dornak::test

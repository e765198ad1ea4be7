// What the header promises, on every path that meets it: interface error 30
// gives -4 with its cause line wherever it comes, a refused binding leaves
// the line's binding as it was, _getAnalogicData refuses a NULL destination
// before any call, and _performInit under CAN types prepares the interface
// with the identifiers of its request. Through the exported functions
// against the simulated interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_fixture.h"
#include "loaded_library.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kUds{0xE0, 0x07, 0xE8, 0x07};         // request 0x7E0, response 0x7E8, low byte first
const Bytes kBlockFlash{0x50, 0x07, 0x58, 0x07};  // request 0x750, response 0x758
const Bytes kVin{0x22, 0xF1, 0x90};               // ReadDataByIdentifier F190

class PromiseApi : public HostTest {
protected:
    void SetUp() override {
        static int cases = 0;
        debugPath = testbedDirectory() + "promise_" +
                    std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + std::to_string(++cases) +
                    ".log";
        std::remove(debugPath.c_str());
        setEnvironment("DORNAK_DEBUG_OUTPUT", debugPath.c_str());
        HostTest::SetUp();
    }
    void TearDown() override {
        HostTest::TearDown();
        setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
        std::remove(debugPath.c_str());
    }
    std::string debugText() const {
        std::ifstream in(debugPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void clearDebugText() const { std::remove(debugPath.c_str()); }
    int32_t exchange(const Bytes &addressing, const Bytes &request) {
        uint8_t answer[256];
        return library->writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                     int32_t(request.size()), answer, sizeof answer, 1000);
    }
    nlohmann::json protocol() const { return nlohmann::json::parse(sim->configuration())["protocol"]; }
    std::string debugPath;
};

// ------------------------------------------------------- interface error 30

struct UnreachableCase {
    const char *name;
    bool sessionOpen;                                            // the case starts with a session
    std::function<void(SimControl &, LoadedLibrary &)> arrange;  // up to the failing call
    const char *failing;                                         // the entry point that reports 30
    std::function<int32_t(LoadedLibrary &)> call;
};

void PrintTo(const UnreachableCase &c, std::ostream *out) { *out << c.name; }

class UnreachableApi : public PromiseApi, public ::testing::WithParamInterface<UnreachableCase> {
protected:
    void SetUp() override {
        openSessionOnSetUp = GetParam().sessionOpen;
        PromiseApi::SetUp();
    }
};

TEST_P(UnreachableApi, error30_givesMinus4AndNamesTheCall) {
    const UnreachableCase &c = GetParam();
    // given
    c.arrange(*sim, *library);
    clearDebugText();
    ASSERT_EQ(sim->failNext(c.failing, 1, 1, 30), 1);
    // when / then
    EXPECT_EQ(c.call(*library), DORNAK_UNREACHABLE) << sim->log();
    const std::string cause =
        std::string("DORNAK - interface not reachable (-4): ") + c.failing + " reported interface error 30\n";
    EXPECT_NE(debugText().find(cause), std::string::npos) << "[" << debugText() << "]";
}

void nothing(SimControl &, LoadedLibrary &) {}
int32_t openSession(LoadedLibrary &l) { return l.openSession(); }
// A session opened and closed: the next open takes the plain route.
void deviceRouteDone(SimControl &, LoadedLibrary &l) {
    ASSERT_EQ(l.openSession(), 0);
    ASSERT_EQ(l.closeSession(), 0);
}
// The plain open failed with error 30: the next locking call re-opens.
void reopenPending(SimControl &sim, LoadedLibrary &l) {
    deviceRouteDone(sim, l);
    ASSERT_EQ(sim.failNext("_HvOpenSession", 1, 1, 30), 1);
    ASSERT_EQ(l.openSession(), DORNAK_UNREACHABLE);
}
// Line 17 bound to type 3 and used once; then the link check asks for a
// re-initialisation of the interface.
void reinitialisationAsked(SimControl &sim, LoadedLibrary &l) {
    uint8_t answer[64];
    ASSERT_EQ(l.changeComLine(17), 0);
    ASSERT_EQ(l.bindProtocol(Bytes{3}.data(), 1), 0);
    ASSERT_GT(l.writeAndRead(kUds.data(), 4, kVin.data(), 3, answer, sizeof answer, 1000), 0);
    sim.setLink(1, 12);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnreachableApi,
    ::testing::Values(UnreachableCase{"firstOpenPrepareDevice", false, nothing, "_HvPrepareDevice", openSession},
                      UnreachableCase{"firstOpenInitInterface", false, nothing, "_HvInitInterfaceMvci", openSession},
                      UnreachableCase{"firstOpenInterfaceInfo", false, nothing, "_HvGetInterfaceInfoMvci", openSession},
                      UnreachableCase{"firstOpenSelectDevice", false, nothing, "_HvSelectDevice", openSession},
                      UnreachableCase{"plainOpenProbe", false, deviceRouteDone, "_HvGetInterfaceInfo", openSession},
                      UnreachableCase{"changeComLineReopenProbe", false, reopenPending, "_HvGetInterfaceInfo",
                                      [](LoadedLibrary &l) { return l.changeComLine(17); }},
                      UnreachableCase{"writeAndReadReinitialisation", true, reinitialisationAsked, "_HvInitInterface",
                                      [](LoadedLibrary &l) {
                                          uint8_t answer[64];
                                          return l.writeAndRead(kUds.data(), 4, kVin.data(), 3, answer, sizeof answer,
                                                                1000);
                                      }},
                      UnreachableCase{"performInitReinitialisation", true, reinitialisationAsked, "_HvInitInterface",
                                      [](LoadedLibrary &l) { return l.performInit(kUds.data(), 4, nullptr, 0); }},
                      UnreachableCase{"getAnalogicDataReinitialisation", true, reinitialisationAsked,
                                      "_HvInitInterface",
                                      [](LoadedLibrary &l) {
                                          float volts = 0;
                                          return l.getAnalogicData(3, &volts);
                                      }}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ binding

// A refused record leaves nothing behind: the next accepted binding's
// protocol file carries the values of the last accepted one, and the ECU
// answers.
TEST_F(PromiseApi, refusedBinding_leavesNothingInTheNextProtocolFile) {
    // given type 1, fast, on K-line 7
    ASSERT_EQ(library->changeComLine(7), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{1, 0}.data(), 2), 0);
    uint8_t answer[64];
    const uint8_t address = 0x10;
    ASSERT_GT(library->performInit(&address, 1, answer, sizeof answer), 0) << sim->log();
    const nlohmann::json accepted = protocol();
    // when type 4, five-baud, at 8000 baud is refused and type 1 bound again
    EXPECT_EQ(library->bindProtocol(Bytes{4, 1, 0x40, 0x1F, 0x64, 0x00}.data(), 6), DORNAK_BINDING_REFUSED);
    ASSERT_EQ(library->bindProtocol(Bytes{1, 0}.data(), 2), 0);
    // then the file and the ECU's answer are those of the first binding
    EXPECT_GT(library->performInit(&address, 1, answer, sizeof answer), 0) << sim->log();
    EXPECT_EQ(protocol()["baud"], accepted["baud"]);
    EXPECT_NE(protocol()["baud"], 8000);
    EXPECT_EQ(protocol()["w5"], accepted["w5"]);
    EXPECT_EQ(protocol()["init"], "fast");
    EXPECT_GT(library->writeAndRead(&address, 1, Bytes{0x21, 0x01}.data(), 2, answer, sizeof answer, 1000), 0);
}

// ------------------------------------------------------ measured value

TEST_F(PromiseApi, analogicDataWithoutDestination_isRefusedBeforeAnyCall) {
    sim->clearCallLog();
    clearDebugText();
    EXPECT_EQ(library->getAnalogicData(3, nullptr), DORNAK_BAD_REQUEST);
    EXPECT_TRUE(sim->entries().empty()) << sim->log();
    EXPECT_EQ(debugText(), "DORNAK - refused (-8): no destination for the measured value\n");
    float volts = 0;
    EXPECT_EQ(library->getAnalogicData(3, &volts), 0);
    EXPECT_GT(volts, 0.0f);
}

// ------------------------------------------- initialisation under CAN types

// Any request of at least one byte prepares the interface (-2); one that
// holds the identifiers puts them into the protocol file, so that an
// exchange with the same record downloads nothing more.
TEST_F(PromiseApi, performInitUnderCan_storesTheRequestsIdentifiers) {
    const struct {
        const char *name;
        uint8_t type;
        Bytes record;
        uint32_t requestId, responseId;
        bool exchange;  // an exchange with the record follows
    } cases[] = {
        {"type 3", 3, kUds, 0x7E0, 0x7E8, true},
        {"type 14", 14, kBlockFlash, 0x750, 0x758, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(library->changeComLine(17), 0);
        ASSERT_EQ(library->bindProtocol(&c.type, 1), 0);
        // a one-byte request prepares the interface with the line's identifiers
        sim->clearCallLog();
        EXPECT_EQ(library->performInit(c.record.data(), 1, nullptr, 0), DORNAK_BUSY);
        EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 2) << sim->log();  // configuration and protocol file
        // the whole record puts its identifiers into the file
        sim->clearCallLog();
        EXPECT_EQ(library->performInit(c.record.data(), 4, nullptr, 0), DORNAK_BUSY);
        EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 2) << sim->log();  // configuration and protocol file
        EXPECT_EQ(protocol()["requestId"], c.requestId) << sim->configuration();
        EXPECT_EQ(protocol()["responseId"], c.responseId) << sim->configuration();
        if (c.exchange) {
            sim->clearCallLog();
            EXPECT_GT(exchange(c.record, kVin), 0) << sim->log();
            EXPECT_EQ(sim->calls("_HvLoadProtocolFile"), 0) << sim->log();
        }
        EXPECT_EQ(library->performInit(c.record.data(), 0, nullptr, 0), DORNAK_BAD_REQUEST);
    }
}

}  // namespace
}  // namespace dornak::test

// Device route, sessions, capacities, fault injection and the call log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace dornak::sim::test {
namespace {

using Device = Harness;

TEST_F(Device, driverList_honoursCapacityAndReportsTrueCount) {
    // given three drivers
    ASSERT_TRUE(
        sim().setDrivers(R"([{"name":"USB","deviceId":1},{"name":"BT_2","deviceId":2},{"name":"USB","deviceId":7}])"));
    ASSERT_TRUE(sim().createLinkEx());
    // when listed into room for two records, with a guard byte behind
    std::vector<uint8_t> buffer(2 * 154 + 1, 0xEE);
    uint32_t count = 0;
    ASSERT_TRUE(sim().listDrivers(buffer.data(), 2 * 154 + 1, &count));
    // then two records are written, the count is three, the guard is intact
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(reinterpret_cast<char *>(&buffer[154 + 50]), "BT_2");
    int32_t id = 0;
    // The number lies at offset 254, which is not aligned for an int32_t, so it is copied out
    // instead of read through a cast pointer.
    std::memcpy(&id, &buffer[154 + 100], 4);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(buffer[2 * 154], 0xEE);
}

TEST_F(Device, deviceRoute_opensSessionAndCloseReopenGivesOpenFlag) {
    openSession();
    ErrorInfo e{};
    // The start value -1 is neither of the two flags, so a call that left the flag unwritten would
    // show.
    int32_t flag = -1;
    EXPECT_TRUE(sim().openSession(&e, &flag));
    EXPECT_EQ(flag, 1);  // already open
    EXPECT_TRUE(sim().closeSession(&e));
    // Closing is not repeatable: without an open session it fails, whereas opening an open session
    // succeeds and says so in the flag.
    EXPECT_FALSE(sim().closeSession(&e));
    EXPECT_EQ(e.errorCode, kErrNoSession);
    EXPECT_TRUE(sim().openSession(&e, &flag));
    EXPECT_EQ(flag, 0);  // fresh
}

TEST_F(Device, stepsOutOfOrderOrFailingDevice_areRefused) {
    ErrorInfo e{};
    // No link yet: no driver list, no device preparation.
    uint32_t count = 9;
    std::vector<uint8_t> buffer(1540);
    EXPECT_FALSE(sim().listDrivers(buffer.data(), 1540, &count));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(sim().createLinkEx());
    EXPECT_FALSE(sim().openSessionMvci(1, 0));  // not prepared
    EXPECT_FALSE(sim().prepareDevice(5, &e));   // not listed
    EXPECT_EQ(e.errorCode, kErrUnknownDevice);
    // A device that the profile makes fail at selection.
    ASSERT_TRUE(sim().setDrivers(R"([{"name":"USB","deviceId":1,"selectFails":true}])"));
    ASSERT_TRUE(sim().prepareDevice(1, &e));
    ASSERT_TRUE(sim().openSessionMvci(1, 0));
    ASSERT_TRUE(sim().initInterfaceMvci(1, &e));
    EXPECT_FALSE(sim().selectDevice(1, 0, &e));
    EXPECT_EQ(e.errorPresent, 1);
}

TEST_F(Device, otherClientSession_showsInSessionListAndBlocksOpen) {
    openSession();
    ErrorInfo e{};
    // The test's own session has to go first, otherwise openSession would report it as already
    // open instead of running into the other client.
    ASSERT_TRUE(sim().closeSession(&e));
    sim().setOtherClientSession(1);
    std::vector<uint8_t> buffer(5700);
    uint32_t count = 0;
    ASSERT_TRUE(sim().listSessions(buffer.data(), 5700, &count));
    int32_t states[2];
    std::memcpy(&states[0], &buffer[0], 4);
    // Records are 285 bytes apart and begin with the state, so this reads the second one. The
    // buffer of 5700 bytes has room for 20.
    std::memcpy(&states[1], &buffer[285], 4);
    EXPECT_EQ(states[0], 0);
    EXPECT_EQ(states[1], 1);
    int32_t flag = 0;
    EXPECT_FALSE(sim().openSession(&e, &flag));
    EXPECT_EQ(e.errorCode, kErrBusy);
}

TEST_F(Device, interfaceInfo_identificationAndFirmware) {
    openSession();
    ErrorInfo e{};
    uint8_t text[30], firmware[8] = {0};
    // The text has 29 characters and its terminating zero makes 30, so it just fits the capacity
    // given.
    ASSERT_TRUE(sim().getInterfaceInfo(0, 2, text, 30, &e));
    EXPECT_STREQ(reinterpret_cast<char *>(text), "HALVEN SIM VCI 1.00 SN0000001");
    ASSERT_TRUE(sim().getInterfaceInfo(0, 7, firmware, 7, &e));
    EXPECT_EQ(Bytes(firmware, firmware + 7), hex("03 16 01 00 20 26 01"));
    EXPECT_FALSE(sim().getInterfaceInfo(0, 7, firmware, 6, &e));  // too small: nothing written
    // The capacity of 7 was enough above, so this refusal is due to the kind 3 and not to the
    // size.
    EXPECT_FALSE(sim().getInterfaceInfo(0, 3, firmware, 7, &e));
    EXPECT_EQ(e.errorCode, kErrBadArgument);
}

TEST_F(Device, failNext_failsExactlyCountCallsWithTheGivenError) {
    openSession();
    // With a count of 2 the first two calls fail with error 12 and the third runs normally,
    // clearing errorPresent in the same record.
    ASSERT_TRUE(sim().failNext("_HvInitInterface", 2, 1, 12));
    ErrorInfo e{};
    EXPECT_FALSE(sim().initInterface(&e));
    EXPECT_EQ(e.errorCode, 12);
    EXPECT_FALSE(sim().initInterface(&e));
    EXPECT_TRUE(sim().initInterface(&e));
    EXPECT_EQ(e.errorPresent, 0);
    // A name that is no entry point is refused at once, so a misspelt name in a test does not pass
    // as an injection that never fires.
    EXPECT_FALSE(sim().failNext("_HvNoSuchEntry", 1, 1, 1));
}

TEST_F(Device, failNextWithoutError_returnsFalseAndLeavesTheErrorRecord) {
    openSession();
    ASSERT_TRUE(sim().failNextWithoutError("_HvInitInterface", 1));
    // The code 3 is a marker. The failing call returns false but leaves the record alone, so 0 and
    // 3 must still be there afterwards.
    ErrorInfo e{0, 3, 0.0f};
    EXPECT_FALSE(sim().initInterface(&e));
    EXPECT_EQ(e.errorPresent, 0);
    EXPECT_EQ(e.errorCode, 3);
    EXPECT_TRUE(sim().initInterface(&e));
    // _HvPostCommand reports its failures through the status only
    EXPECT_FALSE(sim().failNextWithoutError("_HvPostCommand", 1));
    EXPECT_FALSE(sim().failNextWithoutError("_HvNoSuchEntry", 1));
}

TEST_F(Device, unreachable_failsEveryCallWithError30) {
    openSession();
    sim().setUnreachable(true);
    ErrorInfo e{};
    int32_t flag = 0;
    EXPECT_FALSE(sim().openSession(&e, &flag));
    EXPECT_EQ(e.errorCode, 30);
    // post gives back a Reply and no ErrorInfo, so the same error 30 has to arrive through the
    // reply's own status.
    Reply r = post(221, 1, 1000, hex("22 F1 90"));
    EXPECT_EQ(r.errorPresent, 1);
    EXPECT_EQ(r.errorCode, 30);
    sim().setUnreachable(false);
    // The link works again as soon as the switch is off, without a new session or initialisation.
    EXPECT_TRUE(sim().checkLink(&e));
}

TEST_F(Device, linkVerdict_reinitialisationIsConsumedByInitInterface) {
    openSession();
    sim().setLink(1, 12);
    ErrorInfo e{};
    EXPECT_FALSE(sim().checkLink(&e));
    EXPECT_EQ(e.errorCode, 12);
    // The verdict stays in force until initInterface takes it away; checking the link alone does
    // not clear it.
    ASSERT_TRUE(sim().initInterface(&e));
    EXPECT_TRUE(sim().checkLink(&e));
    EXPECT_EQ(e.errorPresent, 0);
}

TEST_F(Device, voltage_isAFloatInVoltsForKinds346) {
    openSession();
    ErrorInfo e{};
    float volts = 0;
    ASSERT_TRUE(sim().readVoltage(3, &volts, &e));
    EXPECT_FLOAT_EQ(volts, 12.6f);
    EXPECT_EQ(e.errorPresent, 0);
    EXPECT_EQ(e.errorCode, 1);  // success as the library counts it
    EXPECT_FALSE(sim().readVoltage(5, &volts, &e));
}

TEST_F(Device, callLog_recordsFieldsOfPostCommandAndDownloads) {
    prepare("C01", "C2", readDataFile("P_Delta.pro"));
    // 750 ms is used so that the logged time-out can only come from this call.
    post(221, 1, 750, hex("22 F1 90"));
    auto call = lastCall("_HvPostCommand");
    EXPECT_EQ(call["code"], 221);
    EXPECT_EQ(call["sub"], 1);
    EXPECT_EQ(call["timeout"], 750);
    EXPECT_EQ(call["payload"], "22F190");
    EXPECT_EQ(call["ok"], true);
    std::string log = sim().callLog();
    // The searched text has no closing quote, because the field goes on after these nine bytes; it
    // checks only how the data begins.
    EXPECT_NE(log.find(R"("data":"4C4F44474531433031)"), std::string::npos);  // "LODGE1C01" of the configuration
    EXPECT_NE(log.find(R"("fn":"_HvSelectDevice")"), std::string::npos);
    sim().clearCallLog();
    EXPECT_EQ(sim().callLog(), "");
}

// By default the log is a ring with long hex fields cut; kept whole on
// request; the trace file gets whole records either way.
TEST_F(Device, callLog_isABoundedRingUnlessAskedToKeepEveryCall) {
    // reset() keeps the log choice, so a test that left early on a failed ASSERT would hand it to
    // the next one. The destructor restores the ring on every way out.
    struct KeepOff {
        ~KeepOff() { sim().keepCallLog(false); }
    } keepOff;
    std::string path = ::testing::TempDir() + "halven_ring_trace.jsonl";
    std::remove(path.c_str());
    // The variable is read at reset(). Emptying it straight afterwards does not stop this trace,
    // but keeps later resets from opening the file again.
    setEnv("HALVEN_SIM_TRACE", path);
    sim().reset();
    setEnv("HALVEN_SIM_TRACE", "");
    prepare("C01", "C2", readDataFile("P_Delta.pro"));
    const Bytes longRequest(600, 0x3E);  // 600 bytes: 1200 hex digits
    post(221, 1, 100, longRequest);
    // This is 50 more calls than the ring holds, so the calls of prepare and the long request are
    // all pushed out of it.
    const std::size_t calls = CallLog::kRingRecords + 50;
    for (std::size_t i = 0; i < calls; ++i) sim().createLinkEx();

    auto records = [] {
        std::vector<nlohmann::json> found;
        std::istringstream log(sim().callLog());
        for (std::string line; std::getline(log, line);) found.push_back(nlohmann::json::parse(line));
        return found;
    };
    std::vector<nlohmann::json> ring = records();
    ASSERT_EQ(ring.size(), CallLog::kRingRecords);
    std::ifstream trace(path);
    std::vector<nlohmann::json> traced;
    for (std::string line; std::getline(trace, line);) traced.push_back(nlohmann::json::parse(line));
    ASSERT_GT(traced.size(), calls);
    EXPECT_EQ(ring.back()["seq"], traced.back()["seq"]);  // the newest calls stay
    // The ring has 1024 consecutive records, so the oldest is 1023 numbers behind the newest. The
    // literal has to follow if kRingRecords changes.
    EXPECT_EQ(ring.front()["seq"].get<int64_t>(), traced.back()["seq"].get<int64_t>() - 1023);
    for (const auto &record : traced) {
        // Only the long request can show a difference between cut and whole records. The ring has
        // already lost it, so the trace file is the place to look.
        if (record["fn"] != "_HvPostCommand") continue;
        EXPECT_EQ(record["payload"], toHex(longRequest));
        EXPECT_FALSE(record.contains("truncated"));
    }

    sim().clearCallLog();
    // The request is sent again because the earlier record has left the ring. Of its 600 bytes the
    // log keeps the first 256, that is 512 of 1200 hex digits, and marks the record as truncated.
    post(221, 1, 100, longRequest);
    auto cut = lastCall("_HvPostCommand");
    EXPECT_EQ(cut["payload"], toHex(Bytes(longRequest.begin(), longRequest.begin() + 256)));
    EXPECT_EQ(cut["truncated"], true);

    // The choice is made before the reset so that the log is whole from its first record on; a
    // number 1 at the front then proves that nothing was dropped.
    sim().keepCallLog(true);
    sim().reset();  // keeps the choice
    prepare("C01", "C2", readDataFile("P_Delta.pro"));
    post(221, 1, 100, longRequest);
    for (std::size_t i = 0; i < calls; ++i) sim().createLinkEx();
    std::vector<nlohmann::json> all = records();
    EXPECT_EQ(all.front()["seq"], 1);
    EXPECT_GT(all.size(), calls);
    EXPECT_EQ(lastCall("_HvPostCommand")["payload"], toHex(longRequest));

    sim().keepCallLog(false);  // back to the ring: the oldest go at once
    // The log is read without another call in between, so the trimming must happen in keepCallLog
    // itself and not at the next record.
    EXPECT_EQ(records().size(), CallLog::kRingRecords);
    std::remove(path.c_str());
}

TEST_F(Device, queuedAnswer_replacesTheEcuForOneCommand) {
    prepare("C01", "C2", readDataFile("P_Delta.pro"));
    // A queued answer is the full result with its header. It is a refusal the ECU would not give
    // to this request, so it cannot be mistaken for a real answer.
    Bytes scripted = hex("01 00 00 00 05 7F 22 31");
    sim().queueAnswer(0, 1, scripted.data(), static_cast<int32_t>(scripted.size()));
    EXPECT_EQ(post(221, 1, 1000, hex("22 F1 90")).result, scripted);
    // The same command a second time reaches the ECU again, as the queued answer was used up by
    // the first.
    Bytes real = post(221, 1, 1000, hex("22 F1 90")).data();
    // The next line builds a range of three bytes, so a shorter answer has to end the test here.
    ASSERT_GE(real.size(), 3u);
    EXPECT_EQ(Bytes(real.begin(), real.begin() + 3), hex("62 F1 90"));
}

TEST_F(Device, loadProfile_refusedText_saysWhy) {
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"{\"ecus\": [", "parse error"},
        {R"({"ecu": []})", "unknown key ecu"},
        {R"({"ecus": 5})", "ecus: not an array"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(sim().loadProfile(c.text)) << c.text;
        // Only a part of the reason is compared, which leaves the wording around it free. A
        // misspelt key such as ecu is refused and not skipped.
        EXPECT_NE(sim().loadProfileError().find(c.reason), std::string::npos) << sim().loadProfileError();
    }
    EXPECT_TRUE(sim().loadProfile(R"({"ecus": []})"));
    // A successful load also clears the reason left by the last refusal.
    EXPECT_EQ(sim().loadProfileError(), "");
}

// A profile file that cannot be used fails the entry points with error 42,
// its reason in the call log, until a profile is loaded.
TEST_F(Device, badProfileFile_failsTheFirstCallOnly) {
    setEnv("HALVEN_SIM_PROFILE", "/nonexistent/halven_profile.json");
    // The path is read here, but reset() itself reports nothing. The bad file shows at the next
    // entry point, and emptying the variable afterwards does not repair it.
    sim().reset();
    setEnv("HALVEN_SIM_PROFILE", "");
    ErrorInfo e{};
    EXPECT_FALSE(sim().prepareDevice(1, &e));
    EXPECT_EQ(e.errorCode, kErrBadProfile);
    EXPECT_NE(sim().callLog().find("cannot read /nonexistent/halven_profile.json"), std::string::npos);
    // A second entry point still fails, so the error is not used up by the first call; it lasts
    // until loadProfile succeeds below. This call has no error record, so the return value is all
    // there is to check.
    EXPECT_FALSE(sim().createLinkEx());
    ASSERT_TRUE(sim().loadProfile(defaultProfileJson()));
    ASSERT_TRUE(sim().createLinkEx());
    EXPECT_TRUE(sim().prepareDevice(1, &e));
    // without a profile file there is nothing to report
    sim().reset();
    ASSERT_TRUE(sim().createLinkEx());
    EXPECT_TRUE(sim().prepareDevice(1, &e));
}

TEST_F(Device, profile_replacesEcusAndIdentification) {
    // A refused profile comes first to show that it does not get in the way of the valid one
    // loaded next.
    ASSERT_FALSE(sim().loadProfile("{\"ecus\": 5}"));
    ASSERT_TRUE(
        sim().loadProfile(R"({"identification": "OTHER VCI", "drivers": [{"name":"BT_2","deviceId":4}], "ecus": []})"));
    ErrorInfo e{};
    ASSERT_TRUE(sim().createLinkEx());
    ASSERT_TRUE(sim().prepareDevice(4, &e));
    // The new profile has an empty ECU list, and the default engine is gone: a profile replaces
    // the ECUs and is not merged with them.
    EXPECT_EQ(sim().findEcu("engine"), nullptr);
}

}  // namespace
}  // namespace dornak::sim::test

namespace dornak::sim::test {
namespace {

TEST(Profiles, exampleAndBuiltInProfilesParse) {
    // The path is relative, so the test has to run in the directory that holds halven_data.
    std::ifstream file("halven_data/example.json");
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    auto profile = parseProfile(text.str(), error);
    ASSERT_TRUE(profile.has_value()) << error;
    EXPECT_EQ(profile->drivers.size(), 2u);
    EXPECT_EQ(profile->ecus.size(), 4u);
    EXPECT_EQ(profile->ecus[1].maxBlockLength, 258u);
    // bus timing: the adapter, the ECU's flow control, the K-line ECU's byte gap
    EXPECT_EQ(profile->adapterLatencyUs, 150);
    EXPECT_EQ(profile->ecus[1].isoTpBlockSize, 8);
    // In ISO-TP the values F1 to F9 mean 100 to 900 microseconds, so F5 asks for a gap of 500
    // microseconds between consecutive frames and not for 245 ms.
    EXPECT_EQ(profile->ecus[1].isoTpStMin, 0xF5);
    EXPECT_EQ(profile->ecus[1].flowControlUs, 500);
    EXPECT_EQ(profile->ecus[0].byteGapMs, 1);
    // A negative latency makes the whole profile fail; it is not clamped to zero.
    EXPECT_FALSE(parseProfile(R"({"adapterLatencyUs": -1})", error).has_value());
    EXPECT_FLOAT_EQ(profile->voltages.at(6), 4.98f);
    EXPECT_NO_THROW(defaultProfile());
}

TEST_F(Device, traceFile_getsOneJsonLinePerCall) {
    std::string path = ::testing::TempDir() + "halven_trace.jsonl";
    // A file left by an earlier run would spoil the exact line count below.
    std::remove(path.c_str());
    setEnv("HALVEN_SIM_TRACE", path);
    sim().reset();
    setEnv("HALVEN_SIM_TRACE", "");
    ErrorInfo e{};
    sim().createLinkEx();
    sim().prepareDevice(1, &e);
    sim().reset();  // without the variable: no more lines
    sim().createLinkEx();
    std::ifstream file(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
    // Two calls were made while tracing. The third came after a reset with the variable empty and
    // must leave no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["fn"], "_HvCreateLinkEx");
    EXPECT_EQ(lines[1]["fn"], "_HvPrepareDevice");
    EXPECT_EQ(lines[1]["device"], 1);
    EXPECT_EQ(lines[1]["ok"], true);
}

}  // namespace
}  // namespace dornak::sim::test

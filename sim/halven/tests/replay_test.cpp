// Replay of a recording: calls matched in order against the recorded ones,
// answered with what those returned, and the first difference named.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "replay.h"
#include "simulator.h"

namespace dornak::sim::test {
namespace {

using nlohmann::json;

const char *const kHeader = R"({"recording":"Halven recorder","version":1})";

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override { Simulator::instance().reset(); }
    void TearDown() override {
        replay().start("");
        Simulator::instance().reset();
    }
    static Replay &replay() { return Replay::instance(); }

    // Writes the lines (a header first unless told otherwise) and starts replaying them.
    int32_t replayLines(const std::vector<std::string> &lines, bool header = true) {
        std::string path = ::testing::TempDir() + "replay_test_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (header) file << kHeader << "\n";
        for (const std::string &line : lines) file << line << "\n";
        file.close();
        return replay().start(path);
    }
    static json command(int code, int sub, const char *payload) {
        return {{"code", code}, {"sub", sub}, {"payload", payload}};
    }
    std::string mismatch() {
        json state = replay().stateJson();
        return state["mismatch"].is_string() ? state["mismatch"].get<std::string>() : std::string();
    }
};

const std::string kVinCommand =
    R"({"seq":1,"fn":"_HvPostCommand","thread":1,"code":221,"sub":1,"timeout":1000,"payload":"22F190",)"
    R"("errorPresent":0,"errorCode":1,"resultLength":8,"ok":true})";
const std::string kVinFetch =
    R"({"seq":2,"fn":"_HvFetchResult","length":8,"ok":true,"errorInfo":{"errorPresent":0,"errorCode":1,"errorValue":0},)"
    R"("data":"0100000005620102"})";

TEST_F(ReplayTest, matchingCalls_getTheRecordedStatusAndResultBytes) {
    ASSERT_EQ(replayLines({kVinCommand, kVinFetch}), 2);
    halven::CommandStatus status{0, 3, 0};
    replay().answer("_HvPostCommand", command(221, 1, "22F190"), {.status = &status});
    EXPECT_EQ(status.errorPresent, 0);
    EXPECT_EQ(status.errorCode, 1);
    EXPECT_EQ(status.resultLength, 8u);
    uint8_t buffer[9] = {};
    halven::ErrorInfo error{};
    EXPECT_EQ(replay().answer("_HvFetchResult", {{"length", 8}}, {.error = &error, .buffer = buffer, .capacity = 8}),
              1);
    const uint8_t expected[8] = {0x01, 0x00, 0x00, 0x00, 0x05, 0x62, 0x01, 0x02};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
    EXPECT_EQ(error.errorCode, 1);
    EXPECT_TRUE(mismatch().empty());
    // The call log shows the replayed calls.
    std::string log = Simulator::instance().callLog();
    EXPECT_NE(log.find("\"replayed\":1"), std::string::npos) << log;
    EXPECT_NE(log.find("\"replayed\":2"), std::string::npos) << log;
}

// Each row: the call made instead of the recorded 22 F1 90 command, and the
// message that must name it and both values.
struct Difference {
    const char *fn;
    json inputs;
    const char *message;
};

TEST_F(ReplayTest, firstCallThatDiffers_failsWithCode50AndNamesTheCallAndBothValues) {
    const Difference rows[] = {
        {"_HvPostCommand", command(221, 1, "22F191"),
         "call 1 differs from the recording: _HvPostCommand payload 22 F1 91, recorded 22 F1 90"},
        {"_HvPostCommand", command(221, 2, "22F190"),
         "call 1 differs from the recording: _HvPostCommand sub 2, recorded 1"},
        {"_HvCheckLink", json::object(),
         "call 1 differs from the recording: _HvCheckLink, recorded _HvPostCommand (code 221, sub 1, payload 22 F1 "
         "90)"},
    };
    for (const Difference &row : rows) {
        SCOPED_TRACE(row.message);
        ASSERT_EQ(replayLines({kVinCommand, kVinFetch}), 2);
        halven::CommandStatus status{0, 3, 0};
        halven::ErrorInfo error{};
        replay().answer(row.fn, row.inputs, {.error = &error, .status = &status});
        EXPECT_EQ(mismatch(), row.message);
        if (std::string(row.fn) == "_HvPostCommand") {
            EXPECT_EQ(status.errorPresent, 1);
            EXPECT_EQ(status.errorCode, kErrReplayMismatch);
        } else {
            EXPECT_EQ(error.errorCode, kErrReplayMismatch);
        }
        // Every call after it fails too, even the one that was recorded next.
        uint8_t buffer[8];
        EXPECT_EQ(
            replay().answer("_HvFetchResult", {{"length", 8}}, {.error = &error, .buffer = buffer, .capacity = 8}), 0);
        EXPECT_EQ(error.errorCode, kErrReplayMismatch);
        EXPECT_NE(Simulator::instance().callLog().find("\"replayMismatch\""), std::string::npos);
    }
}

TEST_F(ReplayTest, callAfterTheEndOfTheRecording_isAMismatch) {
    ASSERT_EQ(replayLines({kVinCommand}), 1);
    halven::CommandStatus status{};
    replay().answer("_HvPostCommand", command(221, 1, "22F190"), {.status = &status});
    halven::ErrorInfo error{};
    EXPECT_EQ(replay().answer("_HvCheckLink", json::object(), {.error = &error}), 0);
    EXPECT_EQ(mismatch(), "call 2 (_HvCheckLink) comes after the end of the recording (1 calls)");
}

TEST_F(ReplayTest, longPayloads_areNamedByTheirFirstDifference) {
    std::string recorded(2 * 300, '0'), given = recorded;
    given[2 * 217 + 1] = '7';
    ASSERT_EQ(replayLines(
                  {R"({"seq":1,"fn":"_HvPostCommand","code":221,"sub":3,"payload":")" + recorded + R"(","ok":true})"}),
              1);
    halven::CommandStatus status{};
    replay().answer("_HvPostCommand", command(221, 3, given.c_str()), {.status = &status});
    EXPECT_EQ(mismatch(),
              "call 1 differs from the recording: _HvPostCommand payload of 300 bytes, recorded 300 bytes, "
              "differs at byte 217: 07, recorded 00");
}

TEST_F(ReplayTest, fileThatIsNoRecording_makesEveryCallFail) {
    EXPECT_EQ(replay().start(::testing::TempDir() + "no_such_recording.jsonl"), -1);
    halven::ErrorInfo error{};
    EXPECT_EQ(replay().answer("_HvInitInterface", json::object(), {.error = &error}), 0);
    EXPECT_EQ(error.errorCode, kErrReplayMismatch);
    // A trace of the simulated interface lacks the outputs: refused, not half replayed.
    EXPECT_EQ(replayLines({kVinCommand}, false), -1);
    EXPECT_NE(replay().stateJson()["error"].get<std::string>().find("not a recording"), std::string::npos);
}

TEST_F(ReplayTest, recordedFieldOfTheWrongType_failsTheCallRatherThanTheHost) {
    ASSERT_EQ(replayLines({R"({"seq":1,"fn":"_HvListSessions","ok":"yes"})"}), 1);
    uint8_t buffer[285];
    uint32_t count = 7;
    EXPECT_EQ(replay().answer("_HvListSessions", json::object(), {.buffer = buffer, .capacity = 285, .count = &count}),
              0);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(mismatch().find("of the recording is malformed"), std::string::npos) << mismatch();
}

// A number that is no integer in its field's range makes the recording
// malformed when it is read, with the line and the field named.
TEST_F(ReplayTest, numberThatIsNoIntegerInRange_isAMalformedRecordingNamingLineAndField) {
    const struct {
        const char *line;
        const char *field;
    } cases[] = {
        {R"({"seq":1,"fn":"_HvListSessions","ok":true,"count":"four"})", "\"count\""},
        {R"({"seq":1,"fn":"_HvInitInterface","timeUs":1e30,"ok":true})", "\"timeUs\""},
        {R"({"seq":1,"fn":"_HvPostCommand","ok":true,"progress":[0,1.5],"progressUs":[1,2]})", "\"progress\""},
        {R"({"seq":1,"fn":"_HvPostCommand","ok":true,"progress":[0],"progressUs":[1e30]})", "\"progressUs\""},
        {R"({"seq":1,"fn":"_HvFetchResult","ok":true,"resultLength":4294967296})", "\"resultLength\""},
        {R"({"seq":-1,"fn":"_HvInitInterface","ok":true})", "\"seq\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(replayLines({c.line}), -1) << c.line;
        std::string error = replay().stateJson()["error"].get<std::string>();
        EXPECT_NE(error.find("line 2: field " + std::string(c.field)), std::string::npos) << error;
        halven::ErrorInfo info{};
        EXPECT_EQ(replay().answer("_HvInitInterface", json::object(), {.error = &info}), 0);
        EXPECT_EQ(info.errorCode, kErrReplayMismatch);
    }
}

// Start and end lines of a call are one call; a start without its end (the
// host ended in it) is where the recording ends; a cut last line is read up
// to the cut.
TEST_F(ReplayTest, startAndEndLines_joinedByTheirSeq_inFlightCallEndsTheRecording) {
    ASSERT_EQ(replayLines({R"({"seq":1,"call":"start","fn":"_HvPostCommand","code":221,"sub":1,"payload":"22F190"})",
                           R"({"seq":2,"call":"start","fn":"_HvCheckLink","thread":2})",
                           R"({"seq":1,"call":"end","fn":"_HvPostCommand","errorPresent":0,"errorCode":1,)"
                           R"("resultLength":8,"ok":true})",
                           R"({"seq":3,"call":"start","fn":"_HvFetchResult","length":8})",
                           R"({"seq":3,"call":"end","fn":"_HvFetchResult","ok":true,"data":"0100000005620102"})"}),
              1);
    halven::CommandStatus status{};
    EXPECT_EQ(replay().answer("_HvPostCommand", command(221, 1, "22F190"), {.status = &status}), 1);
    EXPECT_EQ(status.resultLength, 8u);
    halven::ErrorInfo error{};
    EXPECT_EQ(replay().answer("_HvCheckLink", json::object(), {.error = &error}), 0);
    EXPECT_NE(mismatch().find("after the end of the recording (1 calls)"), std::string::npos) << mismatch();

    std::string path = ::testing::TempDir() + "replay_test_cut.jsonl";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << kHeader << "\n" << kVinCommand << "\n" << kVinFetch << "\n" << R"({"seq":3,"call":"sta)";
    }
    EXPECT_EQ(replay().start(path), 2);
    // Cut in the middle of the file: malformed.
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << kHeader << "\n" << R"({"seq":3,"call":"sta)" << "\n" << kVinCommand << "\n";
    }
    EXPECT_EQ(replay().start(path), -1);
    EXPECT_NE(replay().stateJson()["error"].get<std::string>().find("line 2 is not a JSON object"), std::string::npos);
}

int32_t HV_CALL collectProgress(int32_t value, int32_t);
std::vector<int32_t> progressSeen;
int32_t HV_CALL collectProgress(int32_t value, int32_t) {
    progressSeen.push_back(value);
    return 0;
}

TEST_F(ReplayTest, transferCommand_givesTheRecordedNotificationsToTheReplayedRoutine) {
    // The second notification came from another thread of the interface: a
    // line of its own between the command and the next call.
    ASSERT_EQ(replayLines({R"({"seq":1,"fn":"_HvSetNotifier","mask":2147483647,"routine":true,"ok":true})",
                           R"({"seq":2,"fn":"_HvPostCommand","code":221,"sub":3,"payload":"0002","errorPresent":0,)"
                           R"("errorCode":1,"resultLength":0,"ok":true,"progress":[0,128],"progressUs":[1,2]})",
                           R"({"event":"progress","seq":3,"value":255})"}),
              2);
    progressSeen.clear();
    EXPECT_EQ(
        replay().answer("_HvSetNotifier", {{"mask", 0x7FFFFFFF}}, {.setsNotifier = true, .notifier = &collectProgress}),
        1);
    halven::CommandStatus status{};
    replay().answer("_HvPostCommand", command(221, 3, "0002"), {.status = &status});
    EXPECT_EQ(progressSeen, (std::vector<int32_t>{0, 128, 255}));
}

TEST_F(ReplayTest, recordedErrorRecordAndMeasuredValue_comeBackBitForBit) {
    ASSERT_EQ(replayLines({R"({"seq":1,"fn":"_HvReadVoltage","kind":3,"ok":true,"errorInfo":{"errorPresent":0,)"
                           R"("errorCode":1,"errorValueBits":"0000C07F"},"value":12.6,"valueData":"9A994941"})"}),
              1);
    halven::ErrorInfo error{};
    float volts = 0;
    EXPECT_EQ(replay().answer("_HvReadVoltage", {{"kind", 3}}, {.error = &error, .value = &volts}), 1);
    EXPECT_FLOAT_EQ(volts, 12.6f);
    EXPECT_TRUE(std::isnan(error.errorValue));
    uint32_t bits = 0;
    std::memcpy(&bits, &error.errorValue, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
}

}  // namespace
}  // namespace dornak::sim::test

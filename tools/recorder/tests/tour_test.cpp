// The demo tour and single requests run by the dornak host in child
// processes: directly on the simulated interface, through the recorder in
// front of it, and replayed from the recording without any simulated ECU.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "recorder_test_support.h"
#include "recording_reader.h"

namespace dornak::recorder::test {
namespace {

using nlohmann::json;

// The demo's results without what differs from run to run: the flash file's
// name (it carries the process id), the transfer's duration and speed, the
// progress seen while polling (how often depends on the machine's speed) and
// the host's closing summary record. Memory
// checks are left out when `withoutMemory` (a replay cannot check memory).
std::vector<json> results(const std::string &out, bool withoutMemory) {
    std::vector<json> kept;
    for (json line : jsonLines(out)) {
        const std::string event = line.value("event", "");
        // The recorder's own notes (where the recording went) are not results.
        if (event == "summary" || event == "progress" || event == "recording" || event == "recorder") continue;
        line.erase("file");
        line.erase("seconds");
        line.erase("elapsed");
        line.erase("bytesPerSecond");
        if (withoutMemory && line.value("step", "") == "memory") continue;
        kept.push_back(line);
    }
    return kept;
}

// The calls of a recording, each start line joined with its end line.
std::vector<json> calls(const std::string &text) {
    std::istringstream in(text);
    std::vector<json> found;
    for (recording::Item &item : recording::readRecording(in, "recording").items) {
        EXPECT_TRUE(item.returned) << item.record.dump().substr(0, 200);
        if (item.record.contains("fn")) found.push_back(std::move(item.record));
    }
    return found;
}

// The two folders and their runs are shared by the tests below, which only read them; a test that
// needs another run makes a folder of its own. Writing into direct_ or recorded_ from a test would
// make the results depend on the order of the tests.
class RecordedTour : public ::testing::Test {
protected:
    // One direct run and one through the recorder for all tests of the suite.
    static void SetUpTestSuite() {
        direct_ = freshFolder("tour-direct");
        recorded_ = freshFolder("tour-recorded");
        makeBed(direct_, Layout::Plain);
        makeBed(recorded_, Layout::Recorder);
        // Both runs use this one profile, so a difference between them comes from the recorder and
        // not from the simulated ECUs. Without busy times the number of polls is the same too,
        // which the comparison of the logs relies on.
        writeFile(direct_ + "profile.json", instantProfile());
        directRun_ =
            runHost(direct_, {"--json", "demo"},
                    {{"HALVEN_SIM_PROFILE", direct_ + "profile.json"}, {"HALVEN_SIM_TRACE", direct_ + "sim.jsonl"}});
        // Same command as the direct run; only the bed and the output paths differ. Exit codes are
        // not looked at here, the first test asserts both.
        recordedRun_ = runHost(recorded_, {"--json", "demo"},
                               {{"HALVEN_SIM_PROFILE", direct_ + "profile.json"},
                                {"HALVEN_SIM_TRACE", recorded_ + "sim.jsonl"},
                                {"HALVEN_RECORDER_OUT", recorded_ + "recording.jsonl"}});
    }
    static std::string recording() { return recorded_ + "recording.jsonl"; }

    static std::string direct_, recorded_;
    static HostRun directRun_, recordedRun_;
};
std::string RecordedTour::direct_, RecordedTour::recorded_;
HostRun RecordedTour::directRun_, RecordedTour::recordedRun_;

TEST_F(RecordedTour, demoThroughTheRecorder_givesTheSameResultsAndTheSameSimulatorLog) {
    ASSERT_EQ(directRun_.status, 0) << directRun_.out << directRun_.err;
    ASSERT_EQ(recordedRun_.status, 0) << recordedRun_.out << recordedRun_.err;
    // Memory checks stay in, because both runs have simulated ECUs whose memory can be checked.
    EXPECT_EQ(results(recordedRun_.out, false), results(directRun_.out, false));
    std::string directLog = readFile(direct_ + "sim.jsonl");
    // Two empty logs would also be equal, so this first makes sure that the tour really ran.
    ASSERT_GT(jsonLines(directLog).size(), 150u);
    // Compared as text: the simulator must see the same calls with the same arguments in the same
    // order, whether or not the recorder stands in front of it.
    EXPECT_EQ(readFile(recorded_ + "sim.jsonl"), directLog);
}

TEST_F(RecordedTour, recording_holdsEveryCallWithItsArgumentsAndOutputs) {
    std::vector<json> lines = jsonLines(readFile(recording()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().value("recording", ""), "Halven recorder");
    std::vector<json> recorded = calls(readFile(recording()));
    std::vector<json> simulated = jsonLines(readFile(direct_ + "sim.jsonl"));
    ASSERT_EQ(recorded.size(), simulated.size());
    int transfers = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const json &r = recorded[i], &s = simulated[i];
        SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + r.dump().substr(0, 200));
        ASSERT_EQ(r["fn"], s["fn"]);
        EXPECT_EQ(r["seq"], s["seq"]);
        EXPECT_TRUE(r.contains("timeUs") && r.contains("durationUs") && r.contains("thread"));
        EXPECT_EQ(r.value("ok", false), s.value("ok", false));
        std::string fn = r["fn"];
        if (fn == "_HvPostCommand") {
            for (const char *key : {"code", "sub", "timeout", "payload", "errorPresent", "errorCode", "resultLength"})
                EXPECT_EQ(r[key], s[key]) << key;
            if (s.contains("notifications")) {
                ++transfers;
                ASSERT_TRUE(r.contains("progress"));
                EXPECT_EQ(r["progress"].size(), s["notifications"].get<std::size_t>());
                EXPECT_EQ(r["progress"].back(), 255);
                EXPECT_EQ(r["progressUs"].size(), r["progress"].size());
            }
        }
        if (fn == "_HvFetchResult" || fn == "_HvLoadProtocolFile") {
            EXPECT_EQ(r["data"], s["data"]);
        } else if (fn == "_HvGetInterfaceInfo") {
            EXPECT_EQ(r["data"], "03160100202601");  // the firmware bytes
        } else if (fn == "_HvReadVoltage") {
            EXPECT_FLOAT_EQ(r["value"].get<float>(), 12.6f);
        } else if (fn == "_HvCheckLink") {
            EXPECT_EQ(r["errorInfo"], json({{"errorPresent", 0}, {"errorCode", 1}, {"errorValue", 0}}));
        } else if (fn == "_HvListDrivers") {
            EXPECT_EQ(r["data"].get<std::string>().size(), 2 * 154u);
        }
    }
    EXPECT_EQ(transfers, 2);  // the two segments of the segment download
}

TEST_F(RecordedTour, recordingReplayedWithoutEcus_givesTheSameResultsAgain) {
    std::string folder = freshFolder("tour-replay");
    makeBed(folder, Layout::Plain);
    writeFile(folder + "no-ecus.json", profileWithoutEcus());
    HostRun replay = runHost(folder, {"--json", "demo"},
                             {{"HALVEN_SIM_PROFILE", folder + "no-ecus.json"},
                              {"HALVEN_SIM_TRACE", folder + "sim.jsonl"},
                              {"HALVEN_SIM_REPLAY", recording()}});
    ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(results(replay.out, true), results(directRun_.out, true));
    int memorySteps = 0;
    for (const json &line : jsonLines(replay.out))
        if (line.value("step", "") == "memory") {
            ++memorySteps;
            EXPECT_EQ(line.value("checked", true), false);
        }
    EXPECT_EQ(memorySteps, 2);
    std::vector<json> replayed = jsonLines(readFile(folder + "sim.jsonl"));
    EXPECT_EQ(replayed.size(), calls(readFile(recording())).size());
    for (const json &line : replayed) {
        EXPECT_TRUE(line.contains("replayed")) << line.dump();
        EXPECT_FALSE(line.contains("replayMismatch")) << line.dump();
    }
}

TEST_F(RecordedTour, outputFolderNotWritable_everyCallIsStillForwarded) {
    std::string folder = freshFolder("tour-unwritable");
    makeBed(folder, Layout::Recorder);
    writeFile(folder + "not-a-folder", "a file where the recording's folder should be\n");
    HostRun run = runHost(folder, {"--json", "demo"},
                          {{"HALVEN_SIM_PROFILE", direct_ + "profile.json"},
                           {"HALVEN_SIM_TRACE", folder + "sim.jsonl"},
                           {"HALVEN_RECORDER_OUT", folder + "not-a-folder/recording.jsonl"},
                           {"DORNAK_DEBUG_OUTPUT", folder + "debug.txt"}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(results(run.out, false), results(directRun_.out, false));
    EXPECT_EQ(readFile(folder + "sim.jsonl"), readFile(direct_ + "sim.jsonl"));
    std::string debug = readFile(folder + "debug.txt");
    std::size_t first = debug.find("HALVEN RECORDER - cannot open");
    ASSERT_NE(first, std::string::npos) << debug;
    EXPECT_EQ(debug.find("HALVEN RECORDER", first + 1), std::string::npos) << debug;
}

// The recorder's "cannot open" reaches the user in every run, before the
// first call returns, and dornak says at the end that no recording was
// made; with a recording, it says where it went.
TEST_F(RecordedTour, recordingThatCannotBeMade_isSaidInEveryRunAndWhereItWentOtherwise) {
    std::string folder = freshFolder("tour-warning");
    makeBed(folder, Layout::Recorder);
    writeFile(folder + "not-a-folder", "a file where the recording's folder should be\n");
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        HostRun info = runHost(folder, {"info"}, {{"HALVEN_RECORDER_OUT", folder + "not-a-folder/recording.jsonl"}});
        ASSERT_EQ(info.status, 0) << info.out << info.err;
        EXPECT_NE(info.err.find("warning: recorder: cannot open"), std::string::npos) << info.err;
        EXPECT_NE(info.err.find("no recording was made: cannot open"), std::string::npos) << info.err;
    }
    HostRun recorded = runHost(folder, {"--json", "info"}, {{"HALVEN_RECORDER_OUT", folder + "recording.jsonl"}});
    ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    bool said = false;
    for (const json &line : jsonLines(recorded.out))
        said = said || (line.value("event", "") == "recording" &&
                        line.value("recording", "") == folder + "recording.jsonl");
    EXPECT_TRUE(said) << recorded.out;
    HostRun noRecorder = runHost(direct_, {"info"}, {{"HALVEN_RECORDER_OUT", folder + "never.jsonl"}});
    EXPECT_NE(noRecorder.err.find("no recorder answered"), std::string::npos) << noRecorder.err;
}

// dornak info exits right after its last call, while the writer thread may
// still be writing (on Win32 the exit stops it wherever it is).
TEST_F(RecordedTour, hostThatExitsRightAfterItsLastCall_leavesEveryCallInTheRecording) {
    std::string folder = freshFolder("tour-exit");
    makeBed(folder, Layout::Recorder);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string recording = folder + "recording" + std::to_string(run) + ".jsonl";
        std::string trace = folder + "sim" + std::to_string(run) + ".jsonl";
        HostRun info = runHost(folder, {"info"}, {{"HALVEN_RECORDER_OUT", recording}, {"HALVEN_SIM_TRACE", trace}});
        ASSERT_EQ(info.status, 0) << info.out << info.err;
        // Each line once: no start or end line of a call written twice.
        std::set<std::pair<int64_t, std::string>> lines;
        for (const json &line : jsonLines(readFile(recording))) {
            if (!line.contains("seq")) continue;
            EXPECT_TRUE(lines.insert({line["seq"].get<int64_t>(), line.value("call", "")}).second)
                << "written twice: " << line.dump().substr(0, 200);
        }
        std::vector<std::string> recorded, simulated;
        for (const json &call : calls(readFile(recording))) recorded.push_back(call["fn"]);
        for (const json &call : jsonLines(readFile(trace))) simulated.push_back(call["fn"]);
        EXPECT_GT(simulated.size(), 5u);
        EXPECT_EQ(recorded, simulated);
    }
}

TEST_F(RecordedTour, traceSummaryOfTheRecording_namesTheCallsAndTheFailures) {
    std::string folder = freshFolder("tour-trace");
    makeBed(folder, Layout::Plain);
    HostRun run =
        runHost(folder, {"--json", "trace", "--summary", "--timeline", folder + "timeline.svg", recording()}, {});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<json> out = jsonLines(run.out);
    ASSERT_EQ(out.size(), 2u) << run.out;  // the summary of the recording, the host's closing record
    EXPECT_EQ(out[1].value("event", ""), "summary");
    const json &summary = out[0]["summary"];
    std::vector<json> recorded = calls(readFile(recording()));
    EXPECT_EQ(summary["calls"], recorded.size());
    std::map<std::string, int64_t> counts;
    for (const json &kind : summary["kinds"]) counts[kind["kind"]] = kind["count"];
    EXPECT_EQ(counts["_HvPostCommand 221/1 ReadDataByIdentifier"], 1);
    EXPECT_EQ(counts["_HvPostCommand 221/3 TransferData"], 2);
    EXPECT_EQ(counts["_HvPostCommand 221/1 initialisation"], 1);
    int64_t fetches = 0;
    for (const json &call : recorded) fetches += call["fn"] == "_HvFetchResult";
    EXPECT_EQ(counts["_HvFetchResult"], fetches);
    // The one failure of the tour: the block-flash ECU refuses TesterPresent
    // (the demo sends it only to load the protocol into the interface).
    ASSERT_EQ(summary["failures"].size(), 1u) << summary["failures"].dump();
    EXPECT_NE(summary["failures"][0]["failure"].get<std::string>().find("TesterPresent serviceNotSupported"),
              std::string::npos);
    EXPECT_EQ(summary["slowest"].size(), 10u);

    std::string svg = readFile(folder + "timeline.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    std::size_t bars = 0;
    for (std::size_t at = svg.find("</title></rect>"); at != std::string::npos;
         at = svg.find("</title></rect>", at + 1))
        ++bars;
    EXPECT_EQ(bars, recorded.size());
    EXPECT_NE(svg.find("peak "), std::string::npos);  // the throughput of the two downloads

    HostRun text = runHost(folder, {"trace", "--summary", recording()}, {});
    EXPECT_NE(text.out.find("failures (1)"), std::string::npos) << text.out;
}

// dornak trace on recordings that ended badly: a call without its end line
// is shown as not returned, a cut last line is read up to the cut with one
// warning, and a number that is no integer in range makes the file
// malformed, with the line and the field named.
TEST(RecordingRead, dornakTrace_showsTheCallInFlightReadsUpToACutAndNamesABadNumber) {
    std::string folder = freshFolder("trace-read");
    makeBed(folder, Layout::Plain);
    const std::string header = R"({"recording":"Halven recorder","version":2,"process":7})";
    const std::string start = R"({"seq":1,"call":"start","fn":"_HvCheckLink","timeUs":10,"thread":1})";
    const std::string end =
        R"({"seq":1,"call":"end","fn":"_HvCheckLink","durationUs":5,"thread":1,"errorPresent":0,"errorCode":1,)"
        R"("ok":true,"errorInfo":{"errorPresent":0,"errorCode":1,"errorValue":0}})";
    const std::string inFlight = R"({"seq":2,"call":"start","fn":"_HvCreateLinkEx","timeUs":20,"thread":1})";
    const struct {
        const char *name;
        std::string text;
        int status;
        const char *out, *err;
    } cases[] = {
        {"in flight", header + "\n" + start + "\n" + end + "\n" + inFlight + "\n", 0, "no return (host ended)", ""},
        {"cut", header + "\n" + start + "\n" + end + "\n" + R"({"seq":2,"call":"sta)", 0, "_HvCheckLink",
         "line 4 is cut off"},
        {"cut inside", header + "\n" + R"({"seq":2,"call":"sta)" + "\n" + start + "\n", 1, "",
         "line 2 is not a JSON object"},
        {"time 1e30", header + "\n" + R"({"seq":1,"fn":"_HvCheckLink","timeUs":1e30,"ok":true})" + "\n", 1, "",
         "line 2: field \"timeUs\" is 1e+30, not an integer in range"},
        {"progressUs 2.5",
         header + "\n" + R"({"seq":1,"fn":"_HvPostCommand","ok":true,"progress":[1],"progressUs":[2.5]})" + "\n", 1,
         "", "line 2: field \"progressUs\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(folder + "recording.jsonl", c.text);
        HostRun run = runHost(folder, {"trace", folder + "recording.jsonl"}, {});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        if (std::string(c.name) == "cut") {
            EXPECT_EQ(run.err.find("cut off"), run.err.rfind("cut off")) << "one warning: " << run.err;
        }
    }
}

// A request recorded once, replayed unchanged and with one byte changed.
TEST(ReplayMismatch, hostThatChangesOneRequestByte_getsTheMismatchNamingThatCall) {
    std::string recorded = freshFolder("mismatch-recorded"), replayed = freshFolder("mismatch-replayed");
    makeBed(recorded, Layout::Recorder);
    makeBed(replayed, Layout::Plain);
    writeFile(replayed + "no-ecus.json", profileWithoutEcus());
    const std::vector<std::string> send{"--json", "send", "--line", "17", "--protocol", "3", "--address", "E007E807"};
    auto with = [&](std::string last) {
        std::vector<std::string> arguments = send;
        arguments.insert(arguments.end(), {"22", "F1", last});
        return arguments;
    };
    HostRun original = runHost(recorded, with("90"), {{"HALVEN_RECORDER_OUT", recorded + "recording.jsonl"}});
    ASSERT_EQ(original.status, 0) << original.out << original.err;
    std::map<std::string, std::string> replay{{"HALVEN_SIM_PROFILE", replayed + "no-ecus.json"},
                                              {"HALVEN_SIM_REPLAY", recorded + "recording.jsonl"},
                                              {"HALVEN_SIM_TRACE", replayed + "sim.jsonl"}};

    HostRun same = runHost(replayed, with("90"), replay);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    // The same records, but for where the original's recording went.
    std::vector<json> originalLines;
    for (const json &line : jsonLines(original.out))
        if (line.value("event", "") != "recording") originalLines.push_back(line);
    EXPECT_EQ(jsonLines(same.out), originalLines);

    HostRun changed = runHost(replayed, with("91"), replay);
    EXPECT_EQ(changed.status, 1) << changed.out << changed.err;
    const std::string expected = "_HvPostCommand payload 22 F1 91, recorded 22 F1 90";
    EXPECT_NE(changed.err.find("HALVEN SIM - replay mismatch: call "), std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find(expected), std::string::npos) << changed.err;
    int mismatches = 0;
    for (const json &line : jsonLines(readFile(replayed + "sim.jsonl"))) {
        if (!line.contains("replayMismatch")) continue;
        if (mismatches++ == 0) {
            EXPECT_EQ(line["fn"], "_HvPostCommand");
            EXPECT_EQ(line["error"], 50);
            EXPECT_NE(line["replayMismatch"].get<std::string>().find(expected), std::string::npos);
        }
    }
    EXPECT_GE(mismatches, 1);
}

}  // namespace
}  // namespace dornak::recorder::test

// dornak trace: decoding of recordings and traces, the summary and the timeline.
#include <gtest/gtest.h>
#include <cstring>

#include <sstream>

#include "commands.h"
#include "host.h"
#include "trace.h"

namespace dornak::cli {
namespace {

using nlohmann::json;

// Goes through Bytes because toHex works on bytes, not characters; the result still has the spaces
// that compact takes out.
std::string hexOf(const std::string &text) { return toHex(Bytes(text.begin(), text.end())); }

// toHex separates the bytes with spaces, as in the "EF 8F" of the expected texts, while the other
// hex fields of the sample have none. Taking them out keeps the configuration record in the same
// form as its neighbours.
std::string compact(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

// A recording of a K-line session and a CAN session, as the recorder writes it.
std::string sampleRecording() {
    // The order of the records matters. Sequence 1 loads a configuration whose byte 13 is 'K', so
    // the commands 2 and 4 are read as K-line. Sequence 6 loads "hcan", A 01, E, which switches to
    // CAN with an ordinary application, so 7, 9 and 10 are read as CAN commands. Moving a download
    // changes the texts that the tests expect.
    std::vector<json> lines = {
        {{"recording", "Halven recorder"}, {"version", 1}, {"process", 42}, {"started", "2025-01-01T10:00:00Z"}},
        {{"seq", 1},
         {"fn", "_HvLoadProtocolFile"},
         {"timeUs", 100},
         {"durationUs", 50},
         {"thread", 1},
         {"kind", 5},
         {"length", 28},
         {"data", compact(hexOf("LODGE1K07 PC=K1 OPT=0000000\n"))},
         {"ok", true}},
        {{"seq", 2},
         {"fn", "_HvPostCommand"},
         {"timeUs", 200},
         {"durationUs", 30000},
         {"thread", 1},
         {"code", 221},
         {"sub", 1},
         {"timeout", 5000},
         {"payload", "10F1"},
         {"errorPresent", 0},
         {"errorCode", 1},
         {"resultLength", 8},
         {"ok", true}},
        {{"seq", 3},
         {"fn", "_HvFetchResult"},
         {"timeUs", 30300},
         {"durationUs", 20},
         {"thread", 1},
         {"length", 8},
         {"ok", true},
         {"data", "0110000005C1EF8F"}},
        {{"seq", 4},
         {"fn", "_HvPostCommand"},
         {"timeUs", 31000},
         {"durationUs", 40000},
         {"thread", 1},
         {"code", 221},
         {"sub", 2},
         {"timeout", 1000},
         {"payload", "10F12101"},
         {"errorPresent", 0},
         {"errorCode", 1},
         {"resultLength", 8},
         {"ok", true}},
        {{"seq", 5},
         {"fn", "_HvFetchResult"},
         {"timeUs", 71100},
         {"durationUs", 20},
         {"thread", 1},
         {"length", 8},
         {"ok", true},
         {"data", "011000000561010A"}},
        {{"seq", 6},
         {"fn", "_HvLoadProtocolFile"},
         {"timeUs", 80000},
         {"durationUs", 50},
         {"thread", 1},
         {"kind", 22},
         {"length", 7},
         {"data", "6863616E410145"},
         {"ok", true}},
        {{"seq", 7},
         {"fn", "_HvPostCommand"},
         {"timeUs", 81000},
         {"durationUs", 2000},
         {"thread", 1},
         {"code", 221},
         {"sub", 1},
         {"timeout", 1000},
         {"payload", "2702AABBCCDD"},
         {"errorPresent", 0},
         {"errorCode", 1},
         {"resultLength", 8},
         {"ok", true}},
        {{"seq", 8},
         {"fn", "_HvFetchResult"},
         {"timeUs", 83100},
         {"durationUs", 20},
         {"thread", 1},
         {"length", 8},
         {"ok", true},
         {"data", "01000000057F2735"}},
        {{"seq", 9},
         {"fn", "_HvPostCommand"},
         {"timeUs", 90000},
         {"durationUs", 100000},
         {"thread", 2},
         {"code", 221},
         {"sub", 3},
         {"timeout", 30000},
         {"payload", "000436010011000436022233000436033344"},
         {"errorPresent", 0},
         {"errorCode", 1},
         {"resultLength", 0},
         {"ok", true},
         {"notifications", 2},
         {"progress", {0, 255}},
         {"progressUs", {10, 90000}}},
        {{"seq", 10},
         {"fn", "_HvPostCommand"},
         {"timeUs", 200000},
         {"durationUs", 1000},
         {"thread", 1},
         {"code", 221},
         {"sub", 1},
         {"timeout", 1000},
         {"payload", "22F190"},
         {"errorPresent", 1},
         {"errorCode", 4},
         {"resultLength", 0},
         {"error", 4},
         {"ok", false}},
    };
    // One object per line, the header first, which is the layout readTrace splits on.
    std::string text;
    for (const json &line : lines) text += line.dump() + "\n";
    return text;
}

// The name "sample" would appear only in the message of a Failure.
Trace readText(const std::string &text) {
    std::istringstream in(text);
    return readTrace(in, "sample");
}

// Looks calls up by sequence number so that the rows don't depend on positions in trace.calls. The
// reference points into the trace, so a temporary Trace must not be passed. An unknown number
// throws, which fails the test instead of comparing against the wrong call.
const TraceCall &callWithSeq(const Trace &trace, int64_t seq) {
    for (const TraceCall &call : trace.calls)
        if (call.seq == seq) return call;
    throw std::runtime_error("no call " + std::to_string(seq));
}

// Covers both ways a call fails (a negative answer, an interface error) and the pairing of a
// command with the fetch after it, then checks the same calls in the printed listing.
TEST(Trace, commandsAreDecodedForTheirLine_withTheAnswerOfTheFetchThatFollows) {
    Trace trace = readText(sampleRecording());
    EXPECT_TRUE(trace.timed);
    EXPECT_EQ(trace.header.value("process", 0), 42);
    ASSERT_EQ(trace.calls.size(), 10u);
    struct Row {
        int64_t seq;
        const char *kind;
        const char *detail;
        bool failed;
    };
    // Sequence 2 shows the path of an answer: bytes 3-4 of 01 10 00 00 05 C1 EF 8F give offset 5,
    // the message is C1 EF 8F, and C1 less 40 is 81, StartCommunication. Sequence 4 loses the two
    // leading bytes 10 F1 of its payload, which leaves 21 01. Sequence 9 holds three records of
    // length 4, each with a 36, a counter and two data bytes, hence 6.
    const Row rows[] = {
        {2, "_HvPostCommand 221/1 initialisation",
         "221/1  fast initialisation of 10  -> positive: StartCommunication EF 8F", false},
        {4, "_HvPostCommand 221/2 ReadDataByLocalIdentifier",
         "221/2  KWP ReadDataByLocalIdentifier 01  -> positive: ReadDataByLocalIdentifier 01 0A", false},
        {7, "_HvPostCommand 221/1 SecurityAccess",
         "221/1  UDS SecurityAccess 02 AA BB CC DD  -> negative: SecurityAccess invalidKey (35)", true},
        {9, "_HvPostCommand 221/3 TransferData", "221/3  TransferData x3, 6 data bytes  [2 progress notifications]",
         false},
        {10, "_HvPostCommand 221/1 ReadDataByIdentifier",
         "221/1  UDS ReadDataByIdentifier F1 90  -> error 4 (no ECU answered)", true},
    };
    for (const Row &row : rows) {
        const TraceCall &call = callWithSeq(trace, row.seq);
        EXPECT_EQ(call.kind, row.kind);
        EXPECT_EQ(call.detail, row.detail);
        EXPECT_EQ(call.failed, row.failed) << row.seq;
    }
    // Sequence 3 is the next call on the thread of sequence 2 and succeeded, so its bytes moved
    // into that command's text.
    EXPECT_TRUE(callWithSeq(trace, 3).folded);
    EXPECT_EQ(callWithSeq(trace, 9).transferBytes, 6u);
    // The failure text drops the "negative: " of the detail and puts "negative response, " in its
    // place.
    EXPECT_EQ(callWithSeq(trace, 7).failure, "negative response, SecurityAccess invalidKey (35)");

    // Without colour, so that no escape sequence comes between the line start and the "!!"
    // searched for below.
    std::string text = traceText(trace, false);
    EXPECT_EQ(text.find("_HvFetchResult"), std::string::npos);  // shown with their commands
    EXPECT_NE(text.find("!!  0.081000      1     2.0 ms  _HvPostCommand  221/1  UDS SecurityAccess"), std::string::npos)
        << text;
    // The values 0 and 255 are the two ends of the progress scale, printed as percentages.
    EXPECT_NE(text.find("progress 0% 100%"), std::string::npos) << text;
}

// In this form the command record carries "result" itself and no record has "timeUs". The first
// property makes a fetch unnecessary, the second leaves timed false and turns the timeline's axis
// into call numbers.
TEST(Trace, traceOfTheSimulatedInterface_hasItsResultBytesInTheCommandAndNoTimes) {
    std::string text =
        R"({"seq":1,"fn":"_HvLoadProtocolFile","kind":22,"data":"6863616E410145","length":7,"ok":true})"
        "\n"
        R"({"seq":2,"fn":"_HvPostCommand","code":221,"sub":1,"timeout":1000,"payload":"1003","errorPresent":0,)"
        R"("errorCode":1,"resultLength":7,"result":"01000000055003","ok":true})"
        "\n";
    Trace trace = readText(text);
    EXPECT_FALSE(trace.timed);
    ASSERT_EQ(trace.calls.size(), 2u);
    // The offset 00 05 leaves 50 03, and 50 less 40 is 10, DiagnosticSessionControl.
    EXPECT_EQ(trace.calls[1].detail,
              "221/1  UDS DiagnosticSessionControl 03  -> positive: DiagnosticSessionControl 03");
    std::string svg = timelineSvg(trace, "trace");
    EXPECT_NE(svg.find("order of calls (this trace has no times)"), std::string::npos);
    EXPECT_NE(svg.find("needs a recording with times"), std::string::npos);
}

TEST(Trace, traceOfSeveralRunsOfTheSimulatedInterface_keepsEveryCallInFileOrder) {
    // Each run (or reset) of the simulated interface numbers its calls from 1
    // again; a trace file that several runs appended to holds them all.
    std::string text;
    // The two payloads differ in their service so that the order is visible. If the second run
    // were not told apart, its numbers 1 and 2 would count as repeats of the first run's and two
    // calls would remain instead of four.
    for (const char *payload : {"2701", "3101FF99"}) {
        text += R"({"seq":1,"fn":"_HvCheckLink","ok":true})"
                "\n";
        text += std::string(R"({"seq":2,"fn":"_HvPostCommand","code":221,"sub":1,"timeout":1000,"payload":")") +
                payload + R"(","errorPresent":0,"errorCode":1,"resultLength":0,"ok":true})" + "\n";
    }
    // No download comes first, so the line is unknown and the texts have no "UDS" before the
    // service; the checks look for the service name alone.
    Trace trace = readText(text);
    ASSERT_EQ(trace.calls.size(), 4u);
    EXPECT_EQ(trace.calls[0].fn, "_HvCheckLink");
    EXPECT_NE(trace.calls[1].detail.find("SecurityAccess"), std::string::npos) << trace.calls[1].detail;
    EXPECT_EQ(trace.calls[2].fn, "_HvCheckLink");
    EXPECT_NE(trace.calls[3].detail.find("RoutineControl"), std::string::npos) << trace.calls[3].detail;
}

TEST(Trace, blockFlashSession_decodesTheInterfaceCommandsAndTheEcuCommandsByName) {
    // A CAN protocol file with extended identifiers on before its P record
    // (6 bytes then, not 4) and the block-flash application after it: read
    // with the wrong record length, the A record is missed and the ECU's
    // commands come out as UDS services.
    auto post = [](int seq, int code, int sub, const char *payload, const char *result) {
        return "{\"seq\":" + std::to_string(seq) + R"(,"fn":"_HvPostCommand","code":)" + std::to_string(code) +
               ",\"sub\":" + std::to_string(sub) + R"(,"payload":")" + payload +
               R"(","errorPresent":0,"errorCode":1,"resultLength":)" + std::to_string(std::strlen(result) / 2) +
               R"(,"result":")" + result + "\",\"ok\":true}\n";
    };
    std::string text =
        R"({"seq":1,"fn":"_HvLoadProtocolFile","kind":22,"data":"6863616E6600010050000007E0004102450000","ok":true})"
        "\n" +
        post(2, 221, 1, "360001", "000000000576") + post(3, 221, 255, "0A0100", "") + post(4, 221, 6, "50", "") +
        post(5, 221, 6, "50", "01070300053C003C") + post(6, 221, 6, "50", "01070300053C213C") +
        post(7, 255, 3, "000010000010AABB", "") + post(8, 255, 5, "123456", "") + post(9, 255, 255, "0A0100", "") +
        post(10, 221, 255, "0703", "") + post(11, 221, 255, "0A1702", "") + post(12, 221, 255, "01", "") +
        post(13, 0, 0x40, "0102", "") +
        R"({"seq":14,"fn":"_HvInitInterface","errorInfo":{"errorPresent":1,"errorCode":42},"ok":false})"
        "\n";
    Trace trace = readText(text);
    struct Row {
        int64_t seq;
        const char *kind;
        const char *detail;
    };
    const Row rows[] = {
        {2, "_HvPostCommand 221/1 CheckSpace", "221/1  CheckSpace 00 01  -> CheckSpace done"},
        {3, "_HvPostCommand 221/255 status request prepared", "221/255  status request prepared"},
        {4, "_HvPostCommand 221/6 status request", "221/6  status request"},
        {5, "_HvPostCommand 221/6 status request", "221/6  status request -> status 00 (ended)"},
        {6, "_HvPostCommand 221/6 status request", "221/6  status request -> status 21 (busy)"},
        {7, "_HvPostCommand 255/3 block frame", "255/3  block frame at 00001000, 16 bytes"},
        {8, "_HvPostCommand 255/5 write address", "255/5  write address 12 34 56"},
        {9, "_HvPostCommand 255/255 status request prepared", "255/255  status request prepared"},
        {10, "_HvPostCommand 221/255 join answer frames", "221/255  join the next 3 answer frames"},
        {11, "_HvPostCommand 221/255 line parameter 2", "221/255  line parameter 2 = 17"},
        {12, "_HvPostCommand 221/255 converted download", "221/255  converted download opens"},
        {13, "_HvPostCommand 0/64 line switch", "0/64  line switch 01 02"},
        {14, "_HvInitInterface", "-> error 42 (simulated interface's profile file unreadable)"},
    };
    for (const Row &row : rows) {
        const TraceCall &call = callWithSeq(trace, row.seq);
        EXPECT_EQ(call.kind, row.kind) << row.seq;
        EXPECT_EQ(call.detail, row.detail) << row.seq;
    }
    EXPECT_EQ(callWithSeq(trace, 7).transferBytes, 16u);
}

// The limit of 3 is below the number of calls, so the test also shows that the list of slowest
// calls is cut.
TEST(Trace, summary_countsKindsListsTheSlowestAndEveryFailure) {
    json summary = traceSummary(readText(sampleRecording()), 3);
    EXPECT_EQ(summary["calls"], 10);
    // From the start of the first call, 100, to the end of the last, 200000 + 1000.
    EXPECT_EQ(summary["durationUs"], 201000 - 100);
    // Indexed by name because the array is ordered by first appearance.
    std::map<std::string, json> kinds;
    for (const json &kind : summary["kinds"]) kinds[kind["kind"]] = kind;
    EXPECT_EQ(kinds["_HvLoadProtocolFile"]["count"], 2);
    EXPECT_EQ(kinds["_HvFetchResult"]["count"], 3);
    EXPECT_EQ(kinds["_HvPostCommand 221/2 ReadDataByLocalIdentifier"]["totalUs"], 40000);
    std::vector<int64_t> slowest;
    for (const json &call : summary["slowest"]) slowest.push_back(call["seq"]);
    // Their durations are 100000, 40000 and 30000 microseconds.
    EXPECT_EQ(slowest, (std::vector<int64_t>{9, 4, 2}));
    std::vector<int64_t> failed;
    for (const json &failure : summary["failures"]) failed.push_back(failure["seq"]);
    EXPECT_EQ(failed, (std::vector<int64_t>{7, 10}));
    EXPECT_EQ(summary["transferBytes"], 6);

    std::string text = summaryText(summary);
    EXPECT_NE(text.find("failures (2)"), std::string::npos) << text;
    EXPECT_NE(text.find("error 4 (no ECU answered)"), std::string::npos) << text;
}

// Counts pieces of the SVG text rather than parsing it, so the strings searched for have to stay
// in step with what timelineSvg writes.
TEST(Trace, timeline_hasABarPerCallAndTheThroughputOfTheTransfer) {
    std::string svg = timelineSvg(readText(sampleRecording()), "sample <session>");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("sample &lt;session&gt;"), std::string::npos);
    // Row labels end in "</title></text>", so the closing tags counted here belong to bars only.
    // Fetches folded into their command still get a bar, which makes it ten and not seven.
    std::size_t bars = 0, failedBars = 0;
    for (std::size_t at = svg.find("</title></rect>"); at != std::string::npos;
         at = svg.find("</title></rect>", at + 1))
        ++bars;
    for (std::size_t at = svg.find("#d0443a"); at != std::string::npos; at = svg.find("#d0443a", at + 1)) ++failedBars;
    EXPECT_EQ(bars, 10u);
    // Sequences 7 and 10, the negative answer and the interface error.
    EXPECT_EQ(failedBars, 2u);
    // The peak label is written only when a timed call carried transfer bytes.
    EXPECT_NE(svg.find("peak "), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

// The first line is a valid call, which shows that one bad line refuses the whole input and that
// lines are counted from 1.
TEST(Trace, lineThatIsNotJson_isRefusedWithItsNumber) {
    std::istringstream in("{\"seq\":1,\"fn\":\"_HvCheckLink\",\"ok\":true}\nnot json\n");
    try {
        readTrace(in, "broken.jsonl");
        FAIL() << "no exception";
    } catch (const Failure &e) {
        EXPECT_STREQ(e.what(), "broken.jsonl: line 2 is not a JSON object");
    }
}

// A string in "ok" makes the JSON library throw when a bool is asked for, and readTrace turns that
// into a Failure. A wrong type in a field read through intOf would fall back to a default instead
// and not reach this path.
TEST(Trace, fieldOfTheWrongType_isRefusedWithTheReason) {
    std::istringstream in("{\"seq\":1,\"fn\":\"_HvCheckLink\",\"ok\":\"yes\"}\n");
    try {
        readTrace(in, "odd.jsonl");
        FAIL() << "no exception";
    } catch (const Failure &e) {
        // Only the start is compared, since the rest is the JSON library's own wording.
        EXPECT_EQ(std::string(e.what()).rfind("odd.jsonl is malformed: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace dornak::cli

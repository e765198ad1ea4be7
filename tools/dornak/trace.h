// dornak trace FILE: reads a recording of the Halven recorder (or a trace of
// the simulated interface, HALVEN_SIM_TRACE) and shows it the way a person
// reads a bus log: one line per call with its time, thread, entry point and
// duration, the UDS or KWP2000 request and answer decoded with service and
// negative-response names, and failures marked "!!" (in red on a terminal).
// --summary gives counts and time per kind of call, the slowest calls and
// every failure; --timeline FILE.svg draws the session: a row per kind of
// call with a bar per call, and the flash throughput over time.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers.h"

namespace CLI {
class App;
}

namespace dornak::cli {

class Output;

struct TraceOptions {
    std::string file;
    bool summary = false;
    std::string timeline;  // SVG file to write, "" for none
};

// One call, decoded.
struct TraceCall {
    int64_t seq = 0;
    std::string fn;
    int64_t timeUs = 0;  // after the recording began (recordings only)
    int64_t durationUs = 0;
    int thread = 0;
    std::string kind;    // what the summary groups by: the entry point, for commands also code/sub and service
    std::string detail;  // the decoded call
    bool failed = false;
    std::string failure;                                // why, when failed
    uint64_t transferBytes = 0;                         // flash data that the command carried
    std::vector<std::pair<int64_t, int32_t>> progress;  // (microseconds after the call's start, value 0..255)
    bool folded = false;                                // a _HvFetchResult shown with its command
    bool returned = true;                               // false: the host ended during the call
};

struct Trace {
    std::vector<TraceCall> calls;
    nlohmann::json header;  // first header line of a recording; null for a trace of the simulated interface
    bool timed = false;     // recordings carry times, traces of the simulated interface do not
    uint64_t droppedRecords = 0;
    std::string warning;  // a cut last line: read up to it
};

// Reads and decodes the lines; throws CommandFailed when a line is not a
// JSON object or nothing in the file is a call.
Trace readTrace(std::istream &in, const std::string &name);

// The bus-log text, one or two lines a call (folded fetches left out).
std::string traceText(const Trace &trace, bool colour);
// Counts and time per kind, the slowest calls, every failure.
nlohmann::json traceSummary(const Trace &trace, std::size_t slowest = 10);
std::string summaryText(const nlohmann::json &summary);
// The timeline as an SVG document.
std::string timelineSvg(const Trace &trace, const std::string &title);

// Adds the subcommand's file and options to it.
void addTraceOptions(CLI::App &command, TraceOptions &options);
int runTrace(const Output &out, const TraceOptions &options);

}  // namespace dornak::cli

// dornak trace FILE: the subcommand, its options and its output.
#include "trace.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>

#include "commands.h"
#include "host.h"
#include "output.h"
#include "progress.h"

namespace dornak::cli {

using nlohmann::json;

void addTraceOptions(CLI::App &command, TraceOptions &options) {
    // CLI11 keeps references to these fields and fills them while parsing, so `options` has to
    // outlive the parse.
    command.add_option("file", options.file, "recording (HALVEN_RECORDER_OUT) or trace (HALVEN_SIM_TRACE)")->required();
    command.add_flag("--summary", options.summary,
                     "counts and time per kind of call, the slowest calls, every failure");
    command.add_option("--timeline", options.timeline, "write the session as an SVG timeline to this file");
}

int runTrace(const Output &out, const TraceOptions &options) {
    if (std::string problem = fileProblem(options.file); !problem.empty())
        throw UsageError("the trace " + quoteInput(options.file) + " " + problem);
    std::ifstream in(options.file, std::ios::binary);
    if (!in) throw UsageError("cannot read the trace " + quoteInput(options.file));
    Trace trace = readTrace(in, options.file);
    if (!trace.warning.empty()) out.warning({{"cut", true}}, trace.warning);
    if (!options.timeline.empty()) {
        std::ofstream svg(options.timeline, std::ios::binary | std::ios::trunc);
        svg << timelineSvg(trace, "dornak trace " + options.file);
        svg.close();
        if (!svg) throw Failure(kExitFailure, "cannot write " + options.timeline);
        out.note("timeline written to " + options.timeline);
    }
    if (options.summary) {
        json summary = traceSummary(trace);
        json object = {{"summary", summary}};
        out.record(object, summaryText(summary));
    } else if (options.timeline.empty()) {
        if (out.jsonMode()) {
            for (const TraceCall &call : trace.calls) {
                if (call.folded) continue;
                json object = {{"seq", call.seq}, {"fn", call.fn}, {"call", call.detail}, {"failed", call.failed}};
                if (trace.timed) object["timeUs"] = call.timeUs, object["durationUs"] = call.durationUs;
                if (call.failed) object["failure"] = call.failure;
                out.record(object, "");
            }
        } else {
            std::string text = traceText(trace, isTerminal(stdout));
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    }
    return kExitSuccess;
}

}  // namespace dornak::cli
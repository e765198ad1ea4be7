// dornak trace: the bus-log text, one or two lines a call.
#include <cstdio>

#include "trace_internal.h"

namespace dornak::cli {

using trace_detail::formatMicroseconds;
using trace_detail::intOf;

std::string traceText(const Trace &trace, bool colour) {
    std::string text;
    char line[160];
    if (!trace.header.is_null()) {
        text += "recording of process " + std::to_string(intOf(trace.header, "process")) + ", started " +
                trace.header.value("started", std::string("?")) + ", library " +
                trace.header.value("target", std::string("?")) + "\n";
    }
    if (trace.droppedRecords > 0)
        text += "!! " + std::to_string(trace.droppedRecords) + " records were lost while recording (queue full)\n";
    if (trace.timed)
        text += "      time  thread  duration  call\n";
    else
        text += "     call  call\n";
    for (const TraceCall &call : trace.calls) {
        if (call.folded) continue;
        const char *mark = call.failed ? "!!" : "  ";
        if (trace.timed)
            std::snprintf(line, sizeof line, "%s%10.6f  %5d  %9s  ", mark, static_cast<double>(call.timeUs) / 1e6,
                          call.thread, formatMicroseconds(call.durationUs).c_str());
        else
            std::snprintf(line, sizeof line, "%s%7lld  ", mark, static_cast<long long>(call.seq));
        std::string entry = std::string(line) + call.fn + "  " + call.detail;
        if (call.failed && colour) entry = "\033[31m" + entry + "\033[0m";
        text += entry + "\n";
        if (!call.progress.empty()) {
            std::string values;
            for (const auto &p : call.progress)
                values += (values.empty() ? "" : " ") + std::to_string(p.second * 100 / 255) + "%";
            text += std::string(trace.timed ? 33 : 11, ' ') + "progress " + values + "\n";
        }
    }
    return text;
}

}  // namespace dornak::cli

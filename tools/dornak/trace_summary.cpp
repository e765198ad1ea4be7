// dornak trace --summary: counts and time per kind of call, the slowest
// calls and every failure, as JSON and as text.
#include <algorithm>
#include <cstdio>
#include <map>

#include "trace_internal.h"

namespace dornak::cli {

using nlohmann::json;
using trace_detail::formatMicroseconds;

json traceSummary(const Trace &trace, std::size_t slowest) {
    struct Kind {
        int64_t count = 0, totalUs = 0, maxUs = 0, failures = 0;
        std::size_t first = 0;
    };
    std::map<std::string, Kind> kinds;
    int64_t start = trace.calls.front().timeUs, end = start;
    uint64_t transferBytes = 0;
    int64_t transferUs = 0;
    json failures = json::array();
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const TraceCall &call = trace.calls[i];
        auto [it, added] = kinds.try_emplace(call.kind);
        if (added) it->second.first = i;
        Kind &kind = it->second;
        ++kind.count;
        kind.totalUs += call.durationUs;
        kind.maxUs = std::max(kind.maxUs, call.durationUs);
        end = std::max(end, call.timeUs + call.durationUs);
        if (call.transferBytes > 0) {
            transferBytes += call.transferBytes;
            transferUs += call.durationUs;
        }
        if (call.failed) {
            ++kind.failures;
            json failure = {{"seq", call.seq}, {"fn", call.fn}, {"call", call.detail}, {"failure", call.failure}};
            if (trace.timed) failure["timeUs"] = call.timeUs;
            failures.push_back(failure);
        }
    }
    std::vector<std::pair<std::string, Kind>> ordered(kinds.begin(), kinds.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto &a, const auto &b) { return a.second.first < b.second.first; });
    json perKind = json::array();
    for (const auto &[name, kind] : ordered) {
        json entry = {{"kind", name}, {"count", kind.count}, {"failures", kind.failures}};
        if (trace.timed) {
            entry["totalUs"] = kind.totalUs;
            entry["meanUs"] = kind.count > 0 ? kind.totalUs / kind.count : 0;
            entry["maxUs"] = kind.maxUs;
        }
        perKind.push_back(entry);
    }
    std::vector<const TraceCall *> bySlowness;
    for (const TraceCall &call : trace.calls) bySlowness.push_back(&call);
    std::stable_sort(bySlowness.begin(), bySlowness.end(),
                     [](const TraceCall *a, const TraceCall *b) { return a->durationUs > b->durationUs; });
    json slow = json::array();
    if (trace.timed)
        for (std::size_t i = 0; i < bySlowness.size() && i < slowest; ++i)
            slow.push_back({{"seq", bySlowness[i]->seq},
                            {"fn", bySlowness[i]->fn},
                            {"call", bySlowness[i]->detail},
                            {"durationUs", bySlowness[i]->durationUs},
                            {"timeUs", bySlowness[i]->timeUs}});
    json summary = {{"calls", trace.calls.size()},
                    {"timed", trace.timed},
                    {"kinds", perKind},
                    {"slowest", slow},
                    {"failures", failures},
                    {"droppedRecords", trace.droppedRecords}};
    if (trace.timed) summary["durationUs"] = end - start;
    if (transferBytes > 0) {
        summary["transferBytes"] = transferBytes;
        if (transferUs > 0) summary["transferBytesPerSecond"] = double(transferBytes) * 1e6 / double(transferUs);
    }
    if (!trace.header.is_null()) summary["recording"] = trace.header;
    return summary;
}

std::string summaryText(const json &summary) {
    std::string text;
    char line[256];
    bool timed = summary.value("timed", false);
    text += std::to_string(summary.value("calls", 0)) + " calls";
    if (timed) text += " in " + formatMicroseconds(summary.value("durationUs", int64_t(0)));
    if (summary.contains("recording"))
        text += ", recording of process " + std::to_string(summary["recording"].value("process", 0)) + " started " +
                summary["recording"].value("started", std::string("?"));
    text += "\n";
    if (summary.value("droppedRecords", 0) > 0)
        text += "!! " + std::to_string(summary.value("droppedRecords", 0)) + " records lost while recording\n";
    if (summary.contains("transferBytes")) {
        text += "flash data " + std::to_string(summary["transferBytes"].get<uint64_t>()) + " bytes";
        if (summary.contains("transferBytesPerSecond"))
            std::snprintf(line, sizeof line, ", %.1f kB/s while sending",
                          summary["transferBytesPerSecond"].get<double>() / 1000),
                text += line;
        text += "\n";
    }
    text += "\nper kind of call\n";
    if (timed)
        text += "   count  failed      total       mean        max  kind\n";
    else
        text += "   count  failed  kind\n";
    for (const json &kind : summary["kinds"]) {
        if (timed)
            std::snprintf(line, sizeof line, "%8lld  %6lld  %9s  %9s  %9s  ", kind["count"].get<long long>(),
                          kind["failures"].get<long long>(), formatMicroseconds(kind["totalUs"].get<int64_t>()).c_str(),
                          formatMicroseconds(kind["meanUs"].get<int64_t>()).c_str(),
                          formatMicroseconds(kind["maxUs"].get<int64_t>()).c_str());
        else
            std::snprintf(line, sizeof line, "%8lld  %6lld  ", kind["count"].get<long long>(),
                          kind["failures"].get<long long>());
        text += line + kind["kind"].get<std::string>() + "\n";
    }
    if (timed && !summary["slowest"].empty()) {
        text += "\nslowest calls\n";
        for (const json &call : summary["slowest"]) {
            std::snprintf(line, sizeof line, "  #%-6lld %9s  at %.6f s  ", call["seq"].get<long long>(),
                          formatMicroseconds(call["durationUs"].get<int64_t>()).c_str(),
                          static_cast<double>(call["timeUs"].get<int64_t>()) / 1e6);
            text += line + call["fn"].get<std::string>() + "  " + call["call"].get<std::string>() + "\n";
        }
    }
    const json &failures = summary["failures"];
    text += "\n" +
            std::string(failures.empty() ? "no failures" : "failures (" + std::to_string(failures.size()) + ")") + "\n";
    for (const json &failure : failures) {
        std::snprintf(line, sizeof line, "!! #%-6lld ", failure["seq"].get<long long>());
        text += line + failure["fn"].get<std::string>() + "  " + failure["failure"].get<std::string>() + "\n";
        text += "            " + failure["call"].get<std::string>() + "\n";
    }
    return text;
}

}  // namespace dornak::cli

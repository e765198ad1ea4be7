// dornak trace: reading a recording or a trace of the simulated interface
// into calls, each decoded with the line context of the downloads before it.
#include "halven_api.h"
#include "host.h"
#include "recording_reader.h"
#include "trace_internal.h"

namespace dornak::cli {

using nlohmann::json;
using namespace trace_detail;

namespace {
Trace readLines(std::istream &in, const std::string &name);
}  // namespace

// A field of the wrong type in a line makes the whole file unreadable, with
// the reason, rather than an exception that the host does not expect.
Trace readTrace(std::istream &in, const std::string &name) {
    try {
        return readLines(in, name);
    } catch (const recording::Malformed &e) {
        throw Failure(kExitFailure, std::string(e.what()));
    } catch (const json::exception &e) {
        throw Failure(kExitFailure, name + " is malformed: " + e.what());
    }
}

namespace {

Trace readLines(std::istream &in, const std::string &name) {
    Trace trace;
    recording::Contents contents = recording::readRecording(in, name);
    trace.header = contents.header;
    trace.droppedRecords = contents.droppedRecords;
    trace.warning = contents.warning;
    std::vector<recording::Item> &items = contents.items;

    LineContext context;
    std::vector<json> records;  // the call records, parallel to trace.calls
    for (std::size_t i = 0; i < items.size(); ++i) {
        json &record = items[i].record;
        if (!record.contains("fn")) {
            // A progress event outside a call of its thread: part of the command before it.
            if (!trace.calls.empty())
                trace.calls.back().progress.push_back({intOf(record, "timeUs") - trace.calls.back().timeUs,
                                                       static_cast<int32_t>(intOf(record, "value"))});
            continue;
        }
        TraceCall call;
        call.seq = items[i].seq;
        call.fn = record.value("fn", std::string("?"));
        call.timeUs = intOf(record, "timeUs");
        call.durationUs = intOf(record, "durationUs");
        call.thread = static_cast<int>(intOf(record, "thread"));
        call.returned = items[i].returned;
        if (record.contains("timeUs")) trace.timed = true;
        if (record.contains("progress") && record["progress"].is_array()) {
            const json &values = record["progress"];
            const json times = record.value("progressUs", json::array());
            for (std::size_t i = 0; i < values.size(); ++i)
                call.progress.push_back({i < times.size() ? times[i].get<int64_t>() : 0, values[i].get<int32_t>()});
        }
        trace.calls.push_back(std::move(call));
        records.push_back(std::move(record));
    }
    if (trace.calls.empty()) throw Failure(kExitFailure, name + " holds no calls (neither a recording nor a trace)");

    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        TraceCall &call = trace.calls[i];
        const json &record = records[i];
        if (call.fn == "_HvLoadProtocolFile" && record.value("ok", false)) {
            Bytes data = bytesOf(record, "data");
            int64_t kind = intOf(record, "kind");
            if (kind == halven::kFileKindConfiguration)
                context.configuration(data);
            else if (kind == halven::kFileKindKLineProtocol)
                context.klineProtocol(data);
            else if (kind == halven::kFileKindCanProtocol)
                context.canProtocol(data);
        }
        if (call.fn == "_HvPostCommand") {
            // A trace of the simulated interface carries the result bytes; a
            // recording has them in the _HvFetchResult that follows on the
            // same thread.
            Bytes result = bytesOf(record, "result");
            if (result.empty() && intOf(record, "resultLength") > 0) {
                for (std::size_t j = i + 1; j < trace.calls.size() && j <= i + 8; ++j) {
                    if (trace.calls[j].thread != call.thread) continue;
                    if (trace.calls[j].fn == "_HvFetchResult") {
                        result = bytesOf(records[j], "data");
                        trace.calls[j].folded = records[j].value("ok", false);
                    }
                    break;
                }
            }
            decodeCommand(call, record, result, context);
        } else {
            decodeOther(call, record);
        }
        if (!call.returned) {
            call.failed = true;
            call.failure = "no return (host ended)";
            call.detail += call.detail.empty() ? "no return (host ended)" : "  no return (host ended)";
        }
        if (record.contains("replayMismatch")) {
            call.failed = true;
            call.failure = record["replayMismatch"].get<std::string>();
        }
    }
    return trace;
}

}  // namespace

}  // namespace dornak::cli

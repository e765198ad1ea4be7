#include "trace.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "commands.h"
#include "diagnostic_names.h"
#include "host.h"
#include "progress.h"
#include "recording_reader.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

// The block-flash ECU's commands (protocol type 14), by their first byte.
std::string_view blockFlashCommand(uint8_t first) {
    switch (first) {
    case 0x36:
        return "CheckSpace";
    case 0x26:
        return "EraseBlock";
    case 0x41:
        return "AskFastWrite";
    case 0x45:
        return "NextFastWrite";
    case 0x48:
        return "InternalCheck";
    case 0x16:
        return "RequestCheckDataWritten";
    default:
        return "";
    }
}

// Error codes of the communication library as this system knows them (30
// and 12 from the maker's interface, the others from the simulated one).
std::string_view interfaceError(int64_t code) {
    switch (code) {
    case 2:
        return "command refused or malformed";
    case 4:
        return "no ECU answered";
    case 12:
        return "re-initialisation asked";
    case 20:
        return "unknown device";
    case 21:
        return "step out of order";
    case 22:
        return "no session open";
    case 23:
        return "another client holds the interface";
    case 24:
        return "bad argument";
    case 25:
        return "interface not initialised";
    case 30:
        return "interface not reachable";
    case 40:
        return "downloaded file malformed";
    case 41:
        return "download refused";
    case 50:
        return "replay mismatch";
    default:
        return "";
    }
}

std::string hexByte(uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

std::string errorText(int64_t code) {
    std::string_view meaning = interfaceError(code);
    return "error " + std::to_string(code) + (meaning.empty() ? "" : " (" + std::string(meaning) + ")");
}

Bytes bytesOf(const json &record, const char *key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return parseHex(it->get<std::string>()).value_or(Bytes{});
}

int64_t intOf(const json &record, const char *key, int64_t fallback = 0) {
    auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

std::string formatMicroseconds(int64_t us) {
    char text[32];
    if (us < 1000)
        std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(us));
    else if (us < 1000000)
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    return text;
}

// ---------------------------------------------------------------- decoding

// What the downloads so far say about the line: the decoding of the
// commands that follow depends on it.
struct LineContext {
    enum class Line { Unknown, KLine, Can } line = Line::Unknown;
    enum class Mode { Kwp, Raw, Multi } mode = Mode::Kwp;  // K-line framing
    bool blockFlash = false;                               // CAN application 2

    void configuration(const Bytes &file) {
        // "LODGE1K07 PC=K1 ...": the protocol code at bytes 13-14.
        if (file.size() < 15) return;
        char code = static_cast<char>(file[13]);
        line = code == 'C' ? Line::Can : Line::KLine;
        if (line == Line::KLine) mode = file[13] == 'P' ? Mode::Raw : file[13] == 'O' ? Mode::Multi : Mode::Kwp;
    }
    void klineProtocol(const Bytes &file) {
        // "PROTO AMBER    K1 KWP  FAST ...": the mode at columns 18-21.
        line = Line::KLine;
        std::string text(file.begin(), file.begin() + static_cast<long>(std::min<std::size_t>(file.size(), 40)));
        if (text.find(" RAW ") != std::string::npos)
            mode = Mode::Raw;
        else if (text.find(" MULT") != std::string::npos)
            mode = Mode::Multi;
        else
            mode = Mode::Kwp;
    }
    void canProtocol(const Bytes &file) {
        line = Line::Can;
        blockFlash = false;
        // "hcan", records (tag and fixed length), "E"; the A record names the application.
        bool extended = false;
        for (std::size_t at = 4; at + 1 < file.size();) {
            uint8_t tag = file[at];
            std::size_t size = tag == 'A' || tag == 'D'                               ? 2
                               : tag == 'C'                                           ? 6
                               : tag == 'P' || tag == 'Q'                             ? (extended ? 6 : 4)
                               : tag == 'R' || tag == 'V' || tag == 'T' || tag == 'f' ? 4
                                                                                      : 0;
            if (size == 0 || at + size > file.size()) break;
            if (tag == 'A') blockFlash = file[at + 1] == 2;
            if (tag == 'f' && file[at + 1] == 0) extended = file[at + 2] != 0;
            at += size;
        }
    }
};

// The ECU's message in a command's result bytes: after the header whose
// bytes 3-4 give the data offset, or the bytes themselves.
Bytes answerMessage(const Bytes &result, const LineContext &context) {
    if (context.line == LineContext::Line::KLine && context.mode == LineContext::Mode::Raw) return result;
    if (result.size() >= 5) {
        std::size_t offset = std::size_t(result[3]) << 8 | result[4];
        if (offset >= 5 && offset <= result.size())
            return Bytes(result.begin() + static_cast<long>(offset), result.end());
    }
    return result;
}

std::string serviceLabel(uint8_t sid, const LineContext &context) {
    std::string_view name = context.line == LineContext::Line::KLine ? kwpServiceName(sid) : serviceName(sid);
    return name.empty() ? "service " + hexByte(sid) : std::string(name);
}

// "ReadDataByIdentifier F1 90", "negative: SecurityAccess invalidKey (35)".
std::string describeMessage(const Bytes &message, const LineContext &context, bool answer, std::string *failure) {
    if (message.empty()) return "(no data)";
    std::string rest = message.size() > 1
                           ? " " + toHex(message.data() + 1, std::min<std::size_t>(message.size() - 1, 24)) +
                                 (message.size() > 25 ? " ..." : "")
                           : "";
    if (context.blockFlash) {
        std::string_view name =
            blockFlashCommand(answer && message[0] >= 0x40 ? uint8_t(message[0] - 0x40) : message[0]);
        if (!name.empty()) return std::string(name) + (answer ? " done" : "") + rest;
    }
    if (!answer) return serviceLabel(message[0], context) + rest;
    if (message[0] == 0x7F && message.size() >= 3) {
        std::string_view nrc = context.line == LineContext::Line::KLine ? kwpNrcName(message[2]) : nrcName(message[2]);
        std::string text = "negative: " + serviceLabel(message[1], context) + " " +
                           (nrc.empty() ? std::string("code") : std::string(nrc)) + " (" + hexByte(message[2]) + ")";
        if (failure != nullptr && message[2] != 0x78) *failure = "negative response, " + text.substr(10);
        return text;
    }
    if (message[0] >= 0x40) return "positive: " + serviceLabel(uint8_t(message[0] - 0x40), context) + rest;
    return toHex(message);
}

// The request message of a command's payload under the line's framing.
Bytes requestMessage(const Bytes &payload, const LineContext &context) {
    if (context.line != LineContext::Line::KLine) return payload;
    if (context.mode == LineContext::Mode::Raw) {
        // A complete ISO 14230-2 frame: format byte with the length, target, source, data, checksum.
        if (payload.size() >= 5 && (payload[0] & 0x80) != 0) {
            std::size_t length = payload[0] & 0x3F, header = 3;
            if (length == 0 && payload.size() >= 4) length = payload[3], header = 4;
            if (header + length + 1 == payload.size())
                return Bytes(payload.begin() + static_cast<long>(header), payload.end() - 1);
        }
        return payload;
    }
    if (context.mode == LineContext::Mode::Multi) return payload;
    return payload.size() >= 2 ? Bytes(payload.begin() + 2, payload.end()) : Bytes{};
}

// TransferData records of a transfer-data file: 16-bit big-endian length,
// then 36 counter data. Returns the data bytes and the record count, or
// nothing when the payload is not such a file.
bool transferRecords(const Bytes &payload, uint64_t &dataBytes, std::size_t &records) {
    dataBytes = 0;
    records = 0;
    for (std::size_t at = 0; at < payload.size();) {
        if (at + 2 > payload.size()) return false;
        std::size_t length = std::size_t(payload[at]) << 8 | payload[at + 1];
        if (length < 2 || at + 2 + length > payload.size() || payload[at + 2] != 0x36) return false;
        dataBytes += length - 2;
        ++records;
        at += 2 + length;
    }
    return records > 0;
}

// Decodes one _HvPostCommand; answer: its result bytes ("" when none).
void decodeCommand(TraceCall &call, const json &record, const Bytes &result, const LineContext &context) {
    int64_t code = intOf(record, "code", -1), sub = intOf(record, "sub", -1);
    Bytes payload = bytesOf(record, "payload");
    std::string head = std::to_string(code) + "/" + std::to_string(sub);
    std::string what;       // kind of command, for the summary
    std::string request;    // decoded request
    bool ecuAnswer = true;  // the result is an ECU answer
    if (code == 0 && sub == 0x40) {
        what = "line switch";
        request = "line switch " + toHex(payload);
        ecuAnswer = false;
    } else if (code == 255) {
        ecuAnswer = false;
        if (sub == 255)
            what = "status request prepared", request = what;
        else if (sub == 5 && payload.size() >= 3)
            what = "write address", request = "write address " + toHex(payload.data(), 3);
        else if (sub == 3 && payload.size() >= 6) {
            what = "block frame";
            uint32_t address =
                uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 | uint32_t(payload[2]) << 8 | payload[3];
            std::size_t n = std::size_t(payload[4]) << 8 | payload[5];
            char text[64];
            std::snprintf(text, sizeof text, "block frame at %08X, %zu bytes", address, n);
            request = text;
            call.transferBytes = n;
        } else {
            what = "command", request = toHex(payload);
        }
    } else if (code == 221 && sub == 255) {
        ecuAnswer = false;
        if (payload.size() == 3 && payload[0] == 0x0A && payload[2] == 0x02)
            what = "line parameter 2", request = "line parameter 2 = " + hexByte(payload[1]);
        else if (payload.size() == 2 && payload[0] == 0x07)
            what = "join answer frames", request = "join the next " + std::to_string(payload[1]) + " answer frames";
        else if (payload.size() == 1 && (payload[0] == 0x01 || payload[0] == 0x00))
            what = "converted download",
            request = payload[0] ? "converted download opens" : "converted download closes";
        else if (payload.size() == 3 && payload[0] == 0x0A)
            what = "status request prepared", request = what;
        else
            what = "setting", request = "setting " + toHex(payload);
    } else if (code == 221 && sub == 6 && payload.size() == 1 && payload[0] == 0x50) {
        what = "status request";
        request = "status request";
        ecuAnswer = false;
        if (result.size() == 8) {
            bool ended = result[0] == 0x01 && result[2] == 0x03 && result[3] == 0x00 && result[4] == 0x05 &&
                         result[5] == 0x3C && result[7] == 0x3C && result[6] < 0x10;
            request += " -> status " + hexByte(result[6]) + (ended ? " (ended)" : " (busy)");
        }
    } else if (code == 221 && sub == 3) {
        uint64_t data = 0;
        std::size_t records = 0;
        if (transferRecords(payload, data, records)) {
            what = "TransferData";
            request = "TransferData x" + std::to_string(records) + ", " + std::to_string(data) + " data bytes";
            call.transferBytes = data;
        } else {
            what = "converted image";
            request = "converted image, " + std::to_string(payload.size()) + " bytes";
            call.transferBytes = payload.size();
        }
    } else if (code == 221) {
        Bytes message = requestMessage(payload, context);
        // On a K-line, sub-code 1 is the ECU initialisation (requests use 2 and up).
        bool init = context.line == LineContext::Line::KLine && sub == 1;
        if (init) {
            what = "initialisation";
            request = payload.size() >= 2   ? "fast initialisation of " + hexByte(payload[0])
                      : payload.size() == 1 ? "five-baud initialisation of " + hexByte(payload[0])
                                            : "five-baud initialisation";
        } else {
            what = message.empty() ? "request" : describeMessage({message[0]}, context, false, nullptr);
            request = describeMessage(message, context, false, nullptr);
            if (sub == 5) what = "broadcast " + what, request = "broadcast " + request;
        }
        std::string family = context.line == LineContext::Line::KLine ? "KWP "
                             : context.line == LineContext::Line::Can ? (context.blockFlash ? "" : "UDS ")
                                                                      : "";
        if (!init) request = family + request;
    } else {
        what = "command";
        request = toHex(payload);
    }
    call.kind = "_HvPostCommand " + head + " " + what;
    call.detail = head + "  " + request;
    if (intOf(record, "errorPresent") != 0) {
        call.failed = true;
        call.failure = errorText(intOf(record, "errorCode"));
        call.detail += "  -> " + call.failure;
    } else if (!result.empty() && ecuAnswer) {
        Bytes message = answerMessage(result, context);
        std::string failure;
        call.detail += "  -> " + describeMessage(message, context, true, &failure);
        if (!failure.empty()) {
            call.failed = true;
            call.failure = failure;
        }
    }
    if (record.contains("notifications")) {
        int64_t n = intOf(record, "notifications");
        call.detail += "  [" + std::to_string(n) + " progress notification" + (n == 1 ? "" : "s") + "]";
    }
}

// Decodes every entry point but _HvPostCommand.
void decodeOther(TraceCall &call, const json &record) {
    call.kind = call.fn;
    std::string detail;
    if (record.contains("kind")) detail += "kind " + std::to_string(intOf(record, "kind")) + " ";
    if (record.contains("device")) detail += "device " + std::to_string(intOf(record, "device")) + " ";
    if (call.fn == "_HvLoadProtocolFile") {
        Bytes data = bytesOf(record, "data");
        int64_t kind = intOf(record, "kind");
        std::string name = kind == 5    ? "configuration"
                           : kind == 4  ? "K-line protocol file"
                           : kind == 22 ? "CAN protocol file"
                                        : "file";
        detail = name + ", " + std::to_string(intOf(record, "length", int64_t(data.size()))) + " bytes ";
        if (record.contains("file")) detail += record["file"].get<std::string>() + " ";
        if (kind == 5 && data.size() >= 15) detail += "\"" + std::string(data.begin(), data.begin() + 15) + "\" ";
    }
    if (call.fn == "_HvReadVoltage" && record.contains("value") && record["value"].is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f V ", record["value"].get<double>());
        detail += text;
    }
    if (call.fn == "_HvFetchResult") detail += std::to_string(bytesOf(record, "data").size()) + " bytes ";
    if (record.contains("count")) detail += "count " + std::to_string(intOf(record, "count")) + " ";
    if (record.contains("openFlag")) detail += intOf(record, "openFlag") ? "already open " : "opened ";
    if (call.fn == "_HvGetInterfaceInfo" || call.fn == "_HvGetInterfaceInfoMvci") {
        Bytes data = bytesOf(record, "data");
        if (intOf(record, "kind") == 7)
            detail += "firmware " + toHex(data) + " ";
        else if (!data.empty()) {
            std::string text;
            for (uint8_t b : data)
                if (b >= 0x20 && b < 0x7F) text += static_cast<char>(b);
            detail += "\"" + text + "\" ";
        }
    }
    bool ok = record.value("ok", true);
    int64_t errorPresent =
        record.contains("errorInfo") ? intOf(record["errorInfo"], "errorPresent") : intOf(record, "errorPresent");
    if (!ok || errorPresent != 0) {
        call.failed = true;
        int64_t code = record.contains("error")       ? intOf(record, "error")
                       : record.contains("errorInfo") ? intOf(record["errorInfo"], "errorCode")
                                                      : intOf(record, "errorCode", -1);
        call.failure = code >= 0 ? errorText(code) : "failed";
    }
    detail += call.failed ? "-> " + call.failure : "ok";
    call.detail = detail;
}

}  // namespace

// ---------------------------------------------------------------- reading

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
            if (kind == 5)
                context.configuration(data);
            else if (kind == 4)
                context.klineProtocol(data);
            else if (kind == 22)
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

// ---------------------------------------------------------------- text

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

// ---------------------------------------------------------------- summary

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

// ---------------------------------------------------------------- timeline

namespace {

std::string xmlText(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A round step for about `wanted` ticks over span.
double tickStep(double span, int wanted) {
    double raw = span / wanted, magnitude = std::pow(10.0, std::floor(std::log10(raw > 0 ? raw : 1)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * magnitude) return m * magnitude;
    return 10 * magnitude;
}

}  // namespace

std::string timelineSvg(const Trace &trace, const std::string &title) {
    constexpr double kLabelWidth = 300, kPlotWidth = 900, kRow = 18, kTop = 48, kRateHeight = 150;
    constexpr std::size_t kMaxRows = 28, kLabelLength = 46, kBuckets = 300;
    // Time: the recording's microseconds, or the order of calls in a trace without times.
    auto startOf = [&](std::size_t i) { return trace.timed ? double(trace.calls[i].timeUs) : double(i); };
    auto lengthOf = [&](std::size_t i) { return trace.timed ? double(trace.calls[i].durationUs) : 0.8; };

    // Rows: the kinds that took the most time get one each, in order of
    // first appearance; the rest share the last.
    std::map<std::string, double> total;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        if (!total.count(trace.calls[i].kind)) order.push_back(trace.calls[i].kind);
        total[trace.calls[i].kind] += lengthOf(i) + 1e-9;
    }
    std::vector<std::string> byTime = order;
    std::stable_sort(byTime.begin(), byTime.end(), [&](const auto &a, const auto &b) { return total[a] > total[b]; });
    std::map<std::string, bool> ownRow;
    for (std::size_t i = 0; i < byTime.size(); ++i) ownRow[byTime[i]] = order.size() <= kMaxRows || i + 1 < kMaxRows;
    std::vector<std::string> rows;
    std::map<std::string, std::size_t> rowOf;
    for (const std::string &kind : order)
        if (ownRow[kind]) rowOf[kind] = rows.size(), rows.push_back(kind);
    if (rows.size() < order.size()) {
        for (const std::string &kind : order)
            if (!ownRow[kind]) rowOf[kind] = rows.size();
        rows.push_back("other kinds");
    }

    double t0 = startOf(0), t1 = t0 + 1;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) t1 = std::max(t1, startOf(i) + lengthOf(i));
    auto x = [&](double t) { return kLabelWidth + (t - t0) / (t1 - t0) * kPlotWidth; };
    const double rowsHeight = double(rows.size()) * kRow;
    const double rateTop = kTop + rowsHeight + 50;
    const double height = rateTop + kRateHeight + 50;
    const double unit = trace.timed ? 1e6 : 1.0;  // axis labels in seconds, or call numbers

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      number(kLabelWidth + kPlotWidth + 30) + "\" height=\"" + number(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"10\" y=\"20\" font-size=\"14\">" + xmlText(title) + "</text>\n";
    svg += "<text x=\"10\" y=\"36\" fill=\"#555\">" +
           xmlText(trace.timed ? "time in seconds after the recording began; a bar per call, red when it failed"
                               : "order of calls (this trace has no times); red when a call failed") +
           "</text>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        double y = kTop + double(r) * kRow;
        if (r % 2 == 1)
            svg += "<rect x=\"" + number(kLabelWidth) + "\" y=\"" + number(y) + "\" width=\"" + number(kPlotWidth) +
                   "\" height=\"" + number(kRow) + "\" fill=\"#f3f3f3\"/>\n";
        std::string label = rows[r].size() > kLabelLength ? rows[r].substr(0, kLabelLength - 3) + "..." : rows[r];
        svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(y + 13) + "\" text-anchor=\"end\">" +
               xmlText(label) + "<title>" + xmlText(rows[r]) + "</title></text>\n";
    }
    double step = tickStep((t1 - t0) / unit, 8);
    for (double t = std::ceil(t0 / unit / step) * step; t * unit <= t1; t += step) {
        double px = x(t * unit);
        svg += "<line x1=\"" + number(px) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(px) + "\" y2=\"" +
               number(rateTop + kRateHeight) + "\" stroke=\"#ddd\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, trace.timed ? "%g s" : "%g", t);
        svg += "<text x=\"" + number(px) + "\" y=\"" + number(rateTop + kRateHeight + 16) +
               "\" text-anchor=\"middle\" fill=\"#555\">" + label + "</text>\n";
    }
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const TraceCall &call = trace.calls[i];
        double left = x(startOf(i)), width = std::max(1.0, x(startOf(i) + lengthOf(i)) - left);
        double y = kTop + double(rowOf[call.kind]) * kRow + 3;
        std::string tip = "#" + std::to_string(call.seq) + " " + call.fn + " " + call.detail +
                          (trace.timed ? ", " + formatMicroseconds(call.durationUs) : "");
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
               number(kRow - 6) + "\" fill=\"" + (call.failed ? "#d0443a" : "#4a7bd0") + "\"><title>" + xmlText(tip) +
               "</title></rect>\n";
    }

    // Flash throughput: the bytes of each transfer command spread over its
    // time (between its progress notifications where it has them), summed
    // into equal slices of the session.
    std::vector<double> slices(kBuckets, 0.0);
    const double slice = (t1 - t0) / double(kBuckets);
    auto spread = [&](double from, double to, double bytes) {
        if (to <= from) to = from + 1;
        for (std::size_t b = std::size_t(std::max(0.0, (from - t0) / slice)); b < kBuckets; ++b) {
            double left = t0 + double(b) * slice, right = left + slice;
            if (left >= to) break;
            double overlap = std::min(right, to) - std::max(left, from);
            if (overlap > 0) slices[b] += bytes * overlap / (to - from);
        }
    };
    // No bytes cross a 500 kbit/s bus faster than 62.5 kB/s: a command that
    // took less (the simulated interface in instant mode) is drawn as taking
    // that long, so that the averaging shows no rate the bus cannot carry.
    constexpr double kCeilingBytesPerUs = 500000.0 / 8 / 1e6;
    bool anyTransfer = false, stretched = false;
    for (std::size_t i = 0; i < trace.calls.size() && trace.timed; ++i) {
        const TraceCall &call = trace.calls[i];
        if (call.transferBytes == 0) continue;
        anyTransfer = true;
        double begin = double(call.timeUs), end = begin + double(call.durationUs), bytes = double(call.transferBytes);
        if (end - begin < bytes / kCeilingBytesPerUs) {
            end = begin + bytes / kCeilingBytesPerUs;
            stretched = true;
            spread(begin, end, bytes);
            continue;
        }
        if (call.progress.size() >= 2 && call.progress.back().second > call.progress.front().second) {
            for (std::size_t p = 1; p < call.progress.size(); ++p) {
                double share = double(call.progress[p].second - call.progress[p - 1].second) / 255.0;
                if (share > 0)
                    spread(begin + double(call.progress[p - 1].first), begin + double(call.progress[p].first),
                           share * bytes);
            }
        } else {
            spread(begin, end, bytes);
        }
    }
    svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 12) +
           "\" text-anchor=\"end\">flash throughput</text>\n";
    svg += "<rect x=\"" + number(kLabelWidth) + "\" y=\"" + number(rateTop) + "\" width=\"" + number(kPlotWidth) +
           "\" height=\"" + number(kRateHeight) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    if (!anyTransfer) {
        svg += "<text x=\"" + number(kLabelWidth + 10) + "\" y=\"" + number(rateTop + 20) + "\" fill=\"#555\">" +
               xmlText(trace.timed ? "no flash data in this recording" : "needs a recording with times") + "</text>\n";
    } else {
        double top = *std::max_element(slices.begin(), slices.end());
        double base = rateTop + kRateHeight;
        std::string points = number(x(t0)) + "," + number(base) + " ";
        for (std::size_t b = 0; b < kBuckets; ++b) {
            double y = base - (top > 0 ? slices[b] / top : 0) * (kRateHeight - 10);
            points += number(x(t0 + double(b) * slice)) + "," + number(y) + " " +
                      number(x(t0 + double(b + 1) * slice)) + "," + number(y) + " ";
        }
        points += number(x(t1)) + "," + number(base);
        svg += "<polyline points=\"" + points + "\" fill=\"#9fd39f\" stroke=\"#2e8b57\"/>\n";
        char label[64];
        std::snprintf(label, sizeof label, "peak %.1f kB/s", top / (slice / 1e6) / 1000);
        svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 28) +
               "\" text-anchor=\"end\" fill=\"#2e8b57\">" + label + "</text>\n";
        std::snprintf(label, sizeof label, "(averaged over %s)", formatMicroseconds(int64_t(slice)).c_str());
        svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 42) +
               "\" text-anchor=\"end\" fill=\"#555\">" + label + "</text>\n";
        if (stretched)
            svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 56) +
                   "\" text-anchor=\"end\" fill=\"#555\">" +
                   xmlText("(faster than 62.5 kB/s: no bus time, drawn at that ceiling)") + "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

// ---------------------------------------------------------------- command

void addTraceOptions(CLI::App &command, TraceOptions &options) {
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

// Reading a recording of the Halven recorder (or a trace of the simulated
// interface, which has the same call lines without header, start and end):
// the one reader of `dornak trace` and of the simulated interface's replay.
//
// - A file may hold several recordings, each from its header line on; a
//   trace without headers starts a new session wherever the sequence
//   numbers start again.
// - A call's start line ("call":"start") and end line ("call":"end") are
//   joined by their "seq" into one record with the fields of both; a start
//   without its end is a call the host was in when it ended (returned =
//   false). A line without "call" (recordings of version 1, traces) is a
//   whole call. A line repeated with the same seq counts once.
// - Every number the readers use must be an integer in its field's range:
//   another value (1e30, 2.5, "12") makes the file malformed, with the line
//   and the field named.
// - A last line that is cut off (no line feed, not a JSON object: power
//   lost, disk full) ends the file where it is cut, with one warning naming
//   the line; a bad line anywhere else makes the file malformed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dornak::recording {

class Malformed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Item {
    int session = 0;  // recording (or trace session) it belongs to, from 1 in file order
    int64_t seq = 0;
    int line = 0;            // line number of its first line
    bool returned = true;    // false: a start line without its end line
    nlohmann::json record;   // a call (has "fn") or a progress event
};

struct Contents {
    nlohmann::json header;      // the first header line; null when there is none
    int headers = 0;            // header lines read
    int firstDataLine = 0;      // line number of the first call or event, 0 when none
    int firstHeaderLine = 0;    // 0 when none
    uint64_t droppedRecords = 0;
    std::vector<Item> items;    // in session, then seq order, each once
    std::string warning;        // the cut last line, when there is one
};

namespace detail {

struct Range {
    const char *key;
    int64_t low, high;
};

constexpr int64_t kInt64Low = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64High = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt32Low = std::numeric_limits<int32_t>::min();
constexpr int64_t kUint32High = std::numeric_limits<uint32_t>::max();

// The integer fields of call and event lines and their ranges.
inline const std::vector<Range> &integerFields() {
    static const std::vector<Range> fields = {
        {"seq", 0, kInt64High},          {"timeUs", kInt64Low, kInt64High},
        {"durationUs", 0, kInt64High},   {"thread", 0, kUint32High},
        {"code", kInt32Low, kUint32High}, {"sub", kInt32Low, kUint32High},
        {"timeout", kInt32Low, kUint32High}, {"marker", kInt32Low, kUint32High},
        {"payloadLength", kInt32Low, kUint32High}, {"errorPresent", kInt32Low, kUint32High},
        {"errorCode", kInt32Low, kUint32High}, {"error", kInt32Low, kUint32High},
        {"resultLength", 0, kUint32High}, {"kind", kInt32Low, kUint32High},
        {"length", kInt32Low, kUint32High}, {"device", kInt32Low, kUint32High},
        {"board", kInt32Low, kUint32High}, {"count", 0, kUint32High},
        {"openFlag", kInt32Low, kUint32High}, {"mask", kInt32Low, kUint32High},
        {"capacity", 0, kUint32High},     {"notifications", 0, kUint32High},
        {"records", 0, kInt64High},
    };
    return fields;
}

inline bool integerIn(const nlohmann::json &value, int64_t low, int64_t high) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(high);
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        return v >= low && v <= high;
    }
    return false;
}

[[noreturn]] inline void badField(const std::string &name, int line, const std::string &field,
                                  const nlohmann::json &value, const char *wanted) {
    std::string shown = value.dump();
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    throw Malformed(name + ": line " + std::to_string(line) + ": field \"" + field + "\" is " + shown + ", not " +
                    wanted);
}

inline void checkNumbers(const nlohmann::json &record, const std::string &name, int line) {
    for (const Range &r : integerFields()) {
        auto it = record.find(r.key);
        if (it != record.end() && !integerIn(*it, r.low, r.high)) badField(name, line, r.key, *it, "an integer in range");
    }
    // A progress event's value; a voltage's "value" is a float.
    if (record.value("event", "") == "progress" && record.contains("value") &&
        !integerIn(record["value"], kInt32Low, kUint32High))
        badField(name, line, "value", record["value"], "an integer in range");
    if (auto it = record.find("progress"); it != record.end()) {
        if (!it->is_array()) badField(name, line, "progress", *it, "a list of integers");
        for (const auto &v : *it)
            if (!integerIn(v, kInt32Low, kUint32High)) badField(name, line, "progress", v, "an integer in range");
    }
    if (auto it = record.find("progressUs"); it != record.end()) {
        if (!it->is_array()) badField(name, line, "progressUs", *it, "a list of integers");
        for (const auto &v : *it)
            if (!integerIn(v, kInt64Low, kInt64High)) badField(name, line, "progressUs", v, "an integer in range");
    }
    if (auto it = record.find("errorInfo"); it != record.end()) {
        if (!it->is_object()) badField(name, line, "errorInfo", *it, "an object");
        for (const char *key : {"errorPresent", "errorCode"}) {
            auto e = it->find(key);
            if (e != it->end() && !integerIn(*e, kInt32Low, kUint32High))
                badField(name, line, std::string("errorInfo.") + key, *e, "an integer in range");
        }
        auto v = it->find("errorValue");
        if (v != it->end() && !v->is_number()) badField(name, line, "errorInfo.errorValue", *v, "a number");
    }
}

}  // namespace detail

// Reads the whole stream. Throws Malformed (with the file's name, the line
// and, for a number, the field) when a line is not a JSON object or a number
// is not an integer in range.
inline Contents readRecording(std::istream &in, const std::string &name) {
    using nlohmann::json;
    Contents contents;
    std::map<std::pair<int, int64_t>, std::size_t> bySeq;
    int session = 0;
    bool headed = false;
    int64_t lastSeq = -1;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const bool lastAndCut = in.eof();  // no line feed after it
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        json record = json::parse(line, nullptr, false);
        if (!record.is_object()) {
            if (lastAndCut) {
                contents.warning = name + ": line " + std::to_string(number) +
                                   " is cut off (the recording ends there); read up to it";
                break;
            }
            throw Malformed(name + ": line " + std::to_string(number) + " is not a JSON object");
        }
        if (record.contains("recording")) {
            for (const char *key : {"version", "process", "startedUs"}) {
                auto it = record.find(key);
                if (it != record.end() && !detail::integerIn(*it, detail::kInt64Low, detail::kInt64High))
                    detail::badField(name, number, key, *it, "an integer in range");
            }
            if (contents.header.is_null()) contents.header = record;
            if (contents.firstHeaderLine == 0) contents.firstHeaderLine = number;
            ++contents.headers;
            ++session;
            headed = true;
            continue;
        }
        detail::checkNumbers(record, name, number);
        const std::string event = record.value("event", "");
        if (event == "dropped") contents.droppedRecords += record.value("records", uint64_t(0));
        if (!record.contains("seq") || (!record.contains("fn") && event != "progress")) continue;
        if (contents.firstDataLine == 0) contents.firstDataLine = number;
        const int64_t seq = record["seq"].get<int64_t>();
        const std::string phase = record.value("call", "");
        // Without headers (a trace of the simulated interface), sequence
        // numbers that start again start a new session.
        if (!headed && phase != "end" && seq <= lastSeq) ++session;
        if (!headed && session == 0) session = 1;
        if (!headed) lastSeq = seq;
        const auto key = std::make_pair(session, seq);
        auto found = bySeq.find(key);
        if (phase == "end" && found != bySeq.end()) {
            Item &item = contents.items[found->second];
            if (item.returned) continue;  // repeated
            for (auto &[field, value] : record.items())
                if (field != "call") item.record[field] = value;
            item.returned = true;
            continue;
        }
        if (found != bySeq.end()) continue;  // repeated
        record.erase("call");
        bySeq.emplace(key, contents.items.size());
        contents.items.push_back({session, seq, number, phase != "start", std::move(record)});
    }
    std::stable_sort(contents.items.begin(), contents.items.end(), [](const Item &a, const Item &b) {
        return a.session != b.session ? a.session < b.session : a.seq < b.seq;
    });
    return contents;
}

}  // namespace dornak::recording

// The call log: one JSON object per entry-point call, kept in memory and, when
// HALVEN_SIM_TRACE names a file, appended to it as one line per call.
//
// Every record has "seq" (1, 2, ... since the last reset) and "fn" (the entry
// point's exported name); "ok" where the call has a boolean result (for
// _HvPostCommand: no error in the status); "device" for calls that take a
// device id; "kind" for _HvGetInterfaceInfo, _HvReadVoltage,
// _HvLoadProtocolFile and _HvAttachEcu; "error" with the error code of a
// failed call. _HvPostCommand adds "code", "sub", "timeout", "payload" (hex)
// and the status it gave ("errorPresent", "errorCode", "resultLength");
// _HvLoadProtocolFile adds "data" (hex) and "length".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dornak::sim {

class CallLog {
public:
    // Where records are appended; empty for none.
    void setTraceFile(std::string path) { tracePath_ = std::move(path); }
    void append(nlohmann::json record);
    void clear() {
        lines_.clear();
        sequence_ = 0;
    }
    // All records, one JSON text per line, each line ended by a line feed.
    std::string text() const;
    const std::vector<std::string> &lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
    std::string tracePath_;
    int64_t sequence_ = 0;
};

}  // namespace dornak::sim

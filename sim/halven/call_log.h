// The call log: one JSON object per entry-point call.
//
// In memory it is a ring of the last kRingRecords records unless keepAll()
// asks for every record (the control API's HvSimKeepCallLog); in the ring, a
// hex field of more than kRingHexBytes bytes keeps only its first
// kRingHexBytes and the record gets "truncated": true, so a flash of any size
// leaves the log at a few hundred KiB. When HALVEN_SIM_TRACE names a file,
// every record is also appended to it whole, one line per call.
//
// Every record has "seq" (1, 2, ... since the last reset, also for records
// the ring dropped) and "fn" (the entry point's exported name); "ok" where
// the call has a boolean result (for _HvPostCommand: no error in the status);
// "device" for calls that take a device id; "kind" for _HvGetInterfaceInfo,
// _HvReadVoltage, _HvLoadProtocolFile and _HvAttachEcu; "error" with the
// error code of a failed call. _HvPostCommand adds "code", "sub", "timeout",
// "payload" (hex) and the status it gave ("errorPresent", "errorCode",
// "resultLength"); _HvLoadProtocolFile adds "data" (hex) and "length".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace dornak::sim {

class CallLog {
public:
    static constexpr std::size_t kRingRecords = 1024;
    static constexpr std::size_t kRingHexBytes = 256;

    // Where records are appended; empty for none.
    void setTraceFile(std::string path) { tracePath_ = std::move(path); }
    // true: every record is kept from now on; false: the ring, which drops
    // the oldest records beyond kRingRecords at once.
    void keepAll(bool keep);
    bool keepsAll() const { return keepAll_; }
    // Whether a record's hex fields are wanted whole: every record kept, or
    // a trace file that gets them.
    bool wantsWholeRecords() const { return keepAll_ || !tracePath_.empty(); }

    void append(nlohmann::json record);
    void clear() {
        records_.clear();
        sequence_ = 0;
    }
    // The records held, oldest first, one JSON text per line, each line ended
    // by a line feed.
    std::string text() const;
    std::size_t size() const { return records_.size(); }

private:
    void trimRing();

    // Records in the ring stay objects, written out only when the log is read
    // (most never are); records kept whole are kept as their compact text.
    std::deque<std::variant<std::string, nlohmann::json>> records_;
    std::string tracePath_;
    int64_t sequence_ = 0;
    bool keepAll_ = false;
};

// Hex text of the bytes for a record field: whole when the log wants whole
// records or the bytes are few, else the first kRingHexBytes (the record is
// then marked "truncated"), so that the ring never pays for hex it drops.
void putHex(const CallLog &log, nlohmann::json &record, const char *field, const uint8_t *data, std::size_t length);

}  // namespace dornak::sim

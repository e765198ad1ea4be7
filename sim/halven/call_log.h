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
//
// A record is built in place, without allocating: its fields are kept as
// numbers, text and raw bytes in storage of a fixed size (spilling to the
// heap only for what does not fit, such as the whole hex of a record kept
// whole), and the ring's slots are allocated once; a record becomes JSON
// text only when the log is read or a trace file gets it. The text is that
// of a JSON object with its keys in byte order, as nlohmann::json writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

namespace dornak::sim {

constexpr std::size_t kCallLogRingRecords = 1024;
constexpr std::size_t kCallLogRingHexBytes = 256;

// One call's record: named fields, set in any order; setting a name again
// replaces its value. Names are string literals (kept as pointers).
// Assignment copies the fields as they lie (spilled bytes included), so
// the ring's slots keep the storage they have.
class CallRecord {
public:
    class Field;
    Field operator[](const char *key);

    void setBool(const char *key, bool value);
    void setSigned(const char *key, int64_t value);
    void setUnsigned(const char *key, uint64_t value);
    void setDouble(const char *key, double value);
    void setText(const char *key, const char *text, std::size_t length);
    // The bytes as upper-case hex digits (two a byte).
    void setHex(const char *key, const uint8_t *data, std::size_t length);

    // No fields, and no text in place of them.
    void clear();
    // A record read back from a trace (the replay): kept as its JSON text.
    void setPreformatted(std::string text);
    // The JSON text of the record, appended to out.
    void appendJson(std::string &out) const;
    // This record made the copy of another, with every hex field cut to
    // kCallLogRingHexBytes bytes and every text to twice as many characters
    // ("truncated": true when anything was cut) when cut is set.
    void assign(const CallRecord &from, bool cut);
    // The same cut made on this record itself.
    void cut();

private:
    enum class Kind : uint8_t { Bool, Signed, Unsigned, Double, Text, Hex };
    struct Slot {
        const char *key;
        Kind kind;
        bool spilled;  // the bytes are in spill_, not in inline_
        uint32_t at, length;
        union {
            bool b;
            int64_t i;
            uint64_t u;
            double d;
        } v;
    };
    static constexpr std::size_t kInlineFields = 32;
    static constexpr std::size_t kInlineBytes = 2 * kCallLogRingHexBytes + 512;

    Slot &add(const char *key);
    void putBytes(Slot &s, const void *data, std::size_t length);
    const char *bytesOf(const Slot &s) const { return (s.spilled ? spill_.data() : inline_) + s.at; }

    Slot fields_[kInlineFields];
    std::vector<Slot> moreFields_;  // beyond kInlineFields (none so far)
    std::size_t count_ = 0;
    char inline_[kInlineBytes];
    std::size_t used_ = 0;
    std::string spill_;
    std::string preformatted_;
    bool isPreformatted_ = false;
    bool overLimit_ = false;  // a hex or text field longer than the ring keeps: cut() has work
};

// Assignment to a field by name: record["code"] = 5.
class CallRecord::Field {
public:
    Field(CallRecord &record, const char *key) : record_(record), key_(key) {}
    template <typename T>
    Field &operator=(T value) {
        if constexpr (std::is_same_v<T, bool>) {
            record_.setBool(key_, value);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            record_.setSigned(key_, int64_t(value));
        } else if constexpr (std::is_integral_v<T>) {
            record_.setUnsigned(key_, uint64_t(value));
        } else if constexpr (std::is_enum_v<T>) {
            *this = static_cast<std::underlying_type_t<T>>(value);  // as its number, as JSON libraries write it
        } else if constexpr (std::is_floating_point_v<T>) {
            record_.setDouble(key_, double(value));
        } else if constexpr (std::is_convertible_v<T, const char *>) {
            const char *text = value;
            record_.setText(key_, text, std::char_traits<char>::length(text));
        } else {
            const std::string &text = value;
            record_.setText(key_, text.data(), text.size());
        }
        return *this;
    }

private:
    CallRecord &record_;
    const char *key_;
};

inline CallRecord::Field CallRecord::operator[](const char *key) { return Field(*this, key); }

class CallLog {
public:
    static constexpr std::size_t kRingRecords = kCallLogRingRecords;
    static constexpr std::size_t kRingHexBytes = kCallLogRingHexBytes;

    CallLog();

    // Where records are appended; empty for none.
    void setTraceFile(std::string path) {
        if (path != tracePath_) trace_.close();
        tracePath_ = std::move(path);
    }
    // true: every record is kept from now on; false: the ring, which drops
    // the oldest records beyond kRingRecords at once.
    void keepAll(bool keep);
    bool keepsAll() const { return keepAll_; }
    // Whether a record's hex fields are wanted whole: every record kept, or
    // a trace file that gets them.
    bool wantsWholeRecords() const { return keepAll_ || !tracePath_.empty(); }

    // Gives the record its "seq", writes it to the trace file, if any, and
    // keeps a copy (cut for the ring unless every record is kept); the
    // record itself is used up (append each once).
    void append(CallRecord &record);
    // The same without the copy, for records taken with takeRecord(): the
    // record goes into the log as it is (cut for the ring), and `record`
    // gets the one it displaced, or null; giveBack() it when done.
    void append(std::unique_ptr<CallRecord> &record);
    // An empty record to build in, and one to keep for the next takeRecord()
    // (null is ignored), so that a call costs no allocation.
    std::unique_ptr<CallRecord> takeRecord();
    void giveBack(std::unique_ptr<CallRecord> record);
    // A record from elsewhere (the replay), kept as its JSON text.
    void append(nlohmann::json record);
    void clear();
    // The records held, oldest first, one JSON text per line, each line ended
    // by a line feed.
    std::string text() const;
    std::size_t size() const { return count_; }

private:
    // The slot the next record goes into: an unused record (null in room
    // that keeping every record added), or the oldest when the ring is full.
    std::unique_ptr<CallRecord> &nextSlot();
    void writeTrace(const CallRecord &record) const;
    void trimRing();

    // A circular buffer of count_ records from head_; it grows only while
    // every record is kept. The ring's records are allocated once, with
    // the log, and move between slots and callers by their pointers.
    std::vector<std::unique_ptr<CallRecord>> slots_;
    std::vector<std::unique_ptr<CallRecord>> spare_;
    std::size_t head_ = 0, count_ = 0;
    std::string tracePath_;
    // The trace file, open while records go to it (path: the name it was
    // opened as).
    struct TraceFile {
        std::string path;
        int fd = -1;
        TraceFile() = default;
        TraceFile(const TraceFile &) = delete;
        TraceFile &operator=(const TraceFile &) = delete;
        ~TraceFile() { close(); }
        void open(const std::string &name);
        void write(const std::string &line) const;
        void close();
    };
    mutable TraceFile trace_;
    int64_t sequence_ = 0;
    bool keepAll_ = false;
};

// Hex text of the bytes for a record field: whole when the log wants whole
// records or the bytes are few, else the first kRingHexBytes (the record is
// then marked "truncated"), so that the ring never pays for hex it drops.
void putHex(const CallLog &log, CallRecord &record, const char *field, const uint8_t *data, std::size_t length);

}  // namespace dornak::sim

#include "record.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dornak::recorder {

namespace {

// Filled from the same macro list as the EntryPoint enum, so an entry point's number is its index
// here. The recorder also looks up the target's symbols by these names.
const char *const kNames[kEntryPointCount] = {
#define DORNAK_RECORDER_NAME(name, type) #name,
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_RECORDER_NAME)
#undef DORNAK_RECORDER_NAME
};

// Writes a line into memory that has room for it (lineLength), with no
// check or allocation on the way: the writer thread formats every record of
// the recording, and each append of a std::string would check and copy.
class LineOut {
public:
    explicit LineOut(char *at) : at_(at) {}
    char *end() const { return at_; }

    template <std::size_t N>
    void text(const char (&literal)[N]) {
        std::memcpy(at_, literal, N - 1);
        at_ += N - 1;
    }
    void text(const char *value) {
        std::size_t n = std::strlen(value);
        std::memcpy(at_, value, n);
        at_ += n;
    }
    void put(char c) { *at_++ = c; }
    void integer(int64_t value) { at_ = std::to_chars(at_, at_ + 24, value).ptr; }
    // Shortest text that reads back as the same 32-bit float (no C library
    // call: the writer also formats at a Win32 process exit, where a lock of
    // the C library may belong to a stopped thread).
    void real(float value) { at_ = std::to_chars(at_, at_ + 32, value).ptr; }
    void hex(const uint8_t *data, std::size_t size) {
        static const char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < size; ++i) {
            *at_++ = digits[data[i] >> 4];
            *at_++ = digits[data[i] & 0x0F];
        }
    }

    // ,"name":value
    template <std::size_t N>
    void field(const char (&name)[N], int64_t value) {
        name_(name);
        integer(value);
    }
    template <std::size_t N>
    void boolField(const char (&name)[N], bool value) {
        name_(name);
        if (value)
            text("true");
        else
            text("false");
    }
    template <std::size_t N>
    void hexField(const char (&name)[N], const uint8_t *bytes, std::size_t size) {
        name_(name);
        put('"');
        hex(bytes, size);
        put('"');
    }

private:
    template <std::size_t N>
    void name_(const char (&name)[N]) {
        *at_++ = ',';
        *at_++ = '"';
        std::memcpy(at_, name, N - 1);
        at_ += N - 1;
        *at_++ = '"';
        *at_++ = ':';
    }

    char *at_;
};

void errorInfoFields(const halven::ErrorInfo &error, LineOut &out) {
    out.text(",\"errorInfo\":{\"errorPresent\":");
    out.integer(error.errorPresent);
    out.text(",\"errorCode\":");
    out.integer(error.errorCode);
    if (error.errorValue == 0.0f && !std::signbit(error.errorValue)) {
        out.text(",\"errorValue\":0");  // nearly always, and cheaper than formatting it
    } else if (std::isfinite(error.errorValue)) {
        out.text(",\"errorValue\":");
        out.real(error.errorValue);
    } else {
        uint8_t bits[4];
        std::memcpy(bits, &error.errorValue, sizeof bits);
        out.text(",\"errorValueBits\":\"");
        out.hex(bits, sizeof bits);
        out.put('"');
    }
    out.put('}');
    if (error.errorPresent != 0) out.field("error", error.errorCode);
}

int64_t microseconds(int64_t ticks, double nsPerTick) {
    // Nanoseconds are cut to an integer before the division, so the result rounds towards zero: 15
    // ticks of 100 ns are 1500 ns and give 1. A double holds whole nanoseconds exactly up to 2^53,
    // about 104 days.
    return static_cast<int64_t>(static_cast<double>(ticks) * nsPerTick) / 1000;
}

int32_t progressValue(const RecordView &view, std::size_t i) {
    int32_t value;
    std::memcpy(&value, view.progress + i * sizeof value, sizeof value);
    return value;
}

int64_t progressTicks(const RecordView &view, std::size_t i) {
    int64_t ticks;
    // The ticks begin after all the values: with 3 entries, entry 1 lies at byte 3 * 4 + 1 * 8 =
    // 20. That need not be a multiple of 8, so the value is copied out and not read through a
    // pointer.
    std::memcpy(&ticks, view.progress + view.progressCount * sizeof(int32_t) + i * sizeof ticks, sizeof ticks);
    return ticks;
}

// The arguments of a call's start line: what the host passed in.
void startFields(const RecordView &view, LineOut &out) {
    const RecordFields &r = view.fields;
    switch (r.fn) {
    case k_HvAttachEcu:
    case k_HvReadVoltage:
        out.field("kind", r.args[0]);
        break;
    case k_HvLoadProtocolFile:
        out.field("kind", r.args[0]);
        out.field("length", r.args[1]);
        break;
    case k_HvFetchResult:
        out.field("length", r.args[0]);
        break;
    case k_HvListSessions:
    case k_HvListDrivers:
        out.field("capacity", r.args[0]);
        break;
    case k_HvGetInterfaceInfo:
        if (r.args[0] != 0) out.field("board", r.args[0]);
        out.field("kind", r.args[1]);
        out.field("length", r.args[2]);
        break;
    case k_HvSetNotifier:
        out.field("mask", r.args[0]);
        break;
    case k_HvPrepareDevice:
    case k_HvInitInterfaceMvci:
    case k_HvOpenSessionMvci:
    case k_HvSelectDevice:
    case k_HvResetInterfaceMvci:
    case k_HvCloseSessionMvci:
        out.field("device", r.args[0]);
        break;
    case k_HvGetInterfaceInfoMvci:
        out.field("device", r.args[0]);
        out.field("kind", r.args[1]);
        out.field("length", r.args[2]);
        break;
    default:
        break;
    }
    if (r.has & RecordFields::kRoutine) out.boolField("routine", r.routine);
    if (r.has & RecordFields::kCommand) {
        out.field("code", r.command.commandCode);
        out.field("sub", r.command.subCode);
        out.field("timeout", r.command.timeoutMs);
        if (r.command.marker != halven::kCommandMarker) out.field("marker", r.command.marker);
        if (r.command.payloadLength < 0 || static_cast<std::size_t>(r.command.payloadLength) != view.inputSize)
            out.field("payloadLength", r.command.payloadLength);
        out.hexField("payload", view.input, view.inputSize);
    } else if (view.inputSize > 0) {
        out.hexField("data", view.input, view.inputSize);
    }
}

void formatLine(const RecordView &view, LineOut &out) {
    const RecordFields &r = view.fields;
    if (r.type == RecordFields::Type::Progress) {
        out.text("{\"event\":\"progress\"");
        out.field("seq", static_cast<int64_t>(r.seq));
        out.field("timeUs", microseconds(r.startTicks, view.nsPerTick));
        out.field("thread", r.thread);
        out.field("value", r.args[0]);
        out.text("}\n");
        return;
    }
    const bool start = r.type == RecordFields::Type::Start;
    out.text("{\"seq\":");
    out.integer(static_cast<int64_t>(r.seq));
    if (start)
        out.text(",\"call\":\"start\",\"fn\":\"");
    else
        out.text(",\"call\":\"end\",\"fn\":\"");
    out.text(entryPointName(r.fn));
    out.put('"');
    if (start)
        out.field("timeUs", microseconds(r.startTicks, view.nsPerTick));
    else
        out.field("durationUs", microseconds(r.durationTicks, view.nsPerTick));
    out.field("thread", r.thread);
    if (start) {
        startFields(view, out);
        out.text("}\n");
        return;
    }
    if (r.has & RecordFields::kStatus) {
        out.field("errorPresent", r.status.errorPresent);
        out.field("errorCode", r.status.errorCode);
        out.field("resultLength", r.status.resultLength);
        if (r.status.errorPresent != 0) out.field("error", r.status.errorCode);
        out.boolField("ok", r.status.errorPresent == 0);
    }
    if (r.has & RecordFields::kResult) out.boolField("ok", r.result != 0);
    if (r.has & RecordFields::kError) {
        // The link check's verdict also at the top, as in the simulated
        // interface's trace.
        if (r.fn == k_HvCheckLink) {
            out.field("errorPresent", r.error.errorPresent);
            out.field("errorCode", r.error.errorCode);
        }
        errorInfoFields(r.error, out);
    }
    if (r.has & RecordFields::kCount) out.field("count", r.count);
    if (r.has & RecordFields::kOpenFlag) out.field("openFlag", r.openFlag);
    if ((r.has & RecordFields::kValue) && view.outputSize == sizeof(float)) {
        float value = 0;
        std::memcpy(&value, view.output, sizeof value);
        out.text(",\"value\":");
        if (std::isfinite(value))
            out.real(value);
        else
            out.text("null");
        out.hexField("valueData", view.output, view.outputSize);
    } else if (r.has & RecordFields::kOutput) {
        out.hexField("data", view.output, view.outputSize);
    }
    if (view.progressCount > 0) {
        out.field("notifications", static_cast<int64_t>(view.progressCount));
        out.text(",\"progress\":[");
        for (std::size_t i = 0; i < view.progressCount; ++i) {
            if (i > 0) out.put(',');
            out.integer(progressValue(view, i));
        }
        out.text("],\"progressUs\":[");
        for (std::size_t i = 0; i < view.progressCount; ++i) {
            if (i > 0) out.put(',');
            out.integer(microseconds(progressTicks(view, i), view.nsPerTick));
        }
        out.put(']');
    }
    out.text("}\n");
}

}  // namespace

// kEntryPointCount, the default of RecordFields::fn, lies past the table and gives "?".
const char *entryPointName(EntryPoint entryPoint) { return entryPoint < kEntryPointCount ? kNames[entryPoint] : "?"; }

void appendHex(const uint8_t *data, std::size_t size, std::string &out) {
    std::size_t at = out.size();
    out.resize(at + 2 * size);
    LineOut(&out[at]).hex(data, size);
}

// An upper bound for reserving, not the exact size: 3 input bytes, no output and 2 progress
// entries give 2048 + 6 + 68 = 2122.
std::size_t lineLength(const RecordView &view) {
    // Every field name and number of a line fits in 2048 characters; the
    // bytes take two hex digits each, a progress entry at most 12 + 22.
    return 2048 + 2 * (view.inputSize + view.outputSize) + 34 * view.progressCount;
}

char *formatLine(const RecordView &view, char *out) {
    LineOut line(out);
    formatLine(view, line);
    return line.end();
}

void appendLine(const RecordView &view, std::string &out) {
    const std::size_t at = out.size();
    out.resize(at + lineLength(view));
    out.resize(static_cast<std::size_t>(formatLine(view, &out[at]) - out.data()));
}

}  // namespace dornak::recorder

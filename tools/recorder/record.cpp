#include "record.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dornak::recorder {

namespace {

const char *const kNames[kEntryPointCount] = {
#define DORNAK_RECORDER_NAME(name, type) #name,
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_RECORDER_NAME)
#undef DORNAK_RECORDER_NAME
};

void appendInt(int64_t value, std::string &out) {
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

void field(const char *name, int64_t value, std::string &out) {
    out += ",\"";
    out += name;
    out += "\":";
    appendInt(value, out);
}

void boolField(const char *name, bool value, std::string &out) {
    out += ",\"";
    out += name;
    out += value ? "\":true" : "\":false";
}

void hexField(const char *name, const uint8_t *bytes, std::size_t size, std::string &out) {
    out += ",\"";
    out += name;
    out += "\":\"";
    appendHex(bytes, size, out);
    out += '"';
}

// Shortest text that reads back as the same 32-bit float (no C library
// call: the writer also formats at a Win32 process exit, where a lock of the
// C library may belong to a stopped thread).
void appendFloat(float value, std::string &out) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<std::size_t>(end - text));
}

void errorInfoFields(const halven::ErrorInfo &error, std::string &out) {
    out += ",\"errorInfo\":{\"errorPresent\":";
    appendInt(error.errorPresent, out);
    out += ",\"errorCode\":";
    appendInt(error.errorCode, out);
    if (error.errorValue == 0.0f && !std::signbit(error.errorValue)) {
        out += ",\"errorValue\":0";  // nearly always, and cheaper than formatting it
    } else if (std::isfinite(error.errorValue)) {
        out += ",\"errorValue\":";
        appendFloat(error.errorValue, out);
    } else {
        uint8_t bits[4];
        std::memcpy(bits, &error.errorValue, sizeof bits);
        out += ",\"errorValueBits\":\"";
        appendHex(bits, sizeof bits, out);
        out += '"';
    }
    out += '}';
    if (error.errorPresent != 0) field("error", error.errorCode, out);
}

int64_t microseconds(int64_t ticks, double nsPerTick) {
    return static_cast<int64_t>(static_cast<double>(ticks) * nsPerTick) / 1000;
}

int32_t progressValue(const RecordView &view, std::size_t i) {
    int32_t value;
    std::memcpy(&value, view.progress + i * sizeof value, sizeof value);
    return value;
}

int64_t progressTicks(const RecordView &view, std::size_t i) {
    int64_t ticks;
    std::memcpy(&ticks, view.progress + view.progressCount * sizeof(int32_t) + i * sizeof ticks, sizeof ticks);
    return ticks;
}

// The arguments of a call's start line: what the host passed in.
void startFields(const RecordView &view, std::string &out) {
    const RecordFields &r = view.fields;
    switch (r.fn) {
    case k_HvAttachEcu:
    case k_HvReadVoltage:
        field("kind", r.args[0], out);
        break;
    case k_HvLoadProtocolFile:
        field("kind", r.args[0], out);
        field("length", r.args[1], out);
        break;
    case k_HvFetchResult:
        field("length", r.args[0], out);
        break;
    case k_HvListSessions:
    case k_HvListDrivers:
        field("capacity", r.args[0], out);
        break;
    case k_HvGetInterfaceInfo:
        if (r.args[0] != 0) field("board", r.args[0], out);
        field("kind", r.args[1], out);
        field("length", r.args[2], out);
        break;
    case k_HvSetNotifier:
        field("mask", r.args[0], out);
        break;
    case k_HvPrepareDevice:
    case k_HvInitInterfaceMvci:
    case k_HvOpenSessionMvci:
    case k_HvSelectDevice:
    case k_HvResetInterfaceMvci:
    case k_HvCloseSessionMvci:
        field("device", r.args[0], out);
        break;
    case k_HvGetInterfaceInfoMvci:
        field("device", r.args[0], out);
        field("kind", r.args[1], out);
        field("length", r.args[2], out);
        break;
    default:
        break;
    }
    if (r.has & RecordFields::kRoutine) boolField("routine", r.routine, out);
    if (r.has & RecordFields::kCommand) {
        field("code", r.command.commandCode, out);
        field("sub", r.command.subCode, out);
        field("timeout", r.command.timeoutMs, out);
        if (r.command.marker != halven::kCommandMarker) field("marker", r.command.marker, out);
        if (r.command.payloadLength < 0 || static_cast<std::size_t>(r.command.payloadLength) != view.inputSize)
            field("payloadLength", r.command.payloadLength, out);
        hexField("payload", view.input, view.inputSize, out);
    } else if (view.inputSize > 0) {
        hexField("data", view.input, view.inputSize, out);
    }
}

}  // namespace

const char *entryPointName(EntryPoint entryPoint) { return entryPoint < kEntryPointCount ? kNames[entryPoint] : "?"; }

void appendHex(const uint8_t *data, std::size_t size, std::string &out) {
    static const char digits[] = "0123456789ABCDEF";
    std::size_t at = out.size();
    out.resize(at + 2 * size);
    char *p = &out[at];
    for (std::size_t i = 0; i < size; ++i) {
        *p++ = digits[data[i] >> 4];
        *p++ = digits[data[i] & 0x0F];
    }
}

std::size_t lineLength(const RecordView &view) {
    // Every field name and number of a line fits in 2048 characters; the
    // bytes take two hex digits each, a progress entry at most 12 + 22.
    return 2048 + 2 * (view.inputSize + view.outputSize) + 34 * view.progressCount;
}

void appendLine(const RecordView &view, std::string &out) {
    const RecordFields &r = view.fields;
    if (r.type == RecordFields::Type::Progress) {
        out += "{\"event\":\"progress\"";
        field("seq", static_cast<int64_t>(r.seq), out);
        field("timeUs", microseconds(r.startTicks, view.nsPerTick), out);
        field("thread", r.thread, out);
        field("value", r.args[0], out);
        out += "}\n";
        return;
    }
    const bool start = r.type == RecordFields::Type::Start;
    out += "{\"seq\":";
    appendInt(static_cast<int64_t>(r.seq), out);
    out += start ? ",\"call\":\"start\",\"fn\":\"" : ",\"call\":\"end\",\"fn\":\"";
    out += entryPointName(r.fn);
    out += '"';
    if (start)
        field("timeUs", microseconds(r.startTicks, view.nsPerTick), out);
    else
        field("durationUs", microseconds(r.durationTicks, view.nsPerTick), out);
    field("thread", r.thread, out);
    if (start) {
        startFields(view, out);
        out += "}\n";
        return;
    }
    if (r.has & RecordFields::kStatus) {
        field("errorPresent", r.status.errorPresent, out);
        field("errorCode", r.status.errorCode, out);
        field("resultLength", r.status.resultLength, out);
        if (r.status.errorPresent != 0) field("error", r.status.errorCode, out);
        boolField("ok", r.status.errorPresent == 0, out);
    }
    if (r.has & RecordFields::kResult) boolField("ok", r.result != 0, out);
    if (r.has & RecordFields::kError) {
        // The link check's verdict also at the top, as in the simulated
        // interface's trace.
        if (r.fn == k_HvCheckLink) {
            field("errorPresent", r.error.errorPresent, out);
            field("errorCode", r.error.errorCode, out);
        }
        errorInfoFields(r.error, out);
    }
    if (r.has & RecordFields::kCount) field("count", r.count, out);
    if (r.has & RecordFields::kOpenFlag) field("openFlag", r.openFlag, out);
    if ((r.has & RecordFields::kValue) && view.outputSize == sizeof(float)) {
        float value = 0;
        std::memcpy(&value, view.output, sizeof value);
        out += ",\"value\":";
        if (std::isfinite(value))
            appendFloat(value, out);
        else
            out += "null";
        hexField("valueData", view.output, view.outputSize, out);
    } else if (r.has & RecordFields::kOutput) {
        hexField("data", view.output, view.outputSize, out);
    }
    if (view.progressCount > 0) {
        field("notifications", static_cast<int64_t>(view.progressCount), out);
        out += ",\"progress\":[";
        for (std::size_t i = 0; i < view.progressCount; ++i) {
            if (i > 0) out += ',';
            appendInt(progressValue(view, i), out);
        }
        out += "],\"progressUs\":[";
        for (std::size_t i = 0; i < view.progressCount; ++i) {
            if (i > 0) out += ',';
            appendInt(microseconds(progressTicks(view, i), view.nsPerTick), out);
        }
        out += ']';
    }
    out += "}\n";
}

}  // namespace dornak::recorder

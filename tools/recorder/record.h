// What the recorder keeps of one call, and the JSON lines made of it.
//
// The calling thread only copies the call's arguments and outputs into a
// Record (no formatting, no file access); the writer thread turns records
// into lines. Each call gives two lines with the same "seq" (the call's id):
// a start line, queued before the maker's library is called, with the
// arguments, and an end line, queued when it returns, with the outputs. A
// call that the host was in when it ended has only its start line. Together
// they hold the fields of the simulated interface's trace
// (sim/halven/call_log.h) and add:
//   "call"        "start" or "end"
//   "timeUs"      (start) start of the call, microseconds after the
//                 recording began
//   "durationUs"  (end) how long the real library took
//   "thread"      1 for the first thread that called, 2 for the next, ...
//   "errorInfo"   (end) {"errorPresent","errorCode","errorValue"} of the
//                 ErrorInfo that the call filled ("errorValueBits" in hex
//                 when the value is not a finite number)
//   "data"        output bytes in hex (end): fetched result bytes,
//                 interface information, the session or driver records
//                 reported, the attach record; for _HvLoadProtocolFile the
//                 file sent (start)
//   "value", "valueData"  (end) the measured value written by
//                 _HvReadVoltage (a 32-bit float, and its four bytes in hex)
//   "progress", "progressUs"  (end) values given to the progress routine
//                 during the call on the calling thread, and when (after
//                 the start)
// Example:
//   {"seq":17,"call":"start","fn":"_HvPostCommand","timeUs":1532,"thread":1,
//    "code":221,"sub":1,"timeout":1000,"payload":"22F190"}
//   {"seq":17,"call":"end","fn":"_HvPostCommand","durationUs":240,"thread":1,
//    "errorPresent":0,"errorCode":1,"resultLength":25,"ok":true}
// Other lines: the header {"recording":"Halven recorder",...} that starts a
// recording; {"event":"progress","seq":..,"value":..} for a notification
// outside a call of its thread; {"event":"dropped","records":n} where
// records were lost (only when the user asked for dropping over waiting).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halven_api.h"

namespace dornak::recorder {

enum EntryPoint : uint8_t {
#define DORNAK_RECORDER_INDEX(name, type) k##name,
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_RECORDER_INDEX)
#undef DORNAK_RECORDER_INDEX
        kEntryPointCount
};
const char *entryPointName(EntryPoint entryPoint);

// The fixed part of a record: plain values, copied as they are into the
// writer's queue.
struct RecordFields {
    // Call: a call's end line; Start: its start line.
    enum class Type : uint8_t { Call, Progress, Start };
    Type type = Type::Call;
    EntryPoint fn = kEntryPointCount;
    // Which of the fields below the call filled.
    enum Has : uint16_t {
        kResult = 1,
        kError = 2,
        kCommand = 4,
        kStatus = 8,
        kCount = 16,
        kOpenFlag = 32,
        kOutput = 64,
        kValue = 128,
        kRoutine = 256,
    };
    uint16_t has = 0;
    uint8_t result = 0;
    bool routine = false;
    uint32_t thread = 0;
    uint64_t seq = 0;
    int64_t startTicks = 0;  // TickClock (clock.h) ticks after the recording began
    int64_t durationTicks = 0;
    // Integer arguments, meaning by entry point: kind / device / board /
    // length / capacity / mask (see entry_points.cpp); a progress event's value.
    int32_t args[3] = {0, 0, 0};
    uint32_t count = 0;
    int32_t openFlag = 0;
    halven::ErrorInfo error{};
    halven::CommandRecord command{};
    halven::CommandStatus status{};
};

// A record as the calling thread holds it: the fixed part, and the bytes
// that the call passed or got back, where they lie in the caller's memory
// (copied when the record is queued: input at the start, output at the end).
struct Record {
    RecordFields fields;
    const void *input = nullptr;  // payload or downloaded file
    std::size_t inputSize = 0;
    const void *output = nullptr;  // bytes written by the library
    std::size_t outputSize = 0;
    std::vector<int32_t> progress;
    std::vector<int64_t> progressTicks;  // after startTicks
};

// A record as the writer reads it back from its queue (where nothing is
// aligned): the fixed part, its bytes, and the progress values (int32) and
// their ticks (int64) one after the other.
struct RecordView {
    const RecordFields &fields;
    const uint8_t *input;
    std::size_t inputSize;
    const uint8_t *output;
    std::size_t outputSize;
    const uint8_t *progress;
    std::size_t progressCount;
    double nsPerTick;  // for the record's ticks
};

// Appends the record's JSON line, with its line feed. Allocates nothing
// when out has room for lineLength(record) more characters.
void appendLine(const RecordView &record, std::string &out);
// Writes the line at out, which has room for lineLength(record)
// characters; returns its end.
char *formatLine(const RecordView &record, char *out);
// At least the length of the record's line.
std::size_t lineLength(const RecordView &record);

// Appends bytes as upper-case hex without separators.
void appendHex(const uint8_t *data, std::size_t size, std::string &out);

}  // namespace dornak::recorder

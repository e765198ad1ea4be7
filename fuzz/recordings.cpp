// Readers of recordings of the Halven recorder, files that users bring from
// the field: the simulated interface's replay (loaded, then answering calls
// into fixed-size buffers) and dornak trace (decoding, summary, text and
// timeline).
//
// Input: a recording (JSON lines).
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands.h"
#include "host.h"
#include "replay.h"
#include "trace.h"

using dornak::sim::Replay;
using dornak::sim::ReplayOutputs;
using nlohmann::json;

namespace {

int32_t HV_CALL ignoreProgress(int32_t, int32_t) { return 0; }

void replay(const std::string &path) {
    Replay &r = Replay::instance();
    if (r.start(path) < 0) {
        r.start("");
        return;
    }
    dornak::halven::ErrorInfo error{};
    dornak::halven::CommandStatus status{};
    uint8_t buffer[64];
    uint32_t count = 0;
    int32_t openFlag = 0;
    float value = 0;
    // The calls of a short host session; whatever the recording says, the
    // outputs must stay inside these buffers.
    r.answer("_HvSetNotifier", {{"mask", 0x7FFFFFFF}}, {.setsNotifier = true, .notifier = &ignoreProgress});
    r.answer("_HvListSessions", json::object(), {.buffer = buffer, .capacity = sizeof buffer, .count = &count});
    r.answer("_HvOpenSession", json::object(), {.error = &error, .openFlag = &openFlag});
    r.answer("_HvReadVoltage", {{"kind", 3}}, {.error = &error, .value = &value});
    r.answer("_HvGetInterfaceInfo", {{"kind", 7}}, {.error = &error, .buffer = buffer, .capacity = 7});
    r.answer("_HvPostCommand", {{"code", 221}, {"sub", 1}, {"payload", "22F190"}}, {.status = &status});
    r.answer("_HvFetchResult", {{"length", 25}}, {.error = &error, .buffer = buffer, .capacity = 25});
    r.answer("_HvAttachEcu", {{"kind", 1}}, {.buffer = buffer, .capacity = 12});
    r.stateJson();
    r.start("");
}

void trace(const std::string &text) {
    std::istringstream in(text);
    try {
        dornak::cli::Trace t = dornak::cli::readTrace(in, "input");
        json summary = dornak::cli::traceSummary(t);
        dornak::cli::summaryText(summary);
        dornak::cli::traceText(t, false);
        dornak::cli::timelineSvg(t, "input");
    } catch (const dornak::cli::Failure &) {}
}

// The replay reads a file: each input goes through one file of this process
// in the temporary folder (TMPDIR), removed when the run ends.
struct InputFile {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("dornak_fuzz_recording_" + std::to_string(getpid()) + ".jsonl"))
            .string();
    ~InputFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const InputFile input;
    const std::string &path = input.path;
    std::string text(reinterpret_cast<const char *>(data), size);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    replay(path);
    trace(text);
    return 0;
}

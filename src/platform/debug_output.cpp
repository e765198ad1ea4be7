// The debug output, shared by both platforms: a test's sink when one is set,
// else the platform's own debug output and, on both platforms, standard error
// or the file that DORNAK_DEBUG_OUTPUT names, so a host or a test can read the
// lines without a debugger.
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "platform/system_debug_output.h"

namespace dornak::platform {

namespace {
// Made before and destroyed after every other static object of the library,
// so that debug output during its unload works.
__attribute__((init_priority(101))) std::mutex sinkMutex;
__attribute__((init_priority(101))) DebugSink sink;
// Appends text to the target of DORNAK_DEBUG_OUTPUT, byte for byte (no line
// end translation on Win32). The file is opened for each line, so a reader
// sees every line as soon as it is written and may remove the file between
// lines.
void writeDebugOutputTarget(const char *text) {
    const std::string target = debugOutputTarget();
    if (target.empty()) return;
    if (target == "stderr") {
        std::fputs(text, stderr);
        std::fflush(stderr);
        return;
    }
    if (std::FILE *file = std::fopen(target.c_str(), "ab")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}
}  // namespace

void setDebugSink(DebugSink newSink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = std::move(newSink);
}

void debugOutput(const char *text) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink) {
        sink(text);
        return;
    }
    writeSystemDebugOutput(text);
    writeDebugOutputTarget(text);
}

}  // namespace dornak::platform

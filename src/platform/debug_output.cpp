// The debug output, shared by both platforms: a test's sink when one is set,
// else the platform's own debug output.
#include <mutex>

#include "platform/platform.h"
#include "platform/system_debug_output.h"

namespace dornak::platform {

namespace {
// Made before and destroyed after every other static object of the library,
// so that debug output during its unload works.
__attribute__((init_priority(101))) std::mutex sinkMutex;
__attribute__((init_priority(101))) DebugSink sink;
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
}

}  // namespace dornak::platform

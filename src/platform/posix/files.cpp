// Temporary directory, file tests and the debug output on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace dornak::platform {

std::string tempDirectory() {
    const char *dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

bool fileExists(const std::string &path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

bool deleteFile(const std::string &path) { return unlink(path.c_str()) == 0; }

bool createFileExclusive(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

namespace {
// Made before and destroyed after every other static object of the library,
// so that debug output during its unload works.
__attribute__((init_priority(101))) std::mutex sinkMutexObject;
__attribute__((init_priority(101))) DebugSink sinkObject;
std::mutex &sinkMutex() { return sinkMutexObject; }
DebugSink &sink() { return sinkObject; }
}  // namespace

void setDebugSink(DebugSink newSink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink() = std::move(newSink);
}

// Nobody sees the lines unless they ask for them, as with a debugger
// listening to the debug output on Windows.
void debugOutput(const char *text) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (sink()) {
        sink()(text);
        return;
    }
    const char *target = std::getenv("DORNAK_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0') return;
    if (std::string(target) == "stderr") {
        std::fputs(text, stderr);
        return;
    }
    if (FILE *file = std::fopen(target, "a")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

}  // namespace dornak::platform

// Temporary directory, file tests and the debug output on Win32.
#include <windows.h>

#include <mutex>

#include "platform/platform.h"

namespace dornak::platform {

std::string tempDirectory() {
    char buffer[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n > MAX_PATH) return {};
    std::string path(buffer, n);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path;
}

bool fileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool deleteFile(const std::string &path) { return DeleteFileA(path.c_str()) != 0; }

bool createFileExclusive(const std::string &path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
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

void debugOutput(const char *text) {
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        if (sink()) {
            sink()(text);
            return;
        }
    }
    OutputDebugStringA(text);
}

}  // namespace dornak::platform

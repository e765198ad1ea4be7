// Files, the temporary folder and the debug output on Win32.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "host_os.h"

namespace dornak::host {

std::string tempDirectory() {
    char buffer[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n > MAX_PATH) return ".\\";
    std::string path(buffer, n);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path;
}

bool isDirectory(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// As the library does: OutputDebugStringA (DebugView shows it), and stderr
// or the file that DORNAK_DEBUG_OUTPUT names, which a host such as dornak
// reads after its calls.
void debugOutput(const std::string &text) {
    OutputDebugStringA(text.c_str());
    std::string target = environment("DORNAK_DEBUG_OUTPUT");
    if (target.empty()) return;
    if (target == "stderr") {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    HANDLE file = CreateFileA(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

namespace {
std::atomic<void (*)(const char *)> debugWatcher{nullptr};
void *debugHandler = nullptr;

LONG CALLBACK onDebugException(EXCEPTION_POINTERS *exception) {
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    void (*seen)(const char *) = debugWatcher.load();
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2 || seen == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    seen(reinterpret_cast<const char *>(record->ExceptionInformation[1]));
    return EXCEPTION_CONTINUE_EXECUTION;
}
}  // namespace

bool watchDebugOutput(void (*seen)(const char *)) {
    debugWatcher.store(seen);
    if (debugHandler == nullptr) debugHandler = AddVectoredExceptionHandler(1, &onDebugException);
    return debugHandler != nullptr;
}

void unwatchDebugOutput() {
    if (debugHandler != nullptr) RemoveVectoredExceptionHandler(debugHandler);
    debugHandler = nullptr;
    debugWatcher.store(nullptr);
}

FileHandle openForAppend(const std::string &path, std::string &error) {
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = lastErrorText();
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

bool writeAll(FileHandle file, const char *data, std::size_t size, std::string &error) {
    while (size > 0) {
        DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size), written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), data, chunk, &written, nullptr) || written == 0) {
            error = lastErrorText();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void closeFile(FileHandle file) {
    if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

int64_t fileSize(FileHandle file) {
    LARGE_INTEGER size;
    if (file == kNoFile || !GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

}  // namespace dornak::host

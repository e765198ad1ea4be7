// Temporary directory, file tests and the debug output on Win32.
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "platform/file_checks.h"
#include "platform/platform.h"
#include "platform/system_debug_output.h"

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

CreateOutcome createFileExclusive(const std::string &path, std::string *reason) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder of that name gives "access denied", yet the name is taken.
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
            (error == ERROR_ACCESS_DENIED && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES))
            return CreateOutcome::Exists;
        if (reason != nullptr) *reason = "system error " + std::to_string(error);
        return CreateOutcome::Failed;
    }
    CloseHandle(file);
    return CreateOutcome::Created;
}

namespace {
std::vector<uint8_t> refuseWithError(const std::string &path, DWORD error) {
    char text[160] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = '\0';
    if (n == 0) std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(error));
    return refuseFile(path, text);
}
}  // namespace

// Only a disk file of at most maxBytes is read, as the opened handle shows
// (a device or a pipe opens, and is refused by its type; a directory does
// not open).
std::vector<uint8_t> readWholeFile(const std::string &path, uint64_t maxBytes) {
    char text[64];
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A directory cannot be opened this way; it is refused as what it is
        // rather than by the access error the open gives.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return refuseFile(path, "not a regular file");
        return refuseWithError(path, error);
    }
    std::vector<uint8_t> bytes;
    LARGE_INTEGER size{};
    const char *reason = nullptr;
    if (GetFileSizeEx(file, &size) == 0 || size.QuadPart < 0) {
        reason = "its size cannot be found";
    } else if ((reason = unreadableFile(GetFileType(file) == FILE_TYPE_DISK, uint64_t(size.QuadPart), maxBytes,
                                        text)) == nullptr) {
        try {
            bytes.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc &) {
            reason = "out of memory";
        }
        size_t done = 0;
        while (done < bytes.size()) {
            DWORD n = 0;
            if (ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) == 0 ||
                n == 0)
                break;
            done += n;
        }
        if (reason == nullptr && done != bytes.size()) reason = "read error, or the file shrank while it was read";
    }
    CloseHandle(file);
    if (reason != nullptr) return refuseFile(path, reason);
    return bytes;
}

void writeSystemDebugOutput(const char *text) { OutputDebugStringA(text); }

// Read from the process environment itself rather than the C runtime's copy,
// so a host that sets the variable with SetEnvironmentVariable is heard too.
std::string debugOutputTarget() {
    std::string value(MAX_PATH, '\0');
    DWORD n = GetEnvironmentVariableA("DORNAK_DEBUG_OUTPUT", value.data(), static_cast<DWORD>(value.size()));
    if (n >= value.size()) {  // too long for the buffer: n is the room needed
        value.resize(n);
        n = GetEnvironmentVariableA("DORNAK_DEBUG_OUTPUT", value.data(), static_cast<DWORD>(value.size()));
        if (n >= value.size()) return {};
    }
    value.resize(n);
    return value;
}

}  // namespace dornak::platform

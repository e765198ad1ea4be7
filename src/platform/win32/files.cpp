// Temporary directory, file tests and the debug output on Win32.
#include <windows.h>

#include <new>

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

bool createFileExclusive(const std::string &path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

std::vector<uint8_t> readWholeFile(const std::string &path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::vector<uint8_t> bytes;
    LARGE_INTEGER size{};
    // a 32-bit process never holds 2 GiB in one piece
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) != 0 && size.QuadPart > 0 &&
        size.QuadPart < 0x7FFFFFFF) {
        try {
            bytes.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc &) {
            bytes = {};
        }
        size_t done = 0;
        while (done < bytes.size()) {
            DWORD n = 0;
            if (ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) == 0 || n == 0)
                break;
            done += n;
        }
        if (done != bytes.size()) bytes = {};  // a read error, or the file shrank meanwhile
    }
    CloseHandle(file);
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

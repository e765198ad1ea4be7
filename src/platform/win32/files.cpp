// Temporary directory, file tests and the debug output on Win32.
#include <windows.h>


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

void writeSystemDebugOutput(const char *text) { OutputDebugStringA(text); }

}  // namespace dornak::platform

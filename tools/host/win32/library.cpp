// Libraries and modules on Win32: LoadLibrary and the module handles.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "host_os.h"

namespace dornak::host {

std::string lastErrorText() {
    const DWORD code = GetLastError();
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    std::string message = n > 0 ? std::string(text, n) : std::string("error");
    return message + " (" + std::to_string(code) + ")";
}

void *openLibrary(const std::string &path, std::string *error) {
    void *handle = reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
    if (handle == nullptr && error != nullptr) *error = lastErrorText();
    return handle;
}

void *librarySymbol(void *library, const char *name) {
    return library != nullptr ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name))
                              : nullptr;
}

void closeLibrary(void *library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

bool libraryLoaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }

std::string libraryFile(const std::string &stem) { return stem + ".dll"; }

void *ownModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ownModule), &module);
    return reinterpret_cast<void *>(module);
}

std::string ownModulePath() {
    char buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(static_cast<HMODULE>(ownModule()), buffer, MAX_PATH);
    return std::string(buffer, n);
}

std::string directoryOf(const std::string &path) {
    std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace dornak::host

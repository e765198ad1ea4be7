// The operating-system calls that the host-side programs (the CLI, the tests
// and the benchmarks) make: loading a library, the program's own folder, the
// process id and environment variables. Header-only, so each program builds
// it with its own toolchain; the library itself does not use it.
#pragma once

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace dornak::host {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The library file at path, or null; error (when given) then says why.
inline void *openLibrary(const std::string &path, std::string *error = nullptr) {
#if defined(_WIN32)
    void *handle = reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
    if (handle == nullptr && error != nullptr) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr) {
        const char *text = dlerror();
        *error = text != nullptr ? text : "dlopen failed";
    }
#endif
    return handle;
}

inline void *librarySymbol(void *library, const char *name) {
    if (library == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

inline void closeLibrary(void *library) {
    if (library == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

// True while the library file at path is loaded in this process.
inline bool libraryLoaded(const std::string &path) {
#if defined(_WIN32)
    return GetModuleHandleA(path.c_str()) != nullptr;
#else
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
#endif
}

// The folder of the running program, ending with the separator; "./" (".\")
// when the system does not tell.
inline std::string programDirectory() {
#if defined(_WIN32)
    char path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, n < sizeof path ? n : 0);
    std::size_t slash = text.find_last_of("\\/");
#else
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t slash = text.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string(".") + kPathSeparator : text.substr(0, slash + 1);
}

inline unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Sets the variable for this process and the programs and libraries it
// starts. On Win32 both the process environment (which a library reads) and
// the C runtime's copy (which getenv reads) change.
inline void setEnvironment(const char *name, const std::string &value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.c_str());
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const char *name) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, nullptr);
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// The variable's value, or "" when it is not set.
inline std::string environment(const char *name) {
#if defined(_WIN32)
    char buffer[1024];
    DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
#else
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
#endif
}

}  // namespace dornak::host

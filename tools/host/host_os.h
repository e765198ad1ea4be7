// The operating-system calls that the host-side programs (the CLI, the tests
// and the benchmarks) make: loading a library and its file name, the
// program's own file and folder, the process id, running another program and
// environment variables. Header-only, so each program builds it with its own
// toolchain; the library itself does not use it.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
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
    if (handle == nullptr && error != nullptr)
        *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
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

// The platform's file name of the library built as stem, spelt as on Win32:
// "Dornak" gives Dornak.dll, and libdornak.so elsewhere.
inline std::string libraryFile(const std::string &stem) {
#if defined(_WIN32)
    return stem + ".dll";
#else
    std::string name = stem;
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "lib" + name + ".so";
#endif
}

// The running program's file; "" when the system does not tell.
inline std::string programPath() {
#if defined(_WIN32)
    char path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
#else
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
#endif
}

// The folder of the running program, ending with the separator; "./" (".\")
// when the system does not tell.
inline std::string programDirectory() {
    const std::string path = programPath();
#if defined(_WIN32)
    std::size_t slash = path.find_last_of("\\/");
#else
    std::size_t slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string(".") + kPathSeparator : path.substr(0, slash + 1);
}

inline unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// How a program that runProgram started ended.
struct ProgramOutcome {
    bool started = false;
    bool timedOut = false;  // killed after the limit
    int exitCode = -1;      // when it ended by itself (128 + the signal when one ended it)
};

#if defined(_WIN32)
// One argument as the C runtime parses it back: in quotes, with backslashes
// doubled where they precede a quote (the closing one included).
inline std::string quotedArgument(const std::string &argument) {
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}
#endif

// Runs the program arguments[0] (a path, or a name looked up on the search
// path) with the rest as its arguments, in this process's environment, and
// waits for it; after limit it is killed. Without a limit the wait blocks
// until the program ends.
inline ProgramOutcome runProgram(const std::vector<std::string> &arguments,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
    ProgramOutcome outcome;
    if (arguments.empty()) return outcome;
    const bool limited = limit != std::chrono::milliseconds::max();
#if defined(_WIN32)
    std::string commandLine;
    for (const std::string &argument : arguments)
        commandLine += (commandLine.empty() ? "" : " ") + quotedArgument(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return outcome;
    }
    outcome.started = true;
    const DWORD wait = limited ? static_cast<DWORD>(limit.count()) : INFINITE;
    if (WaitForSingleObject(process.hProcess, wait) != WAIT_OBJECT_0) {
        outcome.timedOut = true;
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        outcome.exitCode = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return outcome;
    outcome.started = true;
    int status = 0;
    if (!limited) {
        if (waitpid(pid, &status, 0) != pid) return outcome;
    } else {
        // No wait with a time-out for a child: polled.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0) return outcome;
            if (std::chrono::steady_clock::now() > deadline) {
                outcome.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    return outcome;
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

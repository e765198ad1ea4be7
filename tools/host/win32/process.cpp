// The program, its process and the programs it starts, on Win32.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "host_os.h"

namespace dornak::host {

const char kPathSeparator = '\\';

std::string quotedArgument(const std::string &argument) {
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

std::string programPath() {
    char path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}

std::string programDirectory() {
    const std::string directory = directoryOf(programPath());
    return directory.empty() ? std::string(".\\") : directory;
}

unsigned long processId() { return GetCurrentProcessId(); }

void exitProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

// A DLL's atexit list runs at its unload or at process exit.
bool registerExitHandler(void (*handler)()) { return std::atexit(handler) == 0; }

ProcessResources processResources() {
    ProcessResources r;
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count)) r.handles = static_cast<long>(count);
    return r;
}

ProgramOutcome runProgram(const std::vector<std::string> &arguments, std::chrono::milliseconds limit) {
    ProgramOptions options;
    options.limit = limit;
    return runProgram(arguments, options);
}

namespace {
// A file that a child process inherits as its standard output or error.
HANDLE inheritedFile(const std::string &path) {
    if (path.empty()) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
}
}  // namespace

ProgramOutcome runProgram(const std::vector<std::string> &arguments, const ProgramOptions &options) {
    ProgramOutcome outcome;
    if (arguments.empty()) return outcome;
    const bool limited = options.limit != std::chrono::milliseconds::max();
    std::string commandLine;
    for (const std::string &argument : arguments) {
        // Appended piece by piece: GCC 12 at -O3 takes `literal + string&&`
        // for an overlapping copy (-Wrestrict), which -Werror makes fatal.
        if (!commandLine.empty()) commandLine += ' ';
        commandLine += quotedArgument(argument);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    const HANDLE out = inheritedFile(options.outputFile), err = inheritedFile(options.errorFile);
    const bool redirected = out != INVALID_HANDLE_VALUE || err != INVALID_HANDLE_VALUE;
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out != INVALID_HANDLE_VALUE ? out : GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = err != INVALID_HANDLE_VALUE ? err : GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(
        nullptr, commandLine.data(), nullptr, nullptr, redirected ? TRUE : FALSE, 0, nullptr,
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(), &startup, &process);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (!started) return outcome;
    outcome.started = true;
    const DWORD wait = limited ? static_cast<DWORD>(options.limit.count()) : INFINITE;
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
    return outcome;
}

bool runShellCommand(const std::string &command, std::string &output, int &status, std::size_t limit) {
    FILE *pipe = _popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        if (output.size() < limit) output += buffer;
    status = _pclose(pipe);
    return true;
}

}  // namespace dornak::host

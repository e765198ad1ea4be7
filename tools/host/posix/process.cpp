// The program, its process and the programs it starts, on POSIX.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_os.h"

extern char **environ;
extern "C" int __cxa_atexit(void (*)(void *), void *, void *);
extern "C" void *__dso_handle;

namespace dornak::host {

const char kPathSeparator = '/';

std::string programPath() {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string programDirectory() {
    const std::string directory = directoryOf(programPath());
    return directory.empty() ? std::string("./") : directory;
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

void exitProcess(int code) { std::exit(code); }

namespace {
void runExitHandler(void *handler) { reinterpret_cast<void (*)()>(handler)(); }
}  // namespace

// __cxa_atexit with the registering library's own __dso_handle (this layer
// is linked into it), as glibc's atexit in a shared library is: a dlclose
// runs the handler. std::atexit would do the same under glibc, but not under
// ThreadSanitizer, whose interceptor registers it for the program.
bool registerExitHandler(void (*handler)()) {
    return __cxa_atexit(runExitHandler, reinterpret_cast<void *>(handler), &__dso_handle) == 0;
}

ProcessResources processResources() {
    ProcessResources r;
    auto countEntries = [](const char *dir) {
        long n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    r.threads = countEntries("/proc/self/task");
    r.descriptors = countEntries("/proc/self/fd");
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) r.residentKb = std::strtol(line.c_str() + 6, nullptr, 10);
    return r;
}

ProgramOutcome runProgram(const std::vector<std::string> &arguments, std::chrono::milliseconds limit) {
    ProgramOptions options;
    options.limit = limit;
    return runProgram(arguments, options);
}

ProgramOutcome runProgram(const std::vector<std::string> &arguments, const ProgramOptions &options) {
    ProgramOutcome outcome;
    if (arguments.empty()) return outcome;
    const bool limited = options.limit != std::chrono::milliseconds::max();
    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.outputFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return outcome;
    outcome.started = true;
    int status = 0;
    if (!limited) {
        if (waitpid(pid, &status, 0) != pid) return outcome;
    } else {
        // No wait with a time-out for a child: polled.
        const auto deadline = std::chrono::steady_clock::now() + options.limit;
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
    return outcome;
}

bool runShellCommand(const std::string &command, std::string &output, int &status, std::size_t limit) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        if (output.size() < limit) output += buffer;
    const int raw = pclose(pipe);
    status = raw == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

}  // namespace dornak::host

/*
 * Builds test folders from the build output, runs the host program in them as a child process and
 * reads back what it wrote. A test usually takes a folder from freshFolder, fills it with makeBed
 * and hands it to runHost, which changes this process's environment, starts the child through the
 * platform's spawn and then puts the environment back. Folder strings end with a separator, so
 * file paths are made by plain concatenation. The environment belongs to the whole process, so two
 * runHost calls must not overlap on different threads.
 */
#include "recorder_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loaded_library.h"
#include "profile.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace dornak::recorder::test {

const FileNames &names() {
#if defined(_WIN32)
    static const FileNames n{"Dornak.dll",         "Halven.dll",      "Frelmat.dll",
                             "HalvenRecorder.dll", "Halven.real.dll", "dornak.exe"};
#else
    static const FileNames n{"libdornak.so",          "libhalven.so",      "libfrelmat.so",
                             "libhalven-recorder.so", "libhalven.real.so", "dornak"};
#endif
    return n;
}

std::string freshFolder(const std::string &name) {
    fs::path folder = fs::path(dornak::test::programDirectory()) / ".." / "recorder-tests" / name;
    std::error_code ec;
    // Leftovers of an earlier run go first, or an old output file could pass for a new result. Two
    // callers that use the same name would wipe each other's folder.
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    // Resolves the ".." above. Without the final separator, folder + "host.out" would name a file
    // beside the folder instead of one in it.
    return fs::weakly_canonical(folder).string() + dornak::test::pathSeparator();
}

void makeBed(const std::string &folder, Layout layout) {
    const FileNames &n = names();
    std::string out = dornak::test::outDirectory();
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(out, ec)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        // Where these two go depends on the layout, so the switch below places them. Copied here,
        // the communication library would also turn up in a NoCommunicationLibrary bed.
        if (name == n.halven || name == n.recorder) continue;
        fs::copy_file(entry.path(), folder + name, fs::copy_options::overwrite_existing, ec);
    }
    switch (layout) {
    case Layout::Plain:
        fs::copy_file(out + n.halven, folder + n.halven, fs::copy_options::overwrite_existing, ec);
        break;
    case Layout::Recorder:
        // On Linux, for example, libhalven.so becomes libhalven.real.so and libhalven-recorder.so
        // becomes libhalven.so.
        fs::copy_file(out + n.halven, folder + n.real, fs::copy_options::overwrite_existing, ec);
        fs::copy_file(out + n.recorder, folder + n.halven, fs::copy_options::overwrite_existing, ec);
        break;
    case Layout::RecorderWithoutTarget:
        fs::copy_file(out + n.recorder, folder + n.halven, fs::copy_options::overwrite_existing, ec);
        break;
    case Layout::NoCommunicationLibrary:
        break;
    }
}

void setVariable(const std::string &name, const std::string &value) {
#if defined(_WIN32)
    // Windows keeps two copies: CreateProcessA hands down the Win32 one, while getenv reads the C
    // runtime's. Both are changed so that variable() and the child agree.
    SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
    _putenv_s(name.c_str(), value.c_str());
#else
    // setenv with an empty value would leave the variable defined, so removal needs unsetenv.
    if (value.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), value.c_str(), 1);
#endif
}

namespace {

// An unset variable reads as "", which setVariable takes as a removal; that is how runHost
// restores a variable that did not exist before.
std::string variable(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

#if defined(_WIN32)
std::string quoted(const std::string &argument) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string text = "\"";
    for (char c : argument) {
        if (c == '"') text += '\\';
        text += c;
    }
    return text + "\"";
}

int spawn(const std::vector<std::string> &argv, const std::string &folder, const std::string &outPath,
          const std::string &errPath) {
    // Child processes can only use the two output files if their handles are inheritable and
    // CreateProcessA is told to inherit handles.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    std::string commandLine;
    for (const std::string &argument : argv) commandLine += (commandLine.empty() ? "" : " ") + quoted(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // The null environment makes the child inherit this process's current one, including what
    // runHost has just set.
    BOOL started = CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  folder.c_str(), &startup, &process);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) return -1;
    // After 180 seconds the wait ends even if the child still runs; the exit code is then
    // STILL_ACTIVE (259), which no test takes for success.
    WaitForSingleObject(process.hProcess, 180000);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(code);
}
#else
int spawn(const std::vector<std::string> &argv, const std::string &folder, const std::string &outPath,
          const std::string &errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they were added, so both files are opened
    // before its directory changes.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char *> args;
    // The pointers borrow the strings of argv, which outlive the call; posix_spawn wants char *
    // but does not change the text.
    for (const std::string &argument : argv) args.push_back(const_cast<char *>(argument.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gets 128 plus the signal number, as in a shell: SIGSEGV (11)
    // gives 139, so a crash cannot look like exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace

HostRun runHost(const std::string &folder, const std::vector<std::string> &arguments,
                const std::map<std::string, std::string> &variables) {
    std::map<std::string, std::string> saved;
    for (const auto &[name, value] : variables) {
        // The old value must be read before setVariable replaces it.
        saved[name] = variable(name);
        setVariable(name, value);
    }
    std::vector<std::string> argv{folder + names().cli};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    HostRun run;
    run.status = spawn(argv, folder, folder + "host.out", folder + "host.err");
    // The child received its environment at the start, so it can be restored now, also when spawn
    // returned -1.
    for (const auto &[name, value] : saved) setVariable(name, value);
    // The next run in this folder overwrites both files, so their text is kept in the result.
    run.out = readFile(folder + "host.out");
    run.err = readFile(folder + "host.err");
    return run;
}

std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened gives an empty string. Binary mode keeps line ends as they are,
    // so logs can be compared byte for byte.
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::vector<nlohmann::json> jsonLines(const std::string &text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // A line that is not valid JSON becomes a discarded value instead of an exception. It
        // still counts as a line, and is_object() and contains() are false for it.
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
}

std::string instantProfile() {
    nlohmann::json profile = nlohmann::json::parse(dornak::sim::defaultProfileJson());
    for (nlohmann::json &ecu : profile["ecus"]) {
        if (ecu.value("type", "") != "blockflash") continue;
        ecu["busyMs"] = 0;
        ecu["eraseBusyMs"] = 0;
    }
    return profile.dump();
}

std::string profileWithoutEcus() { return R"({"ecus": []})"; }

}  // namespace dornak::recorder::test

#include "recorder_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loaded_library.h"
#include "host_os.h"
#include "profile.h"

namespace fs = std::filesystem;

namespace dornak::recorder::test {

const FileNames &names() {
    static const FileNames n{host::libraryFile("Dornak"),  host::libraryFile("Halven"),
                             host::libraryFile("Frelmat"), RECORDER_LIBRARY_NAME,
                             host::libraryFile("Halven.real"), CLI_PROGRAM_NAME};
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
    if (value.empty())
        host::unsetEnvironment(name.c_str());
    else
        host::setEnvironment(name.c_str(), value);
}

namespace {

std::string variable(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

// Runs the host program in folder with its output and error in files, and
// gives its exit status (-1 when it did not start or did not end in time).
int spawn(const std::vector<std::string> &argv, const std::string &folder, const std::string &outPath,
          const std::string &errPath) {
    host::ProgramOptions options;
    options.workingDirectory = folder;
    options.outputFile = outPath;
    options.errorFile = errPath;
    options.limit = std::chrono::minutes(3);
    const host::ProgramOutcome outcome = host::runProgram(argv, options);
    return outcome.started && !outcome.timedOut ? outcome.exitCode : -1;
}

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

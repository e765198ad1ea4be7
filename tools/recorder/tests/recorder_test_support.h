// Support of the recorder's tests: folders laid out as a user installs the
// recorder (beds), child processes of the dornak host with environment
// variables of their own, and reading JSON lines back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dornak::recorder::test {

// Platform names of the files in build/<preset>/out/.
struct FileNames {
    std::string dornak, halven, frelmat, recorder, real, cli;
};
const FileNames &names();

// A fresh, empty folder under build/<preset>/recorder-tests/, named after
// the test; its path ends with the separator.
std::string freshFolder(const std::string &name);

// Copies out/ into folder. With the recorder, the simulated interface goes
// under the ".real" name and the recorder under the communication library's
// name; without the simulated interface, no communication library at all.
enum class Layout { Plain, Recorder, RecorderWithoutTarget, NoCommunicationLibrary };
void makeBed(const std::string &folder, Layout layout);

struct HostRun {
    int status = -1;
    std::string out, err;
};
// Runs the dornak host of folder with arguments; variables are set for the
// child only (an empty value removes the variable).
HostRun runHost(const std::string &folder, const std::vector<std::string> &arguments,
                const std::map<std::string, std::string> &variables);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
std::vector<nlohmann::json> jsonLines(const std::string &text);

// The built-in profile of the simulated interface with no busy time on the
// block-flash ECU, so that the number of status polls does not depend on
// the machine's speed; and a profile without any ECU.
std::string instantProfile();
std::string profileWithoutEcus();

// Sets or (empty value) removes an environment variable of this process.
void setVariable(const std::string &name, const std::string &value);

}  // namespace dornak::recorder::test

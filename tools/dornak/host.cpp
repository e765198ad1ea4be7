#include "host.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "helpers.h"
#include "host_os.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

// -2 reads "another call runs", which misleads when the library said why it
// refused: that reason comes first.
std::string failedCallText(const std::string &call, int32_t code, const std::vector<std::string> &causes) {
    std::string text = call + " returned " + describeResultCode(code);
    // Under the CAN types the library reports a failed command (-1 in its
    // cause line) as -5.
    if (code == DORNAK_NO_ANSWER && std::any_of(causes.begin(), causes.end(), [](const std::string &c) {
            return c.find("(result -1)") != std::string::npos;
        }))
        text += "; the interface reported the command failed (-1 in the cause), which CAN exchanges report as -5";
    if (code != DORNAK_BUSY || causes.empty()) return text;
    std::string cause = causes.back();
    if (cause.rfind("DORNAK - ", 0) == 0) cause.erase(0, 9);
    return cause + "; so " + text;
}

}  // namespace

CallFailed::CallFailed(const std::string &call, int32_t resultCode, std::vector<std::string> causeLines)
    : Failure(kExitFailure, failedCallText(call, resultCode, causeLines),
              {{"call", call}, {"result", resultCode}, {"meaning", std::string(resultCodeMeaning(resultCode))}},
              causeLines),  // a copy: the text above reads them, in an order the compiler chooses
      code(resultCode) {}

json DeviceInfo::fields() const {
    return {{"version", version}, {"firmware", toHex(firmware, sizeof firmware)}, {"voltage", roundedVolts(volts)}};
}

std::string DeviceInfo::text() const {
    char voltsText[32];
    std::snprintf(voltsText, sizeof voltsText, "%.2f V", static_cast<double>(volts));
    return "library version  " + std::to_string(version) + "\nfirmware version " + toHex(firmware, 6) +
           "\nsupply voltage   " + voltsText;
}

DeviceInfo Host::readDeviceInfo(int32_t version) {
    DeviceInfo info;
    info.version = version;
    call("_getFirmwareVersion", [&] { return api().getFirmwareVersion(info.firmware, sizeof info.firmware); });
    // The interface writes a 32-bit float; the larger buffer keeps a real
    // communication library that writes more from overrunning it.
    alignas(8) unsigned char value[16] = {};
    call("_getAnalogicData 3", [&] { return api().getAnalogicData(3, value); });
    std::memcpy(&info.volts, value, sizeof info.volts);
    return info;
}

Host::Host(const Output &out, bool verbose) : out_(out), verbose_(verbose) {
    std::vector<std::string> missing = missingFilesBeside();
    std::string folder = executableDirectory();
    std::string libraryName = dornakLibraryPath().substr(folder.size());
    std::string list;
    bool libraryMissing = false;
    for (const std::string &name : missing) {
        list += (list.empty() ? "" : ", ") + name;
        libraryMissing = libraryMissing || name == libraryName;
    }
    if (libraryMissing)
        throw Failure(kExitFailure, "missing beside dornak in " + folder + ": " + list,
                      {{"missing", missing}, {"folder", folder}});
    if (!missing.empty())
        out_.warning({{"event", "missing-files"}, {"missing", missing}, {"folder", folder}},
                     "missing beside the library in " + folder + ": " + list +
                         " (the library loads them from its own folder; calls that need them will fail)");
    if (!library_.load(dornakLibraryPath())) throw Failure(kExitFailure, library_.error());
}

Host::~Host() {
    if (sessionOpen_) api().closeSession();
    reportRecording();
}

// The recorder says where it records when its first call is made, and that
// it cannot (open or write) as soon as it finds out: the warning is shown at
// once, whatever the verbosity.
void Host::noteRecorderLine(const std::string &line) {
    static const std::string kPrefix = "HALVEN RECORDER - ", kTo = "recording to ";
    if (line.rfind(kPrefix, 0) != 0) return;
    std::string text = line.substr(kPrefix.size());
    if (text.rfind(kTo, 0) == 0) {
        recordingPath_ = text.substr(kTo.size());
        return;
    }
    if (!recordingFailure_.empty()) return;
    recordingFailure_ = text;
    if (!verbose_ && !debug_.echoAll()) out_.warning({{"event", "recorder"}}, "recorder: " + text);
}

// At the end: where the recording went, or that there is none. The
// recorder's writer writes within milliseconds of the last call; a failure
// to write it then is read here, after the host's last call.
void Host::reportRecording() {
    const bool recorderExpected = !host::environment("HALVEN_RECORDER_OUT").empty();
    if (recordingPath_.empty() && recordingFailure_.empty() && !recorderExpected) return;
    if (recordingFailure_.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pumpDebug();
    }
    if (!recordingFailure_.empty())
        out_.warning({{"event", "recording"}, {"recording", nullptr}}, "no recording was made: " + recordingFailure_);
    else if (!recordingPath_.empty())
        out_.record({{"event", "recording"}, {"recording", recordingPath_}}, "recording written to " + recordingPath_);
    else
        out_.warning({{"event", "recording"}, {"recording", nullptr}},
                     "HALVEN_RECORDER_OUT is set, but no recorder answered: no recording was made (is the "
                     "recorder installed under the communication library's name?)");
}

std::vector<std::string> Host::pumpDebug() {
    std::vector<std::string> lines = debug_.take();
    std::vector<std::string> causes;
    for (const std::string &line : lines) {
        noteRecorderLine(line);
        if (verbose_ || debug_.echoAll()) out_.debugLine(line);
        if (isCauseLine(line)) causes.push_back(line);
    }
    lastDebug_.insert(lastDebug_.end(), causes.begin(), causes.end());
    return causes;
}

int32_t Host::call(const std::string &name, const std::function<int32_t()> &fn, bool allowNegative) {
    pumpDebug();  // lines of earlier work are not this call's
    lastDebug_.clear();
    int32_t result = fn();
    pumpDebug();
    if (result < 0 && !allowNegative) {
        // A simulated interface that refused its profile fails every call:
        // say so first, naming the profile.
        SimulatorMemory simulator;
        if (simulator.load(halvenLibraryPath())) {
            json state = simulator.state();
            if (state.is_object() && state.contains("profileError") && state["profileError"].is_string())
                lastDebug_.insert(lastDebug_.begin(),
                                  "the simulated interface refused its profile (HALVEN_SIM_PROFILE): " +
                                      state["profileError"].get<std::string>());
        }
        throw CallFailed(name, result, lastDebug_);
    }
    return result;
}

void Host::openSession() {
    int32_t r = call("_openSession", [&] { return api().openSession(); });
    sessionOpen_ = true;
    out_.record({{"step", "open"}, {"call", "_openSession"}, {"result", r}},
                r == 1 ? "session open (fresh interface session)" : "session open");
}

void Host::closeSession(bool quiet) {
    if (!sessionOpen_) return;
    sessionOpen_ = false;
    int32_t r = call(
        "_closeSession", [&] { return api().closeSession(); }, quiet);
    if (!quiet) out_.record({{"step", "close"}, {"call", "_closeSession"}, {"result", r}}, "session closed");
}

}  // namespace dornak::cli

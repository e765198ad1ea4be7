// The loaded library with its session, as the subcommands use it: every call
// of an exported function goes through call(), which collects the library's
// debug lines of that call and turns a negative result into CallFailed, so
// the cause is shown under the result.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "debug_capture.h"
#include "library.h"
#include "output.h"

namespace dornak::cli {

// Exit status of the host.
enum ExitStatus {
    kExitSuccess = 0,
    kExitFailure = 1,       // a negative result code of the library, a failed expectation or check
    kExitUsage = 2,         // bad usage, found before anything is sent
    kExitNegative = 3,      // a negative answer from the ECU
    kExitInterrupted = 130  // Ctrl-C
};

// A failure with its exit status, what the output shows of it and the
// library's debug lines that name its cause.
struct Failure : std::runtime_error {
    Failure(int exit, const std::string &message, nlohmann::json detail = nlohmann::json::object(),
            std::vector<std::string> causes = {})
        : std::runtime_error(message), exitCode(exit), detail(std::move(detail)), causes(std::move(causes)) {}
    int exitCode;
    nlohmann::json detail;
    std::vector<std::string> causes;
};

// A library call answered with a negative result code: exit status 1.
struct CallFailed : Failure {
    CallFailed(const std::string &call, int32_t code, std::vector<std::string> causes = {});
    int32_t code;
};

// What the interface tells about itself, with the library's version.
struct DeviceInfo {
    int32_t version = 0;
    uint8_t firmware[6] = {};
    float volts = 0;
    // "version", "firmware" and "voltage", and the three lines of text.
    nlohmann::json fields() const;
    std::string text() const;
};

class Host {
public:
    // Checks the files beside the executable (a missing library fails, other
    // missing files are named in a warning), points the debug output at a
    // file and loads the library.
    Host(const Output &out, bool verbose);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const DornakApi &api() const { return library_.api(); }
    const Output &out() const { return out_; }

    // Runs one exported function. Its debug lines are kept (lastDebug) and,
    // with --verbose, shown as they come. A negative result throws
    // CallFailed unless allowNegative; the result is returned otherwise.
    int32_t call(const std::string &name, const std::function<int32_t()> &fn, bool allowNegative = false);
    // Lines written since the last look, shown with --verbose, and added to
    // those of the running call (used while polling a transfer).
    std::vector<std::string> pumpDebug();
    // The cause lines of the last call().
    const std::vector<std::string> &lastDebug() const { return lastDebug_; }

    // _getFirmwareVersion (which clears the line selection) and the supply
    // voltage (_getAnalogicData 3), with the version the caller read.
    DeviceInfo readDeviceInfo(int32_t version);

    void openSession();
    // Closes an open session; quiet leaves no record (used on the way out of a failure).
    void closeSession(bool quiet = false);
    bool sessionOpen() const { return sessionOpen_; }

private:
    const Output &out_;
    bool verbose_;
    DebugCapture debug_;
    DornakLibrary library_;
    bool sessionOpen_ = false;
    std::vector<std::string> lastDebug_;
    // What the Halven recorder (when it stands in front of the interface)
    // said: where it records, or why it does not.
    std::string recordingPath_, recordingFailure_;
    void noteRecorderLine(const std::string &line);
    void reportRecording();
};

}  // namespace dornak::cli

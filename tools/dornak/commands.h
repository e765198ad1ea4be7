// The subcommands of the dornak host and what they share: the output in text
// or JSON, the set-up of a line (select, bind, parameters, initialisation),
// exchanges and a polled flash download.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers.h"
#include "library.h"

namespace dornak::cli {

// Exit status of the host.
enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

// Bad input found before anything is sent: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A library call answered with a negative result code: exit status 1.
struct CallFailed : std::runtime_error {
    CallFailed(std::string step, int32_t code);
    std::string step;
    int32_t code;
};

// Anything else that makes a command fail (library not loadable, an
// unexpected answer): exit status 1.
struct CommandFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Results go to stdout: readable lines, or with --json one JSON object per
// result on a line of its own. Messages about failures go to stderr in text
// mode and into the JSON object in JSON mode.
class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool jsonMode() const { return json_; }
    // One result: the text (may span lines) or the object.
    void result(const nlohmann::json &object, const std::string &text) const;
    // Text only (headings, notes); nothing in JSON mode.
    void note(const std::string &text) const;
    void error(const std::string &command, const std::string &message) const;

private:
    bool json_;
};

// Line, protocol and addressing options shared by send, broadcast, multi
// and flash, as given on the command line.
struct LinkOptions {
    int line = 0;
    int protocol = 0;
    std::string init = "fast";
    std::string address;
    int timeoutMs = 1000;
    std::vector<std::string> params;
};

// The same options checked and converted.
struct LinkSetup {
    int line = 0;
    int protocol = 0;
    bool fiveBaud = false;
    Bytes addressing;
    int timeoutMs = 1000;
    std::vector<LineParameter> params;
};

// Checks the options against the line tables, the protocol types and the hex
// syntax; throws UsageError with a clear message.
LinkSetup checkLinkOptions(const LinkOptions &options);
// Joins hex arguments ("21 01" or "21" "01" or "2101") into bytes; throws
// UsageError naming `what` when they are malformed or empty.
Bytes parseHexArguments(const std::vector<std::string> &arguments, const std::string &what);

// The loaded library and the open session, closed when destroyed.
class Host {
public:
    Host(const Output &out, std::string command);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const DornakApi &api() const { return library_.api(); }
    const Output &out() const { return out_; }
    const std::string &command() const { return command_; }

    void openSession();
    void closeSession();
    // Selects the line, binds the protocol, sets the parameters and, under a
    // K-line protocol, initialises the ECU at the first addressing byte.
    void setUpLine(const LinkSetup &setup);
    // One request with _writeAndRead; prints and returns the answer.
    Bytes exchange(const LinkSetup &setup, const Bytes &request, const std::string &label = "");

    // Throws CallFailed when code is negative; returns it otherwise.
    int32_t check(const std::string &step, int32_t code) const;

private:
    const Output &out_;
    std::string command_;
    DornakLibrary library_;
    bool sessionOpen_ = false;
};

// Outcome of a polled flash download.
struct TransferOutcome {
    int32_t status = 0;    // final status: 2 done, 0 failed
    int32_t value = 0;     // last value of _getOperationStatus
    int32_t progress = 0;  // last progress in percent
    Bytes resultBytes;
    double seconds = 0;
};

// Starts _performTransferData with the descriptor bytes (none when empty)
// and the file, polls every 50 ms with a progress display and collects the
// result bytes. Throws CallFailed when no operation starts.
TransferOutcome runTransfer(Host &host, const std::string &descriptor, const std::string &file);
// Prints the outcome: done with its result bytes, or failed with the code's meaning.
void reportTransferOutcome(const Host &host, const TransferOutcome &outcome);

int runInfo(const Output &out);
int runSend(const Output &out, const LinkOptions &options, const std::vector<std::string> &request);
int runBroadcast(const Output &out, const LinkOptions &options, const std::vector<std::string> &data);
int runMulti(const Output &out, const LinkOptions &options, int frames, const std::vector<std::string> &request);

struct FlashOptions {
    std::string descriptor;
    std::vector<std::string> preRequests;
    std::string keyXor;  // hex constant; empty: no security access
    std::string file;
};
int runFlash(const Output &out, const LinkOptions &options, const FlashOptions &flash);

struct DemoOptions {
    uint32_t keyConstant = 0x5A5AA5A5;
};
int runDemo(const Output &out, const DemoOptions &options);

// Prints a failure in the output's form and gives its exit status.
int reportFailure(const Output &out, const std::string &command, const std::exception &failure);

}  // namespace dornak::cli

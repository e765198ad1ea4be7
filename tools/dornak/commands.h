// The subcommands of the dornak host, as the command line gives them: each
// becomes a list of steps (steps.h) run by the Runner in one session, so a
// one-shot command and a script behave alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "steps.h"

namespace dornak::cli {

// Line, protocol and addressing options shared by the commands that talk to
// an ECU, and the steps before and after their own.
struct LinkOptions {
    std::optional<int> line;
    std::optional<int> protocol;
    std::string init = "fast";
    std::vector<std::string> bind;  // NAME=VALUE binding options
    std::string address;            // raw addressing record
    std::string tx, rx, ext, mode;
    bool alternativeLine = false;
    int timeoutMs = 1000;
    std::optional<int64_t> bitrate;  // CAN bit rate in bit/s (line parameter 1)
    std::vector<std::string> params;
    std::vector<std::string> pre, post;
    std::string pcap, candump;  // capture files of the simulated interface
};

// Points the simulated interface's captures at the files of --pcap and
// --candump (HALVEN_SIM_PCAP, HALVEN_SIM_CANDUMP) before the library loads.
void setUpCaptures(LinkOptions &options);
// After the run: where the captures went and the tshark line that decodes
// the pcap file as ISO-TP and UDS.
void reportCaptures(const Output &out, const LinkOptions &options);

// The steps that select the line, bind the protocol, set the addressing and
// the parameters and, on a K-line, initialise the ECU. With required false,
// options left out give no step (run, shell). Throws UsageError.
std::vector<Step> linkSteps(const LinkOptions &options, bool required);
// --pre / --post items: hex alone is a request ("1002"); anything else is
// one or more steps separated by ";" ("session programming; unlock 1 xor 5A5AA5A5").
std::vector<Step> extraSteps(const std::vector<std::string> &items, const std::string &option);

// Checks the steps (usage errors before anything is sent), loads the
// library and runs them in one session. Returns the exit status.
int runSteps(const Output &out, std::vector<Step> steps, bool verbose, int defaultTimeoutMs);

int runInfo(const Output &out, bool verbose);
int runLines(const Output &out);
int runProtocols(const Output &out);
// A script from a file, or standard input for "-".
int runScript(const Output &out, const LinkOptions &link, const std::string &file, bool verbose);
int runShell(const Output &out, const LinkOptions &link, bool verbose);

struct DemoOptions {
    uint32_t keyConstant = 0x5A5AA5A5;
};
int runDemo(const Output &out, const DemoOptions &options, bool verbose);

// Prints a failure in the output's form and gives its exit status.
int reportException(const Output &out, const std::exception &failure);

}  // namespace dornak::cli

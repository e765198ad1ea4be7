// dornak: command-line host of the Dornak library. It loads the library from
// its own folder, as any host would, and drives it through the fifteen
// exported functions only.
//
// Exit status: 0 success, 1 a negative result code or failed step, 2 bad
// usage (found before anything is sent to the interface).

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "trace.h"

using namespace dornak::cli;

namespace {

void addLinkOptions(CLI::App &command, LinkOptions &link) {
    command.add_option("--line", link.line, "line number (CAN 17, 18, 47, 48, 57, 58; K-line 2, 6, 7, 9-14, ...)")
        ->required();
    command.add_option("--protocol", link.protocol, "protocol type 1..14 (K-line 1, 2, 4, 5, 6; CAN the others)")
        ->required();
    command.add_option("--init", link.init, "K-line initialisation: fast or five-baud")->capture_default_str();
    command.add_option("--address", link.address, "addressing record in hex: 10 on a K-line, E007E807 on CAN")
        ->required();
    command.add_option("--timeout", link.timeoutMs, "time-out in ms")->capture_default_str();
    command.add_option("--param", link.params, "line parameter N=HEX, e.g. 3=F401 (repeatable)");
}

int runMain(int argc, char **argv) {
    CLI::App app{"dornak: diagnostic and flashing host of the Dornak vehicle communication library"};
    app.require_subcommand(1);
    // File paths such as /tmp/image.s19 are arguments, not Windows-style options.
    app.allow_windows_style_options(false);
    bool json = false;
    app.add_flag("--json", json, "one JSON object per result on stdout");

    LinkOptions link;
    std::vector<std::string> request;
    int frames = 1;
    FlashOptions flash;
    DemoOptions demo;
    std::string demoKey = "5A5AA5A5";

    CLI::App *info = app.add_subcommand("info", "library and firmware version, supply voltage");

    CLI::App *send = app.add_subcommand("send", "one request and its answer (_writeAndRead)");
    addLinkOptions(*send, link);
    send->add_option("request", request, "request bytes in hex, e.g. 22 F190")->required();

    CLI::App *broadcast = app.add_subcommand("broadcast", "send a frame without answer (_broadcast)");
    addLinkOptions(*broadcast, link);
    broadcast->add_option("data", request, "frame data in hex")->required();

    CLI::App *multi = app.add_subcommand("multi", "one request with a multi-frame answer (_writeAndReadMultipleFrames)");
    addLinkOptions(*multi, link);
    multi->add_option("--frames", frames, "number of answer frames")->required();
    multi->add_option("request", request, "request bytes in hex")->required();

    CLI::App *flashCommand = app.add_subcommand("flash", "flash download with progress (_performTransferData)");
    addLinkOptions(*flashCommand, link);
    flashCommand->add_option("--descriptor", flash.descriptor,
                             "download descriptor, e.g. Target$FullUDS$DFI$00 (segment download of an S-record file)");
    flashCommand->add_option("--pre", flash.preRequests,
                             "request sent before the transfer, e.g. 1002 (repeatable; CAN protocol types)");
    flashCommand->add_option("--key-xor", flash.keyXor,
                             "unlock with security access level 1, key = seed XOR this hex constant");
    flashCommand->add_option("file", flash.file, "flash file")->required();

    CLI::App *demoCommand = app.add_subcommand("demo", "a tour of the library against the simulated interface");
    demoCommand->add_option("--key-xor", demoKey,
                            "XOR constant of the simulated UDS ECU's security access")
        ->capture_default_str();

    TraceOptions traceOptions;
    CLI::App *traceCommand = addTraceCommand(app, traceOptions, json);

    for (CLI::App *command : {info, send, broadcast, multi, flashCommand, demoCommand})
        command->add_flag("--json", json, "one JSON object per result on stdout");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int status = app.exit(e);
        return status == 0 ? kExitSuccess : kExitUsage;
    }

    Output out(json);
    std::string name = app.get_subcommands().front()->get_name();
    try {
        if (*info) return runInfo(out);
        if (*send) return runSend(out, link, request);
        if (*broadcast) return runBroadcast(out, link, request);
        if (*multi) return runMulti(out, link, frames, request);
        if (*flashCommand) return runFlash(out, link, flash);
        if (*traceCommand) return runTrace(out, traceOptions);
        if (*demoCommand) {
            auto key = parseHex(demoKey);
            if (!key || key->size() > 4) throw UsageError("--key-xor takes up to 4 hex bytes, e.g. 5A5AA5A5");
            demo.keyConstant = 0;
            for (uint8_t b : *key) demo.keyConstant = demo.keyConstant << 8 | b;
            return runDemo(out, demo);
        }
    } catch (const std::exception &failure) {
        return reportFailure(out, name, failure);
    }
    return kExitUsage;
}

}  // namespace

// The library stays loaded until the process ends; its unload at exit stops
// the worker thread of its last line context.
int main(int argc, char **argv) { return runMain(argc, argv); }

// dornak: command-line host of the Dornak library. It loads the library from
// its own folder, as any host would, and drives it through the fifteen
// exported functions only.
//
// Exit status: 0 success, 1 a negative result code of the library (or a
// failed expectation or check), 2 bad usage (found before anything is sent),
// 3 a negative answer from the ECU, 130 Ctrl-C.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "host.h"
#include "services.h"
#include "trace.h"

using namespace dornak::cli;

namespace {

const char kJsonHelp[] =
    "JSON Lines on stdout: one object per record, each with \"command\" and \"ok\"; the last is the summary "
    "{\"event\":\"summary\",\"exit\":N}";

struct Global {
    bool json = false;
    bool jsonPretty = false;
    bool verbose = false;
};

void addGlobalFlags(CLI::App &command, Global &global) {
    command.add_flag("--json", global.json, kJsonHelp);
    command.add_flag("--json-pretty", global.jsonPretty, "the same records gathered into one indented JSON document");
    command.add_flag("-v,--verbose", global.verbose, "show every debug line of the library as it comes");
}

// One value per occurrence: "--param 3=F401 22 F190" leaves the request alone.
CLI::Option *repeatable(CLI::App &command, const std::string &name, std::vector<std::string> &values,
                        const std::string &help) {
    return command.add_option(name, values, help)
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void addLinkOptions(CLI::App &command, LinkOptions &link, bool withSteps = true) {
    command.add_option("--line", link.line, "line number (see dornak lines)");
    command.add_option("--protocol", link.protocol, "protocol type 1..14 (see dornak protocols)");
    command.add_option("--init", link.init, "K-line initialisation: fast or five-baud")->capture_default_str();
    repeatable(command, "--bind", link.bind, "binding option NAME=VALUE, e.g. p2max=500 (see dornak protocols)");
    command.add_option("--tx", link.tx, "CAN request identifier in hex, e.g. 7E0 or 18DA10F1");
    command.add_option("--rx", link.rx, "CAN response identifier in hex, e.g. 7E8");
    command.add_option("--ext", link.ext, "extended address (type 12) or address extension (type 7), one hex byte");
    command.add_option("--mode", link.mode, "exchange mode byte under protocol type 7: 0 or 1");
    command.add_flag("--alt-line", link.alternativeLine, "the alternative line setting (protocol type 8)");
    command.add_option("--address", link.address,
                       "the raw addressing record in hex: 10 on a K-line, E007E807 (low byte first) on CAN");
    command.add_option("--timeout", link.timeoutMs, "time-out of each exchange in ms, 1 to 600000")
        ->capture_default_str()
        ->check(CLI::Range(1, 600000));
    repeatable(command, "--param", link.params, "line parameter N=HEX, e.g. 3=F401 (repeatable; see dornak protocols)");
    command.add_option("--pcap", link.pcap,
                       "the simulated interface writes every CAN frame into this pcap file (HALVEN_SIM_PCAP)");
    command.add_option("--candump", link.candump, "the same frames as a candump log (HALVEN_SIM_CANDUMP)");
    command.add_option(
        "--bitrate", link.bitrate,
        "CAN bit rate in bit/s: 500000 or 250000 (types " + protocolTypesWhere([](const ProtocolInfo &p) {
            return !p.lineParameters.empty() && p.lineParameters[0] == 1;
        }) + ")");
    if (withSteps) {
        repeatable(
            command, "--pre", link.pre,
            "steps before, e.g. \"session programming; unlock 1 xor 5A5AA5A5\", or a request in hex (repeatable)");
        repeatable(command, "--post", link.post, "steps after, e.g. \"reset hard\" (repeatable)");
    }
}

bool argumentsAskForJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0 || std::strcmp(argv[i], "--json-pretty") == 0) return true;
    return false;
}

// The steps of a one-shot command: set-up, --pre, the command's own, --post.
int runCommand(const Output &out, const LinkOptions &link, std::vector<Step> own, bool verbose) {
    std::vector<Step> steps = linkSteps(link, true);
    std::vector<Step> pre = extraSteps(link.pre, "--pre");
    std::vector<Step> post = extraSteps(link.post, "--post");
    steps.insert(steps.end(), pre.begin(), pre.end());
    steps.insert(steps.end(), own.begin(), own.end());
    steps.insert(steps.end(), post.begin(), post.end());
    return runSteps(out, std::move(steps), verbose, link.timeoutMs);
}

KeyMethod keyOption(const std::string &key, const std::string &command) {
    if (!command.empty()) {
        if (!key.empty()) throw UsageError("give either --key or --key-command");
        KeyMethod method;
        method.algorithm = KeyAlgorithm::Command;
        method.command = command;
        return method;
    }
    // xor:HEX, add:HEX or add:HEX:WIDTH
    std::string text = key;
    for (char &c : text)
        if (c == ':') c = ' ';
    std::string step = "unlock 1 " + text;
    std::size_t width = text.find(' ', text.find(' ') + 1);
    if (width != std::string::npos) step = "unlock 1 " + text.substr(0, width) + " width=" + text.substr(width + 1);
    auto parsed = parseStep(step, 0);
    if (key.empty() || !parsed) throw UsageError("--key takes xor:HEX or add:HEX[:WIDTH], or use --key-command CMD");
    return parsed->key;
}

int runMain(int argc, char **argv) {
    CLI::App app{
        "dornak: diagnostic and flashing host of the Dornak vehicle communication library.\n"
        "Exit status: 0 success, 1 a negative result code of the library (or a failed expectation),\n"
        "2 bad usage (found before anything is sent), 3 a negative answer from the ECU, 130 Ctrl-C."};
    app.require_subcommand(1);
    // File paths such as /tmp/image.s19 are arguments, not Windows-style options.
    app.allow_windows_style_options(false);
    Global global;
    addGlobalFlags(app, global);

    LinkOptions link;
    std::vector<std::string> words;
    std::string expect, file, key, keyCommand, method, dfi, descriptor, verifyRoutine, verify, loadAddress, mask, group,
        keyXor;
    int frames = 1, level = 1;
    std::string demoKey = "5A5AA5A5";
    std::vector<CLI::App *> all;
    auto command = [&](const char *name, const std::string &help) {
        CLI::App *c = app.add_subcommand(name, help);
        addGlobalFlags(*c, global);
        all.push_back(c);
        return c;
    };
    auto linkCommand = [&](const char *name, const std::string &help) {
        CLI::App *c = command(name, help);
        addLinkOptions(*c, link);
        return c;
    };
    auto withExpect = [&](CLI::App *c) {
        c->add_option("--expect", expect, "the answer must start with these hex bytes");
        return c;
    };

    CLI::App *info = command("info", "library and firmware version, supply voltage");
    CLI::App *lines = command("lines", "the line numbers with their kind and interface name");
    CLI::App *protocols = command("protocols", "the protocol types: family, framing, binding record, data files");

    CLI::App *send = withExpect(linkCommand("send", "one request and its answer (_writeAndRead)"));
    send->add_option("request", words, "request bytes in hex, e.g. 22 F190")->required();
    CLI::App *broadcast = linkCommand("broadcast", "send a frame without answer (_broadcast)");
    broadcast->add_option("data", words, "frame data in hex")->required();
    CLI::App *multi = withExpect(
        linkCommand("multi", "one request with a multi-frame answer (types " +
                                 protocolTypesWhere([](const ProtocolInfo &p) { return p.multiFrame; }) + ")"));
    multi->add_option("--frames", frames, "number of answer frames")->required();
    multi->add_option("request", words, "request bytes in hex")->required();

    CLI::App *readDid =
        withExpect(linkCommand("read-did", "ReadDataByIdentifier, values shown as text when printable"));
    readDid->add_option("did", words, "identifiers in hex, e.g. F190 F187")->required();
    CLI::App *writeDid = withExpect(linkCommand("write-did", "WriteDataByIdentifier"));
    writeDid->add_option("did-and-value", words, "identifier and value in hex, e.g. 0100 CAFE")->required();
    CLI::App *readDtc = withExpect(linkCommand("read-dtc", "the DTCs, decoded (UDS 19 02, KWP2000 18)"));
    readDtc->add_option("--mask", mask, "UDS status mask in hex (FF)");
    CLI::App *clearDtc = withExpect(linkCommand("clear-dtc", "ClearDiagnosticInformation (all groups)"));
    clearDtc->add_option("--group", group, "DTC group in hex (UDS FFFFFF, KWP2000 FF00)");
    CLI::App *reset = withExpect(linkCommand("reset", "ECUReset: hard (11 01) or soft (11 03)"));
    reset->add_option("kind", words, "hard or soft (hard)");
    CLI::App *session = withExpect(linkCommand("session", "DiagnosticSessionControl / StartDiagnosticSession"));
    session->add_option("kind", words, "default, programming, extended, or the session byte in hex")->required();
    CLI::App *routine = withExpect(linkCommand("routine", "RoutineControl: start, stop or result"));
    routine->add_option("action-id-data", words, "start|stop|result, the routine id and option bytes in hex")
        ->required();
    CLI::App *readId = withExpect(linkCommand("read-id", "K-line ReadEcuIdentification (1A), 80 by default"));
    readId->add_option("id", words, "identification ids in hex");
    CLI::App *readMemory = withExpect(linkCommand("read-memory", "ReadMemoryByAddress (23): LEN bytes from ADDR"));
    readMemory->add_option("address-length", words, "address in hex and length in bytes, e.g. 00A00000 256")
        ->required();
    CLI::App *unlock = linkCommand("unlock", "SecurityAccess at a level with a key algorithm or program");
    unlock->add_option("level", level, "security level (1: 27 01 / 27 02)")->required();
    unlock->add_option("--key", key, "xor:HEX, add:HEX or add:HEX:WIDTH (key = seed XOR / + the constant)");
    unlock->add_option("--key-command", keyCommand,
                       "a program given the seed in hex as its last argument, printing the key");

    CLI::App *flash = linkCommand("flash", "flash download with file summary, progress and verification");
    flash->add_option("--method", method, "converted, segment or block (default from the protocol type)");
    flash->add_option("--dfi", dfi, "data format identifier of RequestDownload, one hex byte (00)");
    flash->add_option("--descriptor", descriptor, "the raw transfer descriptor (experts), e.g. Target$FullUDS$DFI$00");
    flash->add_option("--verify-routine", verifyRoutine,
                      "after the transfer, the ECU's check-memory routine ID with each segment's range and CRC-32 "
                      "(ID:HEX sends HEX as the record instead)");
    flash->add_option("--load-address", loadAddress,
                      "the file is a raw binary image whose first byte belongs at this hex address, e.g. 0x00A00000");
    flash->add_option("--verify", verify, "readback: read every written range back with ReadMemoryByAddress (23)");
    flash->add_option("--key-xor", keyXor, "before the transfer: unlock level 1 with key = seed XOR this constant");
    flash->add_option("file", file, "flash file (S-record or Intel HEX; raw binary with --load-address)")->required();

    CLI::App *run = command("run", "run a script of steps in one session (see tools/dornak/README.md)");
    addLinkOptions(*run, link);
    run->add_option("script", file, "script file, or - for standard input")->required();
    run->footer(stepSummary());
    CLI::App *shell = command("shell", "type steps one at a time into one session");
    addLinkOptions(*shell, link);
    shell->footer(stepSummary());

    CLI::App *demo = command("demo", "a tour of the library against the simulated interface");
    demo->add_option("--key-xor", demoKey, "XOR constant of the simulated UDS ECU's security access")
        ->capture_default_str();

    TraceOptions traceOptions;
    CLI::App *trace = command("trace", "show a recording of the Halven recorder or a trace as a bus log");
    addTraceOptions(*trace, traceOptions);

    // The first word that is not an option names the subcommand.
    std::string unknown;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        bool known = false;
        for (const CLI::App *c : all) known = known || c->get_name() == argv[i];
        if (!known) unknown = argv[i];
        break;
    }
    try {
        if (!unknown.empty())
            throw CLI::ParseError("unknown subcommand " + quoteInput(unknown) + " (dornak --help lists them)",
                                  CLI::ExitCodes::ExtrasError);
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0 || !argumentsAskForJson(argc, argv)) {
            int status = app.exit(e);
            return status == 0 ? kExitSuccess : kExitUsage;
        }
        Output out(OutputMode::Json, "dornak");
        out.failure({{"usage", true}}, e.what(), {});
        out.finish(kExitUsage);
        return kExitUsage;
    }

    std::string name = app.get_subcommands().front()->get_name();
    OutputMode mode = global.jsonPretty ? OutputMode::JsonPretty : global.json ? OutputMode::Json : OutputMode::Text;
    Output out(mode, name);
    int status = kExitUsage;
    setUpCaptures(link);
    try {
        if (*info)
            status = runInfo(out, global.verbose);
        else if (*lines)
            status = runLines(out);
        else if (*protocols)
            status = runProtocols(out);
        else if (*run)
            status = runScript(out, link, file, global.verbose);
        else if (*shell)
            status = runShell(out, link, global.verbose);
        else if (*trace)
            status = runTrace(out, traceOptions);
        else if (*demo) {
            auto constant = parseHexNumber(demoKey);
            if (!constant) throw UsageError("--key-xor takes up to 8 hex digits, e.g. 5A5AA5A5");
            status = runDemo(out, DemoOptions{*constant}, global.verbose);
        } else {
            std::vector<Step> own;
            std::string joined;
            for (const std::string &w : words) joined += " " + w;
            auto step = [&](StepKind kind) -> Step & {
                own.push_back(makeStep(kind, name + joined));
                own.back().timeoutMs = link.timeoutMs;
                if (!expect.empty()) own.back().expect = hexWords({expect}, "--expect");
                return own.back();
            };
            if (*send)
                step(StepKind::Send).data = hexWords(words, "the request");
            else if (*broadcast)
                step(StepKind::Broadcast).data = hexWords(words, "the broadcast data");
            else if (*multi) {
                if (frames < 1 || frames > 255) throw UsageError("--frames must be from 1 to 255");
                Step &s = step(StepKind::Multi);
                s.number = frames;
                s.data = hexWords(words, "the request");
            } else if (*readDid) {
                Step &s = step(StepKind::ReadDid);
                for (const std::string &w : words) s.ids.push_back(identifierWord(w, "a DID"));
            } else if (*writeDid) {
                if (words.size() < 2) throw UsageError("write-did needs the identifier and the value, e.g. 0100 CAFE");
                Step &s = step(StepKind::WriteDid);
                s.ids.push_back(identifierWord(words[0], "the DID"));
                s.data = hexWords(std::vector<std::string>(words.begin() + 1, words.end()), "the value");
            } else if (*readDtc) {
                Step &s = step(StepKind::ReadDtc);
                if (!mask.empty()) s.mask = dtcMaskWord(mask, "--mask", "08");
            } else if (*clearDtc) {
                Step &s = step(StepKind::ClearDtc);
                if (!group.empty()) s.group = dtcGroupWord(group, "--group", "FFFFFF");
            } else if (*reset || *session) {
                if (words.size() > 1) throw UsageError(name + " takes one word");
                Step &s = step(*reset ? StepKind::Reset : StepKind::Session);
                s.word = words.empty() ? "hard" : words[0];
                if (*reset)
                    resetRequest(s.word);
                else
                    sessionRequest(ServiceFamily::Uds, s.word);
            } else if (*routine) {
                if (words.size() < 2) throw UsageError("routine needs the action and the routine id, e.g. start FF00");
                Step &s = step(StepKind::Routine);
                s.word = words[0];
                s.ids.push_back(identifierWord(words[1], "the routine id"));
                if (words.size() > 2)
                    s.data = hexWords(std::vector<std::string>(words.begin() + 2, words.end()), "the option bytes");
                routineRequest(s.word, s.ids[0], s.data);
            } else if (*readId) {
                Step &s = step(StepKind::ReadId);
                s.ids = identificationIds(words);
            } else if (*readMemory) {
                std::string text = "read-memory";
                for (const std::string &w : words) text += " " + w;
                auto parsed = parseStep(text, 0);
                Step &s = step(StepKind::ReadMemory);
                s.memoryAddress = parsed->memoryAddress;
                s.number = parsed->number;
            } else if (*unlock) {
                if (level < 1 || level > 63) throw UsageError("the security level is from 1 to 63");
                Step &s = step(StepKind::Unlock);
                s.expect.reset();
                s.number = level;
                s.key = keyOption(key, keyCommand);
            } else if (*flash) {
                if (!keyXor.empty()) {
                    auto constant = parseHexNumber(keyXor);
                    if (!constant) throw UsageError("--key-xor takes up to 8 hex digits, e.g. 5A5AA5A5");
                    Step &s = step(StepKind::Unlock);
                    s.text = "unlock 1 xor " + keyXor;
                    s.number = 1;
                    s.key.algorithm = KeyAlgorithm::Xor;
                    s.key.constant = *constant;
                }
                std::string text = "flash " + file;
                if (!method.empty()) text += " method=" + method;
                if (!dfi.empty()) text += " dfi=" + dfi;
                if (!descriptor.empty()) text += " descriptor=" + descriptor;
                if (!verifyRoutine.empty()) text += " verify-routine=" + verifyRoutine;
                if (!verify.empty()) text += " verify=" + verify;
                if (!loadAddress.empty()) text += " load-address=" + loadAddress;
                // The file name is one word whatever it holds.
                Step s = makeStep(StepKind::Flash, text);
                auto parsed = parseStep("flash x" + text.substr(6 + file.size()), 0);
                s.flash = parsed->flash;
                s.flash.file = file;
                s.timeoutMs = link.timeoutMs;
                own.push_back(s);
            }
            status = runCommand(out, link, std::move(own), global.verbose);
        }
    } catch (const std::exception &failure) {
        status = reportException(out, failure);
    }
    if (status != kExitUsage) reportCaptures(out, link);
    out.finish(status);
    return status;
}

}  // namespace

// The library stays loaded until the process ends; its unload at exit stops
// the worker thread of its last line context.
int main(int argc, char **argv) { return runMain(argc, argv); }

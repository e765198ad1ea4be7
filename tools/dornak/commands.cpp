#include "commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "host.h"
#include "host_os.h"
#include "interrupt.h"
#include "runner.h"

namespace dornak::cli {

using nlohmann::json;

std::vector<Step> linkSteps(const LinkOptions &o, bool required) {
    std::vector<Step> steps;
    if (!o.line || !o.protocol) {
        if (required)
            throw UsageError(!o.line ? "--line is required (see dornak lines)"
                                     : "--protocol is required (see dornak protocols)");
        if (o.line || o.protocol || !o.address.empty() || !o.tx.empty() || !o.rx.empty() || o.bitrate)
            throw UsageError("give --line and --protocol together (or neither, and set them up in the script)");
        return steps;
    }
    Step line = makeStep(StepKind::Line, "line " + std::to_string(*o.line));
    line.number = *o.line;
    steps.push_back(line);

    Step protocol = makeStep(StepKind::Protocol, "protocol " + std::to_string(*o.protocol));
    protocol.number = *o.protocol;
    if (o.init != "fast" && o.init != "five-baud")
        throw UsageError("--init takes fast or five-baud, not " + quoteInput(o.init));
    protocol.binding.fiveBaud = o.init == "five-baud";
    for (const std::string &b : o.bind) {
        addBindingOption(protocol.binding, b);
        protocol.text += " " + b;
    }
    steps.push_back(protocol);

    Step address = makeStep(StepKind::Address, "address");
    if (!o.address.empty()) {
        auto raw = parseHex(o.address);
        if (!raw) throw UsageError("malformed hex in --address: " + quoteInput(o.address));
        address.address.raw = *raw;
        address.text += " " + o.address;
    }
    auto add = [&](const std::string &name, const std::string &value) {
        if (value.empty()) return;
        addAddressOption(address.address, name + "=" + value);
        address.text += " " + name + "=" + value;
    };
    add("tx", o.tx);
    add("rx", o.rx);
    add("ext", o.ext);
    add("mode", o.mode);
    if (o.alternativeLine) {
        address.address.alternativeLine = true;
        address.text += " alt";
    }
    if (!address.address.given())
        throw UsageError(isKLineProtocol(*o.protocol) ? "--address is required: the ECU address, e.g. --address 10"
                                                      : "name the ECU with --tx ID --rx ID (or --address HEX)");
    steps.push_back(address);

    for (const std::string &text : o.params) {
        auto parameter = parseLineParameter(text);
        if (!parameter) throw UsageError("--param " + quoteInput(text) + ": " + lineParameterUsage());
        Step param = makeStep(StepKind::Param, "param " + text);
        param.number = parameter->number;
        param.data = parameter->value;
        steps.push_back(param);
    }
    if (o.bitrate) {
        auto parsed = parseStep("bitrate " + std::to_string(*o.bitrate), 0);
        parsed->text = "--bitrate " + std::to_string(*o.bitrate);
        steps.push_back(*parsed);
    }
    if (isKLineProtocol(*o.protocol)) steps.push_back(makeStep(StepKind::Init, "init"));
    return steps;
}

std::vector<Step> extraSteps(const std::vector<std::string> &items, const std::string &option) {
    std::vector<Step> steps;
    for (const std::string &item : items) {
        if (auto request = parseHex(item)) {
            Step send = makeStep(StepKind::Send, "send " + toHex(*request));
            send.data = *request;
            steps.push_back(send);
            continue;
        }
        std::size_t start = 0;
        while (start <= item.size()) {
            std::size_t end = item.find(';', start);
            if (end == std::string::npos) end = item.size();
            try {
                if (auto step = parseStep(item.substr(start, end - start), 0)) steps.push_back(std::move(*step));
            } catch (const UsageError &e) {
                throw UsageError(option + " " + quoteInput(item) + ": " + e.what());
            }
            start = end + 1;
        }
    }
    return steps;
}

void setUpCaptures(LinkOptions &o) {
    for (auto [file, variable] : {std::pair{&o.pcap, "HALVEN_SIM_PCAP"}, std::pair{&o.candump, "HALVEN_SIM_CANDUMP"}}) {
        if (file->empty()) continue;
        std::error_code error;
        std::string absolute = std::filesystem::absolute(*file, error).string();
        if (!error) *file = absolute;
        host::setEnvironment(variable, *file);
    }
}

void reportCaptures(const Output &out, const LinkOptions &o) {
    if (o.pcap.empty() && o.candump.empty()) return;
    auto written = [](const std::string &file) {
        std::error_code error;
        return std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0;
    };
    // The identifiers of the run, else placeholders; 29-bit under types 9 and 10.
    bool extended = o.protocol && (*o.protocol == 9 || *o.protocol == 10);
    std::string ids = !o.tx.empty() && !o.rx.empty() ? "0x" + o.tx + ",0x" + o.rx
                      : extended                     ? "0x18DA10F1,0x18DAF110"
                                                     : "0x7E0,0x7E8";
    if (!o.pcap.empty()) {
        std::string tshark = "tshark -2 -r \"" + o.pcap + "\" -o iso15765.can." +
                             std::string(extended ? "extended_ids" : "ids") + ":" + ids +
                             " -d iso15765.subdissector,uds";
        bool ok = written(o.pcap);
        out.record({{"event", "capture"}, {"ok", ok}, {"pcap", o.pcap}, {"tshark", tshark}},
                   ok ? "pcap     " + o.pcap + "\n         decode it: " + tshark +
                            (o.tx.empty() ? "\n         (with the request and response identifiers of the ECU; "
                                            "extended_ids for 29-bit ones)"
                                          : "")
                      : "pcap     nothing was written to " + o.pcap +
                            " (the simulated interface writes it, for CAN frames only)");
    }
    if (!o.candump.empty()) {
        bool ok = written(o.candump);
        out.record({{"event", "capture"}, {"ok", ok}, {"candump", o.candump}},
                   ok ? "candump  " + o.candump + " (can-utils log: canplayer -I FILE replays it)"
                      : "candump  nothing was written to " + o.candump +
                            " (the simulated interface writes it, for CAN frames only)");
    }
}

int reportException(const Output &out, const std::exception &failure) {
    if (const auto *usage = dynamic_cast<const UsageError *>(&failure)) {
        // "dornak flash: flash: ..." names the command once.
        std::string message = usage->what();
        if (message.rfind(out.command() + ": ", 0) == 0) message.erase(0, out.command().size() + 2);
        out.failure({{"usage", true}}, message, {});
        return kExitUsage;
    }
    if (const auto *f = dynamic_cast<const Failure *>(&failure)) {
        out.failure(f->detail, f->what(), f->causes);
        return f->exitCode;
    }
    out.failure({}, failure.what(), {});
    return kExitFailure;
}

int runSteps(const Output &out, std::vector<Step> steps, bool verbose, int defaultTimeoutMs) {
    SetupState state;
    checkSteps(steps, state);  // every usage error before the library is loaded
    installInterruptHandler();
    Host host(out, verbose);
    Runner runner(host);
    runner.defaultTimeoutMs = defaultTimeoutMs;
    try {
        runner.begin();
        runner.run(steps);
        runner.end(false);
    } catch (const Failure &failure) {
        int status = reportException(out, failure);
        // After Ctrl-C the close shows that the library is free again.
        try {
            runner.end(status != kExitInterrupted);
        } catch (const std::exception &closing) {
            reportException(out, closing);
        }
        return status;
    }
    return kExitSuccess;
}

int runInfo(const Output &out, bool verbose) {
    Host host(out, verbose);
    int32_t version = host.api().getVersion();
    host.openSession();
    DeviceInfo info = host.readDeviceInfo(version);
    nlohmann::json object = info.fields();
    object["step"] = "info";
    std::string text = info.text();
    // Which communication library answered: the simulated interface tells
    // its device and profile; the maker's library only its firmware bytes.
    SimulatorMemory simulator;
    if (simulator.load(halvenLibraryPath())) {
        json state = simulator.state();
        json device = state.is_object() ? state.value("selectedDevice", json()) : json();
        std::string profile = state.is_object() ? state.value("profile", std::string()) : std::string();
        object["interface"] = {{"simulated", true}, {"device", device}, {"profile", profile}};
        text += "\ninterface        the simulated interface (" + halvenLibraryPath() + ")" +
                (device.is_null() ? std::string() : ", device " + device.dump()) +
                (profile.empty() ? std::string() : ", profile " + profile);
    } else {
        object["interface"] = {{"simulated", false}, {"library", halvenLibraryPath()}};
        text += "\ninterface        the communication library " + halvenLibraryPath();
    }
    out.record(object, text);
    host.closeSession();
    return kExitSuccess;
}

int runLines(const Output &out) {
    out.note("line  kind    interface  note");
    for (const LineInfo &line : lineTable()) {
        char text[96];
        std::snprintf(text, sizeof text, "%4d  %-6s  %-9s  %s", line.number, line.can ? "CAN" : "K-line",
                      line.interfaceName.c_str(), line.note.c_str());
        out.record({{"event", "line"},
                    {"number", line.number},
                    {"kind", line.can ? "can" : "kline"},
                    {"interface", line.interfaceName},
                    {"note", line.note}},
                   text);
    }
    out.note("\nK-line protocol types (1, 2, 4, 5, 6) run on the K-lines, the others on the CAN lines.");
    return kExitSuccess;
}

int runProtocols(const Output &out) {
    for (const ProtocolInfo &p : protocolTable()) {
        std::string fields, files, methods, params;
        for (const BindingField &f : p.fields) fields += (fields.empty() ? "" : ", ") + f.name;
        for (const std::string &f : p.files) files += (files.empty() ? "" : ", ") + f;
        for (FlashMethod m : p.flashMethods) methods += (methods.empty() ? "" : ", ") + flashMethodName(m);
        for (int n : p.lineParameters) params += (params.empty() ? "" : ", ") + std::to_string(n);
        std::string binding = std::to_string(p.type);
        if (p.takesInitKind) binding += ", init kind (0 fast, 1 five-baud)";
        if (!fields.empty()) binding += ", then optional " + fields + " (16-bit, low byte first)";
        json object = {{"event", "protocol"},
                       {"type", p.type},
                       {"line", p.can ? "can" : "kline"},
                       {"family", p.family},
                       {"code", p.code},
                       {"framing", p.framing},
                       {"binding", binding},
                       {"bindingOptions", json::array()},
                       {"addressing", p.addressing},
                       {"files", json::array({"C_Lodge.68k"})},
                       {"lineParameters", p.lineParameters},
                       {"lineParameterTexts", json::object()},
                       {"flashMethods", json::array()}};
        for (const BindingField &f : p.fields) object["bindingOptions"].push_back(f.name);
        for (const std::string &f : p.files) object["files"].push_back(f);
        for (FlashMethod m : p.flashMethods) object["flashMethods"].push_back(flashMethodName(m));
        for (int n : p.lineParameters) object["lineParameterTexts"][std::to_string(n)] = lineParameterText(n);
        std::string text = "type " + std::to_string(p.type) + "  " + p.family + " (code " + p.code + ")\n" +
                           "        framing     " + p.framing + "\n" + "        binding     " + binding + "\n" +
                           "        addressing  " + p.addressing + "\n" + "        files       C_Lodge.68k, " + files;
        if (std::string note = protocolNote(p.type); !note.empty()) {
            text += "\n        differs     " + note;
            object["differs"] = note;
        }
        for (int n : p.lineParameters) text += "\n        parameter " + std::to_string(n) + " " + lineParameterText(n);
        text += "\n        flash       " + (methods.empty() ? std::string("none") : methods);
        out.record(object, text);
    }
    return kExitSuccess;
}

int runScript(const Output &out, const LinkOptions &link, const std::string &file, bool verbose) {
    // A script is text of a few lines: a larger file is not one, and reading
    // it whole would take its size in memory.
    constexpr std::size_t kMaximumScriptBytes = 1u << 20;
    const std::string tooLarge = "the script " + quoteInput(file) + " is larger than 1 MiB";
    std::string text;
    if (file == "-") {
        text.resize(kMaximumScriptBytes + 1);
        std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(std::cin.gcount()));
        if (text.size() > kMaximumScriptBytes) throw UsageError(tooLarge);
    } else {
        if (std::string problem = fileProblem(file); !problem.empty())
            throw UsageError("the script " + quoteInput(file) + " " + problem);
        std::error_code error;
        if (std::filesystem::file_size(file, error) > kMaximumScriptBytes && !error) throw UsageError(tooLarge);
        std::ifstream in(file, std::ios::binary);
        if (!in) throw UsageError("cannot read the script " + quoteInput(file));
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
        if (text.size() > kMaximumScriptBytes) throw UsageError(tooLarge);
    }
    std::vector<Step> steps = linkSteps(link, false);
    std::vector<Step> pre = extraSteps(link.pre, "--pre");
    steps.insert(steps.end(), pre.begin(), pre.end());
    std::vector<Step> script = parseScript(text);
    if (script.empty()) throw UsageError("the script " + quoteInput(file) + " has no step");
    steps.insert(steps.end(), script.begin(), script.end());
    std::vector<Step> post = extraSteps(link.post, "--post");
    steps.insert(steps.end(), post.begin(), post.end());
    return runSteps(out, std::move(steps), verbose, link.timeoutMs);
}

}  // namespace dornak::cli

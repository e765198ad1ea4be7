#include "commands.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "progress.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

constexpr int32_t kResponseCapacity = 8192;

std::string lineKind(int line) { return isCanLine(line) ? "CAN" : "K-line"; }

// The parts of an answer that both output forms show.
json answerObject(const Bytes &answer) {
    json object = {{"answer", toHex(answer)}, {"length", answer.size()}};
    std::string decoded = describeAnswer(answer);
    if (!decoded.empty()) object["decoded"] = decoded;
    object["negative"] = !answer.empty() && answer[0] == 0x7F;
    if (auto text = identificationText(answer)) object["text"] = *text;
    return object;
}

std::string answerText(const Bytes &answer) {
    std::string text = "answer   " + (answer.empty() ? std::string("(no data bytes)") : toHex(answer));
    std::string decoded = describeAnswer(answer);
    if (!decoded.empty()) text += "\n         " + decoded;
    if (auto value = identificationText(answer)) text += "\n         text \"" + *value + "\"";
    return text;
}

}  // namespace

CallFailed::CallFailed(std::string stepName, int32_t resultCode)
    : std::runtime_error(stepName + " returned " + describeResultCode(resultCode)),
      step(std::move(stepName)),
      code(resultCode) {}

void Output::result(const json &object, const std::string &text) const {
    if (json_) std::printf("%s\n", object.dump().c_str());
    else if (!text.empty()) std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void Output::note(const std::string &text) const {
    if (json_) return;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void Output::error(const std::string &command, const std::string &message) const {
    if (json_) {
        std::printf("%s\n", json{{"command", command}, {"ok", false}, {"error", message}}.dump().c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "dornak %s: %s\n", command.c_str(), message.c_str());
    }
}

int reportFailure(const Output &out, const std::string &command, const std::exception &failure) {
    if (const auto *usage = dynamic_cast<const UsageError *>(&failure)) {
        out.error(command, usage->what());
        return kExitUsage;
    }
    if (const auto *call = dynamic_cast<const CallFailed *>(&failure)) {
        if (out.jsonMode()) {
            json object = {{"command", command}, {"ok", false}, {"step", call->step}, {"result", call->code},
                           {"meaning", std::string(resultCodeMeaning(call->code))}};
            std::printf("%s\n", object.dump().c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "dornak %s: %s\n", command.c_str(), call->what());
        }
        return kExitFailure;
    }
    out.error(command, failure.what());
    return kExitFailure;
}

Bytes parseHexArguments(const std::vector<std::string> &arguments, const std::string &what) {
    Bytes bytes;
    for (const std::string &argument : arguments) {
        auto part = parseHex(argument);
        if (!part) throw UsageError("malformed hex in " + what + ": \"" + argument + "\"");
        bytes.insert(bytes.end(), part->begin(), part->end());
    }
    if (bytes.empty()) throw UsageError(what + " is empty");
    return bytes;
}

LinkSetup checkLinkOptions(const LinkOptions &options) {
    LinkSetup setup;
    if (!isKnownLine(options.line))
        throw UsageError("unknown line number " + std::to_string(options.line) +
                         " (CAN: 17, 18, 47, 48, 57, 58; K-line: 2, 6, 7, 9-14, 31, 33, 37-39, 41-43)");
    setup.line = options.line;
    if (!isValidProtocol(options.protocol))
        throw UsageError("protocol type " + std::to_string(options.protocol) + " is outside 1..14");
    setup.protocol = options.protocol;
    if (options.init == "fast") setup.fiveBaud = false;
    else if (options.init == "five-baud") setup.fiveBaud = true;
    else throw UsageError("--init takes fast or five-baud, not \"" + options.init + "\"");
    setup.addressing = parseHexArguments({options.address}, "--address");
    std::size_t needed = minimumAddressingLength(options.protocol);
    if (setup.addressing.size() < needed)
        throw UsageError("--address needs at least " + std::to_string(needed) + " byte(s) under protocol type " +
                         std::to_string(options.protocol) + " (e.g. " +
                         (needed == 1 ? "10" : needed == 4 ? "E007E807" : "F110DA1810F1DA18") + ")");
    if (options.timeoutMs <= 0) throw UsageError("--timeout must be above 0 ms");
    setup.timeoutMs = options.timeoutMs;
    for (const std::string &text : options.params) {
        auto parameter = parseLineParameter(text);
        if (!parameter) throw UsageError("--param takes N=HEX with N from 1 to 5, not \"" + text + "\"");
        setup.params.push_back(*parameter);
    }
    return setup;
}

Host::Host(const Output &out, std::string command) : out_(out), command_(std::move(command)) {
    std::string path = dornakLibraryPath();
    if (!library_.load(path)) throw CommandFailed(library_.error());
}

Host::~Host() {
    if (sessionOpen_) api().closeSession();
}

int32_t Host::check(const std::string &step, int32_t code) const {
    if (code < 0) throw CallFailed(step, code);
    return code;
}

void Host::openSession() {
    int32_t r = check("_openSession", api().openSession());
    sessionOpen_ = true;
    out_.result({{"command", command_}, {"step", "_openSession"}, {"result", r}},
                r == 1 ? "session open (fresh interface session)" : "session open");
}

void Host::closeSession() {
    if (!sessionOpen_) return;
    sessionOpen_ = false;
    int32_t r = check("_closeSession", api().closeSession());
    out_.result({{"command", command_}, {"step", "_closeSession"}, {"result", r}}, "session closed");
}

void Host::setUpLine(const LinkSetup &setup) {
    int32_t r = check("_changeComLine", api().changeComLine(setup.line));
    if (r == 1) {
        // The call re-opened the session: the line has to be selected again.
        check("_changeComLine", api().changeComLine(setup.line));
    }
    Bytes record = bindingRecord(setup.protocol, setup.fiveBaud);
    check("_bindProtocol", api().bindProtocol(record.data(), static_cast<int32_t>(record.size())));
    std::string text = "line " + std::to_string(setup.line) + " (" + lineKind(setup.line) + "), protocol type " +
                       std::to_string(setup.protocol);
    if (protocolTakesInitKind(setup.protocol)) text += setup.fiveBaud ? ", five-baud init" : ", fast init";
    out_.result({{"command", command_}, {"step", "setup"}, {"line", setup.line}, {"protocol", setup.protocol},
                 {"binding", toHex(record)}},
                text);
    for (const LineParameter &parameter : setup.params) {
        check("_changeComParam " + std::to_string(parameter.number),
              api().changeComParam(parameter.number, parameter.value.data(),
                                   static_cast<int32_t>(parameter.value.size())));
        out_.result({{"command", command_}, {"step", "_changeComParam"}, {"number", parameter.number},
                     {"value", toHex(parameter.value)}},
                    "line parameter " + std::to_string(parameter.number) + " = " + toHex(parameter.value));
    }
    if (isKLineProtocol(setup.protocol)) {
        uint8_t address = setup.addressing[0];
        Bytes answer(kResponseCapacity);
        int32_t n = check("_performInit", api().performInit(&address, 1, answer.data(), kResponseCapacity));
        answer.resize(static_cast<std::size_t>(n));
        out_.result({{"command", command_}, {"step", "_performInit"}, {"address", toHex(&address, 1)},
                     {"answer", toHex(answer)}},
                    "init " + toHex(&address, 1) + ": " + (answer.empty() ? "done" : "answer " + toHex(answer)));
    }
}

Bytes Host::exchange(const LinkSetup &setup, const Bytes &request, const std::string &label) {
    Bytes answer(kResponseCapacity);
    int32_t n = check("_writeAndRead " + toHex(request),
                      api().writeAndRead(setup.addressing.data(), static_cast<int32_t>(setup.addressing.size()),
                                         request.data(), static_cast<int32_t>(request.size()), answer.data(),
                                         kResponseCapacity, setup.timeoutMs));
    answer.resize(static_cast<std::size_t>(n));
    json object = answerObject(answer);
    object["command"] = command_;
    object["step"] = "_writeAndRead";
    object["request"] = toHex(request);
    std::string text = "request  " + toHex(request) + (label.empty() ? "" : "  (" + label + ")") + "\n" +
                       answerText(answer);
    out_.result(object, text);
    return answer;
}

TransferOutcome runTransfer(Host &host, const std::string &descriptor, const std::string &file) {
    const DornakApi &api = host.api();
    const auto *data = reinterpret_cast<const uint8_t *>(descriptor.data());
    DORNAK_OPERATION operation = api.performTransferData(descriptor.empty() ? nullptr : data,
                                                         static_cast<int32_t>(descriptor.size()), file.c_str());
    // No handle means no line context to run it on.
    if (operation == nullptr) throw CallFailed("_performTransferData", DORNAK_NOT_SET_UP);

    TransferOutcome outcome;
    ProgressDisplay display(stdout, host.out().jsonMode());
    for (;;) {
        int32_t status = 0, progress = 0;
        int32_t value = api.getOperationStatus(operation, &status, &progress);
        outcome.value = value;
        outcome.status = status;
        outcome.progress = progress;
        display.update(progress);
        if (status != DORNAK_OPERATION_RUNNING) break;
        if (value == DORNAK_UNKNOWN_OPERATION || value == DORNAK_NOT_SET_UP) break;  // handle lost
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    display.finish();
    outcome.seconds = display.elapsedSeconds();
    if (outcome.value > 0) {
        Bytes bytes(static_cast<std::size_t>(outcome.value));
        int32_t r = api.getOperationResult(operation, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (r == 0) outcome.resultBytes = std::move(bytes);
        else host.check("_getOperationResult", r);
    }
    return outcome;
}

namespace {

std::string describeOutcome(const TransferOutcome &outcome) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
    if (outcome.status == DORNAK_OPERATION_DONE)
        return std::string("transfer done in ") + seconds + ", result " + std::to_string(outcome.value) +
               (outcome.resultBytes.empty() ? "" : ", result bytes " + toHex(outcome.resultBytes));
    return std::string("transfer failed after ") + seconds + ": " + describeResultCode(outcome.value);
}

void reportOutcome(const Host &host, const TransferOutcome &outcome) {
    json object = {{"command", host.command()},
                   {"step", "transfer"},
                   {"status", outcome.status},
                   {"result", outcome.value},
                   {"progress", outcome.progress},
                   {"seconds", outcome.seconds},
                   {"resultBytes", toHex(outcome.resultBytes)}};
    if (outcome.value < 0) object["meaning"] = std::string(resultCodeMeaning(outcome.value));
    host.out().result(object, describeOutcome(outcome));
}

}  // namespace

int runInfo(const Output &out) {
    Host host(out, "info");
    int32_t version = host.api().getVersion();
    host.openSession();
    uint8_t firmware[6] = {};
    host.check("_getFirmwareVersion", host.api().getFirmwareVersion(firmware, sizeof firmware));
    // The interface writes a 32-bit float; the larger buffer keeps a real
    // communication library that writes more from overrunning it.
    alignas(8) unsigned char value[16] = {};
    host.check("_getAnalogicData 3", host.api().getAnalogicData(3, value));
    float volts = 0;
    std::memcpy(&volts, value, sizeof volts);
    host.closeSession();
    char voltsText[32];
    std::snprintf(voltsText, sizeof voltsText, "%.2f V", static_cast<double>(volts));
    out.result({{"command", "info"},
                {"ok", true},
                {"version", version},
                {"firmware", toHex(firmware, sizeof firmware)},
                {"voltage", roundedVolts(volts)}},
               "library version  " + std::to_string(version) + "\nfirmware version " + toHex(firmware, 6) +
                   "\nsupply voltage   " + voltsText);
    return kExitSuccess;
}

int runSend(const Output &out, const LinkOptions &options, const std::vector<std::string> &requestArguments) {
    LinkSetup setup = checkLinkOptions(options);
    Bytes request = parseHexArguments(requestArguments, "the request");
    Host host(out, "send");
    host.openSession();
    host.setUpLine(setup);
    host.exchange(setup, request);
    host.closeSession();
    return kExitSuccess;
}

int runBroadcast(const Output &out, const LinkOptions &options, const std::vector<std::string> &dataArguments) {
    LinkSetup setup = checkLinkOptions(options);
    Bytes data = parseHexArguments(dataArguments, "the broadcast data");
    Host host(out, "broadcast");
    host.openSession();
    host.setUpLine(setup);
    int32_t r = host.check("_broadcast", host.api().broadcast(setup.addressing.data(),
                                                              static_cast<int32_t>(setup.addressing.size()),
                                                              data.data(), static_cast<int32_t>(data.size()),
                                                              setup.timeoutMs));
    out.result({{"command", "broadcast"}, {"step", "_broadcast"}, {"data", toHex(data)}, {"result", r}},
               "broadcast " + toHex(data) + ": accepted");
    host.closeSession();
    return kExitSuccess;
}

int runMulti(const Output &out, const LinkOptions &options, int frames, const std::vector<std::string> &requestArguments) {
    LinkSetup setup = checkLinkOptions(options);
    Bytes request = parseHexArguments(requestArguments, "the request");
    if (frames < 1 || frames > 255) throw UsageError("--frames must be from 1 to 255");
    if (setup.protocol != 1 && setup.protocol != 4)
        throw UsageError("multi-frame exchanges run under protocol types 1 and 4 only");
    Host host(out, "multi");
    host.openSession();
    host.setUpLine(setup);
    Bytes answer(kResponseCapacity);
    int32_t n = host.check("_writeAndReadMultipleFrames",
                           host.api().writeAndReadMultipleFrames(
                               setup.addressing.data(), static_cast<int32_t>(setup.addressing.size()), request.data(),
                               static_cast<int32_t>(request.size()), frames, answer.data(), kResponseCapacity,
                               setup.timeoutMs));
    answer.resize(static_cast<std::size_t>(n));
    json object = answerObject(answer);
    object["command"] = "multi";
    object["step"] = "_writeAndReadMultipleFrames";
    object["request"] = toHex(request);
    object["frames"] = frames;
    out.result(object, "request  " + toHex(request) + "  (" + std::to_string(frames) + " frames)\n" + answerText(answer));
    host.closeSession();
    return kExitSuccess;
}

int runFlash(const Output &out, const LinkOptions &options, const FlashOptions &flash) {
    LinkSetup setup = checkLinkOptions(options);
    std::error_code error;
    std::filesystem::path file(flash.file);
    if (flash.file.empty() || !std::filesystem::is_regular_file(file, error))
        throw UsageError("flash file \"" + flash.file + "\" does not exist or is not a file");
    std::string path = std::filesystem::absolute(file, error).string();
    if (error) path = flash.file;
    std::vector<Bytes> preRequests;
    for (const std::string &text : flash.preRequests) preRequests.push_back(parseHexArguments({text}, "--pre"));
    std::optional<uint32_t> keyConstant;
    if (!flash.keyXor.empty()) {
        auto bytes = parseHex(flash.keyXor);
        if (!bytes || bytes->size() > 4) throw UsageError("--key-xor takes up to 4 hex bytes, e.g. 5A5AA5A5");
        uint32_t value = 0;
        for (uint8_t b : *bytes) value = value << 8 | b;
        keyConstant = value;
    }

    Host host(out, "flash");
    host.openSession();
    host.setUpLine(setup);
    if (!isKLineProtocol(setup.protocol)) {
        // Under CAN the first exchange stores the identifiers and downloads the
        // protocol file into the interface; the transfer itself does not.
        if (preRequests.empty() && !keyConstant) {
            host.exchange(setup, Bytes{0x3E, 0x00}, "prepares the interface");
        }
        for (const Bytes &request : preRequests) {
            Bytes answer = host.exchange(setup, request);
            if (answer.empty() || answer[0] == 0x7F) throw CommandFailed("request " + toHex(request) + " was refused");
        }
        if (keyConstant) {
            Bytes seed = host.exchange(setup, Bytes{0x27, 0x01}, "security access: seed");
            if (seed.size() < 3 || seed[0] != 0x67) throw CommandFailed("security access: no seed");
            Bytes key{0x27, 0x02};
            Bytes keyBytes = xorKey(Bytes(seed.begin() + 2, seed.end()), *keyConstant);
            key.insert(key.end(), keyBytes.begin(), keyBytes.end());
            Bytes answer = host.exchange(setup, key, "security access: key");
            if (answer.size() < 2 || answer[0] != 0x67) throw CommandFailed("security access: key refused");
        }
    }
    out.note("flashing " + path + (flash.descriptor.empty() ? "" : " with descriptor " + flash.descriptor));
    TransferOutcome outcome = runTransfer(host, flash.descriptor, path);
    reportOutcome(host, outcome);
    host.closeSession();
    return outcome.status == DORNAK_OPERATION_DONE && outcome.value >= 0 ? kExitSuccess : kExitFailure;
}

void reportTransferOutcome(const Host &host, const TransferOutcome &outcome) { reportOutcome(host, outcome); }

}  // namespace dornak::cli

#include "steps.h"

#include <filesystem>
#include <map>

#include "services.h"
#include "wire.h"

namespace dornak::cli {

// The step language, one row a step. parseStep finds the row by its keyword,
// takes only the row's options and reports the row's usage when the words do
// not fit; the help texts and the README's step table show the rows as they
// stand.
const std::vector<StepSyntax> kSteps = {
    {StepKind::Line, "line", "", "line N", "select the line"},
    {StepKind::Protocol, "protocol", "", "protocol T [init=fast|five-baud] [w5min= p3min= p2max= p4min= baud=]",
     "bind the protocol type, binding options by name"},
    {StepKind::Address, "address", "", "address HEX | address tx=ID rx=ID [ext=XX] [mode=0|1] [alt]",
     "the addressing record for the steps after it, raw or built"},
    {StepKind::Param, "param", "", "param N=HEX", "a line parameter"},
    {StepKind::Param, "bitrate", "", "bitrate 500000|250000", "the CAN bit rate (line parameter 1)"},
    {StepKind::Init, "init", "", "init", "initialise the K-line ECU"},
    {StepKind::Send, "send", "timeout", "send HEX [expect HEX] [timeout=MS]",
     "a request; with expect the answer must start with those bytes"},
    {StepKind::Broadcast, "broadcast", "timeout", "broadcast HEX [timeout=MS]", "a frame without answer"},
    {StepKind::Multi, "multi", "timeout", "multi N HEX [expect HEX]", "a request with N answer frames"},
    {StepKind::Flash, "flash", "method dfi descriptor verify-routine verify load-address",
     "flash FILE [method=converted|segment|block] [dfi=XX] [descriptor=TEXT] [verify-routine=ID[:HEX]] "
     "[verify=readback] [load-address=HEX]",
     "a flash download"},
    {StepKind::Wait, "wait", "", "wait MS", "a pause (tester present goes on)"},
    {StepKind::Unlock, "unlock", "width", "unlock LEVEL xor HEX | add HEX [width=N] | command \"CMD\"",
     "security access at that level with that key"},
    {StepKind::TesterPresent, "tester-present", "", "tester-present on [MS] | off",
     "TesterPresent every MS ms (2000), between steps and during waits"},
    {StepKind::ReadDid, "read-did", "timeout", "read-did DID...", "ReadDataByIdentifier, e.g. read-did F190"},
    {StepKind::WriteDid, "write-did", "timeout", "write-did DID HEX", "WriteDataByIdentifier"},
    {StepKind::ReadDtc, "read-dtc", "timeout mask", "read-dtc [mask=XX]", "the DTCs with their status"},
    {StepKind::ClearDtc, "clear-dtc", "timeout group", "clear-dtc [group=HEX]", "clear the DTCs (all groups)"},
    {StepKind::Reset, "reset", "timeout", "reset [hard|soft]", "ECUReset (hard)"},
    {StepKind::Session, "session", "timeout", "session default|programming|extended|XX",
     "DiagnosticSessionControl (StartDiagnosticSession under KWP2000)"},
    {StepKind::Routine, "routine", "timeout", "routine start|stop|result ID [HEX]",
     "RoutineControl with the option bytes"},
    {StepKind::ReadId, "read-id", "timeout", "read-id [ID...]", "ReadEcuIdentification (80)"},
    {StepKind::ReadMemory, "read-memory", "timeout", "read-memory ADDR LEN",
     "ReadMemoryByAddress: address in hex, length in bytes (0x... in hex)"},
};

const std::vector<StepSyntax> &stepTable() { return kSteps; }

const StepSyntax &stepSyntax(StepKind kind) {
    for (const StepSyntax &row : kSteps)
        if (row.kind == kind) return row;
    throw std::logic_error("a step kind without a row");
}

std::string stepName(StepKind kind) { return stepSyntax(kind).keyword; }

std::string stepSummary() {
    std::string text = "steps (one a line, # starts a comment, \"...\" keeps blanks in a word):";
    for (const StepSyntax &row : kSteps) {
        std::string usage = row.usage;
        text += "\n  " + usage +
                (usage.size() < 44 ? std::string(44 - usage.size(), ' ') : "\n" + std::string(46, ' ')) + row.help;
    }
    return text + "\n  a step that sends a request also takes expect HEX (the answer's first bytes) and timeout=MS";
}

Step makeStep(StepKind kind, std::string text) {
    Step step;
    step.kind = kind;
    step.text = std::move(text);
    return step;
}

std::string stepPlace(const Step &step) {
    std::string text = step.text.size() > 60 ? step.text.substr(0, 57) + "..." : step.text;
    if (step.line <= 0) return text;
    return "line " + std::to_string(step.line) + " (" + text + ")";
}

namespace {

// The row of a keyword, nothing for a word that is no step.
const StepSyntax *findStep(const std::string &keyword) {
    for (const StepSyntax &row : kSteps)
        if (keyword == row.keyword) return &row;
    return nullptr;
}

// Words of a step: blank-separated, "..." keeps blanks, "#" outside quotes
// ends the line.
std::vector<std::string> splitWords(const std::string &text, const std::string &where) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : text) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word.push_back(c);
            continue;
        }
        if (c == '#') break;
        if (c == '"') {
            quoted = true;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (quoted) throw UsageError(where + "a quote is not closed");
    if (inWord) words.push_back(word);
    return words;
}

struct Words {
    std::vector<std::string> plain;              // in order
    std::map<std::string, std::string> options;  // name=value
    std::vector<std::string> expect;
    bool expectGiven = false;
};

// Splits a step's arguments into plain words, name=value options and the
// hex words after "expect".
Words classify(const std::vector<std::string> &args, bool optionsAllowed) {
    Words w;
    bool inExpect = false;
    for (const std::string &a : args) {
        if (a == "expect") {
            inExpect = true;
            w.expectGiven = true;
            continue;
        }
        std::size_t equals = a.find('=');
        if (optionsAllowed && equals != std::string::npos && equals > 0) {
            w.options[a.substr(0, equals)] = a.substr(equals + 1);
            inExpect = false;
            continue;
        }
        (inExpect ? w.expect : w.plain).push_back(a);
    }
    return w;
}

int decimal(const std::string &text, const std::string &what, const std::string &where, int64_t low, int64_t high) {
    auto value = parseDecimal(text);
    if (!value || *value < low || *value > high)
        throw UsageError(where + what + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not " + quoteInput(text));
    return static_cast<int>(*value);
}

// Refuses a name= option that the step's row does not list.
void onlyRowOptions(const Words &w, const StepSyntax &row, const std::string &where) {
    const std::string allowed = std::string(" ") + row.options + " ";
    for (const auto &[name, value] : w.options)
        if (allowed.find(" " + name + " ") == std::string::npos)
            throw UsageError(where + "unknown option " + name + "=");
}

void takeCommonOptions(Step &step, const Words &w, const std::string &where) {
    if (w.expectGiven) step.expect = hexWords(w.expect, "the expected answer", where);
    if (auto t = w.options.find("timeout"); t != w.options.end())
        step.timeoutMs = decimal(t->second, "timeout", where, 1, 600000);
}

void requireCount(const Words &w, std::size_t low, std::size_t high, const StepSyntax &row, const std::string &where) {
    if (w.plain.size() < low || w.plain.size() > high) throw UsageError(where + "usage: " + row.usage);
}

KeyMethod parseKey(const std::vector<std::string> &words, const std::map<std::string, std::string> &options,
                   const std::string &where) {
    const std::string usage = stepSyntax(StepKind::Unlock).usage;
    if (words.empty()) throw UsageError(where + "usage: " + usage);
    KeyMethod key;
    const std::string &algorithm = words[0];
    if (algorithm == "command") {
        key.algorithm = KeyAlgorithm::Command;
        for (std::size_t i = 1; i < words.size(); ++i) key.command += (i > 1 ? " " : "") + words[i];
        if (key.command.empty()) throw UsageError(where + "unlock ... command needs the key program");
        return key;
    }
    if (algorithm != "xor" && algorithm != "add") throw UsageError(where + "usage: " + usage);
    key.algorithm = algorithm == "xor" ? KeyAlgorithm::Xor : KeyAlgorithm::Add;
    if (words.size() != 2) throw UsageError(where + "usage: " + usage);
    auto constant = parseHexNumber(words[1]);
    if (!constant) throw UsageError(where + "the key constant must be up to 8 hex digits, not " + quoteInput(words[1]));
    key.constant = *constant;
    if (auto width = options.find("width"); width != options.end()) {
        if (key.algorithm != KeyAlgorithm::Add) throw UsageError(where + "width= belongs to the add algorithm");
        key.seedWidth = decimal(width->second, "width", where, 1, 4);
    }
    return key;
}

}  // namespace

Bytes hexWords(const std::vector<std::string> &words, const std::string &what, const std::string &where) {
    Bytes bytes;
    for (const std::string &word : words) {
        auto part = parseHex(word);
        if (!part) throw UsageError(where + "malformed hex in " + what + ": " + quoteInput(word));
        bytes.insert(bytes.end(), part->begin(), part->end());
    }
    if (bytes.empty()) throw UsageError(where + what + " is empty");
    return bytes;
}

uint16_t identifierWord(const std::string &text, const std::string &what, const std::string &where) {
    auto id = parseIdentifier(text);
    if (!id) throw UsageError(where + what + " must be exactly 4 hex digits, e.g. F190, not " + quoteInput(text));
    return *id;
}

uint8_t dtcMaskWord(const std::string &text, const std::string &name, const std::string &example,
                    const std::string &where) {
    auto value = parseHexNumber(text);
    if (!value || *value > 0xFF) throw UsageError(where + name + " is one hex byte, e.g. " + example);
    return static_cast<uint8_t>(*value);
}

uint32_t dtcGroupWord(const std::string &text, const std::string &name, const std::string &example,
                      const std::string &where) {
    auto value = parseHexNumber(text);
    if (!value || *value > 0xFFFFFF) throw UsageError(where + name + " is a hex DTC group, e.g. " + example);
    return *value;
}

std::vector<uint16_t> identificationIds(const std::vector<std::string> &words, const std::string &where) {
    std::vector<uint16_t> ids;
    for (const std::string &id : words) {
        auto value = parseHexNumber(id);
        if (!value || *value > 0xFF) throw UsageError(where + "an identification id is one hex byte, e.g. 80");
        ids.push_back(static_cast<uint16_t>(*value));
    }
    if (ids.empty()) ids.push_back(0x80);
    return ids;
}

// A step is one line of words:
//
//   step    := KEYWORD word* [# comment]
//   word    := plain | NAME=VALUE | "quoted, blanks kept" | expect HEX...
//
// The keyword picks the row of kSteps; the row's usage gives the plain
// words, its options the NAME=VALUE words it takes; the hex words after
// "expect" are the answer's expected start (up to the next option). For
// example:
//
//   line 17                        # CAN line C01
//   protocol 3
//   address tx=7E0 rx=7E8
//   session extended    expect 50 03
//   unlock 1 xor 5A5AA5A5
//   read-did F190 timeout=2000
std::optional<Step> parseStep(const std::string &text, int line) {
    const std::string where = line > 0 ? "line " + std::to_string(line) + ": " : "";
    std::vector<std::string> words = splitWords(text, where);
    if (words.empty()) return std::nullopt;
    const StepSyntax *row = findStep(words[0]);
    if (row == nullptr) throw UsageError(where + "unknown step " + quoteInput(words[0]) + " (see dornak run --help)");
    if (row->kind == StepKind::Param && words[0] != stepName(StepKind::Param)) {
        // The CAN bit rate by its value: line parameter 1.
        auto rate = words.size() == 2 ? parseDecimal(words[1]) : std::nullopt;
        auto value = rate ? bitrateParameter(*rate) : std::nullopt;
        if (!value)
            throw UsageError(where + row->keyword + ": usage: " + row->usage +
                             " (the bit rates of the CAN protocol files, under protocol types " +
                             protocolTypesWhere([](const ProtocolInfo &p) {
                                 return !p.lineParameters.empty() && p.lineParameters[0] == 1;
                             }) +
                             ")");
        Step step;
        step.kind = StepKind::Param;
        step.line = line;
        step.text = "bitrate " + words[1];
        step.number = 1;
        step.data = {*value};
        return step;
    }
    Step step;
    step.kind = row->kind;
    step.line = line;
    // The words as written, comment left out, for messages.
    for (const std::string &w : words) step.text += (step.text.empty() ? "" : " ") + w;
    std::vector<std::string> args(words.begin() + 1, words.end());
    const std::string here = where + stepName(step.kind) + ": ";

    // The steps that send a request share their words' form: plain words,
    // the row's options, expect and timeout= (read after the step's own).
    const bool request = std::string(row->options).find("timeout") != std::string::npos;
    Words requestWords;
    if (request) {
        requestWords = classify(args, true);
        onlyRowOptions(requestWords, *row, here);
    }
    const Words &w = requestWords;

    switch (step.kind) {
    case StepKind::Line: {
        Words own = classify(args, false);
        requireCount(own, 1, 1, *row, here);
        step.number = decimal(own.plain[0], "the line number", here, 0, 1000);
        break;
    }
    case StepKind::Protocol: {
        if (args.empty()) throw UsageError(here + "usage: " + row->usage);
        step.number = decimal(args[0], "the protocol type", here, 1, 14);
        try {
            for (std::size_t i = 1; i < args.size(); ++i) addBindingOption(step.binding, args[i]);
        } catch (const UsageError &e) {
            throw UsageError(here + e.what());
        }
        break;
    }
    case StepKind::Address: {
        if (args.empty()) throw UsageError(here + "usage: " + row->usage);
        bool named = false;
        for (const std::string &a : args) named = named || a.find('=') != std::string::npos || a == "alt";
        try {
            if (named) {
                for (const std::string &a : args) addAddressOption(step.address, a);
            } else {
                step.address.raw = hexWords(args, "the addressing record", "");
            }
        } catch (const UsageError &e) {
            throw UsageError(here + e.what());
        }
        break;
    }
    case StepKind::Param: {
        std::string joined = args.size() == 2 ? args[0] + "=" + args[1] : args.size() == 1 ? args[0] : "";
        auto parameter = parseLineParameter(joined);
        if (!parameter) throw UsageError(here + lineParameterUsage());
        step.number = parameter->number;
        step.data = parameter->value;
        break;
    }
    case StepKind::Init: {
        if (!args.empty()) throw UsageError(here + "init takes nothing");
        break;
    }
    case StepKind::Send:
    case StepKind::Broadcast: {
        if (step.kind == StepKind::Broadcast && w.expectGiven)
            throw UsageError(here + "a broadcast has no answer to expect");
        step.data = hexWords(w.plain, step.kind == StepKind::Send ? "the request" : "the broadcast data", here);
        break;
    }
    case StepKind::Multi: {
        if (w.plain.size() < 2) throw UsageError(here + "usage: " + row->usage);
        step.number = decimal(w.plain[0], "the frame count", here, 1, 255);
        step.data = hexWords(std::vector<std::string>(w.plain.begin() + 1, w.plain.end()), "the request", here);
        break;
    }
    case StepKind::Flash: {
        Words own = classify(args, true);
        onlyRowOptions(own, *row, here);
        if (auto a = own.options.find("load-address"); a != own.options.end()) {
            step.flash.loadAddress = parseHexNumber(a->second);
            if (!step.flash.loadAddress)
                throw UsageError(here + "load-address is up to 8 hex digits, e.g. 0x00A00000, not " +
                                 quoteInput(a->second));
        }
        requireCount(own, 1, 1, *row, here);
        if (auto v = own.options.find("verify"); v != own.options.end()) {
            if (v->second != "readback") throw UsageError(here + "verify takes readback, not " + quoteInput(v->second));
            step.flash.readback = true;
        }
        step.flash.file = own.plain[0];
        if (auto m = own.options.find("method"); m != own.options.end()) {
            step.flash.method = parseFlashMethod(m->second);
            if (!step.flash.method)
                throw UsageError(here + "method is converted, segment or block, not " + quoteInput(m->second));
        }
        if (auto d = own.options.find("dfi"); d != own.options.end()) {
            auto value = parseHex(d->second);
            if (!value || value->size() != 1) throw UsageError(here + "dfi is one hex byte, e.g. dfi=00");
            step.flash.dfi = toHex(*value);
            step.flash.dfiGiven = true;
        }
        if (auto d = own.options.find("descriptor"); d != own.options.end()) step.flash.descriptor = d->second;
        if (auto v = own.options.find("verify-routine"); v != own.options.end()) {
            std::string text = v->second;
            std::size_t colon = text.find(':');
            Bytes routine;
            uint16_t id = identifierWord(text.substr(0, colon), "verify-routine", here);
            routine = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
            if (colon != std::string::npos) {
                Bytes options = hexWords({text.substr(colon + 1)}, "the verify routine's option bytes", here);
                routine.insert(routine.end(), options.begin(), options.end());
            }
            step.flash.verifyRoutine = routine;
        }
        break;
    }
    case StepKind::Wait: {
        Words own = classify(args, false);
        requireCount(own, 1, 1, *row, here);
        step.number = decimal(own.plain[0], "the wait", here, 0, 3600000);
        break;
    }
    case StepKind::Unlock: {
        if (args.empty()) throw UsageError(here + "usage: " + row->usage);
        step.number = decimal(args[0], "the security level", here, wire::kSecurityLevelFirst, wire::kSecurityLevelLast);
        std::vector<std::string> rest(args.begin() + 1, args.end());
        Words own;
        if (!rest.empty() && rest[0] != "command")
            own = classify(rest, true);
        else
            own.plain = rest;
        if (own.expectGiven) throw UsageError(here + "unlock checks its answers itself");
        onlyRowOptions(own, *row, here);
        step.key = parseKey(own.plain, own.options, here);
        break;
    }
    case StepKind::TesterPresent: {
        if (args.empty() || (args[0] != "on" && args[0] != "off") || args.size() > 2 ||
            (args[0] == "off" && args.size() > 1))
            throw UsageError(here + "usage: " + row->usage);
        step.word = args[0];
        step.number = args.size() == 2 ? decimal(args[1], "the period", here, 100, 60000) : 2000;
        break;
    }
    case StepKind::ReadDid: {
        if (w.plain.empty()) throw UsageError(here + "usage: " + row->usage + ", e.g. read-did F190");
        for (const std::string &id : w.plain) step.ids.push_back(identifierWord(id, "a DID", here));
        break;
    }
    case StepKind::WriteDid: {
        if (w.plain.size() < 2) throw UsageError(here + "usage: " + row->usage);
        step.ids.push_back(identifierWord(w.plain[0], "the DID", here));
        step.data = hexWords(std::vector<std::string>(w.plain.begin() + 1, w.plain.end()), "the value", here);
        break;
    }
    case StepKind::ReadDtc:
    case StepKind::ClearDtc: {
        requireCount(w, 0, 0, *row, here);
        if (auto m = w.options.find("mask"); m != w.options.end())
            step.mask = dtcMaskWord(m->second, "mask", "mask=08", here);
        if (auto g = w.options.find("group"); g != w.options.end())
            step.group = dtcGroupWord(g->second, "group", "group=FFFFFF", here);
        break;
    }
    case StepKind::Reset:
    case StepKind::Session: {
        requireCount(w, step.kind == StepKind::Reset ? 0 : 1, 1, *row, here);
        step.word = w.plain.empty() ? "hard" : w.plain[0];
        // the word is checked by the request builders
        try {
            if (step.kind == StepKind::Reset)
                resetRequest(step.word);
            else
                sessionRequest(ServiceFamily::Uds, step.word);
        } catch (const UsageError &e) {
            throw UsageError(here + e.what());
        }
        break;
    }
    case StepKind::Routine: {
        if (w.plain.size() < 2) throw UsageError(here + "usage: " + row->usage);
        step.word = w.plain[0];
        step.ids.push_back(identifierWord(w.plain[1], "the routine id", here));
        if (w.plain.size() > 2)
            step.data =
                hexWords(std::vector<std::string>(w.plain.begin() + 2, w.plain.end()), "the option bytes", here);
        try {
            routineRequest(step.word, step.ids[0], step.data);
        } catch (const UsageError &e) {
            throw UsageError(here + e.what());
        }
        break;
    }
    case StepKind::ReadId: {
        step.ids = identificationIds(w.plain, here);
        break;
    }
    case StepKind::ReadMemory: {
        requireCount(w, 2, 2, *row, here);
        auto address = parseHexNumber(w.plain[0]);
        if (!address) throw UsageError(here + "the address is up to 8 hex digits, e.g. 00A00000");
        step.memoryAddress = *address;
        const std::string &length = w.plain[1];
        auto hexLength = length.size() > 2 && length[0] == '0' && (length[1] == 'x' || length[1] == 'X')
                             ? parseHexNumber(length)
                             : std::nullopt;
        step.number = hexLength && *hexLength >= 1 && *hexLength <= kReadMemoryMaximum
                          ? static_cast<int>(*hexLength)
                          : decimal(length, "the length", here, 1, kReadMemoryMaximum);
        break;
    }
    }
    if (request) takeCommonOptions(step, w, here);
    return step;
}

std::vector<Step> parseScript(const std::string &text) {
    std::vector<Step> steps;
    std::size_t start = 0;
    int line = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++line;
        if (auto step = parseStep(text.substr(start, end - start), line)) steps.push_back(std::move(*step));
        start = end + 1;
    }
    return steps;
}

namespace {

ServiceFamily familyOf(int protocol) { return findProtocol(protocol)->services; }

std::string udsTypes() {
    return protocolTypesWhere([](const ProtocolInfo &p) { return p.services == ServiceFamily::Uds; });
}

}  // namespace

void checkStep(Step &step, SetupState &state) {
    const std::string where =
        (step.line > 0 ? "line " + std::to_string(step.line) + ": " : "") + stepName(step.kind) + ": ";
    auto fail = [&](const std::string &message) { throw UsageError(where + message); };
    auto needProtocol = [&] {
        if (!state.line) fail("no line selected before it (a line step, or --line)");
        if (!state.protocol) fail("no protocol bound before it (a protocol step, or --protocol)");
        step.protocol = *state.protocol;
    };
    auto needAddress = [&] {
        needProtocol();
        if (!state.addressed) fail("no ECU addressed before it (an address step, or --address / --tx --rx)");
        if (isKLineProtocol(*state.protocol) && !state.initDone)
            fail("the K-line ECU is not initialised before it (an init step)");
    };
    auto family = [&] {
        ServiceFamily f = familyOf(step.protocol);
        if (f == ServiceFamily::BlockFlash) fail("protocol type 14 speaks only the block-flash commands of a flash");
        return f;
    };
    try {
        switch (step.kind) {
        case StepKind::Line:
            if (!isKnownLine(step.number))
                fail("unknown line number " + std::to_string(step.number) + " (" + lineListText() + ")");
            state = SetupState{};
            state.line = step.number;
            break;
        case StepKind::Protocol:
            if (!state.line) fail("no line selected before it (a line step, or --line)");
            checkLineCarriesProtocol(*state.line, step.number);
            step.record = bindingRecord(step.number, step.binding);
            step.protocol = step.number;
            state.protocol = step.number;
            state.addressed = false;
            state.initDone = false;
            break;
        case StepKind::Address:
            needProtocol();
            step.record = addressingRecord(step.protocol, step.address);
            state.addressed = true;
            state.initDone = false;
            break;
        case StepKind::Param:
            needProtocol();
            checkLineParameter(step.protocol, step.number);
            if ((step.number == 1 && step.data[0] != 1 && step.data[0] != 2) ||
                (step.number == 2 && step.data[0] != 1 && step.data[0] != 2 && step.data[0] != 0xFF) ||
                ((step.number == 3 || step.number == 4) && step.data.size() < 2) ||
                (step.number == 5 &&
                 (step.data[0] < wire::kSubExchangeModeFirst || step.data[0] > wire::kSubExchangeModeLast)))
                fail("value " + toHex(step.data) +
                     " is refused (1: 01 or 02; 2: 01, 02 or FF; 3, 4: two bytes, low byte first; 5: 02 to 06)");
            break;
        case StepKind::Init:
            needProtocol();
            if (!isKLineProtocol(step.protocol)) fail("initialisation belongs to the K-line protocol types");
            if (!state.addressed) fail("no ECU addressed before it (an address step, or --address)");
            state.initDone = true;
            break;
        case StepKind::Send:
        case StepKind::Broadcast:
            needAddress();
            step.requests = {step.data};
            break;
        case StepKind::Multi:
            needAddress();
            if (!findProtocol(step.protocol)->multiFrame)
                fail("multi-frame exchanges run under protocol types " +
                     protocolTypesWhere([](const ProtocolInfo &p) { return p.multiFrame; }) + " only");
            step.requests = {step.data};
            break;
        case StepKind::Flash: {
            needAddress();
            const ProtocolInfo *p = findProtocol(step.protocol);
            if (p->flashMethods.empty())
                fail("protocol type " + std::to_string(step.protocol) + " has no flash method");
            FlashMethod method = step.flash.method.value_or(p->flashMethods.front());
            if (!step.flash.descriptor.empty() && !step.flash.method) method = FlashMethod::Segment;
            if (std::find(p->flashMethods.begin(), p->flashMethods.end(), method) == p->flashMethods.end()) {
                std::string list;
                for (FlashMethod m : p->flashMethods) list += (list.empty() ? "" : ", ") + flashMethodName(m);
                fail("protocol type " + std::to_string(step.protocol) + " cannot flash by the " +
                     flashMethodName(method) + " method (it offers: " + list + ")");
            }
            if (method != FlashMethod::Segment && (!step.flash.descriptor.empty() || step.flash.dfiGiven))
                fail("a descriptor or dfi belongs to the segment method");
            if (!step.flash.descriptor.empty() && step.flash.dfiGiven) fail("give either dfi or descriptor, not both");
            step.method = method;
            std::error_code error;
            if (step.flash.file.empty() || !std::filesystem::is_regular_file(step.flash.file, error))
                fail("flash file " + quoteInput(step.flash.file) + " does not exist or is not a file");
            FlashFileResult read = readFlashFile(step.flash.file);
            if (step.flash.loadAddress) {
                // A raw binary image; a file with addresses of its own is not one.
                if (read.image)
                    fail("flash file " + quoteInput(step.flash.file) + " is " + read.image->format +
                         " and carries its own addresses: load-address is for a raw binary image");
                read = readBinaryFile(step.flash.file, *step.flash.loadAddress);
            }
            if (read.fault)
                fail("flash file " + quoteInput(step.flash.file) +
                     (read.fault->line > 0 ? " line " + std::to_string(read.fault->line) : std::string()) + ": " +
                     read.fault->fault);
            if (read.image) {
                if (read.image->bytes == 0) fail("flash file " + quoteInput(step.flash.file) + " holds no data");
                step.image = std::make_shared<FlashImage>(std::move(*read.image));
            }
            if (step.flash.verifyRoutine && familyOf(step.protocol) != ServiceFamily::Uds)
                fail("verify-routine is a UDS routine (CAN protocol types " + udsTypes() + ")");
            if (step.flash.readback && familyOf(step.protocol) != ServiceFamily::Uds)
                fail("verify=readback reads the memory with the UDS service 23 (CAN protocol types " + udsTypes() +
                     ")");
            if ((step.flash.readback || (step.flash.verifyRoutine && step.flash.verifyRoutine->size() == 2)) &&
                !step.image)
                fail("checking the memory needs the file's data, and " + quoteInput(step.flash.file) +
                     " is neither S-record nor Intel HEX (give verify-routine=ID:HEX with the routine's record)");
            break;
        }
        case StepKind::Wait:
            break;
        case StepKind::Unlock:
            needAddress();
            family();
            break;
        case StepKind::TesterPresent:
            if (step.word == "on") needAddress();
            break;
        case StepKind::ReadDid:
            needAddress();
            if (family() != ServiceFamily::Uds)
                fail("read-did is a UDS service (CAN protocol types " + udsTypes() + ")");
            step.requests = {readDidRequest(step.ids)};
            break;
        case StepKind::WriteDid:
            needAddress();
            if (family() != ServiceFamily::Uds)
                fail("write-did is a UDS service (CAN protocol types " + udsTypes() + ")");
            step.requests = {writeDidRequest(step.ids[0], step.data)};
            break;
        case StepKind::ReadDtc:
            needAddress();
            step.requests = {readDtcRequest(family(), step.mask)};
            break;
        case StepKind::ClearDtc:
            needAddress();
            step.requests = {clearDtcRequest(family(), step.group)};
            break;
        case StepKind::Reset:
            needAddress();
            family();
            step.requests = {resetRequest(step.word)};
            break;
        case StepKind::Session:
            needAddress();
            step.requests = {sessionRequest(family(), step.word)};
            break;
        case StepKind::Routine:
            needAddress();
            if (family() != ServiceFamily::Uds)
                fail("routine is a UDS service (CAN protocol types " + udsTypes() + ")");
            step.requests = {routineRequest(step.word, step.ids[0], step.data)};
            break;
        case StepKind::ReadId: {
            needAddress();
            ServiceFamily f = family();
            for (uint16_t id : step.ids) step.requests.push_back(readIdRequest(f, static_cast<uint8_t>(id)));
            break;
        }
        case StepKind::ReadMemory:
            needAddress();
            if (family() != ServiceFamily::Uds)
                fail("read-memory is a UDS service (CAN protocol types " + udsTypes() + ")");
            step.requests = {readMemoryRequest(step.memoryAddress, static_cast<uint32_t>(step.number))};
            break;
        }
        if (step.expect && !step.requests.empty() &&
            suppressesPositiveResponse(familyOf(step.protocol), step.requests[0]))
            fail("the request asks the ECU not to answer (suppress-positive-response bit): there is nothing to expect");
    } catch (const UsageError &e) {
        std::string message = e.what();
        if (message.rfind(where, 0) == 0) throw;
        throw UsageError(where + message);
    }
}

void checkSteps(std::vector<Step> &steps, SetupState &state) {
    for (Step &step : steps) checkStep(step, state);
}

}  // namespace dornak::cli

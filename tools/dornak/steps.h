// Steps: the unit of work of every subcommand. A script (dornak run), a line
// typed into dornak shell and the options of a one-shot command all become
// steps; parseStep reads one from its text, and checkStep resolves it against
// what the steps before it set up (line, protocol, addressing, initialisation)
// and finds every usage error before anything is sent.
//
// The steps, their grammar and their help are the rows of kSteps
// (steps.cpp); stepSummary() prints them for the help texts and the README's
// step table follows them (a test holds it to them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"
#include "flash_file.h"
#include "keys.h"

namespace dornak::cli {

enum class StepKind {
    Line,
    Protocol,
    Address,
    Param,
    Init,
    Send,
    Broadcast,
    Multi,
    Flash,
    Wait,
    Unlock,
    TesterPresent,
    ReadDid,
    WriteDid,
    ReadDtc,
    ClearDtc,
    Reset,
    Session,
    Routine,
    ReadId,
    ReadMemory,
};
// One row of the step language: the kind it parses into, its keyword, the
// name=value options it takes (blank-separated, beside those of its usage
// that the parser reads itself), its usage and a line of help. Two keywords
// may share a kind (bitrate is a line parameter); the first is its name.
struct StepSyntax {
    StepKind kind;
    const char *keyword;
    const char *options;
    const char *usage;
    const char *help;
};
const std::vector<StepSyntax> &stepTable();
// The kind's first row.
const StepSyntax &stepSyntax(StepKind kind);
std::string stepName(StepKind kind);
// The most bytes one read-memory step asks for: what one answer carries.
constexpr int kReadMemoryMaximum = 4094;
// Every step's usage and help, one a line, for the help texts.
std::string stepSummary();

struct FlashOptions {
    std::string file;
    std::optional<FlashMethod> method;
    std::string dfi = "00";
    std::string descriptor;               // the expert's own descriptor text
    std::optional<Bytes> verifyRoutine;   // routine id (2 bytes) and its option bytes
    bool readback = false;                // read every written range back (ReadMemoryByAddress)
    std::optional<uint32_t> loadAddress;  // a raw binary file's address
    bool dfiGiven = false;
};

struct Step {
    StepKind kind = StepKind::Send;
    int line = 0;      // line of the script, 0 for steps from command-line options
    std::string text;  // the step as written

    int number = 0;  // line, protocol type, parameter number, frame count, ms, level, period
    Bytes data;      // request, broadcast data, parameter value, DID value, routine option bytes
    BindingOptions binding;
    AddressOptions address;
    KeyMethod key;
    FlashOptions flash;
    std::vector<uint16_t> ids;  // DIDs, routine id, identification ids
    std::string word;           // reset kind, session kind, routine action, on/off
    std::optional<Bytes> expect;
    std::optional<int> timeoutMs;
    uint8_t mask = 0xFF;
    uint32_t memoryAddress = 0;  // read-memory
    std::optional<uint32_t> group;

    // Set by checkStep:
    int protocol = 0;                   // the protocol type in force
    std::vector<Bytes> requests;        // what a request step sends, in order
    Bytes record;                       // binding or addressing record
    std::shared_ptr<FlashImage> image;  // the flash file read (none for an unknown format)
    FlashMethod method = FlashMethod::Segment;
};

// A step of that kind made by the program (from a command-line option), not
// parsed: the rest is filled in by its caller.
Step makeStep(StepKind kind, std::string text);

// "line 12 (send 22 F1 90)" for messages; the step's text alone when it came
// from the command line.
std::string stepPlace(const Step &step);

// Readers of a step's words, shared with the one-shot commands' arguments;
// `where` leads each message, `what` names the value in it. Each throws
// UsageError.
// Hex words joined into bytes; empty is refused.
Bytes hexWords(const std::vector<std::string> &words, const std::string &what, const std::string &where = "");
// A 16-bit identifier of exactly four hex digits (DID, routine id).
uint16_t identifierWord(const std::string &text, const std::string &what, const std::string &where = "");
// A DTC status mask (one hex byte) and a DTC group (up to three bytes), named
// `name` in the message ("mask=08" or "--mask 08" as `example`).
uint8_t dtcMaskWord(const std::string &text, const std::string &name, const std::string &example,
                    const std::string &where = "");
uint32_t dtcGroupWord(const std::string &text, const std::string &name, const std::string &example,
                      const std::string &where = "");
// Identification ids of one hex byte each; 80 when none is given.
std::vector<uint16_t> identificationIds(const std::vector<std::string> &words, const std::string &where = "");

// Reads one step from its text; nothing for an empty line or a comment.
// Throws UsageError naming the line.
std::optional<Step> parseStep(const std::string &text, int line);
// Every step of a script.
std::vector<Step> parseScript(const std::string &text);

// What the steps so far have set up.
struct SetupState {
    std::optional<int> line;
    std::optional<int> protocol;
    bool addressed = false;
    bool initDone = false;
};

// Resolves the step (requests, records, the flash file and method) and
// checks it against the state, which it then advances. Throws UsageError
// naming the step.
void checkStep(Step &step, SetupState &state);
void checkSteps(std::vector<Step> &steps, SetupState &state);

}  // namespace dornak::cli

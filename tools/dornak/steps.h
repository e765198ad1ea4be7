// Steps: the unit of work of every subcommand. A script (dornak run), a line
// typed into dornak shell and the options of a one-shot command all become
// steps; parseStep reads one from its text, and checkStep resolves it against
// what the steps before it set up (line, protocol, addressing, initialisation)
// and finds every usage error before anything is sent.
//
// Script format: one step a line; "#" starts a comment; words are separated
// by blanks, "..." keeps blanks in a word.
//
//   line N                               select the line (_changeComLine)
//   protocol T [init=fast|five-baud] [w5min= p3min= p2max= p4min= baud=]
//                                        bind the protocol type (_bindProtocol)
//   address HEX | address tx=ID rx=ID [ext=XX] [mode=0|1] [alt]
//                                        the addressing record, raw or built
//   param N=HEX                          a line parameter (_changeComParam)
//   init                                 initialise the K-line ECU (_performInit)
//   send HEX [expect HEX] [timeout=MS]   a request (_writeAndRead)
//   broadcast HEX [timeout=MS]           a frame without answer (_broadcast)
//   multi N HEX [expect HEX]             N answer frames (_writeAndReadMultipleFrames)
//   flash FILE [method=converted|segment|block] [dfi=XX] [descriptor=TEXT]
//              [verify-routine=ID[:HEX]] [verify=readback] [load-address=HEX]
//                                        a flash download
//   wait MS                              a pause (tester present goes on)
//   unlock LEVEL xor HEX | add HEX [width=N] | command "CMD"
//                                        security access with that key
//   tester-present on [MS] | off         TesterPresent every MS (2000) ms
//                                        between steps and during waits
//   read-did DID...  write-did DID HEX  read-dtc [mask=XX]  clear-dtc [group=HEX]
//   reset [hard|soft]  session default|programming|extended|XX
//   routine start|stop|result ID [HEX]  read-id [ID...]  read-memory ADDR LEN
//
// Every step that sends a request takes "expect HEX": the answer must start
// with those bytes, else the step fails.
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
std::string stepName(StepKind kind);
// The most bytes one read-memory step asks for: what one answer carries.
constexpr int kReadMemoryMaximum = 4094;
// The steps in a few lines, for the help texts.
extern const char kStepSummary[];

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

// "line 12 (send 22 F1 90)" for messages; the step's text alone when it came
// from the command line.
std::string stepPlace(const Step &step);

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

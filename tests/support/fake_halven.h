// A fake communication library for unit tests: a loader whose slots point at
// functions that record every call and answer from a script. A missing entry
// point or a failing call is one line of set-up:
//
//   fake().removeSlot("_HvCheckLink");
//   fake().failNext("_HvOpenSession", 1, {1, 30});
//   fake().answers.push_back({0, 1, {0x01, 0x10, 0x00, 0x00, 0x05, 0x61, 0x01}});
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "halven/halven_loader.h"
#include "halven_api.h"

namespace dornak::test {

struct PostedCommand {
    uint8_t code;
    uint8_t sub;
    int32_t timeout;
    std::vector<uint8_t> payload;
};

struct LoadedFile {
    int32_t kind;
    std::vector<uint8_t> bytes;
};

// What _HvPostCommand reports for one command.
struct ScriptedAnswer {
    uint16_t errorPresent = 0;
    uint16_t errorCode = 1;
    std::vector<uint8_t> result;
};

struct FailWith {
    int32_t errorPresent = 1;
    int32_t errorCode = 1;
};

struct FakeDriver {
    std::string name;
    int32_t deviceId;
};

class FakeHalven {
public:
    void reset();
    // Puts a loader with every slot filled into LibraryState, replacing the
    // one there.
    HalvenLoader &install();
    HalvenLoader &loader();
    void removeSlot(const std::string &name);
    // The next count calls of the entry point fail with the error.
    void failNext(const std::string &name, int count, FailWith error = {});
    bool shouldFail(const char *name, halven::ErrorInfo *error);
    int callCount(const std::string &name) const;

    std::vector<std::string> calls;  // entry-point names in call order
    std::vector<PostedCommand> posted;
    std::vector<LoadedFile> loaded;
    std::deque<ScriptedAnswer> answers;  // consumed by _HvPostCommand in order
    ScriptedAnswer defaultAnswer;        // when the script is empty
    std::vector<uint8_t> pendingResult;  // what _HvFetchResult hands out next

    std::vector<FakeDriver> drivers{{"USB", 1}};
    std::vector<int32_t> sessionStates;  // _HvListSessions records
    uint32_t sessionCountOverride = 0;   // reported count when not 0
    uint32_t driverCountOverride = 0;
    int32_t openFlag = 0;
    halven::ErrorInfo linkError{};  // what _HvCheckLink reports
    std::vector<uint8_t> firmware{1, 2, 3, 4, 5, 6, 7};
    std::vector<int32_t> notifierValues;  // values to send to a notifier during each sub-code 3 command
    halven::NotifierFn notifier = nullptr;
    float voltage = 12.6f;

private:
    std::map<std::string, std::pair<int, FailWith>> failures_;
};

FakeHalven &fake();

}  // namespace dornak::test

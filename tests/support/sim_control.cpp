#include "sim_control.h"

#include <functional>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "host_os.h"
#include "loaded_library.h"

namespace dornak::test {

namespace {
std::string readText(int32_t (*read)(char *, int32_t)) {
    if (read == nullptr) return {};
    int32_t needed = read(nullptr, 0);
    if (needed < 0) return {};
    std::vector<char> buffer(size_t(needed) + 1);
    read(buffer.data(), int32_t(buffer.size()));
    return std::string(buffer.data());
}
}  // namespace

#if defined(DORNAK_BRIDGED_TESTS)
namespace {
using ForwardFn = int32_t(HV_SIM_CALL *)(const char *, const int32_t *, const char *, const uint8_t *, int32_t,
                                         uint8_t *, int32_t);
void *currentLibrary = nullptr;
ForwardFn currentForward = nullptr;
// The settings made since the last reset. In a 32-bit test the simulated
// interface outlives each library copy; here each copy has a bridge, and so a
// simulated interface, of its own, which gets these settings when it loads.
// Injected failures and queued answers are used up by the copy that was
// loaded and are not repeated.
std::vector<std::function<void()>> settings;
bool replaying = false;
void remember(std::function<void()> setting) {
    if (!replaying) settings.push_back(std::move(setting));
}

// While no copy is loaded, calls go to a copy of SimControl's own, so that a
// profile is checked and the call log read as in-process; what they set is
// given to the next copy.
ForwardFn standbyForward() {
    static ForwardFn standby = nullptr;
    if (standby == nullptr) {
        void *library = openLibrary(freshLibraryCopy());
        standby = reinterpret_cast<ForwardFn>(librarySymbol(library, "DornakBridgeSimulatorControl"));
    }
    return standby;
}

int32_t forward(const char *name, std::initializer_list<int32_t> numbers = {}, const char *text = nullptr,
                const uint8_t *bytes = nullptr, int32_t length = 0, void *buffer = nullptr, int32_t capacity = 0) {
    ForwardFn call = currentForward != nullptr ? currentForward : standbyForward();
    if (call == nullptr) return 0;
    int32_t ints[6] = {};
    std::size_t i = 0;
    for (int32_t n : numbers) ints[i++] = n;
    return call(name, ints, text, bytes, length, static_cast<uint8_t *>(buffer), capacity);
}

// One stand-in per control function, with the function's own signature.
// Without a copy loaded there is nothing to reset: the next copy starts with
// a new simulated interface. (Resetting the standby copy would make it open
// the capture files that the environment names, and hold them.)
void HV_SIM_CALL reset() {
    settings.clear();
    if (currentForward != nullptr) forward("HvSimReset");
}
int32_t HV_SIM_CALL failNext(const char *entry, int32_t count, int32_t present, int32_t code) {
    return forward("HvSimFailNext", {count, present, code}, entry);
}
int32_t HV_SIM_CALL failAfter(const char *entry, int32_t skip, int32_t count, int32_t present, int32_t code) {
    return forward("HvSimFailAfter", {skip, count, present, code}, entry);
}
void HV_SIM_CALL failCommand(int32_t command, int32_t sub, int32_t skip, int32_t count, int32_t present, int32_t code) {
    forward("HvSimFailCommand", {command, sub, skip, count, present, code});
}
void HV_SIM_CALL tamperCommand(int32_t command, int32_t sub, int32_t skip, int32_t count, int32_t flipAt) {
    forward("HvSimTamperCommand", {command, sub, skip, count, flipAt});
}
void HV_SIM_CALL setOtherClientSession(int32_t inUse) {
    remember([inUse] { forward("HvSimSetOtherClientSession", {inUse}); });
    forward("HvSimSetOtherClientSession", {inUse});
}
int32_t HV_SIM_CALL setDrivers(const char *json) {
    std::string text = json != nullptr ? json : "";
    remember([text] { forward("HvSimSetDrivers", {}, text.c_str()); });
    return forward("HvSimSetDrivers", {}, json);
}
int32_t HV_SIM_CALL callLog(char *buffer, int32_t capacity) {
    return forward("HvSimCallLog", {}, nullptr, nullptr, 0, buffer, capacity);
}
void HV_SIM_CALL clearCallLog() { forward("HvSimClearCallLog"); }
// The call-log choice survives resets, as in the simulated interface.
int32_t keepAllChoice = 0;
void HV_SIM_CALL keepCallLog(int32_t keepAll) {
    keepAllChoice = keepAll;
    if (currentForward != nullptr) forward("HvSimKeepCallLog", {keepAll});
}
void HV_SIM_CALL setLink(int32_t present, int32_t code) {
    remember([present, code] { forward("HvSimSetLink", {present, code}); });
    forward("HvSimSetLink", {present, code});
}
void HV_SIM_CALL setUnreachable(int32_t unreachable) {
    remember([unreachable] { forward("HvSimSetUnreachable", {unreachable}); });
    forward("HvSimSetUnreachable", {unreachable});
}
int32_t HV_SIM_CALL state(char *buffer, int32_t capacity) {
    return forward("HvSimState", {}, nullptr, nullptr, 0, buffer, capacity);
}
int32_t HV_SIM_CALL config(char *buffer, int32_t capacity) {
    return forward("HvSimConfig", {}, nullptr, nullptr, 0, buffer, capacity);
}
int32_t HV_SIM_CALL queueAnswer(int32_t present, int32_t code, const uint8_t *bytes, int32_t length) {
    return forward("HvSimQueueAnswer", {present, code}, nullptr, bytes, length);
}
// A profile replaces the device as a reset does.
int32_t HV_SIM_CALL loadProfile(const char *json) {
    std::string text = json != nullptr ? json : "";
    const int32_t loaded = forward("HvSimLoadProfile", {}, json);
    if (loaded == 1) {
        settings.clear();
        remember([text] { forward("HvSimLoadProfile", {}, text.c_str()); });
    }
    return loaded;
}
int32_t HV_SIM_CALL profileErrorText(char *buffer, int32_t capacity) {
    return forward("HvSimProfileErrorText", {}, nullptr, nullptr, 0, buffer, capacity);
}
int32_t HV_SIM_CALL readMemory(const char *ecu, uint32_t address, uint8_t *buffer, int32_t length) {
    return forward("HvSimReadMemory", {int32_t(address)}, ecu, nullptr, 0, buffer, length);
}
int32_t HV_SIM_CALL failNextWithoutError(const char *entry, int32_t count) {
    return forward("HvSimFailNextWithoutError", {count}, entry);
}
int32_t HV_SIM_CALL replay(const char *path) { return forward("HvSimReplay", {}, path); }
}  // namespace

void bridgedLibraryLoaded(void *library) {
    if (library == nullptr) return;
    currentLibrary = library;
    currentForward = reinterpret_cast<ForwardFn>(librarySymbol(library, "DornakBridgeSimulatorControl"));
    replaying = true;
    forward("HvSimKeepCallLog", {keepAllChoice});
    for (auto &setting : settings) setting();
    replaying = false;
}

void bridgedLibraryUnloaded(void *library) {
    if (library != currentLibrary) return;
    currentLibrary = nullptr;
    currentForward = nullptr;
}

SimControl &SimControl::get() {
    static SimControl control;
    control.reset = dornak::test::reset;
    control.failNext = dornak::test::failNext;
    control.failAfter = dornak::test::failAfter;
    control.setOtherClientSession = dornak::test::setOtherClientSession;
    control.setDrivers = dornak::test::setDrivers;
    control.callLog = dornak::test::callLog;
    control.clearCallLog = dornak::test::clearCallLog;
    control.keepCallLog = dornak::test::keepCallLog;
    control.setLink = dornak::test::setLink;
    control.setUnreachable = dornak::test::setUnreachable;
    control.deviceState = dornak::test::state;
    control.config = dornak::test::config;
    control.queueAnswer = dornak::test::queueAnswer;
    control.loadProfile = dornak::test::loadProfile;
    control.readMemory = dornak::test::readMemory;
    control.failNextWithoutError = dornak::test::failNextWithoutError;
    control.failCommand = dornak::test::failCommand;
    control.tamperCommand = dornak::test::tamperCommand;
    control.reset();
    control.keepCallLog(1);
    return control;
}

void *SimControl::symbol(const char *name) const {
    if (std::string(name) == "HvSimProfileErrorText") return reinterpret_cast<void *>(&profileErrorText);
    if (std::string(name) == "HvSimReplay") return reinterpret_cast<void *>(&replay);
    return nullptr;
}
#else
void bridgedLibraryLoaded(void *) {}
void bridgedLibraryUnloaded(void *) {}

SimControl &SimControl::get() {
    static SimControl control;
    if (control.library_ == nullptr) {
        LoadedLibrary::fresh();  // makes sure the test bed holds the stand-ins
        control.library_ = openLibrary(testbedDirectory() + host::libraryFile("Halven"));
#define DORNAK_SIM(member, name) control.member = reinterpret_cast<name##Fn>(librarySymbol(control.library_, #name));
        DORNAK_SIM(reset, HvSimReset)
        DORNAK_SIM(failNext, HvSimFailNext)
        DORNAK_SIM(failAfter, HvSimFailAfter)
        DORNAK_SIM(setOtherClientSession, HvSimSetOtherClientSession)
        DORNAK_SIM(setDrivers, HvSimSetDrivers)
        DORNAK_SIM(callLog, HvSimCallLog)
        DORNAK_SIM(clearCallLog, HvSimClearCallLog)
        DORNAK_SIM(keepCallLog, HvSimKeepCallLog)
        DORNAK_SIM(setLink, HvSimSetLink)
        DORNAK_SIM(setUnreachable, HvSimSetUnreachable)
        DORNAK_SIM(deviceState, HvSimState)
        DORNAK_SIM(config, HvSimConfig)
        DORNAK_SIM(queueAnswer, HvSimQueueAnswer)
        DORNAK_SIM(loadProfile, HvSimLoadProfile)
        DORNAK_SIM(readMemory, HvSimReadMemory)
        DORNAK_SIM(failNextWithoutError, HvSimFailNextWithoutError)
        DORNAK_SIM(failCommand, HvSimFailCommand)
        DORNAK_SIM(tamperCommand, HvSimTamperCommand)
#undef DORNAK_SIM
    }
    if (control.reset != nullptr) control.reset();
    if (control.keepCallLog != nullptr) control.keepCallLog(1);
    return control;
}

void *SimControl::symbol(const char *name) const { return librarySymbol(library_, name); }
#endif

std::string SimControl::log() const { return readText(callLog); }
std::string SimControl::configuration() const { return readText(config); }

std::vector<nlohmann::json> SimControl::entries(const std::string &entryPoint) const {
    std::istringstream lines(log());
    std::string line;
    std::vector<nlohmann::json> found;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        if (entryPoint.empty() || entry.value("fn", "") == entryPoint) found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace dornak::test

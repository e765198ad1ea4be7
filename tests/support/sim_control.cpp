#include "sim_control.h"

#include <sstream>
#include <vector>

#include "host_os.h"
#include "loaded_library.h"

namespace dornak::test {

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

namespace {
std::string readText(int32_t (*read)(char *, int32_t)) {
    if (read == nullptr) return {};
    int32_t needed = read(nullptr, 0);
    std::vector<char> buffer(size_t(needed) + 1);
    read(buffer.data(), int32_t(buffer.size()));
    return std::string(buffer.data());
}
}  // namespace

void *SimControl::symbol(const char *name) const { return librarySymbol(library_, name); }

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

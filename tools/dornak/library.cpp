#include "library.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "catalog.h"
#include "host_os.h"

namespace dornak::cli {

// In the body, not the initialiser list: openLibrary writes the error into
// error_, which is constructed after handle_.
SharedLibrary::SharedLibrary(const std::string &path) { handle_ = host::openLibrary(path, &error_); }

SharedLibrary::~SharedLibrary() { host::closeLibrary(handle_); }

SharedLibrary::SharedLibrary(SharedLibrary &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary &SharedLibrary::operator=(SharedLibrary &&other) noexcept {
    if (this != &other) {
        SharedLibrary old(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

void *SharedLibrary::symbol(const char *name) const { return host::librarySymbol(handle_, name); }

int currentProcessId() { return static_cast<int>(host::processId()); }

std::string executableDirectory() { return host::programDirectory(); }

std::string dornakLibraryPath() {
    return executableDirectory() + host::libraryFile(kThroughBridge ? "Dornak64" : "Dornak");
}

std::string halvenLibraryPath() { return executableDirectory() + host::libraryFile("Halven"); }

std::string frelmatLibraryPath() { return executableDirectory() + host::libraryFile("Frelmat"); }

std::vector<std::string> missingFilesBeside() {
    std::vector<std::string> paths{dornakLibraryPath(), halvenLibraryPath(), frelmatLibraryPath()};
    for (const std::string &name : dataFileNames()) paths.push_back(executableDirectory() + name);
    std::vector<std::string> missing;
    std::size_t folder = executableDirectory().size();
    for (const std::string &path : paths) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) missing.push_back(path.substr(folder));
    }
    return missing;
}

namespace {

template <typename Fn>
bool lookUp(const SharedLibrary &library, const char *name, Fn &slot, std::string &missing) {
    slot = reinterpret_cast<Fn>(library.symbol(name));
    if (slot == nullptr) {
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    return slot != nullptr;
}

}  // namespace

bool DornakLibrary::load(const std::string &path) {
    library_ = SharedLibrary(path);
    if (!library_.loaded()) {
        error_ = "cannot load " + path + ": " + library_.error();
        return false;
    }
    std::string missing;
    lookUp(library_, "_openSession", api_.openSession, missing);
    lookUp(library_, "_closeSession", api_.closeSession, missing);
    lookUp(library_, "_getVersion", api_.getVersion, missing);
    lookUp(library_, "_getFirmwareVersion", api_.getFirmwareVersion, missing);
    lookUp(library_, "_getAnalogicData", api_.getAnalogicData, missing);
    lookUp(library_, "_changeComLine", api_.changeComLine, missing);
    lookUp(library_, "_changeComParam", api_.changeComParam, missing);
    lookUp(library_, "_bindProtocol", api_.bindProtocol, missing);
    lookUp(library_, "_performInit", api_.performInit, missing);
    lookUp(library_, "_writeAndRead", api_.writeAndRead, missing);
    lookUp(library_, "_broadcast", api_.broadcast, missing);
    lookUp(library_, "_writeAndReadMultipleFrames", api_.writeAndReadMultipleFrames, missing);
    lookUp(library_, "_performTransferData", api_.performTransferData, missing);
    lookUp(library_, "_getOperationStatus", api_.getOperationStatus, missing);
    lookUp(library_, "_getOperationResult", api_.getOperationResult, missing);
    if (!missing.empty()) {
        error_ = path + " lacks the entry points " + missing;
        return false;
    }
    library_.keepLoaded();
    return true;
}

// Behind the Halven recorder (installed under the communication library's
// name), the simulated interface is the recorder's target: the library named
// by HALVEN_RECORDER_TARGET, else the ".real" one beside it.
static std::string recorderTargetPath(const std::string &recorderPath) {
    if (const char *target = std::getenv("HALVEN_RECORDER_TARGET"); target != nullptr && *target != '\0') return target;
    std::string directory = recorderPath.substr(0, recorderPath.find_last_of("\\/") + 1);
    return directory + host::libraryFile("Halven.real");
}

bool SimulatorMemory::load(const std::string &path) {
    library_ = SharedLibrary(path);
    if (!library_.loaded()) {
        error_ = "cannot load " + path + ": " + library_.error();
        return false;
    }
    readMemory_ = reinterpret_cast<ReadMemory>(library_.symbol("HvSimReadMemory"));
    if (readMemory_ == nullptr) {
        SharedLibrary target(recorderTargetPath(path));
        if (target.loaded() && target.symbol("HvSimReadMemory") != nullptr) library_ = std::move(target);
        readMemory_ = reinterpret_cast<ReadMemory>(library_.symbol("HvSimReadMemory"));
    }
    if (readMemory_ == nullptr) {
        error_ = path + " has no HvSimReadMemory (not the simulated interface?)";
        return false;
    }
    state_ = reinterpret_cast<State>(library_.symbol("HvSimState"));
    return true;
}

static nlohmann::json simulatorState(int32_t (*state)(char *, int32_t)) {
    if (state == nullptr) return nullptr;
    std::string text(static_cast<std::size_t>(std::max(state(nullptr, 0), 0)) + 1, '\0');
    text.resize(static_cast<std::size_t>(std::max(state(text.data(), static_cast<int32_t>(text.size())), 0)));
    return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json SimulatorMemory::state() const { return simulatorState(state_); }

bool SimulatorMemory::replaying() const {
    nlohmann::json state = simulatorState(state_);
    return state.is_object() && state.contains("replay") && state["replay"].is_object();
}

std::optional<bool> SimulatorMemory::realTime() const {
    nlohmann::json state = simulatorState(state_);
    if (!state.is_object() || !state.contains("realTime") || !state["realTime"].is_boolean()) return std::nullopt;
    return state["realTime"].get<bool>();
}

int32_t SimulatorMemory::read(const std::string &ecuName, uint32_t address, uint8_t *buffer, int32_t length) const {
    if (readMemory_ == nullptr) return -1;
    return readMemory_(ecuName.c_str(), address, buffer, length);
}

}  // namespace dornak::cli

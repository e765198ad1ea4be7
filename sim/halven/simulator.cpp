// Device, sessions and the control interface of the simulated interface.
#include "simulator.h"
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ecu/ecu.h"
#include "simulator_call.h"

namespace dornak::sim {

using nlohmann::json;

// A table of plain pointers: nothing to destroy while commands may still
// arrive at process exit.
bool isEntryPointName(const std::string &name) {
    // The names are stringised from the list behind the entry points themselves, so an entry added
    // to DORNAK_HALVEN_ENTRY_POINTS is accepted here without a second edit. The type argument is
    // dropped.
    static constexpr const char *kNames[] = {
#define DORNAK_SIM_NAME(entry, type) #entry,
        DORNAK_HALVEN_ENTRY_POINTS(DORNAK_SIM_NAME)
#undef DORNAK_SIM_NAME
    };
    // Comparing a C string with a std::string compares the characters, not the pointers, so the
    // match is exact and case-sensitive.
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

namespace {
// Kept apart from the local static in instance() so that releaseInstance can tell whether a
// simulator was ever made without making one.
std::atomic<Simulator *> created{nullptr};
}  // namespace

// The device's state is never destroyed by the exit handlers of the process,
// as a real device library's would not be: a worker thread that still sends
// commands while the process exits finds it whole. Only unloading the
// library releases it (releaseInstance).
Simulator &Simulator::instance() {
    static Simulator *simulator = [] {
        watchForExit();
        auto *made = new Simulator;
        created = made;
        return made;
    }();
    return *simulator;
}

void Simulator::releaseInstance() { delete created.exchange(nullptr); }

#if !defined(_WIN32)
// Exit handlers tied to this library: __cxa_atexit with its own
// __dso_handle, as glibc's atexit in a shared library is, so that a dlclose
// runs them and they never run after the library is unmapped (std::atexit
// would do the same under glibc, but not under ThreadSanitizer, whose
// interceptor registers them for the program).
extern "C" int __cxa_atexit(void (*)(void *), void *, void *);
extern "C" void *__dso_handle;
// glibc runs a dlopened library's teardown in one of two orders. dlclose
// runs the destructor functions first, then (through __cxa_finalize) the
// library's exit handlers; exit() runs the exit handlers registered after
// the program started, while the host's threads may still be inside calls,
// and the destructor functions only afterwards, when the loader finalises
// the libraries. So a handler that the first call registers, having run
// before releaseAtUnload, means process exit, where the device state stays
// for the threads still calling (the system reclaims it). The first call
// comes after the program started also when a library loaded with the
// program loaded this one. Win32 releases in DllMain.
namespace {
std::atomic<bool> exitHandlersRan{false};
void noteExitHandlers(void *) { exitHandlersRan = true; }
}  // namespace

void Simulator::watchForExit() {
    static const bool registered = __cxa_atexit(noteExitHandlers, nullptr, &__dso_handle) == 0;
    (void)registered;
}

bool Simulator::processExiting() { return exitHandlersRan; }

__attribute__((destructor)) static void releaseAtUnload() {
    if (!Simulator::processExiting()) Simulator::releaseInstance();
}
#else
void Simulator::watchForExit() {}
bool Simulator::processExiting() { return false; }
#endif

// No lock is needed here because no other thread can reach the object yet. Nothing called from
// here may use instance(), whose static is still being initialised.
Simulator::Simulator() { resetLocked(); }

// ---------------------------------------------------------------- control

void Simulator::resetLocked() {
    // The environment is read again at each reset, so a host can change these variables and have
    // them take effect without reloading the library.
    const char *trace = std::getenv("HALVEN_SIM_TRACE");
    log_.setTraceFile(trace != nullptr ? trace : "");
    log_.clear();
    const char *memoryOut = std::getenv("HALVEN_SIM_MEMORY_OUT");
    memoryOutPath_ = memoryOut != nullptr ? memoryOut : "";
    resetBus();

    // Starts from the built-in profile so that each failure path below still leaves a complete one
    // to apply.
    Profile profile = defaultProfile();
    profileSource_ = "built-in";
    profileError_.clear();
    if (const char *path = std::getenv("HALVEN_SIM_PROFILE"); path != nullptr && *path != '\0') {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        std::string error;
        // Only a failed open shows on file. Extraction trouble is recorded on text instead, so an
        // empty file gets past this test and is left to parseProfile to judge.
        if (!file) {
            profileError_ = std::string("cannot read ") + path;
        } else if (auto loaded = parseProfile(text.str(), error)) {
            profile = std::move(*loaded);
            profileSource_ = path;
        } else {
            // A bad profile file leaves the built-in profile in force; the
            // reason shows in HvSimState.
            profileError_ = std::string(path) + ": " + error;
        }
    }
    // Recomputed at every reset: a good or absent profile file lifts an earlier fault, while a bad
    // one arms it again and lets it be reported once more.
    profileFaultPending_ = !profileError_.empty();
    profileFaultReported_ = false;
    applyProfile(std::move(profile));
}

void Simulator::applyProfile(Profile profile) {
    profile_ = std::move(profile);
    const char *realTime = std::getenv("HALVEN_SIM_REALTIME");
    realTime_ = profile_.realTime || (realTime != nullptr && std::strcmp(realTime, "1") == 0);
    failures_.clear();
    commandFailures_.clear();
    commandTampers_.clear();
    queuedAnswers_.clear();
    unreachable_ = false;
    linkCreated_ = false;
    devices_.clear();
    for (const DriverEntry &d : profile_.drivers) devices_.push_back(DeviceState{d.deviceId});
    selectedDevice_.reset();
    sessionOpen_ = false;
    otherClientState_ = 0;
    interfaceReady_ = false;
    linkErrorPresent_ = 0;
    linkErrorCode_ = 1;
    ecuAttached_ = false;
    attachKind_ = 0;
    notifier_ = nullptr;
    notifierMask_ = 0;
    pendingResult_.clear();
    config_ = InterfaceConfig{};
    configurationDownloads_ = 0;
    protocolDownloads_ = 0;
    ecus_.clear();
    for (const EcuProfile &e : profile_.ecus) ecus_.push_back(makeEcu(e));
}

void Simulator::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Makes the next calls of one entry point fail, after letting skip calls through. With skip 1 and
// count 2, the first call passes, the second and third fail, and the rule is then gone. A negative
// skip counts as 0.
bool Simulator::failNext(const std::string &entryPoint, int32_t count, int32_t errorPresent, int32_t errorCode,
                         int32_t skip) {
    std::lock_guard lock(mutex_);
    // An unknown name is refused so that a misspelt one shows at once instead of leaving a rule
    // that no call would ever meet.
    if (!isEntryPointName(entryPoint)) return false;
    // An entry point has at most one rule: a new one replaces the old together with its remaining
    // counts, and a count of zero or less removes it.
    if (count <= 0)
        failures_.erase(entryPoint);
    else
        failures_[entryPoint] = FailRule{skip > 0 ? skip : 0, count, errorPresent, errorCode};
    return true;
}

// _HvPostCommand has no result to return false with: its failures always
// come as a status.
bool Simulator::failNextWithoutError(const std::string &entryPoint, int32_t count) {
    if (entryPoint == "_HvPostCommand") return false;
    std::lock_guard lock(mutex_);
    // failNext locks mutex_ again on the same thread, so the mutex has to be one that its owner
    // may take repeatedly.
    if (!failNext(entryPoint, count, 0, 0)) return false;
    // With a count of zero or less failNext has just erased the rule, and operator[] would create
    // an empty one in its place, hence the test.
    if (count > 0) failures_[entryPoint].withoutError = true;
    return true;
}

bool Simulator::injectedFailure(const char *entryPoint, int32_t &errorPresent, int32_t &errorCode, bool *withoutError) {
    if (withoutError != nullptr) *withoutError = false;
    if (profileFaultPending_) {
        // A host that meant to run on its own profile must not go on with the
        // built-in one unawares: every entry point fails until the profile is
        // replaced or reset, and the first failure says why. Failing only the
        // first call would not do: a host may ignore the result of its first
        // call (a session list), and then run on the built-in profile.
        if (!profileFaultReported_) {
            profileFaultReported_ = true;
            std::fprintf(stderr, "HALVEN SIM - bad profile: %s\n", profileError_.c_str());
            std::fflush(stderr);
            log_.append(json{
                {"fn", "profile"}, {"ok", false}, {"error", int32_t{kErrBadProfile}}, {"profileError", profileError_}});
        }
        errorPresent = 1;
        errorCode = kErrBadProfile;
        return true;
    }
    if (unreachable_) {
        errorPresent = 1;
        errorCode = kErrUnreachable;
        return true;
    }
    if (failures_.empty()) return false;  // the usual case, on every call
    auto it = failures_.find(entryPoint);
    if (it == failures_.end()) return false;
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    errorPresent = it->second.errorPresent;
    errorCode = it->second.errorCode;
    if (withoutError != nullptr) *withoutError = it->second.withoutError;
    if (--it->second.count <= 0) failures_.erase(it);
    return true;
}

// Unlike failNext, this adds a rule beside those already set for the same command code and
// sub-code. A count of zero or less removes all rules of that pair.
void Simulator::failCommand(uint8_t commandCode, uint8_t subCode, int32_t skip, int32_t count, int32_t errorPresent,
                            int32_t errorCode) {
    std::lock_guard lock(mutex_);
    if (count <= 0) {
        std::erase_if(commandFailures_,
                      [&](const CommandFailRule &r) { return r.commandCode == commandCode && r.subCode == subCode; });
        return;
    }
    commandFailures_.push_back({commandCode, subCode, FailRule{skip > 0 ? skip : 0, count, errorPresent, errorCode}});
}

void Simulator::tamperCommand(uint8_t commandCode, uint8_t subCode, int32_t skip, int32_t count, int32_t flipAt) {
    std::lock_guard lock(mutex_);
    if (count <= 0) {
        std::erase_if(commandTampers_,
                      [&](const CommandTamperRule &r) { return r.commandCode == commandCode && r.subCode == subCode; });
        return;
    }
    commandTampers_.push_back({commandCode, subCode, skip > 0 ? skip : 0, count, flipAt < 0 ? -1 : flipAt});
}

std::optional<int32_t> Simulator::injectedTamper(uint8_t commandCode, uint8_t subCode) {
    if (commandTampers_.empty()) return std::nullopt;  // the usual case, on every command
    std::optional<int32_t> taken;
    for (CommandTamperRule &r : commandTampers_) {
        if (r.commandCode != commandCode || r.subCode != subCode || r.count <= 0) continue;
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        --r.count;
        if (!taken) taken = r.flipAt;
    }
    std::erase_if(commandTampers_, [](const CommandTamperRule &r) { return r.count <= 0; });
    return taken;
}

bool Simulator::injectedCommandFailure(uint8_t commandCode, uint8_t subCode, int32_t &errorPresent,
                                       int32_t &errorCode) {
    if (commandFailures_.empty()) return false;
    bool failed = false;
    for (CommandFailRule &r : commandFailures_) {
        if (r.commandCode != commandCode || r.subCode != subCode || r.rule.count <= 0) continue;
        if (r.rule.skip > 0) {
            --r.rule.skip;
            continue;
        }
        --r.rule.count;
        if (!failed) {
            errorPresent = r.rule.errorPresent;
            errorCode = r.rule.errorCode;
            failed = true;
        }
    }
    std::erase_if(commandFailures_, [](const CommandFailRule &r) { return r.rule.count <= 0; });
    return failed;
}

void Simulator::setOtherClientSession(int32_t state) {
    std::lock_guard lock(mutex_);
    otherClientState_ = state;
}

// Replaces the driver list while the rest of the profile stays. Text that does not parse returns
// false and changes nothing.
bool Simulator::setDrivers(const std::string &text) {
    std::lock_guard lock(mutex_);
    std::string error;
    auto drivers = parseDrivers(text, error);
    if (!drivers) return false;
    profile_.drivers = std::move(*drivers);
    // The states start afresh even for ids that were listed before, so such a device must be
    // prepared, opened and initialised again.
    devices_.clear();
    for (const DriverEntry &d : profile_.drivers) devices_.push_back(DeviceState{d.deviceId});
    // A selection survives only if its id is in the new list; otherwise selectedDevice_ would name
    // a device that findDevice cannot find.
    if (selectedDevice_ && findDevice(*selectedDevice_) == nullptr) selectedDevice_.reset();
    return true;
}

std::string Simulator::callLog() {
    std::lock_guard lock(mutex_);
    return log_.text();
}

void Simulator::clearCallLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void Simulator::appendCallLog(nlohmann::json record) {
    std::lock_guard lock(mutex_);
    log_.append(std::move(record));
}

void Simulator::keepCallLog(bool keepAll) {
    std::lock_guard lock(mutex_);
    log_.keepAll(keepAll);
}

void Simulator::setLink(int32_t errorPresent, int32_t errorCode) {
    std::lock_guard lock(mutex_);
    linkErrorPresent_ = errorPresent;
    linkErrorCode_ = errorCode;
}

// An interface that drops out loses the sessions held on it: once it is back,
// this client's old session is no longer listed as in use.
void Simulator::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
    // The selected device is kept, so once the interface is back _HvOpenSession can open a fresh
    // session, with openFlag 0, without a new selection.
    if (unreachable) sessionOpen_ = false;
}

// Adds an answer behind those already waiting and returns how many now wait, this one included. A
// null pointer or a length of zero or less queues an answer without bytes.
int32_t Simulator::queueAnswer(int32_t errorPresent, int32_t errorCode, const uint8_t *bytes, int32_t length) {
    std::lock_guard lock(mutex_);
    QueuedAnswer answer{errorPresent, errorCode, {}};
    if (bytes != nullptr && length > 0) answer.bytes.assign(bytes, bytes + length);
    queuedAnswers_.push_back(std::move(answer));
    return static_cast<int32_t>(queuedAnswers_.size());
}

bool Simulator::loadProfile(const std::string &text) {
    std::lock_guard lock(mutex_);
    std::string error;
    auto profile = parseProfile(text, error);
    // Holds the outcome of the latest loadProfile only and is cleared by a success. A fault in the
    // HALVEN_SIM_PROFILE file is kept separately in profileError_.
    loadProfileError_ = profile ? "" : error;
    // Returning before anything is touched leaves the running profile, the sessions and the log as
    // they were.
    if (!profile) return false;
    log_.clear();
    applyProfile(std::move(*profile));
    profileSource_ = "control";
    profileError_.clear();
    // Lifts the block that a bad profile file puts on the entry points in injectedFailure, since
    // the host now has a profile it chose.
    profileFaultPending_ = false;
    return true;
}

std::string Simulator::loadProfileError() {
    std::lock_guard lock(mutex_);
    return loadProfileError_;
}

// The lock ends with this call, but the pointer leads into ecus_. A caller that goes on using it
// must hold mutex_ itself, as readMemory does, or be sure that no reset or profile load runs
// meanwhile.
Ecu *Simulator::findEcu(const std::string &name) {
    std::lock_guard lock(mutex_);
    for (auto &ecu : ecus_)
        if (ecu->name() == name) return ecu.get();
    return nullptr;
}

int32_t Simulator::readMemory(const std::string &ecuName, uint32_t address, uint8_t *buffer, int32_t length) {
    std::lock_guard lock(mutex_);
    Ecu *ecu = findEcu(ecuName);
    // Tested before the length, so an unknown name gives -1 even when nothing was to be read.
    if (ecu == nullptr) return -1;
    // Must come before the cast below, which would turn a length of -1 into 4294967295.
    if (length <= 0) return 0;
    return static_cast<int32_t>(ecu->memory().readRange(address, buffer, static_cast<uint32_t>(length)));
}

std::string Simulator::stateJson() {
    std::lock_guard lock(mutex_);
    json s;
    s["profile"] = profileSource_;
    // The key is present only when the profile file was bad; its absence means there is no such
    // error.
    if (!profileError_.empty()) s["profileError"] = profileError_;
    s["unreachable"] = unreachable_;
    s["linkCreated"] = linkCreated_;
    s["link"] = {{"errorPresent", linkErrorPresent_}, {"errorCode", linkErrorCode_}};
    json devices = json::array();
    for (const DeviceState &d : devices_)
        devices.push_back({{"deviceId", d.deviceId},
                           {"prepared", d.prepared},
                           {"sessionOpen", d.sessionOpen},
                           {"initialised", d.initialised}});
    s["devices"] = devices;
    s["selectedDevice"] = selectedDevice_ ? json(*selectedDevice_) : json(nullptr);
    s["sessionOpen"] = sessionOpen_;
    s["otherClientSession"] = otherClientState_;
    s["interfaceInitialised"] = interfaceInitialised();
    s["ecuAttached"] = ecuAttached_;
    s["attachKind"] = attachKind_;
    s["notifier"] = notifier_ != nullptr;
    s["pendingResult"] = toHex(pendingResult_);
    s["queuedAnswers"] = queuedAnswers_.size();
    s["realTime"] = realTime_;
    json ecus = json::array();
    for (const auto &ecu : ecus_) ecus.push_back(ecu->stateJson());
    s["ecus"] = ecus;
    return s.dump();
}

// ---------------------------------------------------------------- devices

DeviceState *Simulator::findDevice(int32_t deviceId) {
    for (DeviceState &d : devices_)
        if (d.deviceId == deviceId) return &d;
    return nullptr;
}

// Returns null for the same ids as findDevice, because both lists are rebuilt together. That is
// why the entry points test only the device and then use this result unchecked; code that changes
// one list must change the other.
const DriverEntry *Simulator::findDriver(int32_t deviceId) const {
    for (const DriverEntry &d : profile_.drivers)
        if (d.deviceId == deviceId) return &d;
    return nullptr;
}

// There are two ways to be initialised: _HvInitInterface sets interfaceReady_, while
// _HvInitInterfaceMvci marks one device, which counts only while that device is selected. A reset
// therefore has to clear both.
bool Simulator::interfaceInitialised() const {
    if (interfaceReady_) return true;
    if (!selectedDevice_) return false;
    for (const DeviceState &d : devices_)
        if (d.deviceId == *selectedDevice_) return d.initialised;
    return false;
}

// First step of the device sequence: create the link, prepare, open the session, initialise,
// select. Each later step checks the flag set by the one before it, so a skipped step shows as
// kErrWrongState.
Bool Simulator::createLinkEx() {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvCreateLinkEx");
    if (call.refused(nullptr)) return 0;
    linkCreated_ = true;
    return call.result(true);
}

Bool Simulator::createLink() {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvCreateLink");
    if (call.refused(nullptr)) return 0;
    linkCreated_ = true;
    return call.result(true);
}

// Driver list: records of 154 bytes, name (zero-terminated) at byte 50,
// device id (int32, little-endian) at byte 100. Writes as many whole records
// as the capacity holds and reports the true number of drivers.
Bool Simulator::listDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvListDrivers");
    // Zeroed before any refusal so that a caller that ignores the result does not read a stale
    // count.
    if (count != nullptr) *count = 0;
    if (call.refused(nullptr)) return 0;
    if (!linkCreated_) {
        // This entry point has no ErrorInfo, so the reason for the failure goes into the call log
        // only.
        call.record["error"] = kErrWrongState;
        return call.result(false);
    }
    // Whole records only: 400 bytes hold two of 154. With three drivers, two are written and the
    // count still says 3, which tells the caller how much room to provide. A null buffer just asks
    // for the count.
    uint32_t fits = buffer == nullptr ? 0 : capacity / static_cast<uint32_t>(halven::kDriverRecordSize);
    for (uint32_t i = 0; i < profile_.drivers.size() && i < fits; ++i) {
        uint8_t *rec = buffer + i * halven::kDriverRecordSize;
        std::memset(rec, 0, halven::kDriverRecordSize);
        const DriverEntry &d = profile_.drivers[i];
        std::snprintf(reinterpret_cast<char *>(rec), 50, "Halven simulated VCI %u", i + 1);
        // Copied without a terminator: the zero comes from the memset above, so a name has to be
        // shorter than the 50 bytes before the device id.
        std::memcpy(rec + halven::kDriverNameOffset, d.name.data(), d.name.size());
        std::memcpy(rec + halven::kDeviceIdOffset, &d.deviceId, sizeof d.deviceId);
    }
    if (count != nullptr) *count = static_cast<uint32_t>(profile_.drivers.size());
    call.record["count"] = profile_.drivers.size();
    return call.result(true);
}

Bool Simulator::prepareDevice(int32_t deviceId, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvPrepareDevice");
    call.record["device"] = deviceId;
    if (call.refused(error)) return 0;
    DeviceState *device = findDevice(deviceId);
    if (device == nullptr) return call.fail(error, 1, kErrUnknownDevice);
    if (!linkCreated_) return call.fail(error, 1, kErrWrongState);
    // A driver entry can make its device fail at this step; the sibling flags do so for opening,
    // initialising, identifying and selecting. The device state stays unchanged then.
    if (findDriver(deviceId)->prepareFails) return call.fail(error, 1, kErrWrongState);
    device->prepared = true;
    return call.succeed(error);
}

Bool Simulator::openSessionMvci(int32_t deviceId, int32_t zero) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvOpenSessionMvci");
    call.record["device"] = deviceId;
    if (call.refused(nullptr)) return 0;
    DeviceState *device = findDevice(deviceId);
    // The null test has to come first, since the && chain keeps findDriver's result from being
    // dereferenced for an unknown id.
    bool ok = device != nullptr && device->prepared && zero == 0 && !findDriver(deviceId)->openFails &&
              otherClientState_ != 1;
    if (!ok) {
        // When several causes apply, the unknown device wins, then the other client's session. A
        // device that was never prepared is thus logged as kErrBusy while the other client is in
        // session.
        call.record["error"] = device == nullptr        ? kErrUnknownDevice
                               : otherClientState_ == 1 ? kErrBusy
                                                        : kErrWrongState;
        return call.result(false);
    }
    device->sessionOpen = true;
    return call.result(true);
}

Bool Simulator::initInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvInitInterfaceMvci");
    call.record["device"] = deviceId;
    if (call.refused(error)) return 0;
    DeviceState *device = findDevice(deviceId);
    if (device == nullptr) return call.fail(error, 1, kErrUnknownDevice);
    if (!device->sessionOpen || findDriver(deviceId)->initFails) return call.fail(error, 1, kErrWrongState);
    device->initialised = true;
    return call.succeed(error);
}

Bool Simulator::getInterfaceInfoMvci(int32_t deviceId, int32_t kind, uint8_t *buffer, int32_t length,
                                     ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvGetInterfaceInfoMvci");
    call.record["device"] = deviceId;
    call.record["kind"] = kind;
    if (call.refused(error)) return 0;
    DeviceState *device = findDevice(deviceId);
    if (device == nullptr) return call.fail(error, 1, kErrUnknownDevice);
    if (!device->initialised || findDriver(deviceId)->identifyFails) return call.fail(error, 1, kErrWrongState);
    // Checked after the device's state, so a bad kind or a short buffer on an uninitialised device
    // reports kErrWrongState.
    if (kind != halven::kInfoIdentification || buffer == nullptr || length < 30)
        return call.fail(error, 1, kErrBadArgument);
    std::memset(buffer, 0, 30);
    // The text must not exceed 30 bytes, the size just checked and zeroed.
    std::memcpy(buffer, profile_.identification.data(), profile_.identification.size());
    return call.succeed(error);
}

Bool Simulator::selectDevice(int32_t deviceId, int32_t zero, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvSelectDevice");
    call.record["device"] = deviceId;
    if (call.refused(error)) return 0;
    DeviceState *device = findDevice(deviceId);
    if (device == nullptr) return call.fail(error, 1, kErrUnknownDevice);
    if (!device->initialised || zero != 0 || findDriver(deviceId)->selectFails)
        return call.fail(error, 1, kErrWrongState);
    // Tested last here, unlike in openSessionMvci: an uninitialised device gives kErrWrongState
    // even while the other client is in session.
    if (otherClientState_ == 1) return call.fail(error, 1, kErrBusy);
    // Selecting the device opens this client's session on it.
    selectedDevice_ = deviceId;
    // A following _HvOpenSession therefore only confirms the session and gives openFlag 1.
    sessionOpen_ = true;
    return call.succeed(error);
}

Bool Simulator::resetInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvResetInterfaceMvci");
    call.record["device"] = deviceId;
    if (call.refused(error)) return 0;
    DeviceState *device = findDevice(deviceId);
    if (device == nullptr) return call.fail(error, 1, kErrUnknownDevice);
    device->initialised = false;
    // interfaceInitialised looks at interfaceReady_ first, so leaving it set would still show the
    // selected device as initialised. With nothing selected the comparison is false.
    if (selectedDevice_ == deviceId) interfaceReady_ = false;
    return call.succeed(error);
}

Bool Simulator::closeSessionMvci(int32_t deviceId) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvCloseSessionMvci");
    call.record["device"] = deviceId;
    if (call.refused(nullptr)) return 0;
    DeviceState *device = findDevice(deviceId);
    if (device == nullptr) {
        call.record["error"] = kErrUnknownDevice;
        return call.result(false);
    }
    device->sessionOpen = false;
    // The prepared flag stays, so the device can be opened again without another _HvPrepareDevice,
    // but it must be initialised anew.
    device->initialised = false;
    // Closing the selected device also ends this client's session and the selection, so
    // _HvOpenSession fails with kErrWrongState until a device is selected again.
    if (selectedDevice_ == deviceId) {
        selectedDevice_.reset();
        sessionOpen_ = false;
        interfaceReady_ = false;
    }
    return call.result(true);
}

// ---------------------------------------------------------------- sessions

// openFlag: 0 when a fresh session was opened, 1 when this client's session
// was already open (the call then only confirms it).
Bool Simulator::openSession(ErrorInfo *error, int32_t *openFlag) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvOpenSession");
    if (call.refused(error)) return 0;
    if (!selectedDevice_) return call.fail(error, 1, kErrWrongState);
    if (otherClientState_ == 1) return call.fail(error, 1, kErrBusy);
    // Taken before sessionOpen_ is set, as it reports the state that the call found.
    int32_t flag = sessionOpen_ ? 1 : 0;
    sessionOpen_ = true;
    if (openFlag != nullptr) *openFlag = flag;
    call.record["openFlag"] = flag;
    return call.succeed(error);
}

Bool Simulator::closeSession(ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvCloseSession");
    if (call.refused(error)) return 0;
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    // The selection stays, so _HvOpenSession can follow directly and then gives openFlag 0.
    sessionOpen_ = false;
    ecuAttached_ = false;
    return call.succeed(error);
}

// Session list: four slots of 285 bytes, a 32-bit state word first (0 free,
// 1 in use), then the client's name as text. Slot 0 is this client, slot 1
// the other client that HvSimSetOtherClientSession simulates.
Bool Simulator::listSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvListSessions");
    if (count != nullptr) *count = 0;
    if (call.refused(nullptr)) return 0;
    constexpr uint32_t kSlots = 4;
    const int32_t states[kSlots] = {sessionOpen_ ? 1 : 0, otherClientState_, 0, 0};
    const char *names[kSlots] = {"this client", "other client", "", ""};
    // As in listDrivers, only whole records are written: 600 bytes take slots 0 and 1, while the
    // count still says 4.
    uint32_t fits = buffer == nullptr ? 0 : capacity / static_cast<uint32_t>(halven::kSessionRecordSize);
    for (uint32_t i = 0; i < kSlots && i < fits; ++i) {
        uint8_t *rec = buffer + i * halven::kSessionRecordSize;
        std::memset(rec, 0, halven::kSessionRecordSize);
        std::memcpy(rec, &states[i], sizeof(int32_t));
        std::memcpy(rec + 4, names[i], std::strlen(names[i]));
    }
    if (count != nullptr) *count = kSlots;
    call.record["count"] = kSlots;
    return call.result(true);
}

// Information kinds: 2 gives the 30-byte identification text (zero padded),
// 7 the 7 firmware bytes. The buffer must hold them.
Bool Simulator::getInterfaceInfo(int32_t board, int32_t kind, uint8_t *buffer, int32_t length, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvGetInterfaceInfo");
    call.record["kind"] = kind;
    if (call.refused(error)) return 0;
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    if (board != 0 || buffer == nullptr) return call.fail(error, 1, kErrBadArgument);
    if (kind == halven::kInfoIdentification) {
        // Each kind checks its own size before writing, so a failed call leaves the buffer
        // untouched; 7 bytes are enough for the firmware but not for the identification.
        if (length < 30) return call.fail(error, 1, kErrBadArgument);
        std::memset(buffer, 0, 30);
        std::memcpy(buffer, profile_.identification.data(), profile_.identification.size());
    } else if (kind == halven::kInfoFirmware) {
        if (length < 7) return call.fail(error, 1, kErrBadArgument);
        std::memcpy(buffer, profile_.firmware.data(), 7);
    } else {
        return call.fail(error, 1, kErrBadArgument);
    }
    return call.succeed(error);
}

Bool Simulator::initInterface(ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvInitInterface");
    if (call.refused(error)) return 0;
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    // This flag belongs to the session's interface as a whole; the initialised flags of the
    // devices are not changed.
    interfaceReady_ = true;
    // A re-initialisation that the link asked for is done now.
    if (linkErrorPresent_ != 0 && linkErrorCode_ == kErrReinitialise) {
        linkErrorPresent_ = 0;
        linkErrorCode_ = 1;
    }
    return call.succeed(error);
}

Bool Simulator::resetInterface(ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvResetInterface");
    if (call.refused(error)) return 0;
    interfaceReady_ = false;
    // Clears the selected device's own flag as well, or interfaceInitialised would go on returning
    // true for a device set up through _HvInitInterfaceMvci.
    if (selectedDevice_)
        if (DeviceState *d = findDevice(*selectedDevice_)) d->initialised = false;
    // The configuration goes back to its defaults, so a host has to configure the interface again
    // after a reset.
    config_ = InterfaceConfig{};
    return call.succeed(error);
}

}  // namespace dornak::sim

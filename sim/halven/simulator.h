// The simulated interface: one process-wide device behind the 24 entry points
// of the communication library, plus the control interface of halven_sim.h.
//
// All state lives in one Simulator guarded by one recursive mutex, because the
// library calls from host threads and from its worker thread. Waiting that a
// real device would do (bus time, ECU delays) is virtual by default: times are
// added up and compared with the time-outs; with the profile's "realTime" (or
// HALVEN_SIM_REALTIME=1) the calling thread also sleeps for them, without the
// mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_model.h"
#include "call_log.h"
#include "capture.h"
#include "halven_api.h"
#include "interface_errors.h"
#include "profile.h"
#include "protocol_files.h"
#include "util.h"

namespace dornak::sim {

using halven::Bool;
using halven::CommandRecord;
using halven::CommandStatus;
using halven::ErrorInfo;

class Ecu;
class KwpEcu;
struct EcuResponse;

// Error codes that the simulated interface reports in ErrorInfo and
// CommandStatus (documented in sim/halven/README.md), from the shared list.
enum SimError : int32_t {
    kErrRefused = halven::kInterfaceErrorRefused,              // command refused or malformed
    kErrNoAnswer = halven::kInterfaceErrorNoAnswer,            // no ECU answered
    kErrReinitialise = halven::kInterfaceErrorReinitialise,    // link: re-initialisation asked
    kErrUnknownDevice = halven::kInterfaceErrorUnknownDevice,  // device id not in the driver list
    kErrWrongState = halven::kInterfaceErrorWrongState,    // a step out of order (device not prepared, no link, ...)
    kErrNoSession = halven::kInterfaceErrorNoSession,      // no session open
    kErrBusy = halven::kInterfaceErrorBusy,                // another client holds the interface
    kErrBadArgument = halven::kInterfaceErrorBadArgument,  // bad board, kind, handle or capacity
    kErrNotInitialised = halven::kInterfaceErrorNotInitialised,  // the interface board is not initialised
    kErrUnreachable = halven::kInterfaceErrorUnreachable,        // interface not reachable
    kErrMalformedFile = halven::kInterfaceErrorMalformedFile,    // downloaded file malformed or of the wrong kind
    kErrConfigRefused = halven::kInterfaceErrorDownloadRefused,  // configuration names an unknown line or protocol
    kErrBadProfile = halven::kInterfaceErrorBadProfile,          // the HALVEN_SIM_PROFILE file cannot be read or parsed
};

struct FailRule {
    int32_t skip = 0;  // calls that still succeed before the failures begin
    int32_t count = 0;
    int32_t errorPresent = 1;
    int32_t errorCode = 0;
    bool withoutError = false;  // return false and leave the caller's ErrorInfo untouched
};

// Failures of the commands of one command code and sub-code (HvSimFailCommand).
struct CommandFailRule {
    uint8_t commandCode = 0;
    uint8_t subCode = 0;
    FailRule rule;
};

// Silent faults of an interposer between the library and the device
// (HvSimTamperCommand): a dropped command is answered as done without
// reaching the ECU; a flipped one reaches it with one payload byte inverted.
struct CommandTamperRule {
    uint8_t commandCode = 0;
    uint8_t subCode = 0;
    int32_t skip = 0;
    int32_t count = 0;
    int32_t flipAt = -1;  // below 0: drop
};

struct QueuedAnswer {
    int32_t errorPresent = 0;
    int32_t errorCode = 1;
    Bytes bytes;
};

struct DeviceState {
    int32_t deviceId = 0;
    bool prepared = false;
    bool sessionOpen = false;  // MVCI session of the device
    bool initialised = false;
};

// The interface configuration built up by downloads and commands.
struct InterfaceConfig {
    std::optional<LineConfiguration> line;
    std::optional<KLineProtocol> kline;
    std::optional<CanProtocol> can;
    std::string protocolFile;  // "P_Amber.68K"-style name of the last protocol file, "" for none
    bool lineSwitched = false;
    int32_t lineParameter2 = -1;
    int32_t pendingFrameCount = 0;  // frames to join into the next answer (07 n)
    bool convertedDownloadOpen = false;
    // K-line communication target of the last initialisation: the address that
    // requests without a header (types 2 and 5) go to.
    std::optional<uint8_t> klineTarget;
};

class Simulator {
public:
    static Simulator &instance();
    // Frees the instance when the library is unloaded (never at process exit).
    static void releaseInstance();
    // Linux: the process's exit handlers have begun (nothing is released
    // then); false at a dlclose and on Win32. watchForExit, called by the
    // first use of the instances, makes it known.
    static bool processExiting();
    static void watchForExit();

    // ---- entry points (names without the leading "_Hv")
    Bool initInterface(ErrorInfo *error);
    Bool attachEcu(int32_t kind, int32_t one, uint8_t *record12);
    Bool detachEcu(int32_t one);
    Bool readVoltage(int32_t kind, void *destination, ErrorInfo *error);
    Bool checkLink(ErrorInfo *error);
    Bool loadProtocolFile(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length, ErrorInfo *error);
    void postCommand(int32_t one, const CommandRecord *record, CommandStatus *status, const uint8_t *payload);
    Bool fetchResult(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error);
    Bool openSession(ErrorInfo *error, int32_t *openFlag);
    Bool closeSession(ErrorInfo *error);
    Bool listSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count);
    Bool getInterfaceInfo(int32_t board, int32_t kind, uint8_t *buffer, int32_t length, ErrorInfo *error);
    Bool setNotifier(halven::NotifierFn routine, int32_t mask);
    Bool createLinkEx();
    Bool createLink();
    Bool resetInterface(ErrorInfo *error);
    Bool listDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count);
    Bool prepareDevice(int32_t deviceId, ErrorInfo *error);
    Bool initInterfaceMvci(int32_t deviceId, ErrorInfo *error);
    Bool openSessionMvci(int32_t deviceId, int32_t zero);
    Bool selectDevice(int32_t deviceId, int32_t zero, ErrorInfo *error);
    Bool resetInterfaceMvci(int32_t deviceId, ErrorInfo *error);
    Bool closeSessionMvci(int32_t deviceId);
    Bool getInterfaceInfoMvci(int32_t deviceId, int32_t kind, uint8_t *buffer, int32_t length, ErrorInfo *error);

    // ---- control interface
    void reset();
    bool failNext(const std::string &entryPoint, int32_t count, int32_t errorPresent, int32_t errorCode,
                  int32_t skip = 0);
    bool failNextWithoutError(const std::string &entryPoint, int32_t count);
    void failCommand(uint8_t commandCode, uint8_t subCode, int32_t skip, int32_t count, int32_t errorPresent,
                     int32_t errorCode);
    void tamperCommand(uint8_t commandCode, uint8_t subCode, int32_t skip, int32_t count, int32_t flipAt);
    void setOtherClientSession(int32_t state);
    bool setDrivers(const std::string &json);
    std::string callLog();
    void clearCallLog();
    // Appends a record made elsewhere (a replayed call) to the call log.
    void appendCallLog(nlohmann::json record);
    void keepCallLog(bool keepAll);
    void setLink(int32_t errorPresent, int32_t errorCode);
    void setUnreachable(bool unreachable);
    std::string stateJson();
    std::string configJson();
    int32_t queueAnswer(int32_t errorPresent, int32_t errorCode, const uint8_t *bytes, int32_t length);
    bool loadProfile(const std::string &json);
    // Why the last loadProfile failed, "" when it succeeded.
    std::string loadProfileError();
    int32_t readMemory(const std::string &ecuName, uint32_t address, uint8_t *buffer, int32_t length);

    // For tests of the core: the ECU named so, or null.
    Ecu *findEcu(const std::string &name);

private:
    Simulator();
    struct Call;

    void resetLocked();
    void applyProfile(Profile profile);
    // Injected failures and unreachability: true when the call must fail, with
    // the error in errorPresent / errorCode, or none when *withoutError is set.
    bool injectedFailure(const char *entryPoint, int32_t &errorPresent, int32_t &errorCode,
                         bool *withoutError = nullptr);
    // The same for a command of the rules of failCommand; every rule counts
    // the matching commands on its own.
    bool injectedCommandFailure(uint8_t commandCode, uint8_t subCode, int32_t &errorPresent, int32_t &errorCode);
    // The tamper rule that takes this command: -1 drop, a byte index to
    // invert, or nullopt when no rule takes it.
    std::optional<int32_t> injectedTamper(uint8_t commandCode, uint8_t subCode);
    DeviceState *findDevice(int32_t deviceId);
    const DriverEntry *findDriver(int32_t deviceId) const;
    bool interfaceInitialised() const;

    // Commands (commands.h; downloads.cpp, dispatch.cpp, kline_bus.cpp,
    // can_bus.cpp, flash_images.cpp, state_json.cpp).
    // The dispatch and the converted image read the caller's payload in
    // place, so that an image of any size is not copied on its way to the
    // ECU; the other commands, all small, get a copy.
    struct Outcome;
    struct Payload {
        const uint8_t *bytes = nullptr;
        std::size_t count = 0;
        const uint8_t *data() const { return bytes; }
        std::size_t size() const { return count; }
        bool empty() const { return count == 0; }
        uint8_t operator[](std::size_t i) const { return bytes[i]; }
        Bytes copy() const { return count == 0 ? Bytes{} : Bytes(bytes, bytes + count); }
    };
    Outcome runCommand(uint8_t code, uint8_t sub, int32_t timeoutMs, Payload payload);
    Outcome klineCommand(uint8_t sub, int32_t timeoutMs, Payload payload);
    Outcome canCommand(uint8_t sub, int32_t timeoutMs, Payload payload);
    Outcome parameterCommand(int32_t timeoutMs, const Bytes &payload);
    Outcome lineSwitchCommand(const Bytes &payload);
    Outcome blockFlashCommand(uint8_t code, uint8_t sub, Payload payload);
    Outcome klineInit(int32_t timeoutMs, const Bytes &payload);
    Outcome klineRequest(uint8_t sub, int32_t timeoutMs, const Bytes &payload, bool broadcast);
    Outcome canRequest(int32_t timeoutMs, const Bytes &payload, bool broadcast);
    Outcome transferData(int32_t timeoutMs, const Bytes &payload);
    Outcome convertedImage(int32_t timeoutMs, Payload payload, bool kline);
    std::vector<KwpEcu *> klineEcusOnLine();
    KwpEcu *klineEcuAt(uint8_t address);
    bool canConfigured() const;
    bool canReaches(const Ecu &ecu) const;
    uint32_t canBitrate() const;
    Ecu *canTarget();
    void noteDownload(Ecu &ecu);
    static Bytes multiAnswer(const std::vector<std::pair<uint8_t, Bytes>> &blocks);
    static std::string klineFileName(const std::string &fileId);
    static std::string canFileName(char fileId);
    void writeMemoryOut(Ecu &ecu);
    void dropKLineCommunication();

    // Bus timing and capture (bus.cpp).
    void resetBus();
    double busNowUs() const;  // bus time now: the later of the wall clock and the end of the last command
    // Whether a command's exact bus time is wanted: the interface waits it
    // (timing model on), a capture shows it, the call log keeps records whole
    // (with busUs), or a K-line driven since the bus was reset measures its
    // P3 and W5 from the end of every command. When not, a CAN data command
    // counts its stuff bits only where its time-out needs them.
    bool busTimeWanted() const;
    CanTimeline canTimeline() const;
    IsoTpEnd canTesterEnd(bool functional = false) const;
    IsoTpEnd canEcuEnd(const Ecu &ecu) const;
    // The ECU's answer after a request: its response time, response-pending
    // answers at their interval, then the frames of its answer.
    void canAnswer(CanTimeline &line, const Ecu &ecu, const EcuResponse &response, const std::vector<Bytes> &frames);
    // The TransferData requests (at most the ECU's block length, and what
    // classic ISO-TP can carry) and answers that a segment of a converted
    // image stands for.
    void imageTransferData(CanTimeline &line, const Ecu &ecu, const uint8_t *data, std::size_t length);
    void commitCan(const CanTimeline &line);
    KLineTimeline klineTimeline() const;
    KLineTiming klineTiming() const;
    // Waits until the line has been quiet for ms since its last byte.
    void klineIdle(KLineTimeline &line, int32_t ms) const;
    void commitKLine(const KLineTimeline &line);

    std::recursive_mutex mutex_;
    Profile profile_;
    std::string profileSource_;  // "built-in", a file name, or "control"
    std::string profileError_;
    bool profileFaultPending_ = false;   // profileError_ from the file: every entry point fails with it
    bool profileFaultReported_ = false;  // its reason has gone to standard error and the call log
    std::string loadProfileError_;       // why the last HvSimLoadProfile failed ("" after a success)
    CallLog log_;
    // Header bit counts of the CAN bus, kept across commands (canTimeline).
    mutable CanHeaderCache canHeaders_;
    std::map<std::string, FailRule> failures_;
    std::vector<CommandFailRule> commandFailures_;
    std::vector<CommandTamperRule> commandTampers_;
    std::vector<QueuedAnswer> queuedAnswers_;
    bool unreachable_ = false;
    bool realTime_ = false;
    std::string memoryOutPath_;

    // Device and sessions.
    bool linkCreated_ = false;
    std::vector<DeviceState> devices_;
    std::optional<int32_t> selectedDevice_;
    bool sessionOpen_ = false;
    int32_t otherClientState_ = 0;
    bool interfaceReady_ = false;  // board initialised with _HvInitInterface
    int32_t linkErrorPresent_ = 0;
    int32_t linkErrorCode_ = 1;

    // Interface.
    bool ecuAttached_ = false;
    int32_t attachKind_ = 0;
    halven::NotifierFn notifier_ = nullptr;
    int32_t notifierMask_ = 0;
    Bytes pendingResult_;
    InterfaceConfig config_;
    int32_t configurationDownloads_ = 0;
    int32_t protocolDownloads_ = 0;
    std::vector<std::unique_ptr<Ecu>> ecus_;

    // Bus clock: microseconds since busEpoch_; a command starts at the later
    // of the wall clock and the end of the one before.
    std::chrono::steady_clock::time_point busEpoch_;
    double commandStartUs_ = 0;
    double busFreeUs_ = 0;
    double klineQuietSinceUs_ = -1e18;  // end of the last byte on the K-line
    BusCapture capture_;
};

// True for the name of one of the communication library's entry points.
bool isEntryPointName(const std::string &name);

}  // namespace dornak::sim

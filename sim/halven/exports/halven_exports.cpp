// The exported entry points of the simulated interface: the communication
// library's names (leading underscore included) and the control interface of
// halven_sim.h. Each forwards to the process-wide Simulator, or to the
// replay of a recording while one runs (replay.h).
#include "halven_sim.h"
#include "replay.h"
#include "simulator.h"
#include "util.h"

using dornak::sim::Simulator;
using namespace dornak::halven;

#if defined(_WIN32)
#include <windows.h>
#define HV_EXPORT extern "C"
#else
#define HV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
Simulator &sim() { return Simulator::instance(); }
dornak::sim::Replay &replay() { return dornak::sim::Replay::instance(); }
bool replaying() { return replay().active(); }
using Json = nlohmann::json;
using dornak::sim::ReplayOutputs;
}  // namespace

#if defined(_WIN32)
// FreeLibrary releases the device state; at process exit (reserved not
// null) nothing is freed: the system has ended the other threads wherever
// they were, maybe holding the heap's lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        dornak::sim::Replay::releaseInstance();
        Simulator::releaseInstance();
    }
    return TRUE;
}
#endif

HV_EXPORT Bool HV_CALL _HvCreateLinkEx() {
    if (replaying()) return replay().answer("_HvCreateLinkEx", Json::object(), {});
    return sim().createLinkEx();
}
HV_EXPORT Bool HV_CALL _HvCreateLink() {
    if (replaying()) return replay().answer("_HvCreateLink", Json::object(), {});
    return sim().createLink();
}
HV_EXPORT Bool HV_CALL _HvListDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    if (replaying())
        return replay().answer("_HvListDrivers", Json::object(),
                               {.buffer = buffer, .capacity = capacity, .count = count});
    return sim().listDrivers(buffer, capacity, count);
}
HV_EXPORT Bool HV_CALL _HvPrepareDevice(int32_t deviceId, ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvPrepareDevice", {{"device", deviceId}}, {.error = error});
    return sim().prepareDevice(deviceId, error);
}
HV_EXPORT Bool HV_CALL _HvOpenSessionMvci(int32_t deviceId, int32_t zero) {
    if (replaying()) return replay().answer("_HvOpenSessionMvci", {{"device", deviceId}}, {});
    return sim().openSessionMvci(deviceId, zero);
}
HV_EXPORT Bool HV_CALL _HvInitInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvInitInterfaceMvci", {{"device", deviceId}}, {.error = error});
    return sim().initInterfaceMvci(deviceId, error);
}
HV_EXPORT Bool HV_CALL _HvGetInterfaceInfoMvci(int32_t deviceId, int32_t kind, uint8_t *buffer, int32_t length,
                                               ErrorInfo *error) {
    if (replaying())
        return replay().answer("_HvGetInterfaceInfoMvci", {{"device", deviceId}, {"kind", kind}},
                               {.error = error, .buffer = buffer, .capacity = length});
    return sim().getInterfaceInfoMvci(deviceId, kind, buffer, length, error);
}
HV_EXPORT Bool HV_CALL _HvSelectDevice(int32_t deviceId, int32_t zero, ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvSelectDevice", {{"device", deviceId}}, {.error = error});
    return sim().selectDevice(deviceId, zero, error);
}
HV_EXPORT Bool HV_CALL _HvResetInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvResetInterfaceMvci", {{"device", deviceId}}, {.error = error});
    return sim().resetInterfaceMvci(deviceId, error);
}
HV_EXPORT Bool HV_CALL _HvCloseSessionMvci(int32_t deviceId) {
    if (replaying()) return replay().answer("_HvCloseSessionMvci", {{"device", deviceId}}, {});
    return sim().closeSessionMvci(deviceId);
}
HV_EXPORT Bool HV_CALL _HvOpenSession(ErrorInfo *error, int32_t *openFlag) {
    if (replaying()) return replay().answer("_HvOpenSession", Json::object(), {.error = error, .openFlag = openFlag});
    return sim().openSession(error, openFlag);
}
HV_EXPORT Bool HV_CALL _HvCloseSession(ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvCloseSession", Json::object(), {.error = error});
    return sim().closeSession(error);
}
HV_EXPORT Bool HV_CALL _HvListSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    if (replaying())
        return replay().answer("_HvListSessions", Json::object(),
                               {.buffer = buffer, .capacity = capacity, .count = count});
    return sim().listSessions(buffer, capacity, count);
}
HV_EXPORT Bool HV_CALL _HvGetInterfaceInfo(int32_t board, int32_t kind, uint8_t *buffer, int32_t length,
                                           ErrorInfo *error) {
    if (replaying()) {
        Json inputs = {{"kind", kind}};
        if (board != 0) inputs["board"] = board;
        return replay().answer("_HvGetInterfaceInfo", inputs, {.error = error, .buffer = buffer, .capacity = length});
    }
    return sim().getInterfaceInfo(board, kind, buffer, length, error);
}
HV_EXPORT Bool HV_CALL _HvInitInterface(ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvInitInterface", Json::object(), {.error = error});
    return sim().initInterface(error);
}
HV_EXPORT Bool HV_CALL _HvResetInterface(ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvResetInterface", Json::object(), {.error = error});
    return sim().resetInterface(error);
}
HV_EXPORT Bool HV_CALL _HvAttachEcu(int32_t kind, int32_t one, uint8_t *record12) {
    if (replaying()) return replay().answer("_HvAttachEcu", {{"kind", kind}}, {.buffer = record12, .capacity = 12});
    return sim().attachEcu(kind, one, record12);
}
HV_EXPORT Bool HV_CALL _HvDetachEcu(int32_t one) {
    if (replaying()) return replay().answer("_HvDetachEcu", Json::object(), {});
    return sim().detachEcu(one);
}
HV_EXPORT Bool HV_CALL _HvReadVoltage(int32_t kind, void *destination, ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvReadVoltage", {{"kind", kind}}, {.error = error, .value = destination});
    return sim().readVoltage(kind, destination, error);
}
HV_EXPORT Bool HV_CALL _HvCheckLink(ErrorInfo *error) {
    if (replaying()) return replay().answer("_HvCheckLink", Json::object(), {.error = error});
    return sim().checkLink(error);
}
HV_EXPORT Bool HV_CALL _HvLoadProtocolFile(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length,
                                           ErrorInfo *error) {
    if (replaying()) {
        Json inputs = {{"kind", fileKind}};
        if (bytes != nullptr && length > 0)
            inputs["data"] = dornak::sim::toHex(bytes, static_cast<std::size_t>(length));
        return replay().answer("_HvLoadProtocolFile", inputs, {.error = error});
    }
    return sim().loadProtocolFile(one, fileKind, bytes, length, error);
}
HV_EXPORT void HV_CALL _HvPostCommand(int32_t one, const CommandRecord *record, CommandStatus *status,
                                      const uint8_t *payload) {
    if (replaying()) {
        Json inputs = Json::object();
        if (record != nullptr) {
            inputs = {{"code", record->commandCode}, {"sub", record->subCode}, {"timeout", record->timeoutMs}};
            std::size_t length =
                payload != nullptr && record->payloadLength > 0 ? std::size_t(record->payloadLength) : 0;
            inputs["payload"] = dornak::sim::toHex(payload, length);
        }
        replay().answer("_HvPostCommand", inputs, {.status = status});
        return;
    }
    sim().postCommand(one, record, status, payload);
}
HV_EXPORT Bool HV_CALL _HvFetchResult(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error) {
    if (replaying())
        return replay().answer("_HvFetchResult", {{"length", length}},
                               {.error = error, .buffer = buffer, .capacity = length});
    return sim().fetchResult(one, length, buffer, error);
}
HV_EXPORT Bool HV_CALL _HvSetNotifier(NotifierFn routine, int32_t mask) {
    if (replaying())
        return replay().answer("_HvSetNotifier", {{"mask", mask}}, {.setsNotifier = true, .notifier = routine});
    return sim().setNotifier(routine, mask);
}

// ---------------------------------------------------------------- control

HV_EXPORT void HV_SIM_CALL HvSimReset(void) {
    sim().reset();
    replay().restart();
}
HV_EXPORT int32_t HV_SIM_CALL HvSimFailNext(const char *entryPoint, int32_t count, int32_t errorPresent,
                                            int32_t errorCode) {
    return entryPoint != nullptr && sim().failNext(entryPoint, count, errorPresent, errorCode) ? 1 : 0;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimFailAfter(const char *entryPoint, int32_t skip, int32_t count, int32_t errorPresent,
                                             int32_t errorCode) {
    return entryPoint != nullptr && sim().failNext(entryPoint, count, errorPresent, errorCode, skip) ? 1 : 0;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimFailNextWithoutError(const char *entryPoint, int32_t count) {
    return entryPoint != nullptr && sim().failNextWithoutError(entryPoint, count) ? 1 : 0;
}

HV_EXPORT void HV_SIM_CALL HvSimFailCommand(int32_t commandCode, int32_t subCode, int32_t skip, int32_t count,
                                            int32_t errorPresent, int32_t errorCode) {
    sim().failCommand(static_cast<uint8_t>(commandCode), static_cast<uint8_t>(subCode), skip, count, errorPresent,
                      errorCode);
}
HV_EXPORT void HV_SIM_CALL HvSimTamperCommand(int32_t commandCode, int32_t subCode, int32_t skip, int32_t count,
                                              int32_t flipAt) {
    sim().tamperCommand(static_cast<uint8_t>(commandCode), static_cast<uint8_t>(subCode), skip, count, flipAt);
}
HV_EXPORT void HV_SIM_CALL HvSimSetOtherClientSession(int32_t inUse) { sim().setOtherClientSession(inUse); }
HV_EXPORT int32_t HV_SIM_CALL HvSimSetDrivers(const char *json) {
    return json != nullptr && sim().setDrivers(json) ? 1 : 0;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimCallLog(char *buffer, int32_t capacity) {
    return dornak::sim::copyText(sim().callLog(), buffer, capacity);
}
HV_EXPORT void HV_SIM_CALL HvSimClearCallLog(void) { sim().clearCallLog(); }
HV_EXPORT void HV_SIM_CALL HvSimKeepCallLog(int32_t keepAll) { sim().keepCallLog(keepAll != 0); }
HV_EXPORT void HV_SIM_CALL HvSimSetLink(int32_t errorPresent, int32_t errorCode) {
    sim().setLink(errorPresent, errorCode);
}
HV_EXPORT void HV_SIM_CALL HvSimSetUnreachable(int32_t unreachable) { sim().setUnreachable(unreachable != 0); }
HV_EXPORT int32_t HV_SIM_CALL HvSimState(char *buffer, int32_t capacity) {
    Json replayState = replay().stateJson();
    if (replayState.is_null()) return dornak::sim::copyText(sim().stateJson(), buffer, capacity);
    Json state = Json::parse(sim().stateJson());
    state["replay"] = std::move(replayState);
    return dornak::sim::copyText(state.dump(), buffer, capacity);
}
HV_EXPORT int32_t HV_SIM_CALL HvSimReplay(const char *path) { return replay().start(path != nullptr ? path : ""); }
HV_EXPORT int32_t HV_SIM_CALL HvSimQueueAnswer(int32_t errorPresent, int32_t errorCode, const uint8_t *bytes,
                                               int32_t length) {
    return sim().queueAnswer(errorPresent, errorCode, bytes, length);
}
HV_EXPORT int32_t HV_SIM_CALL HvSimLoadProfile(const char *json) {
    return json != nullptr && sim().loadProfile(json) ? 1 : 0;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimProfileErrorText(char *buffer, int32_t capacity) {
    return dornak::sim::copyText(sim().loadProfileError(), buffer, capacity);
}
HV_EXPORT int32_t HV_SIM_CALL HvSimReadMemory(const char *ecuName, uint32_t address, uint8_t *buffer, int32_t length) {
    return ecuName != nullptr ? sim().readMemory(ecuName, address, buffer, length) : -1;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimConfig(char *buffer, int32_t capacity) {
    return dornak::sim::copyText(sim().configJson(), buffer, capacity);
}

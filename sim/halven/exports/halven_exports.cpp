// The exported entry points of the simulated interface: the communication
// library's names (leading underscore included) and the control interface of
// halven_sim.h. Each forwards to the process-wide Simulator.
#include "halven_sim.h"
#include "simulator.h"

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
}  // namespace

#if defined(_WIN32)
// FreeLibrary releases the device state; at process exit (reserved not
// null) nothing is freed: the system has ended the other threads wherever
// they were, maybe holding the heap's lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) Simulator::releaseInstance();
    return TRUE;
}
#endif

HV_EXPORT Bool HV_CALL _HvCreateLinkEx() { return sim().createLinkEx(); }
HV_EXPORT Bool HV_CALL _HvCreateLink() { return sim().createLink(); }
HV_EXPORT Bool HV_CALL _HvListDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    return sim().listDrivers(buffer, capacity, count);
}
HV_EXPORT Bool HV_CALL _HvPrepareDevice(int32_t deviceId, ErrorInfo *error) {
    return sim().prepareDevice(deviceId, error);
}
HV_EXPORT Bool HV_CALL _HvOpenSessionMvci(int32_t deviceId, int32_t zero) {
    return sim().openSessionMvci(deviceId, zero);
}
HV_EXPORT Bool HV_CALL _HvInitInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    return sim().initInterfaceMvci(deviceId, error);
}
HV_EXPORT Bool HV_CALL _HvGetInterfaceInfoMvci(int32_t deviceId, int32_t kind, uint8_t *buffer, int32_t length,
                                               ErrorInfo *error) {
    return sim().getInterfaceInfoMvci(deviceId, kind, buffer, length, error);
}
HV_EXPORT Bool HV_CALL _HvSelectDevice(int32_t deviceId, int32_t zero, ErrorInfo *error) {
    return sim().selectDevice(deviceId, zero, error);
}
HV_EXPORT Bool HV_CALL _HvResetInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    return sim().resetInterfaceMvci(deviceId, error);
}
HV_EXPORT Bool HV_CALL _HvCloseSessionMvci(int32_t deviceId) { return sim().closeSessionMvci(deviceId); }
HV_EXPORT Bool HV_CALL _HvOpenSession(ErrorInfo *error, int32_t *openFlag) {
    return sim().openSession(error, openFlag);
}
HV_EXPORT Bool HV_CALL _HvCloseSession(ErrorInfo *error) { return sim().closeSession(error); }
HV_EXPORT Bool HV_CALL _HvListSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    return sim().listSessions(buffer, capacity, count);
}
HV_EXPORT Bool HV_CALL _HvGetInterfaceInfo(int32_t board, int32_t kind, uint8_t *buffer, int32_t length,
                                           ErrorInfo *error) {
    return sim().getInterfaceInfo(board, kind, buffer, length, error);
}
HV_EXPORT Bool HV_CALL _HvInitInterface(ErrorInfo *error) { return sim().initInterface(error); }
HV_EXPORT Bool HV_CALL _HvResetInterface(ErrorInfo *error) { return sim().resetInterface(error); }
HV_EXPORT Bool HV_CALL _HvAttachEcu(int32_t kind, int32_t one, uint8_t *record12) {
    return sim().attachEcu(kind, one, record12);
}
HV_EXPORT Bool HV_CALL _HvDetachEcu(int32_t one) { return sim().detachEcu(one); }
HV_EXPORT Bool HV_CALL _HvReadVoltage(int32_t kind, void *destination, ErrorInfo *error) {
    return sim().readVoltage(kind, destination, error);
}
HV_EXPORT Bool HV_CALL _HvCheckLink(ErrorInfo *error) { return sim().checkLink(error); }
HV_EXPORT Bool HV_CALL _HvLoadProtocolFile(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length,
                                           ErrorInfo *error) {
    return sim().loadProtocolFile(one, fileKind, bytes, length, error);
}
HV_EXPORT void HV_CALL _HvPostCommand(int32_t one, const CommandRecord *record, CommandStatus *status,
                                      const uint8_t *payload) {
    sim().postCommand(one, record, status, payload);
}
HV_EXPORT Bool HV_CALL _HvFetchResult(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error) {
    return sim().fetchResult(one, length, buffer, error);
}
HV_EXPORT Bool HV_CALL _HvSetNotifier(NotifierFn routine, int32_t mask) { return sim().setNotifier(routine, mask); }

// ---------------------------------------------------------------- control

HV_EXPORT void HV_SIM_CALL HvSimReset(void) { sim().reset(); }
HV_EXPORT int32_t HV_SIM_CALL HvSimFailNext(const char *entryPoint, int32_t count, int32_t errorPresent,
                                            int32_t errorCode) {
    return entryPoint != nullptr && sim().failNext(entryPoint, count, errorPresent, errorCode) ? 1 : 0;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimFailAfter(const char *entryPoint, int32_t skip, int32_t count,
                                             int32_t errorPresent, int32_t errorCode) {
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
    return dornak::sim::copyText(sim().stateJson(), buffer, capacity);
}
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
HV_EXPORT int32_t HV_SIM_CALL HvSimReadMemory(const char *ecuName, uint32_t address, uint8_t *buffer,
                                              int32_t length) {
    return ecuName != nullptr ? sim().readMemory(ecuName, address, buffer, length) : -1;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimConfig(char *buffer, int32_t capacity) {
    return dornak::sim::copyText(sim().configJson(), buffer, capacity);
}

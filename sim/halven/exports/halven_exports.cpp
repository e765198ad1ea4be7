// The exported entry points of the simulated interface: the communication
// library's names (leading underscore included) and the control interface of
// halven_sim.h. Each forwards to the process-wide Simulator.
#include "halven_sim.h"
#include "simulator.h"

using dornak::sim::Simulator;
using namespace dornak::halven;

#if defined(_WIN32)
#define HV_EXPORT extern "C"
#else
#define HV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
Simulator &sim() { return Simulator::instance(); }
}  // namespace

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

// ---------------------------------------------------------------- control

HV_EXPORT void HV_SIM_CALL HvSimReset(void) { sim().reset(); }
HV_EXPORT int32_t HV_SIM_CALL HvSimFailNext(const char *entryPoint, int32_t count, int32_t errorPresent,
                                            int32_t errorCode) {
    return entryPoint != nullptr && sim().failNext(entryPoint, count, errorPresent, errorCode) ? 1 : 0;
}
HV_EXPORT void HV_SIM_CALL HvSimSetOtherClientSession(int32_t inUse) { sim().setOtherClientSession(inUse); }
HV_EXPORT int32_t HV_SIM_CALL HvSimSetDrivers(const char *json) {
    return json != nullptr && sim().setDrivers(json) ? 1 : 0;
}
HV_EXPORT int32_t HV_SIM_CALL HvSimCallLog(char *buffer, int32_t capacity) {
    return dornak::sim::copyText(sim().callLog(), buffer, capacity);
}
HV_EXPORT void HV_SIM_CALL HvSimClearCallLog(void) { sim().clearCallLog(); }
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
HV_EXPORT int32_t HV_SIM_CALL HvSimReadMemory(const char *ecuName, uint32_t address, uint8_t *buffer,
                                              int32_t length) {
    return ecuName != nullptr ? sim().readMemory(ecuName, address, buffer, length) : -1;
}

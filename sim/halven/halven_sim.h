// Control interface of the simulated interface: extra exports of the stand-in
// (never of the maker's real library) through which tests and demos steer the
// simulated device. Every function is extern "C", cdecl on Win32, and exported
// under exactly the name given here. The typedefs let a test look the
// functions up with dlsym / GetProcAddress.
//
// Text results (call log, state, configuration) follow one rule: the function
// returns the length the full text needs, without the terminating zero; it
// writes at most capacity - 1 characters and a terminating zero when capacity
// is above 0, so a caller can ask with capacity 0 first and then allocate.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define HV_SIM_CALL __cdecl
#else
#define HV_SIM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Back to the profile (HALVEN_SIM_PROFILE, else the built-in one) and a clean
// device: no link, no session, no configuration, empty call log, no injected
// failures, no queued answers, ECU memories erased.
void HV_SIM_CALL HvSimReset(void);

// The next `count` calls of `entryPoint` (e.g. "_HvOpenSession") fail: they
// return false with the ErrorInfo {errorPresent, errorCode}, or for
// _HvPostCommand a CommandStatus {errorPresent, errorCode, resultLength 0}.
// Entry points without an ErrorInfo only return false. count 0 cancels.
// Returns 1, or 0 for an unknown entry-point name.
int32_t HV_SIM_CALL HvSimFailNext(const char *entryPoint, int32_t count, int32_t errorPresent, int32_t errorCode);

// As HvSimFailNext, after `skip` calls of `entryPoint` that still succeed: a
// test fails the n-th command of a procedure with skip n - 1.
int32_t HV_SIM_CALL HvSimFailAfter(const char *entryPoint, int32_t skip, int32_t count, int32_t errorPresent,
                                   int32_t errorCode);

// Commands of one command code and sub-code fail: after `skip` of them that
// still run, the next `count` of them get the CommandStatus {errorPresent,
// errorCode, resultLength 0} without reaching the ECU. Each call adds a rule
// that counts the matching commands on its own, so a test can fail one frame
// of a write pass and every frame of the check pass that follows. count 0
// removes the rules of that command.
void HV_SIM_CALL HvSimFailCommand(int32_t commandCode, int32_t subCode, int32_t skip, int32_t count,
                                  int32_t errorPresent, int32_t errorCode);

// Silent faults, as of a faulty interposer or cable between the library and
// the device: after `skip` commands of this code and sub-code that pass, the
// next `count` of them are tampered with. flipAt below 0: the command is
// answered as done ({0, 1}, no result bytes) and never reaches the ECU;
// flipAt n: it reaches the ECU with payload byte n inverted (a byte beyond
// the payload changes nothing). Rules count on their own, as for
// HvSimFailCommand; count 0 removes the rules of that command.
void HV_SIM_CALL HvSimTamperCommand(int32_t commandCode, int32_t subCode, int32_t skip, int32_t count, int32_t flipAt);

// State word of the session record of another client in _HvListSessions:
// 0 free (the default), 1 in use, any other value as given.
void HV_SIM_CALL HvSimSetOtherClientSession(int32_t inUse);

// Replaces the driver list: a JSON array such as
// [{"name":"USB","deviceId":1},{"name":"BT_2","deviceId":2}]; an empty array
// is allowed. Optional per driver: "prepareFails", "openFails", "initFails",
// "identifyFails", "selectFails" (booleans) make that step of the device fail.
// Returns 1, or 0 when the text is not such an array (nothing changes).
int32_t HV_SIM_CALL HvSimSetDrivers(const char *json);

// The call log: one JSON object per line per entry-point call, oldest first.
// By default it holds the last 1024 calls, with hex fields cut to their first
// 256 bytes ("truncated": true); after HvSimKeepCallLog(1) it holds every
// call whole until HvSimKeepCallLog(0). HvSimReset empties the log and keeps
// that choice.
int32_t HV_SIM_CALL HvSimCallLog(char *buffer, int32_t capacity);
void HV_SIM_CALL HvSimClearCallLog(void);
void HV_SIM_CALL HvSimKeepCallLog(int32_t keepAll);

// What _HvCheckLink reports from now on. errorCode 12 (re-initialisation
// asked) is consumed by the next successful _HvInitInterface.
void HV_SIM_CALL HvSimSetLink(int32_t errorPresent, int32_t errorCode);

// As HvSimFailNext, but the calls return false without writing the caller's
// ErrorInfo (it keeps what the caller put there). Not for _HvPostCommand,
// whose failures always come as a status. Returns 1, or 0 for an unknown
// name or _HvPostCommand.
int32_t HV_SIM_CALL HvSimFailNextWithoutError(const char *entryPoint, int32_t count);

// Non-zero: every entry point fails with error 30 (interface not reachable).
void HV_SIM_CALL HvSimSetUnreachable(int32_t unreachable);

// JSON of the device: link, devices, sessions, interface, attached ECU,
// notifier, pending result bytes, queued answers.
int32_t HV_SIM_CALL HvSimState(char *buffer, int32_t capacity);

// JSON of the interface configuration parsed from the last downloads.
int32_t HV_SIM_CALL HvSimConfig(char *buffer, int32_t capacity);

// Scripts the next _HvPostCommand: it returns this status and these result
// bytes (length 0: no result bytes) instead of asking the ECUs. Answers queue
// up in call order. Returns the number of answers queued.
int32_t HV_SIM_CALL HvSimQueueAnswer(int32_t errorPresent, int32_t errorCode, const uint8_t *bytes, int32_t length);

// Replaces the profile by a JSON text (format in sim/halven/README.md) and
// resets the device as HvSimReset does. Returns 1, or 0 when the text is not
// a valid profile (nothing changes).
int32_t HV_SIM_CALL HvSimLoadProfile(const char *json);

// Why the last HvSimLoadProfile failed (the parser's message: the key, or the
// place in the text), "" after a success. Copies at most capacity - 1
// characters and a terminating zero; returns the text's full length.
int32_t HV_SIM_CALL HvSimProfileErrorText(char *buffer, int32_t capacity);

// Reads the flash memory of the ECU named `ecuName` (profile "name"): copies
// `length` bytes from `address` into `buffer`, 0xFF where nothing was written.
// Returns the number of those bytes that a download wrote, or -1 for an
// unknown ECU.
int32_t HV_SIM_CALL HvSimReadMemory(const char *ecuName, uint32_t address, uint8_t *buffer, int32_t length);

// Answers every entry-point call from the recording in `path` (made by the
// Halven recorder), matched in order against the recorded calls, instead of
// from the simulated device; null or "" stops replaying. Also started by
// HALVEN_SIM_REPLAY. Returns the number of recorded calls, or -1 when the
// file cannot be read or is not a recording (every call then fails with
// error 50). A call that differs from the recorded one fails with error
// code 50, and so does every call after it; HvSimState shows "replay" with
// the position and the mismatch.
int32_t HV_SIM_CALL HvSimReplay(const char *path);

typedef void(HV_SIM_CALL *HvSimResetFn)(void);
typedef int32_t(HV_SIM_CALL *HvSimFailNextFn)(const char *, int32_t, int32_t, int32_t);
typedef int32_t(HV_SIM_CALL *HvSimFailAfterFn)(const char *, int32_t, int32_t, int32_t, int32_t);
typedef void(HV_SIM_CALL *HvSimFailCommandFn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
typedef void(HV_SIM_CALL *HvSimTamperCommandFn)(int32_t, int32_t, int32_t, int32_t, int32_t);
typedef void(HV_SIM_CALL *HvSimSetOtherClientSessionFn)(int32_t);
typedef int32_t(HV_SIM_CALL *HvSimSetDriversFn)(const char *);
typedef int32_t(HV_SIM_CALL *HvSimCallLogFn)(char *, int32_t);
typedef void(HV_SIM_CALL *HvSimClearCallLogFn)(void);
typedef void(HV_SIM_CALL *HvSimKeepCallLogFn)(int32_t);
typedef void(HV_SIM_CALL *HvSimSetLinkFn)(int32_t, int32_t);
typedef void(HV_SIM_CALL *HvSimSetUnreachableFn)(int32_t);
typedef int32_t(HV_SIM_CALL *HvSimStateFn)(char *, int32_t);
typedef int32_t(HV_SIM_CALL *HvSimConfigFn)(char *, int32_t);
typedef int32_t(HV_SIM_CALL *HvSimQueueAnswerFn)(int32_t, int32_t, const uint8_t *, int32_t);
typedef int32_t(HV_SIM_CALL *HvSimLoadProfileFn)(const char *);
typedef int32_t(HV_SIM_CALL *HvSimProfileErrorTextFn)(char *, int32_t);
typedef int32_t(HV_SIM_CALL *HvSimReadMemoryFn)(const char *, uint32_t, uint8_t *, int32_t);
typedef int32_t(HV_SIM_CALL *HvSimReplayFn)(const char *);
typedef int32_t(HV_SIM_CALL *HvSimFailNextWithoutErrorFn)(const char *, int32_t);

#ifdef __cplusplus
}
#endif

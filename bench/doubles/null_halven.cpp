// A communication library that does nothing: the 24 entry points of
// Halven.dll answering at once, commands from a table that the benchmark
// fills, with no call log, no device model and no bus. The call-overhead
// benchmarks run the library against it, so that what they measure beyond
// the entry-point calls themselves is the library's own time.
//
// Every entry point succeeds: one "USB" driver with device 1, a free session
// list, ErrorInfo {0, 1}, a supply voltage of 12.6 V. _HvPostCommand looks
// its command code, sub-code and payload up in the table and reports that
// entry's result bytes (fetched with _HvFetchResult), or {0, 1} without
// result bytes when the command is not in the table. One thread at a time.
#include <cstdint>
#include <cstring>
#include <vector>

#include "halven_api.h"

using namespace dornak::halven;

#if defined(_WIN32)
#define NULL_EXPORT extern "C"
#else
#define NULL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct Answer {
    uint8_t code;
    uint8_t sub;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> result;
};

std::vector<Answer> answers;
const std::vector<uint8_t> *pending = nullptr;
int32_t lastDownload[32] = {};  // length of the last download of each file kind

Bool succeed(ErrorInfo *error) {
    if (error != nullptr) *error = ErrorInfo{0, 1, 0.0f};
    return 1;
}

void writeInt32(uint8_t *out, int32_t value) { std::memcpy(out, &value, sizeof value); }

}  // namespace

// The answer of a command: result bytes for code, sub-code and payload.
NULL_EXPORT void HV_CALL HvNullSetAnswer(uint8_t code, uint8_t sub, const uint8_t *payload, int32_t payloadLength,
                                         const uint8_t *result, int32_t resultLength) {
    Answer answer{code, sub, std::vector<uint8_t>(payload, payload + payloadLength),
                  std::vector<uint8_t>(result, result + resultLength)};
    answers.push_back(std::move(answer));
}

// The length of the last download of a file kind (0 when none).
NULL_EXPORT int32_t HV_CALL HvNullLastDownload(int32_t kind) { return kind >= 0 && kind < 32 ? lastDownload[kind] : 0; }

NULL_EXPORT Bool HV_CALL _HvInitInterface(ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvAttachEcu(int32_t, int32_t, uint8_t *record12) {
    if (record12 != nullptr) std::memset(record12, 0, 12);
    return 1;
}
NULL_EXPORT Bool HV_CALL _HvDetachEcu(int32_t) { return 1; }
NULL_EXPORT Bool HV_CALL _HvReadVoltage(int32_t, void *destination, ErrorInfo *error) {
    const float volts = 12.6f;
    if (destination != nullptr) std::memcpy(destination, &volts, sizeof volts);
    return succeed(error);
}
NULL_EXPORT Bool HV_CALL _HvCheckLink(ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvLoadProtocolFile(int32_t, int32_t kind, const uint8_t *, int32_t length, ErrorInfo *error) {
    if (kind >= 0 && kind < 32) lastDownload[kind] = length;
    return succeed(error);
}
NULL_EXPORT void HV_CALL _HvPostCommand(int32_t, const CommandRecord *record, CommandStatus *status,
                                        const uint8_t *payload) {
    pending = nullptr;
    if (record == nullptr || status == nullptr) return;
    const size_t length = record->payloadLength > 0 ? size_t(record->payloadLength) : 0;
    for (const Answer &answer : answers) {
        if (answer.code == record->commandCode && answer.sub == record->subCode && answer.payload.size() == length &&
            (length == 0 || std::memcmp(answer.payload.data(), payload, length) == 0)) {
            pending = &answer.result;
            break;
        }
    }
    *status = CommandStatus{0, 1, pending != nullptr ? uint32_t(pending->size()) : 0};
}
NULL_EXPORT Bool HV_CALL _HvFetchResult(int32_t, int32_t length, uint8_t *buffer, ErrorInfo *error) {
    if (pending != nullptr && buffer != nullptr && length > 0) {
        std::memcpy(buffer, pending->data(), size_t(length) < pending->size() ? size_t(length) : pending->size());
    }
    pending = nullptr;
    return succeed(error);
}
NULL_EXPORT Bool HV_CALL _HvOpenSession(ErrorInfo *error, int32_t *openFlag) {
    if (openFlag != nullptr) *openFlag = 0;
    return succeed(error);
}
NULL_EXPORT Bool HV_CALL _HvCloseSession(ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvListSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    if (buffer != nullptr) std::memset(buffer, 0, capacity);
    if (count != nullptr) *count = 0;
    return 1;
}
NULL_EXPORT Bool HV_CALL _HvGetInterfaceInfo(int32_t, int32_t kind, uint8_t *buffer, int32_t length, ErrorInfo *error) {
    static const char identification[30] = "NULL VCI";
    static const uint8_t firmware[7] = {3, 22, 1, 0, 32, 38, 1};
    if (buffer != nullptr && kind == kInfoIdentification && length >= 30) std::memcpy(buffer, identification, 30);
    if (buffer != nullptr && kind == kInfoFirmware && length >= 7) std::memcpy(buffer, firmware, 7);
    return succeed(error);
}
NULL_EXPORT Bool HV_CALL _HvSetNotifier(NotifierFn, int32_t) { return 1; }
NULL_EXPORT Bool HV_CALL _HvCreateLinkEx() { return 1; }
NULL_EXPORT Bool HV_CALL _HvCreateLink() { return 1; }
NULL_EXPORT Bool HV_CALL _HvResetInterface(ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvListDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    if (count != nullptr) *count = 1;
    if (buffer == nullptr || capacity < kDriverRecordSize) return 1;
    std::memset(buffer, 0, kDriverRecordSize);
    std::memcpy(buffer + kDriverNameOffset, "USB", 4);
    writeInt32(buffer + kDeviceIdOffset, 1);
    return 1;
}
NULL_EXPORT Bool HV_CALL _HvPrepareDevice(int32_t, ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvInitInterfaceMvci(int32_t, ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvOpenSessionMvci(int32_t, int32_t) { return 1; }
NULL_EXPORT Bool HV_CALL _HvSelectDevice(int32_t, int32_t, ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvResetInterfaceMvci(int32_t, ErrorInfo *error) { return succeed(error); }
NULL_EXPORT Bool HV_CALL _HvCloseSessionMvci(int32_t) { return 1; }
NULL_EXPORT Bool HV_CALL _HvGetInterfaceInfoMvci(int32_t, int32_t kind, uint8_t *buffer, int32_t length,
                                                 ErrorInfo *error) {
    return _HvGetInterfaceInfo(0, kind, buffer, length, error);
}

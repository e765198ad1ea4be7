// A communication library with only some of the 24 entry points (no
// _HvCheckLink, _HvFetchResult, _HvSetNotifier, _HvCreateLink,
// _HvResetInterface), each answering success: the recorder in front of it
// must lack the same ones.
#include <cstring>

#include "halven_api.h"

using namespace dornak::halven;

#if defined(_WIN32)
// C linkage keeps C++ name mangling out of the symbols, which are looked up by their plain names.
#define PARTIAL_EXPORT extern "C"
#else
// Default visibility exports the symbols even when the build hides them by default.
#define PARTIAL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
Bool succeed(ErrorInfo *error) {
    // A caller that passes no error record still gets success.
    if (error != nullptr) *error = ErrorInfo{0, 1, 0.0f};
    return 1;
}
}  // namespace

PARTIAL_EXPORT Bool HV_CALL _HvCreateLinkEx() { return 1; }
PARTIAL_EXPORT Bool HV_CALL _HvListDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    // One record is written, and only when it fits whole. The count is 1 in either case, so it
    // does not show that the buffer was filled.
    if (buffer != nullptr && capacity >= kDriverRecordSize) {
        std::memset(buffer, 0, kDriverRecordSize);
        // Four bytes: the three letters and their terminating zero.
        std::memcpy(buffer + kDriverNameOffset, "USB", 4);
        buffer[kDeviceIdOffset] = 1;
    }
    if (count != nullptr) *count = 1;
    return 1;
}
PARTIAL_EXPORT Bool HV_CALL _HvListSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    // Clears the full capacity although no session is reported, so capacity must not exceed the
    // real size of the buffer.
    if (buffer != nullptr) std::memset(buffer, 0, capacity);
    if (count != nullptr) *count = 0;
    return 1;
}
PARTIAL_EXPORT Bool HV_CALL _HvPrepareDevice(int32_t, ErrorInfo *error) { return succeed(error); }
PARTIAL_EXPORT Bool HV_CALL _HvOpenSessionMvci(int32_t, int32_t) { return 1; }
PARTIAL_EXPORT Bool HV_CALL _HvInitInterfaceMvci(int32_t, ErrorInfo *error) { return succeed(error); }
PARTIAL_EXPORT Bool HV_CALL _HvGetInterfaceInfoMvci(int32_t, int32_t, uint8_t *buffer, int32_t length,
                                                    ErrorInfo *error) {
    // The length is signed; testing it first keeps a negative one from becoming a huge size_t. The
    // letters fill the whole buffer, with no terminating zero.
    if (buffer != nullptr && length > 0) std::memset(buffer, 'P', static_cast<std::size_t>(length));
    return succeed(error);
}
PARTIAL_EXPORT Bool HV_CALL _HvSelectDevice(int32_t, int32_t, ErrorInfo *error) { return succeed(error); }
PARTIAL_EXPORT Bool HV_CALL _HvResetInterfaceMvci(int32_t, ErrorInfo *error) { return succeed(error); }
PARTIAL_EXPORT Bool HV_CALL _HvCloseSessionMvci(int32_t) { return 1; }
PARTIAL_EXPORT Bool HV_CALL _HvOpenSession(ErrorInfo *error, int32_t *openFlag) {
    if (openFlag != nullptr) *openFlag = 0;
    return succeed(error);
}
PARTIAL_EXPORT Bool HV_CALL _HvCloseSession(ErrorInfo *error) { return succeed(error); }
PARTIAL_EXPORT Bool HV_CALL _HvInitInterface(ErrorInfo *error) { return succeed(error); }
PARTIAL_EXPORT Bool HV_CALL _HvGetInterfaceInfo(int32_t, int32_t, uint8_t *buffer, int32_t length, ErrorInfo *error) {
    // A different fill byte from the Mvci variant's 'P', so the answers of the two calls can be
    // told apart.
    if (buffer != nullptr && length > 0) std::memset(buffer, 7, static_cast<std::size_t>(length));
    return succeed(error);
}
PARTIAL_EXPORT Bool HV_CALL _HvReadVoltage(int32_t, void *destination, ErrorInfo *error) {
    float volts = 11.5f;
    // Copies four bytes, as the destination is untyped and its alignment unknown. 11.5 is exact in
    // a 32-bit float, 0x41380000.
    if (destination != nullptr) std::memcpy(destination, &volts, sizeof volts);
    return succeed(error);
}
PARTIAL_EXPORT Bool HV_CALL _HvAttachEcu(int32_t, int32_t, uint8_t *record12) {
    // No length is passed, so the caller must provide at least 12 bytes.
    if (record12 != nullptr) std::memset(record12, 0, 12);
    return 1;
}
PARTIAL_EXPORT Bool HV_CALL _HvDetachEcu(int32_t) { return 1; }
PARTIAL_EXPORT Bool HV_CALL _HvLoadProtocolFile(int32_t, int32_t, const uint8_t *, int32_t, ErrorInfo *error) {
    return succeed(error);
}
PARTIAL_EXPORT void HV_CALL _HvPostCommand(int32_t, const CommandRecord *, CommandStatus *status, const uint8_t *) {
    // The function returns nothing, so the status alone carries the outcome; the command and its
    // payload are ignored.
    if (status != nullptr) *status = CommandStatus{0, 1, 0};
}

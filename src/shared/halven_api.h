// The communication library's binary interface: its records and the entry
// points that the library looks up by name. Shared by the library and by the
// simulated interface, which implements the same entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define HV_CALL __cdecl
#else
#define HV_CALL
#endif

namespace dornak::halven {

// Error record filled by most entry points.
struct ErrorInfo {
    int32_t errorPresent;  // 0 = no error
    int32_t errorCode;     // 30 = interface not reachable, 12 = re-initialisation asked, 41 = refused download
    float errorValue;      // not read by the library
};
static_assert(sizeof(ErrorInfo) == 12);

constexpr int32_t kErrorUnreachable = 30;
constexpr int32_t kErrorReinitialise = 12;
constexpr int32_t kErrorDownloadRefused = 41;
// The error codes of a command that no ECU answered.
constexpr int32_t kNoAnswerErrors[] = {4, 129, 130, 209, 212, 216};

// One entry of the session list: 285 bytes, a 32-bit state word first
// (0 free, 1 in use by some client).
constexpr std::size_t kSessionRecordSize = 285;
constexpr std::size_t kSessionListRecords = 20;
constexpr std::size_t kSessionListCapacity = kSessionRecordSize * kSessionListRecords;  // 5700

// One entry of the driver list: 154 bytes; the zero-terminated driver name
// starts at byte 50, the 32-bit device id at byte 100.
constexpr std::size_t kDriverRecordSize = 154;
constexpr std::size_t kDriverNameOffset = 50;
constexpr std::size_t kDriverNameSize = kDriverRecordSize - kDriverNameOffset;  // room up to the record end
constexpr std::size_t kDeviceIdOffset = 100;
constexpr std::size_t kDriverListRecords = 10;
constexpr std::size_t kDriverListCapacity = kDriverRecordSize * kDriverListRecords;  // 1540

#pragma pack(push, 1)
// Command descriptor handed to _HvPostCommand (little-endian).
struct CommandRecord {
    uint8_t commandCode;
    uint8_t subCode;
    uint8_t marker;  // always 0xAA
    uint8_t reserved;
    int32_t timeoutMs;
    int32_t payloadLength;
};
// Status filled by _HvPostCommand.
struct CommandStatus {
    uint16_t errorPresent;
    uint16_t errorCode;
    uint32_t resultLength;
};
#pragma pack(pop)
static_assert(sizeof(CommandRecord) == 12);
static_assert(offsetof(CommandRecord, commandCode) == 0);
static_assert(offsetof(CommandRecord, subCode) == 1);
static_assert(offsetof(CommandRecord, marker) == 2);
static_assert(offsetof(CommandRecord, timeoutMs) == 4);
static_assert(offsetof(CommandRecord, payloadLength) == 8);
static_assert(sizeof(CommandStatus) == 8);
static_assert(offsetof(CommandStatus, errorPresent) == 0);
static_assert(offsetof(CommandStatus, errorCode) == 2);
static_assert(offsetof(CommandStatus, resultLength) == 4);

constexpr uint8_t kCommandMarker = 0xAA;

// Progress routine registered with _HvSetNotifier: value 0..255.
using NotifierFn = int32_t(HV_CALL *)(int32_t value, int32_t unused);

// Booleans are one byte, true when not 0.
using Bool = uint8_t;

using HvInitInterfaceFn = Bool(HV_CALL *)(ErrorInfo *error);
using HvAttachEcuFn = Bool(HV_CALL *)(int32_t kind, int32_t one, uint8_t *record12);
using HvDetachEcuFn = Bool(HV_CALL *)(int32_t one);
using HvReadVoltageFn = Bool(HV_CALL *)(int32_t kind, void *destination, ErrorInfo *error);
using HvCheckLinkFn = Bool(HV_CALL *)(ErrorInfo *error);
using HvLoadProtocolFileFn = Bool(HV_CALL *)(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length,
                                             ErrorInfo *error);
using HvPostCommandFn = void(HV_CALL *)(int32_t one, const CommandRecord *record, CommandStatus *status,
                                        const uint8_t *payload);
using HvFetchResultFn = Bool(HV_CALL *)(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error);
using HvOpenSessionFn = Bool(HV_CALL *)(ErrorInfo *error, int32_t *openFlag);
using HvCloseSessionFn = Bool(HV_CALL *)(ErrorInfo *error);
using HvListSessionsFn = Bool(HV_CALL *)(uint8_t *buffer, uint32_t capacity, uint32_t *count);
using HvGetInterfaceInfoFn = Bool(HV_CALL *)(int32_t board, int32_t kind, uint8_t *buffer, int32_t length,
                                             ErrorInfo *error);
using HvSetNotifierFn = Bool(HV_CALL *)(NotifierFn routine, int32_t mask);
using HvCreateLinkExFn = Bool(HV_CALL *)();
using HvCreateLinkFn = Bool(HV_CALL *)();
using HvResetInterfaceFn = Bool(HV_CALL *)(ErrorInfo *error);
using HvListDriversFn = Bool(HV_CALL *)(uint8_t *buffer, uint32_t capacity, uint32_t *count);
using HvPrepareDeviceFn = Bool(HV_CALL *)(int32_t deviceId, ErrorInfo *error);
using HvInitInterfaceMvciFn = Bool(HV_CALL *)(int32_t deviceId, ErrorInfo *error);
using HvOpenSessionMvciFn = Bool(HV_CALL *)(int32_t deviceId, int32_t zero);
using HvSelectDeviceFn = Bool(HV_CALL *)(int32_t deviceId, int32_t zero, ErrorInfo *error);
using HvResetInterfaceMvciFn = Bool(HV_CALL *)(int32_t deviceId, ErrorInfo *error);
using HvCloseSessionMvciFn = Bool(HV_CALL *)(int32_t deviceId);
using HvGetInterfaceInfoMvciFn = Bool(HV_CALL *)(int32_t deviceId, int32_t kind, uint8_t *buffer, int32_t length,
                                                 ErrorInfo *error);

// The entry-point table, in one place so that the loader, fakes in tests and
// the simulated interface agree on names and types.
#define DORNAK_HALVEN_ENTRY_POINTS(X)                \
    X(_HvInitInterface, HvInitInterfaceFn)           \
    X(_HvAttachEcu, HvAttachEcuFn)                   \
    X(_HvDetachEcu, HvDetachEcuFn)                   \
    X(_HvReadVoltage, HvReadVoltageFn)               \
    X(_HvCheckLink, HvCheckLinkFn)                   \
    X(_HvLoadProtocolFile, HvLoadProtocolFileFn)     \
    X(_HvPostCommand, HvPostCommandFn)               \
    X(_HvFetchResult, HvFetchResultFn)               \
    X(_HvOpenSession, HvOpenSessionFn)               \
    X(_HvCloseSession, HvCloseSessionFn)             \
    X(_HvListSessions, HvListSessionsFn)             \
    X(_HvGetInterfaceInfo, HvGetInterfaceInfoFn)     \
    X(_HvSetNotifier, HvSetNotifierFn)               \
    X(_HvCreateLinkEx, HvCreateLinkExFn)             \
    X(_HvCreateLink, HvCreateLinkFn)                 \
    X(_HvResetInterface, HvResetInterfaceFn)         \
    X(_HvListDrivers, HvListDriversFn)               \
    X(_HvPrepareDevice, HvPrepareDeviceFn)           \
    X(_HvInitInterfaceMvci, HvInitInterfaceMvciFn)   \
    X(_HvOpenSessionMvci, HvOpenSessionMvciFn)       \
    X(_HvSelectDevice, HvSelectDeviceFn)             \
    X(_HvResetInterfaceMvci, HvResetInterfaceMvciFn) \
    X(_HvCloseSessionMvci, HvCloseSessionMvciFn)     \
    X(_HvGetInterfaceInfoMvci, HvGetInterfaceInfoMvciFn)

// File kinds of _HvLoadProtocolFile.
constexpr int32_t kFileKindKLineProtocol = 4;
constexpr int32_t kFileKindConfiguration = 5;
constexpr int32_t kFileKindCanProtocol = 22;

// Information kinds of _HvGetInterfaceInfo.
constexpr int32_t kInfoIdentification = 2;  // 30-byte text
constexpr int32_t kInfoFirmware = 7;        // 7 bytes

}  // namespace dornak::halven

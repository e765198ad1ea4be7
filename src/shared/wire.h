// What travels to the interface and through it to the ECU, named once: the
// interface's command (code, sub-code) pairs and their time-outs, the
// payload markers of the parameter commands, and the diagnostic service ids
// and negative-response codes of KWP2000 and UDS with their names. The
// library and the simulated interface both build their commands from here,
// so the two can never disagree on a number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dornak::wire {

// One command of the interface: command code and sub-code.
struct Command {
    uint8_t code;
    uint8_t sub;
};

constexpr bool operator==(Command a, Command b) { return a.code == b.code && a.sub == b.sub; }

// Command codes.
constexpr uint8_t kCodeDiagnostic = 221;  // 0xDD: ECU traffic and line control
constexpr uint8_t kCodeBlock = 255;       // block-transfer control of the interface
constexpr uint8_t kCodeLineSwitch = 0x00;

// Sub-codes of the diagnostic command code.
constexpr uint8_t kSubRequest = 1;        // initialisation, CAN request, download requests
constexpr uint8_t kSubKLineRequest = 2;   // K-line request framed with the ECU address
constexpr uint8_t kSubTransferBody = 3;   // a whole converted or segment file
constexpr uint8_t kSubExchangeMode4 = 4;  // K-line request in exchange mode 4 (protocol type 6)
constexpr uint8_t kSubBroadcast = 5;
constexpr uint8_t kSubBlockStatus = 6;  // status request of the block-transfer ECU
constexpr uint8_t kSubParameter = 255;  // line parameters, frame count, download bracket

// Under protocol type 6 every request goes with the exchange mode (line
// parameter 5) as its sub-code; on a K-line the interface takes each of the
// sub-codes 2 to 6 as a request.
constexpr uint8_t kSubExchangeModeFirst = kSubKLineRequest;
constexpr uint8_t kSubExchangeModeLast = 6;

// Sub-codes of the block command code.
constexpr uint8_t kSubBlockFrame = 3;
constexpr uint8_t kSubBlockAddress = 5;
constexpr uint8_t kSubBlockParameter = 255;

constexpr uint8_t kSubLineSwitch = 0x40;

constexpr Command kInitialise{kCodeDiagnostic, kSubRequest};
constexpr Command kCanRequest{kCodeDiagnostic, kSubRequest};
constexpr Command kKLineRequest{kCodeDiagnostic, kSubKLineRequest};
constexpr Command kTransferBody{kCodeDiagnostic, kSubTransferBody};
constexpr Command kBroadcast{kCodeDiagnostic, kSubBroadcast};
constexpr Command kBlockStatus{kCodeDiagnostic, kSubBlockStatus};
constexpr Command kParameter{kCodeDiagnostic, kSubParameter};
constexpr Command kEcuRequest{kCodeDiagnostic, kSubRequest};  // download and block-transfer requests
constexpr Command kBlockFrame{kCodeBlock, kSubBlockFrame};
constexpr Command kBlockAddress{kCodeBlock, kSubBlockAddress};
constexpr Command kBlockParameter{kCodeBlock, kSubBlockParameter};
constexpr Command kLineSwitch{kCodeLineSwitch, kSubLineSwitch};

// First payload byte of a parameter command.
constexpr uint8_t kParamLineValue = 0x0A;   // 0A value 02: line parameter 2; 0A 01 00: block status mode
constexpr uint8_t kParamFrameCount = 0x07;  // 07 n: join the next n answer frames
constexpr uint8_t kParamLineValueEnd = 0x02;
constexpr uint8_t kDownloadOpen = 0x01;  // converted download bracket under protocol type 1
constexpr uint8_t kDownloadClose = 0x00;

// Requests of the block-transfer ECU (protocol type 14), sent with
// kEcuRequest; the status request goes with kBlockStatus after the status
// mode 0A 01 00 with kBlockParameter.
constexpr uint8_t kBlockCheckSpace = 0x36;
constexpr uint8_t kBlockErase = 0x26;
constexpr uint8_t kBlockAskWrite = 0x41;
constexpr uint8_t kBlockNextWrite = 0x45;
constexpr uint8_t kBlockInternalCheck = 0x48;
constexpr uint8_t kBlockCheckWritten = 0x16;
constexpr uint8_t kBlockStatusRequest = 0x50;
constexpr uint8_t kBlockStatusMode = 0x01;
constexpr uint8_t kBlockAddressEnd = 0xFF;  // the base address goes as a2 a1 a0 FF

// The block-transfer ECU's status reply, 8 bytes without answer header:
// 01 node 03 00 05 3C status 3C. A status below 0x10 ends the operation
// (after a space check, bit 0 says that the units hold written data); 0x21
// while the ECU is busy. The library takes 0x00 after the internal check and
// after the last frame of the check pass as success and any other ended
// status as the ECU's refusal; the other values are the simulated ECU's.
constexpr std::size_t kBlockStatusReplyLength = 8;
constexpr std::size_t kBlockStatusAt = 6;
constexpr uint8_t kBlockStatusEndedBelow = 0x10;
constexpr uint8_t kBlockStatusWritten = 0x01;
constexpr uint8_t kBlockStatusOk = 0x00;
constexpr uint8_t kBlockStatusProgramFailed = 0x02;
constexpr uint8_t kBlockStatusCheckMismatch = 0x04;
constexpr uint8_t kBlockStatusCheckIncomplete = 0x06;
constexpr uint8_t kBlockStatusBusy = 0x21;

constexpr std::array<uint8_t, kBlockStatusReplyLength> blockStatusReply(uint8_t node, uint8_t status) {
    return {0x01, node, 0x03, 0x00, 0x05, 0x3C, status, 0x3C};
}

// Time-outs, in ms.
constexpr int32_t kInitFastTimeoutMs = 5000;
constexpr int32_t kInitFiveBaudTimeoutMs = 12000;
constexpr int32_t kLineParameterTimeoutMs = 1000;
constexpr int32_t kBroadcastMinTimeoutMs = 250;
constexpr int32_t kDownloadControlTimeoutMs = 500;  // download requests and the bracket
constexpr int32_t kTransferBaseTimeoutMs = 30000;   // a transfer body, before its line time
constexpr int32_t kBlockCommandTimeoutMs = 5000;
constexpr int32_t kBlockFrameTimeoutMs = 16500;
constexpr int32_t kLineSwitchTimeoutMs = 16500;
constexpr int32_t kBlockPollIntervalMs = 10;

// Addresses and response framing.
constexpr uint8_t kTesterAddress = 0xF1;
constexpr uint8_t kFunctionalAddress = 0x33;  // K-line: every ECU that answers functional requests
constexpr uint8_t kNegativeResponse = 0x7F;
constexpr uint8_t kPositiveOffset = 0x40;  // positive answer = service id + 0x40
// The interface's own negative answer 7F xx 88: no answer from the ECU.
constexpr uint8_t kNoAnswerCode = 0x88;

constexpr uint8_t positiveResponse(uint8_t sid) { return uint8_t(sid + kPositiveOffset); }

// Diagnostic services of KWP2000 (ISO 14230), UDS (ISO 14229) and OBD
// (SAE J1979): constant suffix, id, name.
#define DORNAK_SERVICE_LIST(X)                                                          \
    X(ShowCurrentData, 0x01, "ShowCurrentData")                                         \
    X(ShowFreezeFrameData, 0x02, "ShowFreezeFrameData")                                 \
    X(ShowStoredDtcs, 0x03, "ShowStoredDiagnosticTroubleCodes")                         \
    X(ClearObdDiagnosticInformation, 0x04, "ClearDiagnosticInformation (OBD)")          \
    X(RequestVehicleInformation, 0x09, "RequestVehicleInformation")                     \
    X(DiagnosticSessionControl, 0x10, "DiagnosticSessionControl")                       \
    X(EcuReset, 0x11, "ECUReset")                                                       \
    X(ReadFreezeFrameData, 0x12, "ReadFreezeFrameData")                                 \
    X(ReadDtcs, 0x13, "ReadDiagnosticTroubleCodes")                                     \
    X(ClearDiagnosticInformation, 0x14, "ClearDiagnosticInformation")                   \
    X(ReadStatusOfDtcs, 0x17, "ReadStatusOfDiagnosticTroubleCodes")                     \
    X(ReadDtcsByStatus, 0x18, "ReadDiagnosticTroubleCodesByStatus")                     \
    X(ReadDtcInformation, 0x19, "ReadDTCInformation")                                   \
    X(ReadEcuIdentification, 0x1A, "ReadEcuIdentification")                             \
    X(StopDiagnosticSession, 0x20, "StopDiagnosticSession")                             \
    X(ReadDataByLocalIdentifier, 0x21, "ReadDataByLocalIdentifier")                     \
    X(ReadDataByIdentifier, 0x22, "ReadDataByIdentifier")                               \
    X(ReadMemoryByAddress, 0x23, "ReadMemoryByAddress")                                 \
    X(ReadScalingDataByIdentifier, 0x24, "ReadScalingDataByIdentifier")                 \
    X(SecurityAccess, 0x27, "SecurityAccess")                                           \
    X(CommunicationControl, 0x28, "CommunicationControl")                               \
    X(Authentication, 0x29, "Authentication")                                           \
    X(ReadDataByPeriodicIdentifier, 0x2A, "ReadDataByPeriodicIdentifier")               \
    X(DynamicallyDefineDataIdentifier, 0x2C, "DynamicallyDefineDataIdentifier")         \
    X(WriteDataByIdentifier, 0x2E, "WriteDataByIdentifier")                             \
    X(InputOutputControlByIdentifier, 0x2F, "InputOutputControlByIdentifier")           \
    X(InputOutputControlByLocalIdentifier, 0x30, "InputOutputControlByLocalIdentifier") \
    X(RoutineControl, 0x31, "RoutineControl")                                           \
    X(RequestDownload, 0x34, "RequestDownload")                                         \
    X(RequestUpload, 0x35, "RequestUpload")                                             \
    X(TransferData, 0x36, "TransferData")                                               \
    X(RequestTransferExit, 0x37, "RequestTransferExit")                                 \
    X(RequestFileTransfer, 0x38, "RequestFileTransfer")                                 \
    X(WriteDataByLocalIdentifier, 0x3B, "WriteDataByLocalIdentifier")                   \
    X(WriteMemoryByAddress, 0x3D, "WriteMemoryByAddress")                               \
    X(TesterPresent, 0x3E, "TesterPresent")                                             \
    X(StartCommunication, 0x81, "StartCommunication")                                   \
    X(StopCommunication, 0x82, "StopCommunication")                                     \
    X(AccessTimingParameters, 0x83, "AccessTimingParameters")                           \
    X(SecuredDataTransmission, 0x84, "SecuredDataTransmission")                         \
    X(ControlDtcSetting, 0x85, "ControlDTCSetting")                                     \
    X(ResponseOnEvent, 0x86, "ResponseOnEvent")                                         \
    X(LinkControl, 0x87, "LinkControl")

// Negative-response codes (ISO 14229-1; KWP2000 uses the same values for
// the codes it has): constant suffix, code, name.
#define DORNAK_NRC_LIST(X)                                                                    \
    X(GeneralReject, 0x10, "generalReject")                                                   \
    X(ServiceNotSupported, 0x11, "serviceNotSupported")                                       \
    X(SubFunctionNotSupported, 0x12, "subFunctionNotSupported")                               \
    X(IncorrectMessageLength, 0x13, "incorrectMessageLengthOrInvalidFormat")                  \
    X(ResponseTooLong, 0x14, "responseTooLong")                                               \
    X(BusyRepeatRequest, 0x21, "busyRepeatRequest")                                           \
    X(ConditionsNotCorrect, 0x22, "conditionsNotCorrect")                                     \
    X(RequestSequenceError, 0x24, "requestSequenceError")                                     \
    X(NoResponseFromSubnetComponent, 0x25, "noResponseFromSubnetComponent")                   \
    X(FailurePreventsExecution, 0x26, "failurePreventsExecutionOfRequestedAction")            \
    X(RequestOutOfRange, 0x31, "requestOutOfRange")                                           \
    X(SecurityAccessDenied, 0x33, "securityAccessDenied")                                     \
    X(InvalidKey, 0x35, "invalidKey")                                                         \
    X(ExceedNumberOfAttempts, 0x36, "exceedNumberOfAttempts")                                 \
    X(RequiredTimeDelayNotExpired, 0x37, "requiredTimeDelayNotExpired")                       \
    X(UploadDownloadNotAccepted, 0x70, "uploadDownloadNotAccepted")                           \
    X(TransferDataSuspended, 0x71, "transferDataSuspended")                                   \
    X(GeneralProgrammingFailure, 0x72, "generalProgrammingFailure")                           \
    X(WrongBlockSequenceCounter, 0x73, "wrongBlockSequenceCounter")                           \
    X(ResponsePending, 0x78, "requestCorrectlyReceived-ResponsePending")                      \
    X(SubFunctionNotSupportedInActiveSession, 0x7E, "subFunctionNotSupportedInActiveSession") \
    X(ServiceNotSupportedInActiveSession, 0x7F, "serviceNotSupportedInActiveSession")         \
    X(RpmTooHigh, 0x81, "rpmTooHigh")                                                         \
    X(RpmTooLow, 0x82, "rpmTooLow")                                                           \
    X(EngineIsRunning, 0x83, "engineIsRunning")                                               \
    X(EngineIsNotRunning, 0x84, "engineIsNotRunning")                                         \
    X(EngineRunTimeTooLow, 0x85, "engineRunTimeTooLow")                                       \
    X(TemperatureTooHigh, 0x86, "temperatureTooHigh")                                         \
    X(TemperatureTooLow, 0x87, "temperatureTooLow")                                           \
    X(VehicleSpeedTooHigh, 0x88, "vehicleSpeedTooHigh")                                       \
    X(VehicleSpeedTooLow, 0x89, "vehicleSpeedTooLow")                                         \
    X(ThrottlePedalTooHigh, 0x8A, "throttle/PedalTooHigh")                                    \
    X(ThrottlePedalTooLow, 0x8B, "throttle/PedalTooLow")                                      \
    X(TransmissionRangeNotInNeutral, 0x8C, "transmissionRangeNotInNeutral")                   \
    X(TransmissionRangeNotInGear, 0x8D, "transmissionRangeNotInGear")                         \
    X(BrakeSwitchesNotClosed, 0x8F, "brakeSwitch(es)NotClosed")                               \
    X(ShifterLeverNotInPark, 0x90, "shifterLeverNotInPark")                                   \
    X(TorqueConverterClutchLocked, 0x91, "torqueConverterClutchLocked")                       \
    X(VoltageTooHigh, 0x92, "voltageTooHigh")                                                 \
    X(VoltageTooLow, 0x93, "voltageTooLow")

#define DORNAK_WIRE_SERVICE_CONSTANT(name, value, text) constexpr uint8_t kSid##name = value;
DORNAK_SERVICE_LIST(DORNAK_WIRE_SERVICE_CONSTANT)
#undef DORNAK_WIRE_SERVICE_CONSTANT

#define DORNAK_WIRE_NRC_CONSTANT(name, value, text) constexpr uint8_t kNrc##name = value;
DORNAK_NRC_LIST(DORNAK_WIRE_NRC_CONSTANT)
#undef DORNAK_WIRE_NRC_CONSTANT

// Sub-function values of the services above, for the tester and the
// simulated ECUs alike. Bit 7 of a UDS sub-function asks the ECU not to send
// its positive answer (suppressPosRspMsgIndicationBit).
constexpr uint8_t kSuppressPositiveResponse = 0x80;
constexpr uint8_t kSubFunctionMask = 0x7F;

// DiagnosticSessionControl: UDS session types, and KWP2000's
// StartDiagnosticSession values (diagnosticMode).
constexpr uint8_t kSessionDefault = 0x01;
constexpr uint8_t kSessionProgramming = 0x02;
constexpr uint8_t kSessionExtended = 0x03;
constexpr uint8_t kKwpSessionStandard = 0x81;
constexpr uint8_t kKwpSessionProgramming = 0x85;
constexpr uint8_t kKwpSessionAdjustment = 0x86;
constexpr uint8_t kKwpSessionExtended = 0x89;

// ECUReset reset types.
constexpr uint8_t kResetHard = 0x01;
constexpr uint8_t kResetSoft = 0x03;

// RoutineControl control types.
constexpr uint8_t kRoutineStart = 0x01;
constexpr uint8_t kRoutineStop = 0x02;
constexpr uint8_t kRoutineResults = 0x03;

// ReadDTCInformation report types; the DTC groups that stand for every DTC
// (UDS three bytes, KWP2000 two); KWP2000's ReadDTCsByStatus status request.
constexpr uint8_t kReportNumberOfDtcByStatusMask = 0x01;
constexpr uint8_t kReportDtcByStatusMask = 0x02;
constexpr uint8_t kDtcStatusAvailabilityAll = 0xFF;  // the status bits an ECU reports
constexpr uint32_t kDtcGroupAll = 0xFFFFFF;
constexpr uint16_t kKwpDtcGroupAll = 0xFF00;
constexpr uint8_t kKwpDtcStatusStored = 0x00;  // stored DTCs with their status

// TesterPresent: UDS's zero sub-function; KWP2000's responseRequired 01
// (answered) and 02 (not answered).
constexpr uint8_t kTesterPresentZero = 0x00;
constexpr uint8_t kKwpTesterPresentAnswer = 0x01;
constexpr uint8_t kKwpTesterPresentSilent = 0x02;

// SecurityAccess: level N asks for its seed with the odd value 2N-1 and
// sends its key with the even value 2N, N from 1 to 63.
constexpr int kSecurityLevelFirst = 1;
constexpr int kSecurityLevelLast = 63;
constexpr uint8_t securitySeedRequest(int level) { return uint8_t(2 * level - 1); }
constexpr uint8_t securityKeySend(int level) { return uint8_t(2 * level); }
constexpr bool isSecuritySeedRequest(uint8_t sub) { return (sub & 0x01) != 0; }
// The level of a seed request or key send.
constexpr int securityLevel(uint8_t sub) { return (sub + 1) / 2; }

// The name of a service id, empty when it is not in the list.
constexpr std::string_view serviceName(uint8_t sid) {
    switch (sid) {
#define DORNAK_WIRE_SERVICE_CASE(name, value, text) \
    case value:                                     \
        return text;
        DORNAK_SERVICE_LIST(DORNAK_WIRE_SERVICE_CASE)
#undef DORNAK_WIRE_SERVICE_CASE
    default:
        return {};
    }
}

// The name of a negative-response code, empty when it is not in the list.
constexpr std::string_view nrcName(uint8_t nrc) {
    switch (nrc) {
#define DORNAK_WIRE_NRC_CASE(name, value, text) \
    case value:                                 \
        return text;
        DORNAK_NRC_LIST(DORNAK_WIRE_NRC_CASE)
#undef DORNAK_WIRE_NRC_CASE
    default:
        return {};
    }
}

}  // namespace dornak::wire

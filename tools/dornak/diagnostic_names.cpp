#include "diagnostic_names.h"

#include <cstdio>

namespace dornak::cli {

std::string_view nrcName(uint8_t nrc) {
    switch (nrc) {
        case 0x10: return "generalReject";
        case 0x11: return "serviceNotSupported";
        case 0x12: return "subFunctionNotSupported";
        case 0x13: return "incorrectMessageLengthOrInvalidFormat";
        case 0x14: return "responseTooLong";
        case 0x21: return "busyRepeatRequest";
        case 0x22: return "conditionsNotCorrect";
        case 0x24: return "requestSequenceError";
        case 0x25: return "noResponseFromSubnetComponent";
        case 0x26: return "failurePreventsExecutionOfRequestedAction";
        case 0x31: return "requestOutOfRange";
        case 0x33: return "securityAccessDenied";
        case 0x35: return "invalidKey";
        case 0x36: return "exceedNumberOfAttempts";
        case 0x37: return "requiredTimeDelayNotExpired";
        case 0x70: return "uploadDownloadNotAccepted";
        case 0x71: return "transferDataSuspended";
        case 0x72: return "generalProgrammingFailure";
        case 0x73: return "wrongBlockSequenceCounter";
        case 0x78: return "requestCorrectlyReceived-ResponsePending";
        case 0x7E: return "subFunctionNotSupportedInActiveSession";
        case 0x7F: return "serviceNotSupportedInActiveSession";
        case 0x81: return "rpmTooHigh";
        case 0x82: return "rpmTooLow";
        case 0x83: return "engineIsRunning";
        case 0x84: return "engineIsNotRunning";
        case 0x85: return "engineRunTimeTooLow";
        case 0x86: return "temperatureTooHigh";
        case 0x87: return "temperatureTooLow";
        case 0x88: return "vehicleSpeedTooHigh";
        case 0x89: return "vehicleSpeedTooLow";
        case 0x8A: return "throttle/PedalTooHigh";
        case 0x8B: return "throttle/PedalTooLow";
        case 0x8C: return "transmissionRangeNotInNeutral";
        case 0x8D: return "transmissionRangeNotInGear";
        case 0x8F: return "brakeSwitch(es)NotClosed";
        case 0x90: return "shifterLeverNotInPark";
        case 0x91: return "torqueConverterClutchLocked";
        case 0x92: return "voltageTooHigh";
        case 0x93: return "voltageTooLow";
        default: return "";
    }
}

std::string_view serviceName(uint8_t sid) {
    switch (sid) {
        case 0x01: return "ShowCurrentData";
        case 0x02: return "ShowFreezeFrameData";
        case 0x03: return "ShowStoredDiagnosticTroubleCodes";
        case 0x04: return "ClearDiagnosticInformation (OBD)";
        case 0x09: return "RequestVehicleInformation";
        case 0x10: return "DiagnosticSessionControl";
        case 0x11: return "ECUReset";
        case 0x12: return "ReadFreezeFrameData";
        case 0x13: return "ReadDiagnosticTroubleCodes";
        case 0x14: return "ClearDiagnosticInformation";
        case 0x17: return "ReadStatusOfDiagnosticTroubleCodes";
        case 0x18: return "ReadDiagnosticTroubleCodesByStatus";
        case 0x19: return "ReadDTCInformation";
        case 0x1A: return "ReadEcuIdentification";
        case 0x20: return "StopDiagnosticSession";
        case 0x21: return "ReadDataByLocalIdentifier";
        case 0x22: return "ReadDataByIdentifier";
        case 0x23: return "ReadMemoryByAddress";
        case 0x24: return "ReadScalingDataByIdentifier";
        case 0x27: return "SecurityAccess";
        case 0x28: return "CommunicationControl";
        case 0x29: return "Authentication";
        case 0x2A: return "ReadDataByPeriodicIdentifier";
        case 0x2C: return "DynamicallyDefineDataIdentifier";
        case 0x2E: return "WriteDataByIdentifier";
        case 0x2F: return "InputOutputControlByIdentifier";
        case 0x30: return "InputOutputControlByLocalIdentifier";
        case 0x31: return "RoutineControl";
        case 0x34: return "RequestDownload";
        case 0x35: return "RequestUpload";
        case 0x36: return "TransferData";
        case 0x37: return "RequestTransferExit";
        case 0x38: return "RequestFileTransfer";
        case 0x3B: return "WriteDataByLocalIdentifier";
        case 0x3D: return "WriteMemoryByAddress";
        case 0x3E: return "TesterPresent";
        case 0x81: return "StartCommunication";
        case 0x82: return "StopCommunication";
        case 0x83: return "AccessTimingParameters";
        case 0x84: return "SecuredDataTransmission";
        case 0x85: return "ControlDTCSetting";
        case 0x86: return "ResponseOnEvent";
        case 0x87: return "LinkControl";
        default: return "";
    }
}

std::vector<std::string> udsDtcStatusNames(uint8_t status) {
    static constexpr const char *kBits[8] = {
        "testFailed",
        "testFailedThisOperationCycle",
        "pendingDTC",
        "confirmedDTC",
        "testNotCompletedSinceLastClear",
        "testFailedSinceLastClear",
        "testNotCompletedThisOperationCycle",
        "warningIndicatorRequested",
    };
    std::vector<std::string> names;
    for (int bit = 0; bit < 8; ++bit)
        if ((status >> bit & 1) != 0) names.emplace_back(kBits[bit]);
    return names;
}

std::vector<std::string> kwpDtcStatusNames(uint8_t status) {
    static constexpr const char *kStorage[4] = {"noFaultStored", "notPresentAtRequest", "maturing", "presentAtRequest"};
    std::vector<std::string> names;
    if ((status & 0x80) != 0) names.emplace_back("warningLamp");
    names.emplace_back(kStorage[status >> 5 & 0x03]);
    if ((status & 0x10) != 0) names.emplace_back("testNotComplete");
    if ((status & 0x0F) != 0) names.push_back("symptom " + std::to_string(status & 0x0F));
    return names;
}

std::string dtcText(uint32_t code, int bytes) {
    static constexpr char kLetters[] = {'P', 'C', 'B', 'U'};
    char text[16];
    if (bytes >= 3) {
        uint32_t first = code >> 8 & 0xFFFF;
        std::snprintf(text, sizeof text, "%c%04X-%02X", kLetters[first >> 14 & 3], first & 0x3FFF, code & 0xFF);
    } else {
        std::snprintf(text, sizeof text, "%c%04X", kLetters[code >> 14 & 3], code & 0x3FFF);
    }
    return text;
}

}  // namespace dornak::cli

/*
 * Turns raw diagnostic bytes into the text that a user sees. The two KWP2000 lookups hold just the
 * values whose meaning differs and pass the rest on to the UDS lookups, which in turn ask the wire
 * tables, so an id that none of them knows ends as the wire tables' own answer. The DTC functions
 * work by bit position alone and keep no state. Their inputs are not rejected: surplus high bits
 * of a code are masked away.
 */
#include "diagnostic_names.h"

#include <cstdio>

#include "wire.h"

namespace dornak::cli {

// Both come from the wire constants' lists that the library and the
// simulated interface use too.
std::string_view nrcName(uint8_t nrc) { return wire::nrcName(nrc); }

std::string_view serviceName(uint8_t sid) { return wire::serviceName(sid); }

// KWP2000 services (ISO 14230-3), for requests on a K-line: the names that
// differ from UDS's for the same id, else the UDS name.
std::string_view kwpServiceName(uint8_t sid) {
    switch (sid) {
    case 0x10:
        return "StartDiagnosticSession";
    case 0x22:
        return "ReadDataByCommonIdentifier";
    case 0x26:
        return "SetDataRates";
    case 0x2C:
        return "DynamicallyDefineLocalIdentifier";
    case 0x2E:
        return "WriteDataByCommonIdentifier";
    case 0x2F:
        return "InputOutputControlByCommonIdentifier";
    case 0x31:
        return "StartRoutineByLocalIdentifier";
    case 0x32:
        return "StopRoutineByLocalIdentifier";
    case 0x33:
        return "RequestRoutineResultsByLocalIdentifier";
    case 0x38:
        return "StartRoutineByAddress";
    case 0x39:
        return "StopRoutineByAddress";
    case 0x3A:
        return "RequestRoutineResultsByAddress";
    default:
        // Ids that mean the same in both protocols land here, so a new case is needed just where
        // KWP2000 has its own name.
        return serviceName(sid);
    }
}

// KWP2000 negative response codes where they differ from ISO 14229-1's.
std::string_view kwpNrcName(uint8_t nrc) {
    switch (nrc) {
    case 0x12:
        return "subFunctionNotSupported-invalidFormat";
    case 0x22:
        return "conditionsNotCorrectOrRequestSequenceError";
    case 0x23:
        return "routineNotComplete";
    case 0x40:
        return "downloadNotAccepted";
    case 0x41:
        return "improperDownloadType";
    case 0x42:
        return "canNotDownloadToSpecifiedAddress";
    case 0x43:
        return "canNotDownloadNumberOfBytesRequested";
    case 0x50:
        return "uploadNotAccepted";
    case 0x51:
        return "improperUploadType";
    case 0x52:
        return "canNotUploadFromSpecifiedAddress";
    case 0x53:
        return "canNotUploadNumberOfBytesRequested";
    case 0x71:
        return "transferSuspended";
    case 0x72:
        return "transferAborted";
    case 0x74:
        return "illegalAddressInBlockTransfer";
    case 0x75:
        return "illegalByteCountInBlockTransfer";
    case 0x76:
        return "illegalBlockTransferType";
    case 0x77:
        return "blockTransferDataChecksumError";
    case 0x78:
        return "requestCorrectlyReceived-ResponsePending";
    case 0x79:
        return "incorrectByteCountDuringBlockTransfer";
    case 0x80:
        return "serviceNotSupportedInActiveDiagnosticSession";
    default:
        return nrcName(nrc);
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
    // The bit number is also the index into kBits, so the table's order must stay that of the
    // status bits. 0x28 has bits 3 and 5 set and gives confirmedDTC, then
    // testFailedSinceLastClear; 0 gives an empty list.
    for (int bit = 0; bit < 8; ++bit)
        if ((status >> bit & 1) != 0) names.emplace_back(kBits[bit]);
    return names;
}

std::vector<std::string> kwpDtcStatusNames(uint8_t status) {
    static constexpr const char *kStorage[4] = {"noFaultStored", "notPresentAtRequest", "maturing", "presentAtRequest"};
    std::vector<std::string> names;
    if ((status & 0x80) != 0) names.emplace_back("warningLamp");
    // The mask drops the lamp bit that the shift leaves above the two state bits: 0xE0 >> 5 is 7,
    // and 7 & 3 is 3. One state name is added whatever the status, so the list is never empty;
    // 0x00 gives noFaultStored.
    names.emplace_back(kStorage[status >> 5 & 0x03]);
    if ((status & 0x10) != 0) names.emplace_back("testNotComplete");
    // Symptom 0 adds no entry. The number is printed in decimal, so 0x0F shows as "symptom 15".
    if ((status & 0x0F) != 0) names.push_back("symptom " + std::to_string(status & 0x0F));
    return names;
}

std::string dtcText(uint32_t code, int bytes) {
    static constexpr char kLetters[] = {'P', 'C', 'B', 'U'};
    char text[16];
    if (bytes >= 3) {
        // The failure type is shifted out first, which leaves the same layout as a two-byte code:
        // 0x452311 gives 0x4523, whose top bits 01 pick C and whose other 14 bits print as 0523,
        // so the text is "C0523-11".
        uint32_t first = code >> 8 & 0xFFFF;
        std::snprintf(text, sizeof text, "%c%04X-%02X", kLetters[first >> 14 & 3], first & 0x3FFF, code & 0xFF);
    } else {
        // For example 0x9234 has top bits 10, which pick B, and the rest is 0x1234: "B1234".
        std::snprintf(text, sizeof text, "%c%04X", kLetters[code >> 14 & 3], code & 0x3FFF);
    }
    return text;
}

}  // namespace dornak::cli

#include "diagnostic_names.h"

#include <cstdio>

#include "wire.h"

namespace dornak::cli {

// Both come from the wire constants' lists that the library and the
// simulated interface use too.
std::string_view nrcName(uint8_t nrc) { return wire::nrcName(nrc); }

std::string_view serviceName(uint8_t sid) { return wire::serviceName(sid); }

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

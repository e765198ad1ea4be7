// The names of diagnostic services, negative response codes and DTC status
// bits (UDS, ISO 14229-1; KWP2000, ISO 14230-3; the OBD modes), and the DTC
// code texts. This is the one table of each that the host's output uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dornak::cli {

// Name of a request service id, or "" when unknown.
std::string_view serviceName(uint8_t sid);

// ISO 14229-1 name of a negative response code, or "" when it has none here.
std::string_view nrcName(uint8_t nrc);

// The KWP2000 (ISO 14230-3) names, for a K-line: where they differ from
// UDS's for the same value, else the UDS name.
std::string_view kwpServiceName(uint8_t sid);
std::string_view kwpNrcName(uint8_t nrc);

// Names of the set bits of a UDS DTC status byte, bit 0 first:
// 0x09 -> {"testFailed", "confirmedDTC"}.
std::vector<std::string> udsDtcStatusNames(uint8_t status);

// A KWP2000 DTC status byte: bit 7 the warning lamp, bits 6-5 the storage
// state, bit 4 the readiness flag, bits 3-0 the fault symptom. 0xE0 ->
// {"warningLamp", "presentAtRequest"}; symptoms show as "symptom 4".
std::vector<std::string> kwpDtcStatusNames(uint8_t status);

// The usual text of a DTC: the two top bits pick the system letter (P, C, B,
// U), the rest are the digits. Two bytes: 0x0130 -> "P0130"; three bytes (UDS,
// the last one the failure type): 0x012345 -> "P0123-45", 0xC01000 -> "U0010-00".
std::string dtcText(uint32_t code, int bytes);

}  // namespace dornak::cli

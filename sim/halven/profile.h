// The simulated device's profile: what the interface reports about itself and
// which ECUs sit behind it. Loaded from JSON (format and example in
// sim/halven/README.md); the built-in default is itself a JSON text read by
// the same parser, so both stay in one format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace dornak::sim {

struct DriverEntry {
    std::string name;
    int32_t deviceId = 0;
    bool prepareFails = false;
    bool openFails = false;
    bool initFails = false;
    bool identifyFails = false;
    bool selectFails = false;
};

enum class EcuType { Kwp, Uds, BlockFlash };

struct DtcEntry {
    uint32_t code = 0;  // 16 bits for K-line ECUs, 24 bits for UDS ECUs
    uint8_t status = 0;
};

struct PendingRule {
    int32_t count = 0;       // response-pending answers (7F sid 78) before the final one
    int32_t intervalMs = 0;  // time between them
};

struct Routine {
    Bytes result;          // routine status record of the positive answer
    bool secured = false;  // needs security access
};

struct MemoryRange {
    uint32_t start = 0;
    uint32_t size = 0;
};

struct EcuProfile {
    std::string name;
    EcuType type = EcuType::Kwp;
    // Lines the ECU is wired to: K-line codes, or CAN line names where a
    // trailing "/alt" means the alternative line setting. Empty: any K-line
    // for a K-line ECU.
    std::vector<int32_t> klineCodes;
    std::vector<std::string> canLines;
    // K-line
    uint8_t address = 0x10;
    int32_t baud = 0;  // 0: 10400 or 9600
    Bytes keyBytes{0xEF, 0x8F};
    bool functional = true;                          // answers the functional address 0x33
    std::map<uint8_t, Bytes> identification;         // 1A xx
    std::map<uint8_t, std::vector<Bytes>> localIds;  // 21 xx; several entries = several frames
    std::map<uint8_t, Bytes> obdPids;                // 01 xx
    // CAN
    uint32_t requestId = 0x7E0;
    uint32_t responseId = 0x7E8;
    uint32_t functionalId = 0x7DF;
    bool extendedIds = false;
    int32_t bitrate = 500000;
    std::optional<uint8_t> extendedAddress;   // target address byte of extended addressing
    std::optional<uint8_t> addressExtension;  // address extension byte (mixed addressing)
    std::map<uint16_t, Bytes> dids;
    std::vector<uint16_t> writableDids;
    std::map<uint16_t, Routine> routines;
    // Both
    std::vector<DtcEntry> dtcs;
    Bytes seed{0x11, 0x22, 0x33, 0x44};  // 2 bytes used by K-line ECUs
    std::string keyAlgorithm = "xor";    // "xor", "add" or "none" (key = seed)
    uint32_t keyConstant = 0x5A5AA5A5;
    int32_t maxKeyAttempts = 3;
    int32_t responseDelayMs = 0;
    // ISO-TP flow control of a CAN ECU: block size, STmin byte and the time
    // from a first frame (or a block) to its flow control.
    uint8_t isoTpBlockSize = 0;
    uint8_t isoTpStMin = 0;
    int32_t flowControlUs = 0;
    int32_t byteGapMs = 0;                           // K-line: gap between the ECU's bytes
    std::map<uint8_t, PendingRule> responsePending;  // by service id
    // UDS download
    uint32_t maxBlockLength = 0x0402;
    bool downloadNeedsProgrammingSession = true;
    bool downloadNeedsSecurity = true;
    std::vector<uint8_t> dataFormats{0x00};
    std::vector<MemoryRange> memoryRanges;  // empty: any address
    // Block flash
    uint32_t flashBase = 0x00A04000;
    int32_t busyMs = 20;
    int32_t eraseBusyMs = 40;
};

struct Profile {
    std::string identification;  // at most 30 characters
    Bytes firmware;              // 7 bytes
    std::map<int32_t, float> voltages;
    std::vector<DriverEntry> drivers;
    bool realTime = false;         // bus-timing model: sleep for bus and ECU times
    int32_t adapterLatencyUs = 0;  // before each CAN frame that the interface sends
    std::vector<EcuProfile> ecus;
};

// Parses a profile; on failure returns nullopt and puts the reason in error.
std::optional<Profile> parseProfile(const std::string &json, std::string &error);
// Parses a driver list (the "drivers" array of a profile).
std::optional<std::vector<DriverEntry>> parseDrivers(const std::string &json, std::string &error);

const std::string &defaultProfileJson();
Profile defaultProfile();

}  // namespace dornak::sim

/*
 * Turns JSON text into a checked Profile, the description of the simulated interface, its drivers
 * and its ECUs. Text is parsed into a JSON tree, the readers walk it from the top object down to
 * each ECU, and small typed helpers fetch, convert and range-check the single values. The readers
 * share no state and report a bad value by throwing; the two public parse functions catch that and
 * hand back nullopt with a message, so a profile is accepted whole or not at all. The built-in
 * profile is kept as JSON and takes the same path, so it has to meet the same checks.
 */
#include "profile.h"
#include <algorithm>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace dornak::sim {

using nlohmann::json;

namespace {

// Carries the message that ends up in the caller's error string. Deriving from std::runtime_error
// lets the parse functions catch it together with the JSON library's own exceptions through
// std::exception.
struct ProfileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Numbers may be given as JSON numbers or as text ("0x7E0", "2016").
uint32_t toUint(const json &value, const std::string &what) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // An unsigned JSON number above the int64_t range turns negative in this conversion, so
        // the v < 0 test refuses it along with real negatives.
        int64_t v = value.get<int64_t>();
        if (v < 0 || v > 0xFFFFFFFFll) throw ProfileError(what + ": out of range");
        return static_cast<uint32_t>(v);
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // Base 0 lets the prefix choose the base: "0x7E0" and "2016" both give 2016, while a
        // leading zero means octal, so "010" gives 8. Comparing used with the length refuses
        // trailing text such as "12ab". "-1" wraps to a huge value and fails the limit. An
        // exception from stoull is swallowed so that all bad texts reach the one error below.
        try {
            std::size_t used = 0;
            unsigned long long v = std::stoull(text, &used, 0);
            if (used == text.size() && v <= 0xFFFFFFFFull) return static_cast<uint32_t>(v);
        } catch (const std::exception &) {}
    }
    throw ProfileError(what + ": not a number");
}

// The fallback stands in only for an absent key and is not tested against max. A key that is
// present but null or malformed is an error, so callers that allow null test for it first.
uint32_t getUint(const json &object, const char *key, uint32_t fallback, uint32_t max = 0xFFFFFFFFu) {
    if (!object.contains(key)) return fallback;
    uint32_t v = toUint(object.at(key), key);
    if (v > max) throw ProfileError(std::string(key) + ": out of range");
    return v;
}

// Takes JSON integers only, negative ones included. Text such as "0x10", which getUint accepts, is
// refused here.
int32_t getInt(const json &object, const char *key, int32_t fallback) {
    if (!object.contains(key)) return fallback;
    const json &v = object.at(key);
    if (!v.is_number_integer()) throw ProfileError(std::string(key) + ": not an integer");
    return v.get<int32_t>();
}

// Needs a real true or false; 0, 1 and "true" are refused.
bool getBool(const json &object, const char *key, bool fallback) {
    if (!object.contains(key)) return fallback;
    const json &v = object.at(key);
    if (!v.is_boolean()) throw ProfileError(std::string(key) + ": not a boolean");
    return v.get<bool>();
}

// Byte strings: hex text ("F1 90"), or "ascii:TEXT" for readable values.
Bytes toBytes(const json &value, const std::string &what) {
    if (!value.is_string()) throw ProfileError(what + ": not a text");
    std::string text = value.get<std::string>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The 6 skips "ascii:"; the rest is taken byte for byte with no terminator, and "ascii:" alone
    // gives an empty string of bytes.
    if (text.rfind("ascii:", 0) == 0) return Bytes(text.begin() + 6, text.end());
    auto bytes = fromHex(text);
    if (!bytes) throw ProfileError(what + ": not hex");
    return *bytes;
}

template <typename Key>
Key toKey(const std::string &text, uint32_t max, const std::string &what) {
    // Object keys are hex without a prefix, so "80" means 0x80 here, whereas toUint would read the
    // text "80" as decimal. One or two bytes are joined big-endian: "F190" becomes 0xF190. Callers
    // pass the largest value of Key as max, which keeps the final cast lossless; "0100" is refused
    // for a one-byte key.
    auto bytes = fromHex(text);
    if (!bytes || bytes->empty() || bytes->size() > 2) throw ProfileError(what + ": bad key " + text);
    uint32_t v = readBe(bytes->data(), bytes->size());
    if (v > max) throw ProfileError(what + ": key out of range " + text);
    return static_cast<Key>(v);
}

// Serves both the "drivers" member of a profile and a driver list parsed alone. An empty array is
// valid and gives an empty list.
std::vector<DriverEntry> readDrivers(const json &array) {
    if (!array.is_array()) throw ProfileError("drivers: not an array");
    std::vector<DriverEntry> drivers;
    for (const json &d : array) {
        // The order of the tests matters: contains and at are reached only for an object, and
        // is_string only once the name is known to exist.
        if (!d.is_object() || !d.contains("name") || !d.at("name").is_string())
            throw ProfileError("drivers: each entry needs a name");
        DriverEntry e;
        e.name = d.at("name").get<std::string>();
        // At most 49 bytes pass, which leaves room for a terminator in a 50-byte field.
        if (e.name.size() >= 50) throw ProfileError("drivers: name too long");
        e.deviceId = getInt(d, "deviceId", 0);
        e.prepareFails = getBool(d, "prepareFails", false);
        e.openFails = getBool(d, "openFails", false);
        e.initFails = getBool(d, "initFails", false);
        e.identifyFails = getBool(d, "identifyFails", false);
        e.selectFails = getBool(d, "selectFails", false);
        drivers.push_back(e);
    }
    return drivers;
}

// Starts from a default EcuProfile and passes its own fields as fallbacks, so most absent keys
// keep the struct's defaults. The type is settled first because the default lines, the trouble
// code width and the seed length depend on it.
EcuProfile readEcu(const json &e) {
    if (!e.is_object()) throw ProfileError("ecus: each entry must be an object");
    EcuProfile ecu;
    ecu.name = e.value("name", std::string());
    if (ecu.name.empty()) throw ProfileError("ecus: each entry needs a name");
    std::string type = e.value("type", std::string("kwp"));
    if (type == "kwp")
        ecu.type = EcuType::Kwp;
    else if (type == "uds")
        ecu.type = EcuType::Uds;
    else if (type == "blockflash")
        ecu.type = EcuType::BlockFlash;
    else
        throw ProfileError("ecus: unknown type " + type);
    const std::string where = "ecu " + ecu.name;

    if (e.contains("lines")) {
        for (const json &l : e.at("lines")) {
            // The JSON type tells the two kinds of line apart: 1 is a K-line code, "C01" a CAN
            // line name. Both kinds may stand in one list.
            if (l.is_number_integer())
                ecu.klineCodes.push_back(l.get<int32_t>());
            else if (l.is_string())
                ecu.canLines.push_back(l.get<std::string>());
            else
                throw ProfileError(where + ": lines holds K-line codes or CAN line names");
        }
    }
    // A CAN ECU with no line named is put on both. A KWP ECU keeps its list empty instead, and
    // klineEcusOnLine takes an empty list of codes as a match for every K-line code.
    if (ecu.type != EcuType::Kwp && ecu.canLines.empty()) ecu.canLines = {"C01", "C02"};

    ecu.address = static_cast<uint8_t>(getUint(e, "address", ecu.address, 0xFF));
    ecu.baud = getInt(e, "baud", ecu.baud);
    if (e.contains("keyBytes")) ecu.keyBytes = toBytes(e.at("keyBytes"), where + " keyBytes");
    // Tested outside the condition, so the default is covered too. The five-baud initialisation
    // sends the key bytes and echoes the second one inverted, hence exactly two.
    if (ecu.keyBytes.size() != 2) throw ProfileError(where + ": keyBytes needs 2 bytes");
    ecu.functional = getBool(e, "functional", ecu.functional);
    if (e.contains("identification"))
        for (auto &[k, v] : e.at("identification").items())
            ecu.identification[toKey<uint8_t>(k, 0xFF, where)] = toBytes(v, where + " identification");
    if (e.contains("localIds")) {
        for (auto &[k, v] : e.at("localIds").items()) {
            // Each identifier holds a list of answer frames. A plain text is a list of one, and an
            // array gives one frame per element, as "02" does in the built-in profile with three.
            // An empty array is refused, so every stored identifier has at least one frame.
            auto &frames = ecu.localIds[toKey<uint8_t>(k, 0xFF, where)];
            if (v.is_array())
                for (const json &f : v) frames.push_back(toBytes(f, where + " localIds"));
            else
                frames.push_back(toBytes(v, where + " localIds"));
            if (frames.empty()) throw ProfileError(where + ": localIds entry without frames");
        }
    }
    if (e.contains("obdPids"))
        for (auto &[k, v] : e.at("obdPids").items())
            ecu.obdPids[toKey<uint8_t>(k, 0xFF, where)] = toBytes(v, where + " obdPids");

    ecu.requestId = getUint(e, "requestId", ecu.requestId);
    ecu.responseId = getUint(e, "responseId", ecu.responseId);
    ecu.extendedIds = getBool(e, "extendedIds", ecu.extendedIds);
    // extendedIds must be read before this line, as it picks both the default functional
    // identifier and the limit below: 11 bits (0x7FF) or 29 bits (0x1FFFFFFF).
    ecu.functionalId = getUint(e, "functionalId", ecu.extendedIds ? 0x18DB33F1u : 0x7DFu);
    uint32_t idMax = ecu.extendedIds ? 0x1FFFFFFFu : 0x7FFu;
    if (ecu.requestId > idMax || ecu.responseId > idMax || ecu.functionalId > idMax)
        throw ProfileError(where + ": identifier too wide");
    ecu.bitrate = getInt(e, "bitrate", ecu.bitrate);
    // An explicit null counts as absent and leaves the field as it was, which differs from address
    // 0.
    if (e.contains("extendedAddress") && !e.at("extendedAddress").is_null())
        ecu.extendedAddress = static_cast<uint8_t>(getUint(e, "extendedAddress", 0, 0xFF));
    if (e.contains("addressExtension") && !e.at("addressExtension").is_null())
        ecu.addressExtension = static_cast<uint8_t>(getUint(e, "addressExtension", 0, 0xFF));
    if (e.contains("dids"))
        for (auto &[k, v] : e.at("dids").items())
            ecu.dids[toKey<uint16_t>(k, 0xFFFF, where)] = toBytes(v, where + " dids");
    if (e.contains("writableDids"))
        for (const json &k : e.at("writableDids")) {
            // An identifier may be listed as writable without having a value in dids; the built-in
            // profile does this with F198.
            if (!k.is_string()) throw ProfileError(where + ": writableDids holds hex texts");
            ecu.writableDids.push_back(toKey<uint16_t>(k.get<std::string>(), 0xFFFF, where));
        }
    if (e.contains("routines"))
        for (auto &[k, v] : e.at("routines").items()) {
            Routine r;
            // Without "result" the routine keeps an empty result, and without "secured" it is
            // open.
            if (v.contains("result")) r.result = toBytes(v.at("result"), where + " routine result");
            r.secured = getBool(v, "secured", false);
            ecu.routines[toKey<uint16_t>(k, 0xFFFF, where)] = r;
        }

    if (e.contains("dtcs"))
        for (const json &d : e.at("dtcs")) {
            DtcEntry dtc;
            // KWP trouble codes are two bytes wide, those of the other types three, so 0x012345 is
            // refused for a KWP ECU.
            dtc.code = getUint(d, "code", 0, ecu.type == EcuType::Kwp ? 0xFFFFu : 0xFFFFFFu);
            dtc.status = static_cast<uint8_t>(getUint(d, "status", 0, 0xFF));
            ecu.dtcs.push_back(dtc);
        }
    if (e.contains("security")) {
        const json &s = e.at("security");
        if (s.contains("seed")) ecu.seed = toBytes(s.at("seed"), where + " seed");
        // The name is checked here, while the profile is read, so a misspelt algorithm fails at
        // once and names the ECU.
        ecu.keyAlgorithm = s.value("algorithm", ecu.keyAlgorithm);
        if (ecu.keyAlgorithm != "xor" && ecu.keyAlgorithm != "add" && ecu.keyAlgorithm != "none")
            throw ProfileError(where + ": unknown key algorithm " + ecu.keyAlgorithm);
        ecu.keyConstant = getUint(s, "constant", ecu.keyConstant);
        ecu.maxKeyAttempts = getInt(s, "maxAttempts", ecu.maxKeyAttempts);
    }
    // The length test makes sure that resize can only shorten: a KWP seed "12 34 56 78" becomes 12
    // 34, and a seed below the needed length is an error, never padded with zeros. It runs without
    // a "security" section too, so the default seed must be long enough for either size.
    std::size_t seedSize = ecu.type == EcuType::Kwp ? 2 : 4;
    if (ecu.seed.size() < seedSize) throw ProfileError(where + ": seed too short");
    ecu.seed.resize(seedSize);
    ecu.responseDelayMs = getInt(e, "responseDelayMs", ecu.responseDelayMs);
    // klineRequest drops the answer of an ECU whose gap exceeds the P1 in force, so a large value
    // here makes the ECU seem silent on the K-line.
    ecu.byteGapMs = static_cast<int32_t>(getUint(e, "byteGapMs", 0, 60000));
    if (e.contains("isoTp")) {
        const json &t = e.at("isoTp");
        ecu.isoTpBlockSize = static_cast<uint8_t>(getUint(t, "blockSize", 0, 0xFF));
        ecu.isoTpStMin = static_cast<uint8_t>(getUint(t, "stMin", 0, 0xFF));
        ecu.flowControlUs = static_cast<int32_t>(getUint(t, "flowControlUs", 0, 60000000));
    }
    if (e.contains("responsePending"))
        for (auto &[k, v] : e.at("responsePending").items()) {
            PendingRule rule;
            // An empty rule object means one pending answer with an interval of 100 ms.
            rule.count = getInt(v, "count", 1);
            rule.intervalMs = getInt(v, "intervalMs", 100);
            ecu.responsePending[toKey<uint8_t>(k, 0xFF, where)] = rule;
        }
    if (e.contains("download")) {
        const json &d = e.at("download");
        ecu.maxBlockLength = getUint(d, "maxBlockLength", ecu.maxBlockLength, 0xFFFF);
        // The UDS block length counts the service byte and the block counter, so 3 is the least
        // that still carries a data byte.
        if (ecu.maxBlockLength < 3) throw ProfileError(where + ": maxBlockLength below 3");
        // Both conditions fall back to true, not to the struct's value, so a download section that
        // leaves them out demands a programming session and security access.
        ecu.downloadNeedsProgrammingSession = getBool(d, "requireProgrammingSession", true);
        ecu.downloadNeedsSecurity = getBool(d, "requireSecurity", true);
        if (d.contains("dataFormats")) {
            // A given list replaces the default formats instead of adding to them; without the key
            // the defaults stay.
            ecu.dataFormats.clear();
            for (const json &f : d.at("dataFormats"))
                ecu.dataFormats.push_back(static_cast<uint8_t>(toUint(f, "dataFormats")));
        }
        if (d.contains("ranges"))
            for (const json &r : d.at("ranges"))
                ecu.memoryRanges.push_back({getUint(r, "start", 0), getUint(r, "size", 0)});
    }
    ecu.flashBase = getUint(e, "flashBase", ecu.flashBase, 0xFFFFFF);
    ecu.busyMs = getInt(e, "busyMs", ecu.busyMs);
    ecu.eraseBusyMs = getInt(e, "eraseBusyMs", ecu.eraseBusyMs);
    return ecu;
}

// Reads the top object and, through readDrivers and readEcu, all below it. The first error ends
// the reading, so one bad ECU rejects the whole profile.
Profile readProfile(const json &p) {
    if (!p.is_object()) throw ProfileError("profile: not an object");
    // A misspelt key would otherwise leave its default in force unnoticed.
    static const char *const known[] = {"identification", "firmware", "voltage",          "voltages",
                                        "drivers",        "realTime", "adapterLatencyUs", "ecus"};
    // Only the top-level names are compared. The nested objects are read by key, so an unknown key
    // inside an ECU is ignored.
    for (const auto &item : p.items())
        if (std::find(std::begin(known), std::end(known), item.key()) == std::end(known))
            throw ProfileError("unknown key " + item.key());
    Profile profile;
    profile.identification = p.value("identification", std::string("HALVEN SIM VCI 1.00 SN0000001"));
    if (profile.identification.size() > 30) throw ProfileError("identification: more than 30 characters");
    // The default equals the text "03 16 01 00 20 26 01" of the built-in profile, 22 being 0x16.
    // Exactly seven bytes are required, whichever source they come from.
    profile.firmware =
        p.contains("firmware") ? toBytes(p.at("firmware"), "firmware") : Bytes{3, 22, 1, 0, 0x20, 0x26, 1};
    if (profile.firmware.size() != 7) throw ProfileError("firmware: needs 7 bytes");
    float voltage = p.contains("voltage") ? p.at("voltage").get<float>() : 12.6f;
    // The common voltage fills 3, 4 and 6 first, so that "voltages" can then override single
    // entries or add others. A key there that does not start with a number makes std::stoi throw,
    // which rejects the profile.
    profile.voltages = {{3, voltage}, {4, voltage}, {6, voltage}};
    if (p.contains("voltages"))
        for (auto &[k, v] : p.at("voltages").items()) profile.voltages[std::stoi(k)] = v.get<float>();
    // Only a missing key brings in the USB driver; "drivers": [] leaves the interface with none.
    profile.drivers = p.contains("drivers") ? readDrivers(p.at("drivers")) : std::vector<DriverEntry>{{"USB", 1}};
    profile.realTime = getBool(p, "realTime", false);
    profile.adapterLatencyUs = static_cast<int32_t>(getUint(p, "adapterLatencyUs", 0, 1000000));
    if (p.contains("ecus")) {
        if (!p.at("ecus").is_array()) throw ProfileError("ecus: not an array");
        for (const json &e : p.at("ecus")) profile.ecus.push_back(readEcu(e));
    }
    return profile;
}

}  // namespace

// Catching std::exception covers malformed JSON, wrong JSON types, failed number conversions and
// ProfileError alike. On success error is left untouched, so callers should test the result and
// not the text.
std::optional<Profile> parseProfile(const std::string &text, std::string &error) {
    try {
        return readProfile(json::parse(text));
    } catch (const std::exception &e) {
        error = e.what();
        return std::nullopt;
    }
}

// Expects the bare array as the whole text, not an object with a "drivers" member. Errors are
// reported as in parseProfile.
std::optional<std::vector<DriverEntry>> parseDrivers(const std::string &text, std::string &error) {
    try {
        return readDrivers(json::parse(text));
    } catch (const std::exception &e) {
        error = e.what();
        return std::nullopt;
    }
}

const std::string &defaultProfileJson() {
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid. An edit must still pass the checks above, for instance 4 seed bytes for a UDS
    // ECU and 2 for a KWP one, or defaultProfile throws.
    static const std::string text = R"json({
  "identification": "HALVEN SIM VCI 1.00 SN0000001",
  "firmware": "03 16 01 00 20 26 01",
  "voltage": 12.6,
  "drivers": [{"name": "USB", "deviceId": 1}],
  "realTime": false,
  "ecus": [
    {
      "name": "engine", "type": "kwp", "address": "0x10",
      "keyBytes": "EF 8F", "functional": true,
      "identification": {"80": "ascii:DORNAK SIM ENGINE 0001", "9B": "ascii:0281SIM001", "91": "ascii:HW 1.0"},
      "localIds": {"01": "0A 1B 2C 3D 4E 5F", "02": ["01 11 12 13", "02 21 22 23", "03 31 32 33"]},
      "obdPids": {"00": "BE 1F A8 13", "0C": "1A F8", "0D": "32"},
      "dtcs": [{"code": "0x0130", "status": "0xE0"}, {"code": "0x0420", "status": "0x24"}],
      "security": {"seed": "12 34", "algorithm": "xor", "constant": "0x5A5AA5A5"}
    },
    {
      "name": "transmission", "type": "kwp", "address": "0x18",
      "keyBytes": "EA 8F", "functional": true,
      "identification": {"80": "ascii:DORNAK SIM GEARBOX 0001"},
      "localIds": {"01": "AA BB"},
      "obdPids": {"00": "98 18 00 01", "0D": "31"},
      "dtcs": [{"code": "0x0700", "status": "0xE0"}]
    },
    {
      "name": "engine-can", "type": "uds", "requestId": "0x7E0", "responseId": "0x7E8",
      "lines": ["C01", "C02"],
      "dids": {
        "F190": "ascii:WDORNAKSIM0000001",
        "F187": "ascii:DRN-0001-A",
        "F18C": "ascii:SN000001",
        "F195": "ascii:SW 01.02.03",
        "0100": "12 34"
      },
      "writableDids": ["0100", "F198"],
      "routines": {"FF00": {"result": "00", "secured": true}, "0202": {"result": "00"}, "FF01": {"result": "00"}},
      "dtcs": [{"code": "0x012345", "status": "0x2F"}, {"code": "0xC01000", "status": "0x08"}],
      "security": {"seed": "11 22 33 44", "algorithm": "xor", "constant": "0x5A5AA5A5"},
      "download": {"maxBlockLength": 1026, "requireProgrammingSession": true, "requireSecurity": true, "dataFormats": [0]}
    },
    {
      "name": "gateway-29", "type": "uds", "extendedIds": true,
      "requestId": "0x18DA10F1", "responseId": "0x18DAF110", "functionalId": "0x18DB33F1",
      "lines": ["C01", "C02"],
      "dids": {"F190": "ascii:WDORNAKSIM0000029", "F195": "ascii:GW 02.00.00"},
      "dtcs": [{"code": "0x9A0100", "status": "0x09"}],
      "security": {"seed": "A1 B2 C3 D4", "algorithm": "add", "constant": "0x01020304"}
    },
    {
      "name": "body-ext", "type": "uds", "requestId": "0x6F1", "responseId": "0x640",
      "extendedAddress": "0x40", "lines": ["C01", "C02"],
      "dids": {"F190": "ascii:WDORNAKSIM0000040"}
    },
    {
      "name": "block-flash", "type": "blockflash", "requestId": "0x750", "responseId": "0x758",
      "lines": ["C01", "C02"], "flashBase": "0x00A04000", "busyMs": 20, "eraseBusyMs": 40
    }
  ]
})json";
    return text;
}

// Parses the built-in text anew on each call and returns a separate Profile that the caller may
// change freely.
Profile defaultProfile() {
    std::string error;
    auto profile = parseProfile(defaultProfileJson(), error);
    // A failure here can't come from user input, only from the built-in text and the reader
    // disagreeing, hence logic_error and no error result.
    if (!profile) throw std::logic_error("built-in profile is invalid: " + error);
    return *profile;
}

}  // namespace dornak::sim

// Lazy preparation of the interface: the configuration file and the protocol
// file of the bound type are downloaded when an exchange or the
// initialisation needs them, with the line's values written into them.
#include "protocol/preparation.h"

#include <cstring>

#include "core/library_state.h"
#include "line/comline.h"
#include "protocol/addressing.h"
#include "protocol/protocol_files.h"
#include "session/link.h"

namespace dornak {

namespace {

// Whether byte i of the host's addressing record differs from the stored
// value. A byte that the host did not pass asks for no change: storing the
// record keeps the stored value for it, so it compares as equal. (The
// exchanges refuse records too short for the identifiers; this leaves the
// type-specific bytes after them, such as the type-7 mode byte, optional.)
bool differs(uint8_t stored, const uint8_t *record, int32_t length, int32_t i) {
    return record != nullptr && i < length && record[i] != stored;
}

bool differsOver(const uint8_t *stored, int32_t count, const uint8_t *record, int32_t length, int32_t first) {
    for (int32_t i = 0; i < count; ++i) {
        if (differs(stored[i], record, length, first + i)) return true;
    }
    return false;
}

// The byte for option record 3: line parameter 1 under the types that take it.
uint8_t option3Byte(const CComLine &line) {
    int32_t t = line.protocolType;
    bool takesIt = t == 3 || t == 12 || t == 13 || t == 14;
    return line.param1Set != 0 && takesIt ? line.param1Data[0] : 0;
}

// The protocol file of the bound type and initialisation kind, patched with
// the line's values:
//   1 fast / five-baud   P_Amber.68K / P_Birch.68k   address, timings, baud
//   2                    P_Cedar.68K                 address only
//   3                    P_Delta.pro                 T5 p2Max, T4 param3, T2 param4, option 3
//   4 fast / five-baud   P_Ember.68K / P_Fjord.68k   timings, baud (+ address five-baud)
//   5 fast / five-baud   P_Grove.68K / P_Heath.68k   as type 4
//   6 fast / five-baud   P_Inlet.68K / P_Juniper.68k nothing (+ address five-baud)
//   7                    P_Kestrel.pro               option 4 type7ExtraByte
//   8, 9 and 10          P_Larch.pro, P_Maple.pro    T5 p2Max, T11 p3Min
//   11, 12 / 13          P_Nettle.pro / P_Osprey.pro T5 p2Max, T4, T2, option 6 type12ExtraByte, option 3
//   14                   P_Pine.pro                  sent unchanged
// Identifier 1 is always canIdSecond and identifier 2 canIdFirst.
// -1 when no file applies (a K-line type without a valid initialisation kind).
int32_t loadBoundProtocol(const CComLine &l) {
    const bool fast = l.initKind == 1;
    const bool fiveBaud = l.initKind == 2;
    auto withAddress = [&l](const char *name, bool timings) {
        return timings ? loadKLineProtocolWithAddress(name, l.ecuAddress, l.w5Min, l.p3Min, l.p2Max, l.p4Min,
                                                      l.baudRate)
                       : loadKLineProtocolWithAddress(name, l.ecuAddress, -1, -1, -1, -1, -1);
    };
    auto can = [&l](const char *name, int16_t t5, int16_t t11, int16_t t4, int16_t t2, uint8_t o4, uint8_t o6,
                    uint8_t o3, bool patch) {
        return loadCanProtocol(name, l.canIdSecond, l.canIdFirst, t5, t11, t4, t2, o4, o6, o3, patch);
    };
    switch (l.protocolType) {
    case 1:
        if (fast) return withAddress("P_Amber.68K", true);
        if (fiveBaud) return withAddress("P_Birch.68k", true);
        return result::kInterfaceFailure;
    case 2:
        return withAddress("P_Cedar.68K", false);
    case 3:
        return can("P_Delta.pro", l.p2Max, -1, l.param3Value, l.param4Value, 0, 0, option3Byte(l), true);
    case 4:
    case 5:
        if (fast) {
            return loadKLineProtocol(l.protocolType == 4 ? "P_Ember.68K" : "P_Grove.68K", l.w5Min, l.p3Min,
                                     l.p2Max, l.p4Min, l.baudRate);
        }
        if (fiveBaud) return withAddress(l.protocolType == 4 ? "P_Fjord.68k" : "P_Heath.68k", true);
        return result::kInterfaceFailure;
    case 6:
        if (fast) return loadKLineProtocol("P_Inlet.68K", -1, -1, -1, -1, -1);
        if (fiveBaud) return withAddress("P_Juniper.68k", false);
        return result::kInterfaceFailure;
    case 7:
        return can("P_Kestrel.pro", -1, -1, -1, -1, l.type7ExtraByte, 0, 0, true);
    case 8:
        return can("P_Larch.pro", l.p2Max, l.p3Min, -1, -1, 0, 0, 0, true);
    case 9:
    case 10:
        return can("P_Maple.pro", l.p2Max, l.p3Min, -1, -1, 0, 0, 0, true);
    case 11:
    case 12:
    case 13:
        return can(l.protocolType == 13 ? "P_Osprey.pro" : "P_Nettle.pro", l.p2Max, -1, l.param3Value,
                   l.param4Value, 0, l.type12ExtraByte, option3Byte(l), true);
    case 14:
        return can("P_Pine.pro", -1, -1, -1, -1, 0, 0, 0, false);
    default:
        return result::kInterfaceFailure;
    }
}

}  // namespace

bool configurationNeeded(const CComLine &line) {
    if (isCanType(line.protocolType)) return line.lineConfigured == 0;
    return line.lineConfigured == 0 && state().initRequested == 1;
}

// Under a K-line type the first byte is the ECU address; under a CAN type the
// record holds the two identifiers (4 bytes each under types 9 and 10, else
// 2) and, under types 7 and 12, the extra bytes from byte 4.
bool protocolDownloadNeeded(const CComLine &line, const uint8_t *record, int32_t length) {
    int32_t t = line.protocolType;
    if (isKLineType(t)) {
        if (line.protocolLoaded == 0 && state().initRequested == 1) return true;
        // Under type 6 the frames go to the initialised ECU, whose address
        // the file already carries: the host's record changes nothing in it.
        if (!addressedByRecord(t)) return false;
        return differs(line.ecuAddress, record, length, 0);
    }
    if (!isCanType(t)) return false;
    if (line.protocolLoaded == 0) return true;
    int32_t n = (t == 9 || t == 10) ? 4 : 2;
    if (differsOver(line.canIdFirst, n, record, length, 0)) return true;
    if (differsOver(line.canIdSecond, n, record, length, n)) return true;
    if (t == 7) {
        return differs(line.type7ExtraByte, record, length, 4) || differs(line.type7ModeByte, record, length, 5);
    }
    if (t == 12) return differs(line.type12ExtraByte, record, length, 4);
    return false;
}

bool downloadLineConfiguration(CComLine &line, int32_t &result) {
    line.lineConfigured = 0;
    result = result::kInterfaceFailure;
    if (isKLineType(line.protocolType)) {
        result = loadKLineConfiguration(line.lineCode, line.protocolCode);
    } else if (isCanType(line.protocolType)) {
        result = loadCanConfiguration(line.lineName, line.protocolCode);
    }
    if (result == result::kOk) line.lineConfigured = 1;
    return result == result::kOk;
}

bool downloadProtocolFile(CComLine &line, int32_t &result) {
    result = switchLineSetting(line, LineSwitch::Restore);
    if (result != result::kOk) return false;
    line.protocolLoaded = 0;
    result = loadBoundProtocol(line);
    if (line.protocolType == 8 && result == result::kOk) result = switchLineSetting(line, LineSwitch::Apply);
    if (result == result::kOk) line.protocolLoaded = 1;
    return result == result::kOk;
}

int32_t prepareExchange(CComLine &line, const uint8_t *record, int32_t length) {
    int32_t r = checkLinkAndRecover();
    if (r != result::kOk) return r;
    if (configurationNeeded(line)) {
        // The codes of detach, attach and storeAddressing are overwritten by
        // the download's: they do not end the exchange.
        detachEcu(r);
        attachEcu(r, 1);
        storeAddressing(line, r, record, length);
        downloadLineConfiguration(line, r);
        if (r != result::kOk) return r;
    }
    if (protocolDownloadNeeded(line, record, length)) {
        storeAddressing(line, r, record, length);
        // The file carries the address of the ECU that the frame goes to.
        if (addressedByRecord(line.protocolType) && record != nullptr && length >= 1) line.ecuAddress = record[0];
        downloadProtocolFile(line, r);
        if (r != result::kOk) return r;
    }
    if (state().initRequested == 0 && isKLineType(line.protocolType)) return result::kNoAnswer;
    return result::kOk;
}

}  // namespace dornak

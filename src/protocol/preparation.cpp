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
    return line.param1Set != 0 && protocolTraits(line.protocolType).takesOption3 ? line.param1Data[0] : 0;
}

// The protocol file of the bound type and initialisation kind (from the
// protocol-type table), patched with the line's values that the file takes.
// Identifier 1 is always canIdSecond and identifier 2 canIdFirst.
// -1 when no file applies (a K-line type without a valid initialisation kind).
int32_t loadBoundProtocol(const CComLine &l) {
    const ProtocolTraits &traits = protocolTraits(l.protocolType);
    const bool fiveBaud = l.initKind == kInitKindFiveBaud;
    if (traits.takesInitKind && l.initKind != kInitKindFast && !fiveBaud) return result::kInterfaceFailure;
    const ProtocolFile &file = fiveBaud ? traits.fiveBaudFile : traits.fastFile;
    if (file.name == nullptr) return result::kInterfaceFailure;
    auto has = [&file](FilePatch bit) { return (file.patch & bit) != 0; };
    if (traits.family == Family::KLine) {
        const bool timings = has(kPatchTimings);
        const int16_t w5 = timings ? l.w5Min : int16_t(-1);
        const int16_t p3 = timings ? l.p3Min : int16_t(-1);
        const int16_t p2 = timings ? l.p2Max : int16_t(-1);
        const int16_t p4 = timings ? l.p4Min : int16_t(-1);
        const int16_t baud = timings ? l.baudRate : int16_t(-1);
        if (has(kPatchAddress)) return loadKLineProtocolWithAddress(file.name, l.ecuAddress, w5, p3, p2, p4, baud);
        return loadKLineProtocol(file.name, w5, p3, p2, p4, baud);
    }
    const bool params34 = has(kPatchParams34);
    return loadCanProtocol(file.name, l.canIdSecond, l.canIdFirst, has(kPatchP2Max) ? l.p2Max : int16_t(-1),
                           has(kPatchP3Min) ? l.p3Min : int16_t(-1), params34 ? l.param3Value : int16_t(-1),
                           params34 ? l.param4Value : int16_t(-1), has(kPatchType7Extra) ? l.type7ExtraByte : 0,
                           has(kPatchType12Extra) ? l.type12ExtraByte : 0, has(kPatchOption3) ? option3Byte(l) : 0,
                           !has(kPatchUnchanged));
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
    const ProtocolTraits &traits = protocolTraits(t);
    const int32_t n = traits.identifierBytes / 2;
    if (differsOver(line.canIdFirst, n, record, length, 0)) return true;
    if (differsOver(line.canIdSecond, n, record, length, n)) return true;
    if (traits.addressingExtra == AddressingExtra::ExtraAndMode) {
        return differs(line.type7ExtraByte, record, length, 4) || differs(line.type7ModeByte, record, length, 5);
    }
    if (traits.addressingExtra == AddressingExtra::Extra) return differs(line.type12ExtraByte, record, length, 4);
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
    if (protocolTraits(line.protocolType).addressingExtra == AddressingExtra::LineSwitch && result == result::kOk) {
        result = switchLineSetting(line, LineSwitch::Apply);
    }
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

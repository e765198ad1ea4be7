#include "ecu/uds_ecu.h"

#include <algorithm>

#include "wire.h"

namespace dornak::sim {

namespace {

// The one security level the ECU offers, and the profile routine that erases.
constexpr int kSecurityLevel = 1;
constexpr uint16_t kEraseRoutine = 0xFF00;

bool suppressed(uint8_t sid, const Bytes &request) {
    // Services with a sub-function honour the suppress-positive-response bit.
    bool hasSubFunction = sid == wire::kSidDiagnosticSessionControl || sid == wire::kSidEcuReset ||
                          sid == wire::kSidTesterPresent || sid == wire::kSidRoutineControl ||
                          sid == wire::kSidReadDtcInformation;
    return hasSubFunction && request.size() >= 2 && (request[1] & wire::kSuppressPositiveResponse) != 0;
}
// The address-and-length format byte at `at` (ISO 14229-1: high nibble the
// size length, low nibble the address length, 1 to 4 each), the address and
// the size, then exactly `after` more bytes. Nothing when the form holds,
// else the negative answer: badFormat for the nibbles, 13 for the length.
std::optional<Bytes> readAddressAndSize(uint8_t sid, const Bytes &request, std::size_t at, std::size_t after,
                                        uint8_t badFormat, uint32_t &address, uint32_t &size) {
    if (request.size() <= at) return Bytes{wire::kNegativeResponse, sid, wire::kNrcIncorrectMessageLength};
    std::size_t sizeLength = request[at] >> 4, addressLength = request[at] & 0x0F;
    if (sizeLength < 1 || sizeLength > 4 || addressLength < 1 || addressLength > 4)
        return Bytes{wire::kNegativeResponse, sid, badFormat};
    if (request.size() != at + 1 + addressLength + sizeLength + after)
        return Bytes{wire::kNegativeResponse, sid, wire::kNrcIncorrectMessageLength};
    address = readBe(request.data() + at + 1, addressLength);
    size = readBe(request.data() + at + 1 + addressLength, sizeLength);
    return std::nullopt;
}

}  // namespace

void UdsEcu::powerOn() {
    session_ = wire::kSessionDefault;
    unlocked_ = false;
    seedSent_.reset();
    failedAttempts_ = 0;
    download_.reset();
}

EcuResponse UdsEcu::handle(const Bytes &request, bool functional) {
    EcuResponse response;
    if (request.empty()) return response;
    uint8_t sid = request[0];
    // The request takes full effect before the checks below, so a suppressed session change or
    // reset still happens; only its answer is withheld.
    std::optional<Bytes> final = answer(request, functional);
    if (!final) return response;
    bool positive = (*final)[0] != wire::kNegativeResponse;
    if (positive && suppressed(sid, request)) return response;
    // Functional requests that the ECU does not support stay unanswered.
    if (!positive && functional && final->size() == 3 &&
        ((*final)[2] == wire::kNrcServiceNotSupported || (*final)[2] == wire::kNrcSubFunctionNotSupported ||
         (*final)[2] == wire::kNrcRequestOutOfRange))
        return response;
    // Refusals that are sent get the response-pending messages too. A rule with count 2 produces
    // 7F sid 78 twice and then the final answer, positive or negative.
    auto rule = profile_.responsePending.find(sid);
    if (rule != profile_.responsePending.end()) {
        response.messages.assign(static_cast<std::size_t>(rule->second.count), responsePending(sid));
        response.pendingIntervalMs = rule->second.intervalMs;
    }
    response.messages.push_back(*final);
    return response;
}

std::optional<Bytes> UdsEcu::answer(const Bytes &request, bool /*functional*/) {
    uint8_t sid = request[0];
    switch (sid) {
    case wire::kSidDiagnosticSessionControl:
        return sessionControl(request);
    case wire::kSidEcuReset: {
        if (request.size() != 2) return negative(sid, wire::kNrcIncorrectMessageLength);
        uint8_t type = request[1] & wire::kSubFunctionMask;
        if (type != wire::kResetHard && type != wire::kResetSoft)
            return negative(sid, wire::kNrcSubFunctionNotSupported);
        powerOn();
        return Bytes{wire::positiveResponse(sid), type};
    }
    case wire::kSidReadDataByIdentifier:
        return readDids(request);
    case wire::kSidWriteDataByIdentifier:
        return writeDid(request);
    case wire::kSidReadDtcInformation:
        return readDtcs(request);
    case wire::kSidClearDiagnosticInformation:  // group of DTC, 3 bytes
        if (request.size() != 4) return negative(sid, wire::kNrcIncorrectMessageLength);
        if (readBe(request.data() + 1, 3) == wire::kDtcGroupAll) {
            profile_.dtcs.clear();
        } else {
            uint32_t group = readBe(request.data() + 1, 3);
            std::erase_if(profile_.dtcs, [group](const DtcEntry &d) { return d.code == group; });
        }
        return Bytes{wire::positiveResponse(sid)};
    case wire::kSidSecurityAccess:
        return securityAccess(request);
    case wire::kSidRoutineControl:
        return routineControl(request);
    case wire::kSidReadMemoryByAddress:
        return readMemory(request);
    case wire::kSidTesterPresent:
        if (request.size() != 2) return negative(sid, wire::kNrcIncorrectMessageLength);
        if ((request[1] & wire::kSubFunctionMask) != wire::kTesterPresentZero)
            return negative(sid, wire::kNrcSubFunctionNotSupported);
        return Bytes{wire::positiveResponse(sid), wire::kTesterPresentZero};
    case wire::kSidRequestDownload:
        return requestDownload(request);
    case wire::kSidTransferData:
        return transferData(request);
    case wire::kSidRequestTransferExit:
        return transferExit(request);
    default:
        return negative(sid, wire::kNrcServiceNotSupported);
    }
}

// DiagnosticSessionControl: 01 default, 02 programming, 03 extended. The
// answer carries P2 = 25 ms and P2* = 5000 ms (in units of 10 ms).
Bytes UdsEcu::sessionControl(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidDiagnosticSessionControl;
    if (request.size() != 2) return negative(sid, wire::kNrcIncorrectMessageLength);
    uint8_t type = request[1] & wire::kSubFunctionMask;
    if (type < wire::kSessionDefault || type > wire::kSessionExtended)
        return negative(sid, wire::kNrcSubFunctionNotSupported);
    if (type != session_) {
        unlocked_ = false;
        seedSent_.reset();
        download_.reset();
    }
    session_ = type;
    return Bytes{wire::positiveResponse(sid), type, 0x00, 0x19, 0x01, 0xF4};
}

Bytes UdsEcu::readDids(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidReadDataByIdentifier;
    // A valid request is the service id plus whole two-byte identifiers: 22 F1 86 F1 90 has 5
    // bytes and asks for two. The answer joins each identifier and its value in request order.
    if (request.size() < 3 || (request.size() - 1) % 2 != 0) return negative(sid, wire::kNrcIncorrectMessageLength);
    Bytes r{wire::positiveResponse(sid)};
    for (std::size_t i = 1; i < request.size(); i += 2) {
        uint16_t did = static_cast<uint16_t>(request[i] << 8 | request[i + 1]);
        Bytes value;
        // Answered from the live state before the profile is searched, so a profile entry for this
        // identifier is not used.
        if (did == 0xF186) {
            value = Bytes{session_};  // active diagnostic session
        } else {
            auto it = profile_.dids.find(did);
            // One unknown identifier refuses the whole request; values gathered so far are
            // discarded.
            if (it == profile_.dids.end()) return negative(sid, wire::kNrcRequestOutOfRange);
            value = it->second;
        }
        appendBe(r, did, 2);
        r.insert(r.end(), value.begin(), value.end());
    }
    return r;
}

Bytes UdsEcu::writeDid(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidWriteDataByIdentifier;
    if (request.size() < 4) return negative(sid, wire::kNrcIncorrectMessageLength);
    uint16_t did = static_cast<uint16_t>(request[1] << 8 | request[2]);
    if (std::find(profile_.writableDids.begin(), profile_.writableDids.end(), did) == profile_.writableDids.end())
        return negative(sid, wire::kNrcRequestOutOfRange);
    if (session_ == wire::kSessionDefault) return negative(sid, wire::kNrcServiceNotSupportedInActiveSession);
    if (!unlocked_) return negative(sid, wire::kNrcSecurityAccessDenied);
    profile_.dids[did] = Bytes(request.begin() + 3, request.end());
    return Bytes{wire::positiveResponse(sid), request[1], request[2]};
}

// ReadDTCInformation: 01 number of DTCs by status mask, 02 DTCs by status
// mask (status availability mask 0xFF).
Bytes UdsEcu::readDtcs(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidReadDtcInformation;
    if (request.size() < 2) return negative(sid, wire::kNrcIncorrectMessageLength);
    uint8_t type = request[1] & wire::kSubFunctionMask;
    if (type != wire::kReportNumberOfDtcByStatusMask && type != wire::kReportDtcByStatusMask)
        return negative(sid, wire::kNrcSubFunctionNotSupported);
    if (request.size() != 3) return negative(sid, wire::kNrcIncorrectMessageLength);
    uint8_t mask = request[2];
    std::vector<DtcEntry> matching;
    for (const DtcEntry &d : profile_.dtcs)
        if ((d.status & mask) != 0) matching.push_back(d);
    if (type == wire::kReportNumberOfDtcByStatusMask) {
        // DTCFormatIdentifier 01: ISO 14229-1 DTC format.
        Bytes r{wire::positiveResponse(sid), type, wire::kDtcStatusAvailabilityAll, 0x01};
        appendBe(r, static_cast<uint32_t>(matching.size()), 2);
        return r;
    }
    Bytes r{wire::positiveResponse(sid), type, wire::kDtcStatusAvailabilityAll};
    for (const DtcEntry &d : matching) {
        appendBe(r, d.code, 3);
        r.push_back(d.status);
    }
    return r;
}

// SecurityAccess level 1: 27 01 gives the 4-byte seed (zeros once unlocked),
// 27 02 and the key of the profile's algorithm unlocks.
Bytes UdsEcu::securityAccess(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidSecurityAccess;
    if (request.size() < 2) return negative(sid, wire::kNrcIncorrectMessageLength);
    if (session_ == wire::kSessionDefault) return negative(sid, wire::kNrcServiceNotSupportedInActiveSession);
    uint8_t type = request[1] & wire::kSubFunctionMask;
    if (type == wire::securitySeedRequest(kSecurityLevel)) {
        if (request.size() != 2) return negative(sid, wire::kNrcIncorrectMessageLength);
        if (failedAttempts_ >= profile_.maxKeyAttempts) return negative(sid, wire::kNrcExceedNumberOfAttempts);
        Bytes r{wire::positiveResponse(sid), type};
        if (unlocked_) {
            r.insert(r.end(), profile_.seed.size(), 0x00);
        } else {
            seedSent_ = profile_.seed;
            r.insert(r.end(), profile_.seed.begin(), profile_.seed.end());
        }
        return r;
    }
    if (type == wire::securityKeySend(kSecurityLevel)) {
        if (!seedSent_) return negative(sid, wire::kNrcRequestSequenceError);
        if (request.size() != 2 + seedSent_->size()) return negative(sid, wire::kNrcIncorrectMessageLength);
        if (Bytes refusal; !acceptKey(sid, request, refusal)) return refusal;
        return Bytes{wire::positiveResponse(sid), type};
    }
    return negative(sid, wire::kNrcSubFunctionNotSupported);
}

// RoutineControl: 01 start, 02 stop, 03 results, for the routines of the
// profile. Routine FF00 (erase memory) with an address-and-length format,
// address and size erases that range; any other routine started with a
// format, address, size and a 4-byte CRC-32 checks that memory (checkMemory).
Bytes UdsEcu::routineControl(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidRoutineControl;
    if (request.size() < 4) return negative(sid, wire::kNrcIncorrectMessageLength);
    uint8_t type = request[1] & wire::kSubFunctionMask;
    if (type < wire::kRoutineStart || type > wire::kRoutineResults)
        return negative(sid, wire::kNrcSubFunctionNotSupported);
    uint16_t id = static_cast<uint16_t>(request[2] << 8 | request[3]);
    auto it = profile_.routines.find(id);
    if (it == profile_.routines.end()) return negative(sid, wire::kNrcRequestOutOfRange);
    if (it->second.secured && !unlocked_) return negative(sid, wire::kNrcSecurityAccessDenied);
    if (id == kEraseRoutine && type == wire::kRoutineStart && request.size() > 5) {
        uint32_t address = 0, size = 0;
        if (auto refusal = readAddressAndSize(sid, request, 4, 0, wire::kNrcIncorrectMessageLength, address, size))
            return *refusal;
        memory_.erase(address, size);
    } else if (id != kEraseRoutine && type == wire::kRoutineStart && request.size() > 5) {
        Bytes refusal = checkMemory(request);
        if (!refusal.empty()) return refusal;
    }
    Bytes r{wire::positiveResponse(sid), type, request[2], request[3]};
    r.insert(r.end(), it->second.result.begin(), it->second.result.end());
    return r;
}

// The check-memory record after 31 01 id id: address-and-length format
// (high nibble the size length, low nibble the address length), address,
// size, and the CRC-32 (zlib's, big-endian) the tester computed over the data
// it wrote. The ECU computes it over its own memory (erased bytes read as
// FF): empty on a match, else 7F 31 72 (generalProgrammingFailure); a record
// of another length 7F 31 13, a range outside the memory 7F 31 31.
Bytes UdsEcu::checkMemory(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidRoutineControl;
    uint32_t address = 0, size = 0;
    if (auto refusal = readAddressAndSize(sid, request, 4, 4, wire::kNrcIncorrectMessageLength, address, size))
        return *refusal;
    uint32_t expected = readBe(request.data() + request.size() - 4, 4);
    if (!inRange(address, size)) return negative(sid, wire::kNrcRequestOutOfRange);
    uint32_t crc = 0;
    uint8_t chunk[4096];
    for (uint32_t done = 0; done < size;) {
        uint32_t n = std::min<uint32_t>(sizeof chunk, size - done);
        memory_.readRange(address + done, chunk, n);
        crc = crc32(chunk, n, crc);
        done += n;
    }
    if (crc != expected) return negative(sid, wire::kNrcGeneralProgrammingFailure);
    return {};
}

// ReadMemoryByAddress: 23, address-and-length format, address, size. Answers
// 63 and the bytes (erased ones FF); at most 4094 bytes, what one ISO-TP
// message carries after the service id.
Bytes UdsEcu::readMemory(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidReadMemoryByAddress;
    uint32_t address = 0, size = 0;
    if (auto refusal = readAddressAndSize(sid, request, 1, 0, wire::kNrcRequestOutOfRange, address, size))
        return *refusal;
    if (size > 4094 || !inRange(address, size)) return negative(sid, wire::kNrcRequestOutOfRange);
    Bytes r(1 + size);
    r[0] = wire::positiveResponse(sid);
    memory_.readRange(address, r.data() + 1, size);
    return r;
}

bool UdsEcu::inRange(uint32_t address, uint32_t size) const {
    // The sums are 64-bit so that a block ending exactly at 2^32 passes and a longer one cannot
    // wrap round to a low address. An empty range list allows the whole address space. Otherwise
    // the block must fit inside one range: for start 0x8000 and size 0x4000, address 0xB000 takes
    // 0x1000 bytes but not 0x1001. A block spanning two adjacent ranges is refused.
    if (size == 0 || static_cast<uint64_t>(address) + size > 0x100000000ull) return false;
    if (profile_.memoryRanges.empty()) return true;
    for (const MemoryRange &r : profile_.memoryRanges)
        if (address >= r.start && static_cast<uint64_t>(address) + size <= static_cast<uint64_t>(r.start) + r.size)
            return true;
    return false;
}

// RequestDownload: 34, data format identifier, address-and-length format
// (ISO 14229-1: high nibble the memory-size length, low nibble the address
// length), address, size. Answers 74 20 and the maximum block length (2 bytes),
// which counts the service id and the block sequence counter.
Bytes UdsEcu::requestDownload(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidRequestDownload;
    uint32_t address = 0, size = 0;
    if (auto refusal = readAddressAndSize(sid, request, 2, 0, wire::kNrcRequestOutOfRange, address, size))
        return *refusal;
    if (profile_.downloadNeedsProgrammingSession && session_ != wire::kSessionProgramming)
        return negative(sid, wire::kNrcServiceNotSupportedInActiveSession);
    if (profile_.downloadNeedsSecurity && !unlocked_) return negative(sid, wire::kNrcSecurityAccessDenied);
    if (download_) return negative(sid, wire::kNrcConditionsNotCorrect);
    if (std::find(profile_.dataFormats.begin(), profile_.dataFormats.end(), request[1]) == profile_.dataFormats.end())
        return negative(sid, wire::kNrcRequestOutOfRange);
    if (!inRange(address, size)) return negative(sid, wire::kNrcRequestOutOfRange);
    download_ = Download{address, size, 0, 1, std::nullopt};
    Bytes r{wire::positiveResponse(sid), 0x20};
    appendBe(r, profile_.maxBlockLength, 2);
    return r;
}

// TransferData: 36, block sequence counter (01 first, FF wraps to 00), data.
// A repeat of the last block is acknowledged without writing it again.
Bytes UdsEcu::transferData(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidTransferData;
    if (!download_) return negative(sid, wire::kNrcRequestSequenceError);
    if (request.size() < 2 || request.size() > profile_.maxBlockLength)
        return negative(sid, wire::kNrcIncorrectMessageLength);
    uint8_t counter = request[1];
    Download &d = *download_;
    // Comes before the expected-counter test, which would refuse a repeat. A tester that missed
    // the acknowledgement can thus send the block again without advancing the download.
    if (d.lastCounter && counter == *d.lastCounter) return Bytes{wire::positiveResponse(sid), counter};
    if (counter != d.expectedCounter) return negative(sid, wire::kNrcWrongBlockSequenceCounter);
    uint32_t length = static_cast<uint32_t>(request.size() - 2);
    // Refuses a block that would run past the announced size. Nothing is written and the counters
    // stay as they were, so a block that fits can still follow under the same counter.
    if (d.received + length > d.size) return negative(sid, wire::kNrcTransferDataSuspended);
    // inRange() has established that address plus size does not pass 2^32, so the target address
    // cannot wrap. Unlike program(), write() replaces bytes already written, so no erase is
    // required first.
    memory_.write(d.address + d.received, request.data() + 2, length);
    d.received += length;
    d.lastCounter = counter;
    // The cast performs the wrap: FF + 1 = 0x100 becomes 00.
    d.expectedCounter = static_cast<uint8_t>(counter + 1);
    return Bytes{wire::positiveResponse(sid), counter};
}

Bytes UdsEcu::transferExit(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidRequestTransferExit;
    if (!download_) return negative(sid, wire::kNrcRequestSequenceError);
    if (request.size() != 1) return negative(sid, wire::kNrcIncorrectMessageLength);
    // An early exit is refused but leaves the download open, so the remaining blocks can still be
    // sent: with 0x300 of 0x400 bytes received, 0x100 more are needed.
    if (download_->received != download_->size) return negative(sid, wire::kNrcRequestSequenceError);
    download_.reset();
    // Sets the flag that the next takeDownloadCompleted() call reports and clears; downloads cut
    // short by a reset or session change do not reach this point.
    markDownloadCompleted();
    return Bytes{wire::positiveResponse(sid)};
}

nlohmann::json UdsEcu::stateJson() const {
    nlohmann::json s = {{"name", profile_.name},        {"type", "uds"},
                        {"session", session_},          {"unlocked", unlocked_},
                        {"dtcs", profile_.dtcs.size()}, {"memoryBytes", memory_.totalWritten()}};
    // The "download" entry exists only while a download is open, so its absence means that none is
    // in progress. "memoryBytes" counts written bytes over the whole memory and falls after an
    // erase.
    if (download_)
        s["download"] = {{"address", download_->address},
                         {"size", download_->size},
                         {"received", download_->received},
                         {"nextCounter", download_->expectedCounter}};
    return s;
}

}  // namespace dornak::sim

/*
 * Answers KWP2000 requests from the data in an ECU profile. A wake-up, either StartCommunication
 * or five-baud, resets the diagnostic state and opens communication; until then handle() returns
 * no messages. handle() passes an accepted request to answer(), which picks the service, and then
 * puts any configured response-pending frames before a positive answer. Session, unlock state,
 * sent seed and failed attempts are shared between the services and last until the next powerOn().
 */
#include "ecu/kwp_ecu.h"

#include <algorithm>

#include "wire.h"

namespace dornak::sim {

// Negative response codes come from the shared list (KWP2000 calls 0x12,
// wire::kNrcSubFunctionNotSupported, subFunctionNotSupported-invalidFormat).

namespace {
// The last byte of KWP2000's positive answer to a sent key.
constexpr uint8_t kSecurityAccessAllowed = 0x34;
// The one security level the ECU offers.
constexpr int kSecurityLevel = 1;
}  // namespace

// Resets the diagnostic state but leaves the profile alone, so trouble codes cleared by a tester
// stay cleared. As both wake-ups call this, a tester that starts communication again finds the ECU
// locked and in the standard session.
void KwpEcu::powerOn() {
    communicating_ = false;
    session_ = wire::kKwpSessionStandard;
    unlocked_ = false;
    seedSent_.reset();
    failedAttempts_ = 0;
}

bool KwpEcu::acceptsBaud(int32_t baud) const {
    // A K-line ECU speaks 10400 baud; "baud" in the profile may name another.
    return baud == profile_.baud || (profile_.baud == 0 && (baud == 10400 || baud == 9600));
}

// Leaves the ECU in the same state as StartCommunication, but returns the bare key bytes instead
// of a framed answer.
Bytes KwpEcu::wakeFiveBaud() {
    powerOn();
    communicating_ = true;
    return profile_.keyBytes;
}

// A response without messages means that the ECU stays silent, as it does for an empty request.
EcuResponse KwpEcu::handle(const Bytes &request, bool functional) {
    EcuResponse response;
    if (request.empty()) return response;
    uint8_t sid = request[0];
    // StartCommunication opens the communication; anything else needs it open.
    if (sid == wire::kSidStartCommunication) {
        powerOn();
        // This has to follow powerOn(), which closes the communication.
        communicating_ = true;
        // Reads two key bytes by index, so the profile must supply both.
        response.messages.push_back(Bytes{wire::positiveResponse(sid), profile_.keyBytes[0], profile_.keyBytes[1]});
        return response;
    }
    // Tested before the request is served, so StopCommunication still gets its answer although
    // answer() closes the communication.
    if (!communicating_) return response;
    response.messages = answer(request, functional);
    // Silence and refusals get no pending frames. The emptiness test must come first, as back()
    // needs a message.
    if (!response.messages.empty() && response.messages.back()[0] != wire::kNegativeResponse) {
        auto rule = profile_.responsePending.find(sid);
        if (rule != profile_.responsePending.end()) {
            // Inserted at the front so that the real answer comes last: a count of 2 gives
            // pending, pending, answer.
            response.messages.insert(response.messages.begin(), static_cast<std::size_t>(rule->second.count),
                                     responsePending(sid));
            response.pendingIntervalMs = rule->second.intervalMs;
        }
    }
    return response;
}

// Returns the frames to send, where an empty list means no answer. The request must hold at least
// its service id, which handle() has checked.
std::vector<Bytes> KwpEcu::answer(const Bytes &request, bool functional) {
    uint8_t sid = request[0];
    auto reject = [&](uint8_t nrc) -> std::vector<Bytes> {
        // Functional requests that the ECU cannot serve stay unanswered.
        if (functional) return {};
        return {negative(sid, nrc)};
    };
    // sid id: the profile's value for the id, else the refusal `missing`.
    auto byId = [&](const std::map<uint8_t, Bytes> &values, uint8_t missing) -> std::vector<Bytes> {
        if (request.size() != 2) return reject(wire::kNrcSubFunctionNotSupported);
        auto it = values.find(request[1]);
        if (it == values.end()) return reject(missing);
        Bytes r{wire::positiveResponse(sid), request[1]};
        r.insert(r.end(), it->second.begin(), it->second.end());
        return {r};
    };
    switch (sid) {
    case wire::kSidStopCommunication:
        // From the next request on, handle() stays silent until a wake-up. Session and unlock
        // state keep their values until that wake-up resets them.
        communicating_ = false;
        return {Bytes{wire::positiveResponse(sid)}};
    case wire::kSidDiagnosticSessionControl:  // StartDiagnosticSession in KWP2000
        return {startDiagnosticSession(request)};
    case wire::kSidReadEcuIdentification:
        return byId(profile_.identification, wire::kNrcRequestOutOfRange);
    case wire::kSidReadDataByLocalIdentifier: {  // several entries answer in several frames
        if (request.size() != 2) return reject(wire::kNrcSubFunctionNotSupported);
        auto it = profile_.localIds.find(request[1]);
        if (it == profile_.localIds.end()) return reject(wire::kNrcRequestOutOfRange);
        std::vector<Bytes> frames;
        // Each entry becomes a frame of its own that repeats the service and identifier bytes. An
        // identifier with an empty list yields no frames, so the request goes unanswered.
        for (const Bytes &data : it->second) {
            Bytes r{wire::positiveResponse(sid), request[1]};
            r.insert(r.end(), data.begin(), data.end());
            frames.push_back(r);
        }
        return frames;
    }
    case wire::kSidReadDtcsByStatus: {  // status, group (2 bytes)
        if (request.size() != 4) return reject(wire::kNrcSubFunctionNotSupported);
        // The second byte is the number of codes, and each code adds three bytes, two of code and
        // one of status. Two codes make an answer of 2 + 2 * 3 = 8 bytes.
        Bytes r{wire::positiveResponse(sid), static_cast<uint8_t>(profile_.dtcs.size())};
        for (const DtcEntry &d : profile_.dtcs) {
            appendBe(r, d.code, 2);
            r.push_back(d.status);
        }
        return {r};
    }
    case wire::kSidClearDiagnosticInformation:  // group (2 bytes)
        if (request.size() != 3) return reject(wire::kNrcSubFunctionNotSupported);
        // Empties the whole list whatever the group bytes say; they are only echoed in the answer.
        profile_.dtcs.clear();
        return {Bytes{wire::positiveResponse(sid), request[1], request[2]}};
    case wire::kSidTesterPresent:  // 01 (or nothing) answers, 02 does not
        if (request.size() > 2) return reject(wire::kNrcSubFunctionNotSupported);
        // An empty list here is a request served in silence, not a refusal, and handle() adds no
        // pending frames to it.
        if (request.size() == 2 && request[1] == wire::kKwpTesterPresentSilent) return {};
        if (request.size() == 2 && request[1] != wire::kKwpTesterPresentAnswer)
            return reject(wire::kNrcSubFunctionNotSupported);
        return {Bytes{wire::positiveResponse(sid)}};
    case wire::kSidSecurityAccess:
        return {securityAccess(request)};
    case wire::kSidShowCurrentData:  // OBD, for the functional requests of several ECUs
        // For a functional request an unknown PID leaves this ECU silent, so only ECUs that have
        // the value answer.
        return byId(profile_.obdPids, wire::kNrcSubFunctionNotSupported);
    default:
        return reject(wire::kNrcServiceNotSupported);
    }
}

Bytes KwpEcu::startDiagnosticSession(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidDiagnosticSessionControl;
    // The third byte is optional and is not read.
    if (request.size() < 2 || request.size() > 3) return negative(sid, wire::kNrcSubFunctionNotSupported);
    uint8_t session = request[1];
    if (session != wire::kKwpSessionStandard && session != wire::kKwpSessionProgramming &&
        session != wire::kKwpSessionAdjustment && session != wire::kKwpSessionExtended)
        return negative(sid, wire::kNrcSubFunctionNotSupported);
    // Compared before session_ is overwritten. Changing the session locks the ECU again, while
    // asking for the current one keeps it unlocked.
    if (session != session_) unlocked_ = false;
    session_ = session;
    return Bytes{wire::positiveResponse(sid), session};
}

// SecurityAccess: 27 01 asks for the 2-byte seed (00 00 once unlocked),
// 27 02 k1 k2 sends the key of the profile's algorithm.
Bytes KwpEcu::securityAccess(const Bytes &request) {
    constexpr uint8_t sid = wire::kSidSecurityAccess;
    if (request.size() < 2) return negative(sid, wire::kNrcSubFunctionNotSupported);
    if (request[1] == wire::securitySeedRequest(kSecurityLevel)) {
        if (request.size() != 2) return negative(sid, wire::kNrcSubFunctionNotSupported);
        // Once the limit is reached no further seed is given out, until powerOn() sets the count
        // back to 0.
        if (failedAttempts_ >= profile_.maxKeyAttempts) return negative(sid, wire::kNrcExceedNumberOfAttempts);
        Bytes r{wire::positiveResponse(sid), request[1]};
        // An unlocked ECU answers with a zero seed and leaves seedSent_ as it was.
        if (unlocked_) {
            r.push_back(0x00);
            r.push_back(0x00);
        } else {
            // Remembering the seed is what lets a later key request past the sequence check below.
            seedSent_ = profile_.seed;
            r.insert(r.end(), profile_.seed.begin(), profile_.seed.end());
        }
        return r;
    }
    if (request[1] == wire::securityKeySend(kSecurityLevel)) {
        if (request.size() != 4) return negative(sid, wire::kNrcSubFunctionNotSupported);
        // A key counts only after a seed was handed out since the last powerOn(); otherwise the
        // order of requests is wrong.
        if (!seedSent_) return negative(sid, wire::kNrcRequestSequenceError);
        // When the key is not accepted, refusal holds the complete answer to send back.
        if (Bytes refusal; !acceptKey(sid, request, refusal)) return refusal;
        return Bytes{wire::positiveResponse(sid), request[1], kSecurityAccessAllowed};
    }
    return negative(sid, wire::kNrcSubFunctionNotSupported);
}

// Reports the live state for display or tests; dtcs is the number of stored codes, not the list,
// and drops to 0 after a clear request.
nlohmann::json KwpEcu::stateJson() const {
    return {{"name", profile_.name},           {"type", "kwp"},       {"address", profile_.address},
            {"communicating", communicating_}, {"session", session_}, {"unlocked", unlocked_},
            {"dtcs", profile_.dtcs.size()}};
}

}  // namespace dornak::sim

#include "ecu/kwp_ecu.h"

#include <algorithm>

#include "halven/wire.h"

namespace dornak::sim {

// Negative response codes come from the shared list (KWP2000 calls 0x12,
// wire::kNrcSubFunctionNotSupported, subFunctionNotSupported-invalidFormat).

void KwpEcu::powerOn() {
    communicating_ = false;
    session_ = 0x81;
    unlocked_ = false;
    seedSent_.reset();
    failedAttempts_ = 0;
}

bool KwpEcu::acceptsBaud(int32_t baud) const {
    // A K-line ECU speaks 10400 baud; "baud" in the profile may name another.
    return baud == profile_.baud || (profile_.baud == 0 && (baud == 10400 || baud == 9600));
}

Bytes KwpEcu::wakeFiveBaud() {
    powerOn();
    communicating_ = true;
    return profile_.keyBytes;
}

EcuResponse KwpEcu::handle(const Bytes &request, bool functional) {
    EcuResponse response;
    if (request.empty()) return response;
    uint8_t sid = request[0];
    // StartCommunication opens the communication; anything else needs it open.
    if (sid == 0x81) {
        powerOn();
        communicating_ = true;
        response.messages.push_back(Bytes{0xC1, profile_.keyBytes[0], profile_.keyBytes[1]});
        return response;
    }
    if (!communicating_) return response;
    response.messages = answer(request, functional);
    if (!response.messages.empty() && response.messages.back()[0] != 0x7F) {
        auto rule = profile_.responsePending.find(sid);
        if (rule != profile_.responsePending.end()) {
            response.messages.insert(response.messages.begin(), static_cast<std::size_t>(rule->second.count),
                                     Bytes{0x7F, sid, 0x78});
            response.pendingIntervalMs = rule->second.intervalMs;
        }
    }
    return response;
}

std::vector<Bytes> KwpEcu::answer(const Bytes &request, bool functional) {
    uint8_t sid = request[0];
    auto reject = [&](uint8_t nrc) -> std::vector<Bytes> {
        // Functional requests that the ECU cannot serve stay unanswered.
        if (functional) return {};
        return {negative(sid, nrc)};
    };
    switch (sid) {
        case 0x82:  // StopCommunication
            communicating_ = false;
            return {Bytes{0xC2}};
        case 0x10:
            return {startDiagnosticSession(request)};
        case 0x1A: {  // ReadEcuIdentification
            if (request.size() != 2) return reject(wire::kNrcSubFunctionNotSupported);
            auto it = profile_.identification.find(request[1]);
            if (it == profile_.identification.end()) return reject(wire::kNrcRequestOutOfRange);
            Bytes r{0x5A, request[1]};
            r.insert(r.end(), it->second.begin(), it->second.end());
            return {r};
        }
        case 0x21: {  // ReadDataByLocalIdentifier; several entries answer in several frames
            if (request.size() != 2) return reject(wire::kNrcSubFunctionNotSupported);
            auto it = profile_.localIds.find(request[1]);
            if (it == profile_.localIds.end()) return reject(wire::kNrcRequestOutOfRange);
            std::vector<Bytes> frames;
            for (const Bytes &data : it->second) {
                Bytes r{0x61, request[1]};
                r.insert(r.end(), data.begin(), data.end());
                frames.push_back(r);
            }
            return frames;
        }
        case 0x18: {  // ReadDiagnosticTroubleCodesByStatus: status, group (2 bytes)
            if (request.size() != 4) return reject(wire::kNrcSubFunctionNotSupported);
            Bytes r{0x58, static_cast<uint8_t>(profile_.dtcs.size())};
            for (const DtcEntry &d : profile_.dtcs) {
                appendBe(r, d.code, 2);
                r.push_back(d.status);
            }
            return {r};
        }
        case 0x14:  // ClearDiagnosticInformation: group (2 bytes)
            if (request.size() != 3) return reject(wire::kNrcSubFunctionNotSupported);
            profile_.dtcs.clear();
            return {Bytes{0x54, request[1], request[2]}};
        case 0x3E:  // TesterPresent: 01 (or nothing) answers, 02 does not
            if (request.size() > 2) return reject(wire::kNrcSubFunctionNotSupported);
            if (request.size() == 2 && request[1] == 0x02) return {};
            if (request.size() == 2 && request[1] != 0x01) return reject(wire::kNrcSubFunctionNotSupported);
            return {Bytes{0x7E}};
        case 0x27:
            return {securityAccess(request)};
        case 0x01: {  // OBD current data, for the functional requests of several ECUs
            if (request.size() != 2) return reject(wire::kNrcSubFunctionNotSupported);
            auto it = profile_.obdPids.find(request[1]);
            if (it == profile_.obdPids.end()) return reject(wire::kNrcSubFunctionNotSupported);
            Bytes r{0x41, request[1]};
            r.insert(r.end(), it->second.begin(), it->second.end());
            return {r};
        }
        default:
            return reject(wire::kNrcServiceNotSupported);
    }
}

Bytes KwpEcu::startDiagnosticSession(const Bytes &request) {
    if (request.size() < 2 || request.size() > 3) return negative(0x10, wire::kNrcSubFunctionNotSupported);
    uint8_t session = request[1];
    if (session != 0x81 && session != 0x85 && session != 0x86 && session != 0x89)
        return negative(0x10, wire::kNrcSubFunctionNotSupported);
    if (session != session_) unlocked_ = false;
    session_ = session;
    return Bytes{0x50, session};
}

// SecurityAccess: 27 01 asks for the 2-byte seed (00 00 once unlocked),
// 27 02 k1 k2 sends the key of the profile's algorithm.
Bytes KwpEcu::securityAccess(const Bytes &request) {
    if (request.size() < 2) return negative(0x27, wire::kNrcSubFunctionNotSupported);
    if (request[1] == 0x01) {
        if (request.size() != 2) return negative(0x27, wire::kNrcSubFunctionNotSupported);
        if (failedAttempts_ >= profile_.maxKeyAttempts) return negative(0x27, wire::kNrcExceedNumberOfAttempts);
        Bytes r{0x67, 0x01};
        if (unlocked_) {
            r.push_back(0x00);
            r.push_back(0x00);
        } else {
            seedSent_ = profile_.seed;
            r.insert(r.end(), profile_.seed.begin(), profile_.seed.end());
        }
        return r;
    }
    if (request[1] == 0x02) {
        if (request.size() != 4) return negative(0x27, wire::kNrcSubFunctionNotSupported);
        if (!seedSent_) return negative(0x27, wire::kNrcRequestSequenceError);
        Bytes key(request.begin() + 2, request.end());
        Bytes expected = expectedKey(*seedSent_);
        seedSent_.reset();
        if (key != expected) {
            ++failedAttempts_;
            return negative(0x27, failedAttempts_ >= profile_.maxKeyAttempts ? wire::kNrcExceedNumberOfAttempts : wire::kNrcInvalidKey);
        }
        unlocked_ = true;
        failedAttempts_ = 0;
        return Bytes{0x67, 0x02, 0x34};
    }
    return negative(0x27, wire::kNrcSubFunctionNotSupported);
}

nlohmann::json KwpEcu::stateJson() const {
    return {{"name", profile_.name}, {"type", "kwp"}, {"address", profile_.address},
            {"communicating", communicating_}, {"session", session_}, {"unlocked", unlocked_},
            {"dtcs", profile_.dtcs.size()}};
}

}  // namespace dornak::sim

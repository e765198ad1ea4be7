// The CAN commands: where the configuration points, requests, broadcasts
// and transfer-data files played to the simulated UDS ECUs over ISO-TP.
#include <string_view>

#include "commands.h"
#include "ecu/uds_ecu.h"

namespace dornak::sim {

uint32_t Simulator::canBitrate() const {
    const CanProtocol &c = *config_.can;
    switch (c.option(can_records::kOptionBitrate)) {
    case can_records::kBitrate500k:
        return 500000;
    case can_records::kBitrate250k:
        return 250000;
    default:
        return c.bitrate;
    }
}

// Whether an ECU sits where the CAN configuration points: its line (with the
// alternative setting when switched), bit rate, identifier width, addressing
// and application.
bool Simulator::canReaches(const Ecu &ecu) const {
    const CanProtocol &c = *config_.can;
    const EcuProfile &e = ecu.profile();
    if (e.type == EcuType::Kwp) return false;
    if ((c.application == can_records::kApplicationBlockFlash) != (e.type == EcuType::BlockFlash)) return false;
    if (static_cast<int32_t>(canBitrate()) != e.bitrate || c.extendedIds != e.extendedIds) return false;
    using namespace can_records;
    bool extendedAddressing = c.option(kOptionAddressing) == kExtendedAddressing;
    if (extendedAddressing != e.extendedAddress.has_value()) return false;
    if (extendedAddressing && *e.extendedAddress != c.option(kOptionTargetAddress)) return false;
    uint8_t extension = c.option(kOptionAddressExtension);
    if ((extension != 0) != e.addressExtension.has_value()) return false;
    if (extension != 0 && *e.addressExtension != extension) return false;
    // The line's name, with "/alt" when switched, last: the dearest test
    // (compared in place, as this runs for every command).
    const std::string &name = config_.line->canLineName;
    const std::string_view suffix = config_.lineSwitched ? "/alt" : "";
    auto isLine = [&](const std::string &l) {
        return l.size() == name.size() + suffix.size() && l.compare(0, name.size(), name) == 0 &&
               l.compare(name.size(), suffix.size(), suffix) == 0;
    };
    return std::any_of(e.canLines.begin(), e.canLines.end(), isLine);
}

bool Simulator::canConfigured() const {
    if (!ecuAttached_ || !config_.line || !config_.line->canLine || !config_.can) return false;
    const auto &codes = config_.can->protocolCodes;
    return std::find(codes.begin(), codes.end(), config_.line->protocolCode) != codes.end();
}

Ecu *Simulator::canTarget() {
    if (!canConfigured()) return nullptr;
    const std::optional<uint32_t> &requestId = config_.can->requestId;
    for (auto &ecu : ecus_)
        if (requestId && ecu->profile().requestId == *requestId && canReaches(*ecu)) return ecu.get();
    return nullptr;
}

Simulator::Outcome Simulator::canCommand(uint8_t sub, int32_t timeoutMs, Payload payload) {
    switch (sub) {
    case wire::kSubRequest:
    case wire::kSubKLineRequest:
        return canRequest(timeoutMs, payload.copy(), false);
    case wire::kSubBroadcast:
        return canRequest(timeoutMs, payload.copy(), true);
    case wire::kSubTransferBody: {
        auto *uds = dynamic_cast<UdsEcu *>(canTarget());
        if (uds != nullptr && uds->downloadOpen()) return transferData(timeoutMs, payload.copy());
        return convertedImage(timeoutMs, payload, false);
    }
    default:
        return Outcome::refused("unknown CAN sub-code");
    }
}

Simulator::Outcome Simulator::canRequest(int32_t timeoutMs, const Bytes &payload, bool broadcast) {
    if (payload.empty() || payload.size() > kIsoTpMaximum)
        return Outcome::refused("request empty or too long for ISO-TP");
    CanTimeline line = canTimeline();
    if (broadcast) {
        // On the functional identifier when option 5 says so, else on the
        // request identifier; the answers are not collected.
        bool functional = config_.can->option(can_records::kOptionFunctional) == 1 && config_.can->functionalId;
        line.message(payload, canTesterEnd(functional), IsoTpEnd{}, true);
        if (canConfigured()) {
            if (functional) {
                for (auto &ecu : ecus_)
                    if (canReaches(*ecu) && ecu->profile().functionalId == *config_.can->functionalId) {
                        ecu->handle(payload, true);
                        noteDownload(*ecu);
                    }
            } else if (Ecu *ecu = canTarget()) {
                ecu->handle(payload, false);
                noteDownload(*ecu);
            }
        }
        commitCan(line);
        return Outcome::acknowledged(line.nowUs());
    }
    int32_t frameCount = config_.pendingFrameCount;
    config_.pendingFrameCount = 0;
    Ecu *ecu = canTarget();
    if (ecu == nullptr) return Outcome::noAnswer("no ECU on the request identifier", timeoutMs);
    EcuResponse response = ecu->handle(payload, false);
    noteDownload(*ecu);
    line.message(payload, canTesterEnd(), canEcuEnd(*ecu), true);
    const std::size_t requestFrames = line.frames().size();
    std::optional<double> at;
    std::vector<Bytes> frames;
    const char *why = "the ECU sent no answer";
    if (!response.messages.empty() && ecu->profile().responseId != *config_.can->responseId) {
        why = "the answer came on another identifier than the response identifier";
    } else if (!response.messages.empty()) {
        frames = answerFrames(response, frameCount);
        canAnswer(line, *ecu, response, frames);
        at = answerTime(response, ecu->profile().responseDelayMs, config_.can->p2Max(), config_.can->p2Star(),
                        timeoutMs, line.nowUs());
        why = "no answer within P2, P2* and the time-out";
    }
    if (!at) line.keepFirst(requestFrames);  // the interface heard no answer
    commitCan(line);
    if (!at) return Outcome::noAnswer(why, timeoutMs);
    Bytes r = header(static_cast<uint8_t>(frames.size()), 0);
    for (const Bytes &f : frames) r.insert(r.end(), f.begin(), f.end());
    return Outcome::answer(r, *at);
}

// Plays a transfer-data file: records of a 16-bit big-endian length and one
// TransferData request each. Answers with the last positive response, or the
// first negative one, which ends the play.
Simulator::Outcome Simulator::transferData(int32_t timeoutMs, const Bytes &payload) {
    std::vector<Bytes> records;
    for (std::size_t pos = 0; pos < payload.size();) {
        if (pos + 2 > payload.size()) return Outcome::refused("transfer-data record length cut off");
        std::size_t length = payload[pos] << 8 | payload[pos + 1];
        pos += 2;
        if (length < 2 || pos + length > payload.size() || payload[pos] != wire::kSidTransferData)
            return Outcome::refused("transfer-data record broken");
        if (length > kIsoTpMaximum) return Outcome::refused("transfer-data record too long for ISO-TP");
        records.emplace_back(payload.begin() + static_cast<long>(pos),
                             payload.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    if (records.empty()) return Outcome::refused("no transfer-data record");
    Ecu *ecu = canTarget();
    if (ecu == nullptr) return Outcome::noAnswer("no ECU on the request identifier", timeoutMs);
    const IsoTpEnd tester = canTesterEnd(), ecuEnd = canEcuEnd(*ecu);
    CanTimeline line = canTimeline();
    Outcome outcome;
    outcome.notifications.push_back(0);
    std::size_t total = payload.size(), done = 0;
    Bytes last;
    for (const Bytes &request : records) {
        EcuResponse response = ecu->handle(request, false);
        noteDownload(*ecu);
        line.later(request, tester, ecuEnd, true);
        // The answer in time when the time so far is within the time-out
        // (which also holds the time since this request).
        bool answered = false;
        if (!response.messages.empty() && ecu->profile().responseId == *config_.can->responseId) {
            canAnswer(line, *ecu, response, {response.messages.back()});
            answered = answerTime(response, ecu->profile().responseDelayMs, config_.can->p2Max(), config_.can->p2Star(),
                                  timeoutMs, 0)
                           .has_value();
        }
        if (!answered || line.endsAfter(timeoutMs * 1000.0)) {
            commitCan(line);
            Outcome none = Outcome::noAnswer("TransferData not answered in time", timeoutMs);
            none.notifications = outcome.notifications;
            return none;
        }
        last = response.messages.back();
        done += request.size() + 2;
        outcome.notifications.push_back(static_cast<int32_t>(done * 255 / total));
        if (last[0] == wire::kNegativeResponse) break;
    }
    commitCan(line);
    outcome.result = header(1, 0);
    outcome.result.insert(outcome.result.end(), last.begin(), last.end());
    outcome.elapsedUs = line.nowUs();
    outcome.elapsedExact = line.exact();
    return outcome;
}

}  // namespace dornak::sim

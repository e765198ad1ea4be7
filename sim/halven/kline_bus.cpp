// The K-line commands: initialisation, requests and broadcasts to the
// simulated KWP2000 ECUs in ISO 14230-2 frames.
#include "commands.h"
#include "ecu/kwp_ecu.h"

namespace dornak::sim {

namespace {

constexpr int32_t kKLineP2Star = 5000;  // longest gap between K-line response-pending answers

// ISO 14230-2 frame with a target and source address and the checksum.
Bytes klineFrame(uint8_t target, uint8_t source, const Bytes &message) {
    Bytes frame;
    if (message.size() <= 63) {
        frame = {static_cast<uint8_t>(0x80 | message.size()), target, source};
    } else {
        frame = {0x80, target, source, static_cast<uint8_t>(message.size())};
    }
    frame.insert(frame.end(), message.begin(), message.end());
    uint8_t sum = 0;
    for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
    frame.push_back(sum);
    return frame;
}

struct RawFrame {
    uint8_t target = 0, source = 0;
    Bytes message;
};

// Reads an ISO 14230-2 frame with address information; nullopt when its
// layout or checksum is wrong (an ECU ignores such a frame).
std::optional<RawFrame> parseKLineFrame(const Bytes &frame) {
    if (frame.size() < 4 || (frame[0] & 0x80) == 0) return std::nullopt;
    std::size_t length = frame[0] & 0x3F, headerLength = 3;
    if (length == 0) {
        length = frame[3];
        headerLength = 4;
    }
    if (frame.size() != headerLength + length + 1 || length == 0) return std::nullopt;
    uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) sum = static_cast<uint8_t>(sum + frame[i]);
    if (sum != frame.back()) return std::nullopt;
    return RawFrame{frame[1], frame[2], Bytes(frame.begin() + static_cast<long>(headerLength), frame.end() - 1)};
}

}  // namespace

std::vector<KwpEcu *> Simulator::klineEcusOnLine() {
    std::vector<KwpEcu *> found;
    if (!ecuAttached_ || !config_.line || config_.line->canLine || !config_.kline) return found;
    if (config_.line->protocolCode != config_.kline->protocolCode) return found;
    for (auto &ecu : ecus_) {
        auto *k = dynamic_cast<KwpEcu *>(ecu.get());
        if (k == nullptr || !k->acceptsBaud(config_.kline->baud)) continue;
        const auto &codes = k->profile().klineCodes;
        if (!codes.empty() && std::find(codes.begin(), codes.end(), config_.line->klineCode) == codes.end()) continue;
        found.push_back(k);
    }
    std::sort(found.begin(), found.end(),
              [](KwpEcu *a, KwpEcu *b) { return a->profile().address < b->profile().address; });
    return found;
}

Simulator::Outcome Simulator::klineCommand(uint8_t sub, int32_t timeoutMs, Payload payload) {
    if (sub == wire::kSubRequest) return klineInit(timeoutMs, payload.copy());
    if (sub == wire::kSubTransferBody && config_.convertedDownloadOpen) return convertedImage(timeoutMs, payload, true);
    if (sub == wire::kSubBroadcast) return klineRequest(sub, timeoutMs, payload.copy(), true);
    if (sub >= wire::kSubExchangeModeFirst && sub <= wire::kSubExchangeModeLast)
        return klineRequest(sub, timeoutMs, payload.copy(), false);
    return Outcome::refused("unknown K-line sub-code");
}

// Initialisation: fast (A F1: the interface sends the wake-up pattern and
// StartCommunication) or five-baud (A, or nothing under the several-ECU
// protocol, which then uses the file's address).
Simulator::Outcome Simulator::klineInit(int32_t timeoutMs, const Bytes &payload) {
    const KLineProtocol &p = *config_.kline;
    uint8_t target = 0;
    if (p.init == KLineInit::Fast) {
        if (payload.size() != 2 || payload[1] != p.testerAddress)
            return Outcome::refused("fast initialisation needs the address and the tester address");
        target = payload[0];
    } else if (p.mode == KLineMode::Multi) {
        if (!payload.empty()) return Outcome::refused("five-baud initialisation of several ECUs takes no data");
        if (!p.ecuAddress) return Outcome::noAnswer("protocol file has no ECU address");
        target = *p.ecuAddress;
    } else {
        if (payload.size() != 1) return Outcome::refused("five-baud initialisation needs the address alone");
        target = payload[0];
    }
    if (p.hasAddressLine && (!p.ecuAddress || *p.ecuAddress != target))
        return Outcome::noAnswer("initialisation address differs from the protocol file's");
    bool functional = target == wire::kFunctionalAddress;
    std::vector<KwpEcu *> woken;
    for (KwpEcu *ecu : klineEcusOnLine())
        if (functional ? ecu->profile().functional : ecu->profile().address == target) woken.push_back(ecu);
    // The tester's part: W5 of quiet line, then the fast wake-up pattern and
    // StartCommunication, or the address at 5 baud. Cut short by the
    // time-out, it wakes nobody.
    const KLineTiming t = klineTiming();
    KLineTimeline line = klineTimeline();
    klineIdle(line, p.w5);
    if (p.init == KLineInit::Fast) {
        line.wakeUp(50000, "fast-init 25ms-low 25ms-high");
        line.send(klineFrame(target, p.testerAddress, Bytes{wire::kSidStartCommunication}), t.p4 * 1000.0, 'T');
    } else {
        line.send(Bytes{target}, 0, 'T', 5);
    }
    if (line.nowUs() > timeoutMs * 1000.0) return Outcome::noAnswer("time-out shorter than the wake-up", timeoutMs);
    if (woken.empty()) {
        commitKLine(line);
        return Outcome::noAnswer("no ECU at the initialisation address", line.nowUs() / 1000);
    }
    config_.klineTarget = target;
    // The ECU's part ends within the time-out, or the interface has given up
    // (the ECU is awake all the same).
    auto answered = [&](Bytes result) {
        commitKLine(line);
        if (line.nowUs() > timeoutMs * 1000.0) return Outcome::noAnswer("wake-up answer after the time-out", timeoutMs);
        return Outcome::answer(std::move(result), line.nowUs());
    };

    if (p.init == KLineInit::FiveBaud) {
        Bytes keyBytes;
        for (KwpEcu *ecu : woken) {
            Bytes kb = ecu->wakeFiveBaud();
            if (keyBytes.empty()) keyBytes = kb;
        }
        // W1 60 ms, sync 55, W2 5 ms, KB1 KB2, W4 25 ms, ~KB2 from the
        // tester, W4, ~address from the ECU (the shortest waits of ISO 14230-2).
        line.wait(60000);
        line.send(Bytes{0x55}, 0, 'E');
        line.wait(5000);
        line.send(keyBytes, 0, 'E');
        line.wait(25000);
        line.send(Bytes{static_cast<uint8_t>(~keyBytes[1])}, 0, 'T');
        line.wait(25000);
        line.send(Bytes{static_cast<uint8_t>(~target)}, 0, 'E');
        if (p.mode == KLineMode::Raw)
            return answered(Bytes{0x55, keyBytes[0], keyBytes[1], static_cast<uint8_t>(~target)});
        if (p.mode == KLineMode::Multi) {
            Bytes r{1, target, static_cast<uint8_t>(keyBytes.size()), 0x00, 0x05};
            r.insert(r.end(), keyBytes.begin(), keyBytes.end());
            return answered(r);
        }
        Bytes r = header(1, target);
        r.insert(r.end(), keyBytes.begin(), keyBytes.end());
        return answered(r);
    }

    std::vector<std::pair<uint8_t, Bytes>> answers;
    for (KwpEcu *ecu : woken) {
        EcuResponse response = ecu->handle(Bytes{wire::kSidStartCommunication}, functional);
        if (response.messages.empty()) continue;
        answers.emplace_back(ecu->profile().address, response.messages.back());
        line.wait(std::max(ecu->profile().responseDelayMs, kKLineP2MinMs) * 1000.0);
        line.send(klineFrame(p.testerAddress, ecu->profile().address, answers.back().second),
                  ecu->profile().byteGapMs * 1000.0, 'E');
    }
    if (answers.empty()) {
        commitKLine(line);
        return Outcome::noAnswer("no ECU answered StartCommunication", line.nowUs() / 1000);
    }
    if (p.mode == KLineMode::Multi) return answered(multiAnswer(answers));
    if (p.mode == KLineMode::Raw) return answered(klineFrame(p.testerAddress, answers[0].first, answers[0].second));
    Bytes r = header(1, answers[0].first);
    r.insert(r.end(), answers[0].second.begin(), answers[0].second.end());
    return answered(r);
}

// Answer of several ECUs: block count, a table of (sender, length, offset
// big-endian) entries, then the data blocks.
Bytes Simulator::multiAnswer(const std::vector<std::pair<uint8_t, Bytes>> &blocks) {
    Bytes r{static_cast<uint8_t>(blocks.size())};
    std::size_t offset = 1 + 4 * blocks.size();
    for (const auto &[sender, data] : blocks) {
        r.push_back(sender);
        r.push_back(static_cast<uint8_t>(data.size()));
        appendBe(r, static_cast<uint32_t>(offset), 2);
        offset += data.size();
    }
    for (const auto &block : blocks) r.insert(r.end(), block.second.begin(), block.second.end());
    return r;
}

Simulator::Outcome Simulator::klineRequest(uint8_t /*sub*/, int32_t timeoutMs, const Bytes &payload, bool broadcast) {
    const KLineProtocol &p = *config_.kline;
    Bytes message;
    uint8_t target = 0;
    if (p.mode == KLineMode::Kwp) {
        if (payload.size() < 3) return Outcome::refused("K-line frame shorter than its header");
        if (payload[1] != p.testerAddress) return Outcome::noAnswer("frame not sent from the tester address");
        target = payload[0];
        message.assign(payload.begin() + 2, payload.end());
    } else if (p.mode == KLineMode::Raw) {
        auto frame = parseKLineFrame(payload);
        if (!frame) return Outcome::noAnswer("raw frame with a wrong layout or checksum");
        target = frame->target;
        message = frame->message;
    } else {
        if (payload.empty()) return Outcome::refused("empty request");
        if (!config_.klineTarget) return Outcome::noAnswer("K-line not initialised");
        target = *config_.klineTarget;
        message = payload;
    }
    bool functional = target == wire::kFunctionalAddress;
    std::vector<KwpEcu *> listeners;
    for (KwpEcu *ecu : klineEcusOnLine())
        if (ecu->communicating() && (functional ? ecu->profile().functional : ecu->profile().address == target))
            listeners.push_back(ecu);
    // P3 of quiet line since the last answer, then the request frame with P4
    // between the tester's bytes.
    const KLineTiming t = klineTiming();
    KLineTimeline line = klineTimeline();
    klineIdle(line, t.p3);
    line.send(p.mode == KLineMode::Raw ? payload : klineFrame(target, p.testerAddress, message), t.p4 * 1000.0, 'T');
    if (broadcast) {
        for (KwpEcu *ecu : listeners) ecu->handle(message, functional);
        commitKLine(line);
        return Outcome::acknowledged(line.nowUs());
    }
    int32_t frameCount = config_.pendingFrameCount;
    config_.pendingFrameCount = 0;
    if (listeners.empty()) {
        commitKLine(line);
        return Outcome::noAnswer("no initialised ECU at the address", timeoutMs);
    }

    std::vector<std::pair<uint8_t, Bytes>> answers;  // sender, joined data
    std::vector<Bytes> rawFrames;
    uint8_t frames = 0;
    for (KwpEcu *ecu : listeners) {
        EcuResponse response = ecu->handle(message, functional);
        if (response.messages.empty()) continue;
        std::vector<Bytes> got = answerFrames(response, frameCount);
        // The ECU answers after its response time (at least P2 min), sends
        // response-pending answers at their interval, then each frame of its
        // answer (P2 min apart) with its own gap between bytes, which must
        // stay within P1. ECUs answering one request follow one another.
        const EcuProfile &e = ecu->profile();
        const double gapUs = e.byteGapMs * 1000.0;
        KLineTimeline answer = line;
        answer.wait(std::max(e.responseDelayMs, kKLineP2MinMs) * 1000.0);
        const double first = answer.nowUs();
        std::size_t pending = 0;
        for (const Bytes &m : response.messages) {
            if (!isResponsePending(m)) break;
            answer.waitUntil(first + static_cast<double>(pending++) * response.pendingIntervalMs * 1000.0);
            answer.send(klineFrame(p.testerAddress, e.address, m), gapUs, 'E');
        }
        answer.waitUntil(first + static_cast<double>(pending) * response.pendingIntervalMs * 1000.0);
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i > 0) answer.wait(kKLineP2MinMs * 1000.0);
            answer.send(klineFrame(p.testerAddress, e.address, got[i]), gapUs, 'E');
        }
        auto at = answerTime(response, e.responseDelayMs, p.p2, kKLineP2Star, timeoutMs, answer.nowUs());
        if (!at || e.byteGapMs > t.p1) continue;
        line = answer;
        Bytes joined;
        for (const Bytes &f : got) {
            joined.insert(joined.end(), f.begin(), f.end());
            rawFrames.push_back(klineFrame(p.testerAddress, e.address, f));
        }
        if (answers.empty()) frames = static_cast<uint8_t>(got.size());
        answers.emplace_back(e.address, joined);
        if (p.mode != KLineMode::Multi) break;  // one voice on a physical K-line request
    }
    commitKLine(line);
    if (answers.empty()) return Outcome::noAnswer("no answer within P1, P2 and the time-out", timeoutMs);
    // An announced frame count that the ECU does not fill is waited out.
    double latest = line.nowUs();
    if (frameCount > frames) latest = std::max(latest, timeoutMs * 1000.0);
    if (p.mode == KLineMode::Multi) return Outcome::answer(multiAnswer(answers), latest);
    if (p.mode == KLineMode::Raw) {
        Bytes r;
        for (const Bytes &f : rawFrames) r.insert(r.end(), f.begin(), f.end());
        return Outcome::answer(r, latest);
    }
    Bytes r = header(frames, answers[0].first);
    r.insert(r.end(), answers[0].second.begin(), answers[0].second.end());
    return Outcome::answer(r, latest);
}

KwpEcu *Simulator::klineEcuAt(uint8_t address) {
    for (KwpEcu *ecu : klineEcusOnLine())
        if (ecu->profile().address == address && ecu->communicating()) return ecu;
    return nullptr;
}

}  // namespace dornak::sim

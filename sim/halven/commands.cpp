// Downloads, ECU attachment and the commands of _HvPostCommand: how the
// simulated interface turns what the library sends into bus traffic to the
// simulated ECUs and frames their answers (answer layouts in sim/FORMATS.md).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "ecu/block_flash_ecu.h"
#include "ecu/kwp_ecu.h"
#include "ecu/uds_ecu.h"
#include "simulator.h"
#include "simulator_call.h"

namespace dornak::sim {

namespace {

constexpr uint8_t kFunctionalAddress = 0x33;
constexpr int32_t kKLineP2Star = 5000;  // longest gap between K-line response-pending answers

Bytes header(uint8_t frames, uint8_t sender) { return Bytes{frames, sender, 0x00, 0x00, 0x05}; }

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

struct Simulator::Outcome {
    uint16_t errorPresent = 0;
    uint16_t errorCode = 1;
    Bytes result;
    double elapsedUs = 0;                // time the command took, in microseconds
    bool elapsedExact = true;            // false: the least it took (stuff bits left uncounted)
    std::vector<int32_t> notifications;  // progress values 0..255 sent while it ran
    std::string note;                    // why there was no answer, for the trace

    static Outcome answer(Bytes bytes, double us) {
        Outcome o;
        o.result = std::move(bytes);
        o.elapsedUs = us;
        return o;
    }
    static Outcome acknowledged(double us = 0) {
        Outcome o;
        o.elapsedUs = us;
        return o;
    }
    // The interface waited waitedMs (a time-out) for nothing.
    static Outcome noAnswer(std::string why, double waitedMs = 0) {
        Outcome o;
        o.errorPresent = 1;
        o.errorCode = kErrNoAnswer;
        o.note = std::move(why);
        o.elapsedUs = waitedMs * 1000.0;
        return o;
    }
    static Outcome refused(std::string why, uint16_t code = kErrRefused) {
        Outcome o;
        o.errorPresent = 1;
        o.errorCode = code;
        o.note = std::move(why);
        return o;
    }
};

namespace {

// Waits until the moment: a sleep wakes some 50 us late on Linux (timer
// slack) and up to a millisecond or more on Windows, which over thousands of
// commands would add up, so the last stretch is spun.
void waitUntil(std::chrono::steady_clock::time_point moment) {
#if defined(_WIN32)
    constexpr auto spun = std::chrono::milliseconds(2);
#else
    constexpr auto spun = std::chrono::microseconds(200);
#endif
    if (moment - std::chrono::steady_clock::now() > spun) std::this_thread::sleep_until(moment - spun);
    while (std::chrono::steady_clock::now() < moment) std::this_thread::yield();
}

// When the ECU's answer has arrived (endUs, microseconds from the command's
// start, as the bus model counted it), or nullopt when the interface gives
// up: the first answer must come within P2, every response-pending gap
// within P2*, and the whole within the command's time-out.
std::optional<double> answerTime(const EcuResponse &response, int32_t delayMs, int32_t p2, int32_t p2Star,
                                 int32_t timeoutMs, double endUs) {
    if (delayMs > p2) return std::nullopt;
    std::size_t pending = 0;
    while (pending < response.messages.size() && response.messages[pending].size() == 3 &&
           response.messages[pending][0] == 0x7F && response.messages[pending][2] == 0x78)
        ++pending;
    if (pending > 0 && response.pendingIntervalMs > p2Star) return std::nullopt;
    if (endUs > timeoutMs * 1000.0) return std::nullopt;
    return endUs;
}

// The answer frames after the response-pending ones: the first, or the first
// n when a frame count was announced.
std::vector<Bytes> answerFrames(const EcuResponse &response, int32_t frameCount) {
    std::vector<Bytes> frames;
    for (const Bytes &m : response.messages) {
        if (m.size() == 3 && m[0] == 0x7F && m[2] == 0x78) continue;
        frames.push_back(m);
    }
    std::size_t keep = static_cast<std::size_t>(std::max(1, frameCount));
    if (frames.size() > keep) frames.resize(keep);
    return frames;
}

}  // namespace

// ---------------------------------------------------------------- downloads

Bool Simulator::loadProtocolFile(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length,
                                 ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvLoadProtocolFile");
    call.record["kind"] = fileKind;
    call.record["length"] = length;
    if (bytes != nullptr && length > 0) putHex(log_, call.record, "data", bytes, static_cast<std::size_t>(length));
    if (call.refused(error)) return 0;
    if (one != 1 || bytes == nullptr || length <= 0) return call.fail(error, 1, kErrBadArgument);
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    if (!interfaceInitialised()) return call.fail(error, 1, kErrNotInitialised);
    auto size = static_cast<std::size_t>(length);
    auto refuse = [&](const FileError &e) {
        call.record["reason"] = e.reason;
        return call.fail(error, 1, e.code);
    };
    if (fileKind == halven::kFileKindConfiguration) {
        auto parsed = parseLineConfiguration(bytes, size);
        if (auto *e = std::get_if<FileError>(&parsed)) return refuse(*e);
        config_.line = std::get<LineConfiguration>(parsed);
        // A new line configuration ends every K-line communication.
        for (auto &ecu : ecus_)
            if (auto *k = dynamic_cast<KwpEcu *>(ecu.get())) k->dropCommunication();
        config_.klineTarget.reset();
        config_.pendingFrameCount = 0;
        config_.convertedDownloadOpen = false;
        ++configurationDownloads_;
        return call.succeed(error);
    }
    if (fileKind == halven::kFileKindKLineProtocol) {
        auto parsed = parseKLineProtocol(bytes, size);
        if (auto *e = std::get_if<FileError>(&parsed)) return refuse(*e);
        KLineProtocol protocol = std::get<KLineProtocol>(parsed);
        // Loading another file restarts the K-line; the same file with other
        // values (a new ECU address) keeps the ECUs that are awake.
        if (!config_.kline || config_.kline->fileId != protocol.fileId) {
            for (auto &ecu : ecus_)
                if (auto *k = dynamic_cast<KwpEcu *>(ecu.get())) k->dropCommunication();
            config_.klineTarget.reset();
        }
        config_.protocolFile = klineFileName(protocol.fileId);
        config_.kline = protocol;
        config_.can.reset();
        config_.pendingFrameCount = 0;
        ++protocolDownloads_;
        call.record["file"] = config_.protocolFile;
        return call.succeed(error);
    }
    if (fileKind == halven::kFileKindCanProtocol) {
        auto parsed = parseCanProtocol(bytes, size);
        if (auto *e = std::get_if<FileError>(&parsed)) return refuse(*e);
        config_.can = std::get<CanProtocol>(parsed);
        config_.kline.reset();
        config_.klineTarget.reset();
        config_.protocolFile = canFileName(config_.can->fileId);
        config_.pendingFrameCount = 0;
        ++protocolDownloads_;
        call.record["file"] = config_.protocolFile;
        return call.succeed(error);
    }
    return call.fail(error, 1, kErrBadArgument);
}

namespace {
struct FileName {
    const char *id;
    const char *name;
};
// Plain tables: nothing to destroy while commands may still arrive at exit.
constexpr FileName kKLineFiles[] = {
    {"AMBER", "P_Amber.68K"}, {"BIRCH", "P_Birch.68k"}, {"CEDAR", "P_Cedar.68K"},
    {"EMBER", "P_Ember.68K"}, {"FJORD", "P_Fjord.68k"}, {"GROVE", "P_Grove.68K"},
    {"HEATH", "P_Heath.68k"}, {"INLET", "P_Inlet.68K"}, {"JUNIPER", "P_Juniper.68k"}};
constexpr FileName kCanFiles[] = {{"D", "P_Delta.pro"}, {"K", "P_Kestrel.pro"}, {"L", "P_Larch.pro"},
                                  {"M", "P_Maple.pro"}, {"N", "P_Nettle.pro"}, {"O", "P_Osprey.pro"},
                                  {"P", "P_Pine.pro"}};

template <std::size_t N>
std::string fileNameOf(const FileName (&table)[N], const std::string &id) {
    for (const FileName &entry : table)
        if (id == entry.id) return entry.name;
    return id;
}
}  // namespace

std::string Simulator::klineFileName(const std::string &fileId) { return fileNameOf(kKLineFiles, fileId); }

std::string Simulator::canFileName(char fileId) { return fileNameOf(kCanFiles, std::string(1, fileId)); }

Bool Simulator::attachEcu(int32_t kind, int32_t one, uint8_t *record12) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvAttachEcu");
    call.record["kind"] = kind;
    if (call.refused(nullptr)) return 0;
    if ((kind != 1 && kind != 2) || one != 1) return call.fail(nullptr, 1, kErrBadArgument);
    if (!sessionOpen_) return call.fail(nullptr, 1, kErrNoSession);
    ecuAttached_ = true;
    attachKind_ = kind;
    if (record12 != nullptr) {
        // Handle 1 and the kind, little-endian; the rest zero.
        std::memset(record12, 0, 12);
        record12[0] = 1;
        record12[4] = static_cast<uint8_t>(kind);
    }
    return call.result(true);
}

Bool Simulator::detachEcu(int32_t one) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvDetachEcu");
    if (call.refused(nullptr)) return 0;
    if (one != 1) return call.fail(nullptr, 1, kErrBadArgument);
    ecuAttached_ = false;
    attachKind_ = 0;
    // Nobody keeps the K-line communication alive any more.
    for (auto &ecu : ecus_)
        if (auto *k = dynamic_cast<KwpEcu *>(ecu.get())) k->dropCommunication();
    return call.result(true);
}

// ---------------------------------------------------------------- small entry points

// Writes the measured value as a 32-bit float in volts (kinds 3, 4 and 6).
Bool Simulator::readVoltage(int32_t kind, void *destination, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvReadVoltage");
    call.record["kind"] = kind;
    if (call.refused(error)) return 0;
    if (!sessionOpen_) return call.fail(error, 1, kErrNoSession);
    auto it = profile_.voltages.find(kind);
    if (destination == nullptr || it == profile_.voltages.end()) return call.fail(error, 1, kErrBadArgument);
    float value = it->second;
    std::memcpy(destination, &value, sizeof value);
    call.record["value"] = value;
    return call.succeed(error);
}

Bool Simulator::checkLink(ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvCheckLink");
    if (call.refused(error)) return 0;
    if (error != nullptr) *error = ErrorInfo{linkErrorPresent_, linkErrorCode_, 0.0f};
    call.record["errorPresent"] = linkErrorPresent_;
    call.record["errorCode"] = linkErrorCode_;
    return call.result(linkErrorPresent_ == 0);
}

Bool Simulator::setNotifier(halven::NotifierFn routine, int32_t mask) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvSetNotifier");
    call.record["mask"] = mask;
    if (call.refused(nullptr)) return 0;
    notifier_ = routine;
    notifierMask_ = mask;
    return call.result(true);
}

// Copies the result bytes of the last command (at most length of them) and
// releases them.
Bool Simulator::fetchResult(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error) {
    std::lock_guard lock(mutex_);
    Call call(*this, "_HvFetchResult");
    call.record["length"] = length;
    if (call.refused(error)) return 0;
    if (one != 1 || buffer == nullptr || length < 0) return call.fail(error, 1, kErrBadArgument);
    if (pendingResult_.empty()) return call.fail(error, 1, kErrWrongState);
    std::size_t n = std::min(pendingResult_.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, pendingResult_.data(), n);
    putHex(log_, call.record, "data", pendingResult_.data(), n);
    pendingResult_.clear();
    return call.succeed(error);
}

// ---------------------------------------------------------------- commands

void Simulator::postCommand(int32_t one, const CommandRecord *record, CommandStatus *status, const uint8_t *payload) {
    Outcome outcome;
    halven::NotifierFn notifier = nullptr;
    bool sleep = false;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(mutex_);
        Call call(*this, "_HvPostCommand");
        commandStartUs_ = busNowUs();
        Bytes data;
        if (record != nullptr) {
            call.record["code"] = record->commandCode;
            call.record["sub"] = record->subCode;
            call.record["timeout"] = record->timeoutMs;
            if (payload != nullptr && record->payloadLength > 0)
                data.assign(payload, payload + record->payloadLength);
            putHex(log_, call.record, "payload", data.data(), data.size());
        }
        int32_t present = 0, code = 0;
        if (injectedFailure("_HvPostCommand", present, code) ||
            (record != nullptr && injectedCommandFailure(record->commandCode, record->subCode, present, code))) {
            outcome = Outcome::refused("injected", static_cast<uint16_t>(code));
            outcome.errorPresent = static_cast<uint16_t>(present);
            call.record["injected"] = true;
        } else if (record == nullptr || status == nullptr || one != 1 || record->marker != halven::kCommandMarker ||
                   record->payloadLength < 0 || (payload == nullptr && record->payloadLength > 0)) {
            outcome = Outcome::refused("bad command record");
        } else if (!queuedAnswers_.empty()) {
            QueuedAnswer answer = queuedAnswers_.front();
            queuedAnswers_.erase(queuedAnswers_.begin());
            outcome.errorPresent = static_cast<uint16_t>(answer.errorPresent);
            outcome.errorCode = static_cast<uint16_t>(answer.errorCode);
            outcome.result = answer.bytes;
            call.record["scripted"] = true;
        } else if (!sessionOpen_) {
            outcome = Outcome::refused("no session", kErrNoSession);
        } else if (!interfaceInitialised()) {
            outcome = Outcome::refused("interface not initialised", kErrNotInitialised);
        } else {
            outcome = runCommand(record->commandCode, record->subCode, record->timeoutMs, data);
        }
        pendingResult_ = outcome.result;
        call.record["errorPresent"] = outcome.errorPresent;
        call.record["errorCode"] = outcome.errorCode;
        call.record["resultLength"] = outcome.result.size();
        call.record["ok"] = outcome.errorPresent == 0;
        if (!outcome.note.empty()) call.record["note"] = outcome.note;
        if (!outcome.result.empty()) putHex(log_, call.record, "result", outcome.result.data(), outcome.result.size());
        if (!outcome.notifications.empty()) call.record["notifications"] = outcome.notifications.size();
        if (outcome.elapsedExact) call.record["busUs"] = std::llround(outcome.elapsedUs);
        notifier = notifier_;
        sleep = realTime_;
        busFreeUs_ = commandStartUs_ + outcome.elapsedUs;
        started = busEpoch_ + std::chrono::microseconds(static_cast<int64_t>(commandStartUs_));
    }
    // The progress routine and the waiting run without the mutex held; the
    // wait ends when the command's last bit has left the bus.
    auto at = [&](double us) { return started + std::chrono::microseconds(static_cast<int64_t>(us)); };
    std::size_t count = outcome.notifications.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (sleep) waitUntil(at(outcome.elapsedUs * static_cast<double>(i) / static_cast<double>(count)));
        if (notifier != nullptr) notifier(outcome.notifications[i], 0);
    }
    if (sleep) waitUntil(at(outcome.elapsedUs));
    if (status != nullptr) {
        status->errorPresent = outcome.errorPresent;
        status->errorCode = outcome.errorCode;
        status->resultLength = static_cast<uint32_t>(outcome.result.size());
    }
}

Simulator::Outcome Simulator::runCommand(uint8_t code, uint8_t sub, int32_t timeoutMs, const Bytes &payload) {
    if (code == 0 && sub == 0x40) return lineSwitchCommand(payload);
    bool blockFlash = config_.can && config_.can->application == 2 && config_.line && config_.line->canLine;
    if (code == 255) {
        if (!blockFlash) return Outcome::refused("command code 255 needs the block-flash protocol");
        return blockFlashCommand(code, sub, payload);
    }
    if (code != 221) return Outcome::refused("unknown command code");
    if (sub == 255) return parameterCommand(timeoutMs, payload);
    if (!config_.line) return Outcome::refused("no configuration downloaded", kErrWrongState);
    if (!config_.line->canLine) {
        if (!config_.kline) return Outcome::refused("no K-line protocol downloaded", kErrWrongState);
        return klineCommand(sub, timeoutMs, payload);
    }
    if (!config_.can) return Outcome::refused("no CAN protocol downloaded", kErrWrongState);
    if (blockFlash) return blockFlashCommand(code, sub, payload);
    return canCommand(sub, timeoutMs, payload);
}

// 221/255: 0A v 02 line parameter 2; 07 n join the next n answer frames;
// 01 / 00 open / close a converted-file download on a K-line.
Simulator::Outcome Simulator::parameterCommand(int32_t /*timeoutMs*/, const Bytes &payload) {
    if (payload.size() == 3 && payload[0] == 0x0A && payload[2] == 0x02) {
        config_.lineParameter2 = payload[1];
        return Outcome::acknowledged();
    }
    if (payload.size() == 2 && payload[0] == 0x07) {
        config_.pendingFrameCount = payload[1];
        return Outcome::acknowledged();
    }
    if (payload.size() == 1 && payload[0] == 0x01) {
        if (!config_.line || config_.line->canLine || !config_.kline)
            return Outcome::refused("converted-file download needs a K-line configuration", kErrWrongState);
        config_.convertedDownloadOpen = true;
        return Outcome::acknowledged();
    }
    if (payload.size() == 1 && payload[0] == 0x00) {
        if (!config_.convertedDownloadOpen) return Outcome::refused("no converted-file download open", kErrWrongState);
        config_.convertedDownloadOpen = false;
        return Outcome::acknowledged();
    }
    return Outcome::refused("unknown parameter command");
}

// 0/0x40: the alternative line setting of C01 (01 68 02 06 03 x) or C02
// (01 A8 02 02 03 x), x = 01 apply, 03 restore.
Simulator::Outcome Simulator::lineSwitchCommand(const Bytes &payload) {
    if (!config_.line || !config_.line->canLine) return Outcome::refused("line switch needs a CAN line", kErrWrongState);
    Bytes expected;
    if (config_.line->canLineName == "C01") expected = {0x01, 0x68, 0x02, 0x06, 0x03};
    else if (config_.line->canLineName == "C02") expected = {0x01, 0xA8, 0x02, 0x02, 0x03};
    else return Outcome::refused("line " + config_.line->canLineName + " has no alternative setting");
    if (payload.size() != 6 || !std::equal(expected.begin(), expected.end(), payload.begin()) ||
        (payload[5] != 0x01 && payload[5] != 0x03))
        return Outcome::refused("line switch bytes do not fit line " + config_.line->canLineName);
    config_.lineSwitched = payload[5] == 0x01;
    return Outcome::acknowledged(20 * 1000.0);
}

// ---------------------------------------------------------------- K-line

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

Simulator::Outcome Simulator::klineCommand(uint8_t sub, int32_t timeoutMs, const Bytes &payload) {
    if (sub == 1) return klineInit(timeoutMs, payload);
    if (sub == 3 && config_.convertedDownloadOpen) return convertedImage(timeoutMs, payload, true);
    if (sub == 5) return klineRequest(sub, timeoutMs, payload, true);
    if (sub >= 2 && sub <= 6) return klineRequest(sub, timeoutMs, payload, false);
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
    bool functional = target == kFunctionalAddress;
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
        line.send(klineFrame(target, p.testerAddress, Bytes{0x81}), t.p4 * 1000.0, 'T');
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
        EcuResponse response = ecu->handle(Bytes{0x81}, functional);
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
    bool functional = target == kFunctionalAddress;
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
            if (!(m.size() == 3 && m[0] == 0x7F && m[2] == 0x78)) break;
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

// ---------------------------------------------------------------- CAN

uint32_t Simulator::canBitrate() const {
    const CanProtocol &c = *config_.can;
    switch (c.option(3)) {
        case 1: return 500000;
        case 2: return 250000;
        default: return c.bitrate;
    }
}

// Whether an ECU sits where the CAN configuration points: its line (with the
// alternative setting when switched), bit rate, identifier width, addressing
// and application.
bool Simulator::canReaches(const Ecu &ecu) const {
    const CanProtocol &c = *config_.can;
    const EcuProfile &e = ecu.profile();
    if (e.type == EcuType::Kwp) return false;
    if ((c.application == 2) != (e.type == EcuType::BlockFlash)) return false;
    std::string line = config_.line->canLineName + (config_.lineSwitched ? "/alt" : "");
    if (std::find(e.canLines.begin(), e.canLines.end(), line) == e.canLines.end()) return false;
    if (static_cast<int32_t>(canBitrate()) != e.bitrate || c.extendedIds != e.extendedIds) return false;
    bool extendedAddressing = c.option(1) == 3;
    if (extendedAddressing != e.extendedAddress.has_value()) return false;
    if (extendedAddressing && *e.extendedAddress != c.option(6)) return false;
    uint8_t extension = c.option(4);
    if ((extension != 0) != e.addressExtension.has_value()) return false;
    if (extension != 0 && *e.addressExtension != extension) return false;
    return true;
}

bool Simulator::canConfigured() const {
    if (!ecuAttached_ || !config_.line || !config_.line->canLine || !config_.can) return false;
    const auto &codes = config_.can->protocolCodes;
    return std::find(codes.begin(), codes.end(), config_.line->protocolCode) != codes.end();
}

Ecu *Simulator::canTarget() {
    if (!canConfigured()) return nullptr;
    for (auto &ecu : ecus_)
        if (canReaches(*ecu) && ecu->profile().requestId == *config_.can->requestId) return ecu.get();
    return nullptr;
}

Simulator::Outcome Simulator::canCommand(uint8_t sub, int32_t timeoutMs, const Bytes &payload) {
    switch (sub) {
        case 1:
        case 2: return canRequest(timeoutMs, payload, false);
        case 5: return canRequest(timeoutMs, payload, true);
        case 3: {
            auto *uds = dynamic_cast<UdsEcu *>(canTarget());
            if (uds != nullptr && uds->downloadOpen()) return transferData(timeoutMs, payload);
            return convertedImage(timeoutMs, payload, false);
        }
        default: return Outcome::refused("unknown CAN sub-code");
    }
}

Simulator::Outcome Simulator::canRequest(int32_t timeoutMs, const Bytes &payload, bool broadcast) {
    if (payload.empty() || payload.size() > kIsoTpMaximum) return Outcome::refused("request empty or too long for ISO-TP");
    CanTimeline line = canTimeline();
    if (broadcast) {
        // On the functional identifier when option 5 says so, else on the
        // request identifier; the answers are not collected.
        bool functional = config_.can->option(5) == 1 && config_.can->functionalId;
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
        at = answerTime(response, ecu->profile().responseDelayMs, config_.can->timing(5, 50),
                        config_.can->timing(2, 5000), timeoutMs, line.nowUs());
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
        if (length < 2 || pos + length > payload.size() || payload[pos] != 0x36)
            return Outcome::refused("transfer-data record broken");
        if (length > kIsoTpMaximum) return Outcome::refused("transfer-data record too long for ISO-TP");
        records.emplace_back(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(pos + length));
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
            answered = answerTime(response, ecu->profile().responseDelayMs, config_.can->timing(5, 50),
                                  config_.can->timing(2, 5000), timeoutMs, 0)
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
        if (last[0] == 0x7F) break;
    }
    commitCan(line);
    outcome.result = header(1, 0);
    outcome.result.insert(outcome.result.end(), last.begin(), last.end());
    outcome.elapsedUs = line.nowUs();
    outcome.elapsedExact = line.exact();
    return outcome;
}

// A converted image body: "FMI1", then records of a 32-bit address, a 32-bit
// length and the data, all big-endian. The interface writes them into the
// addressed ECU and answers with the lowest address, the byte count and the
// CRC-32 of the bytes written (in record order).
Simulator::Outcome Simulator::convertedImage(int32_t timeoutMs, const Bytes &payload, bool kline) {
    if (payload.size() < 4 || std::memcmp(payload.data(), "FMI1", 4) != 0)
        return Outcome::refused("converted image does not start with FMI1");
    struct Record {
        uint32_t address;
        std::size_t offset, length;
    };
    std::vector<Record> records;
    for (std::size_t pos = 4; pos < payload.size();) {
        if (pos + 8 > payload.size()) return Outcome::refused("converted image record header cut off");
        uint32_t address = readBe(payload.data() + pos, 4);
        uint32_t length = readBe(payload.data() + pos + 4, 4);
        pos += 8;
        if (length > payload.size() - pos) return Outcome::refused("converted image record runs past the end");
        records.push_back({address, pos, length});
        pos += length;
    }
    Ecu *ecu = nullptr;
    if (kline) {
        if (config_.klineTarget) ecu = klineEcuAt(*config_.klineTarget);
    } else {
        ecu = canTarget();
        if (ecu != nullptr && (ecu->profile().responseId != *config_.can->responseId ||
                               ecu->profile().type != EcuType::Uds))
            ecu = nullptr;
    }
    if (ecu == nullptr) return Outcome::noAnswer("no ECU to write the image into", timeoutMs);
    Outcome outcome;
    outcome.notifications.push_back(0);
    uint32_t lowest = records.empty() ? 0 : records[0].address, count = 0, crc = 0;
    std::size_t total = payload.size() - 4, done = 0;
    // Bus time of the image, and the first record that ends after the
    // command's time-out. The K-line carries the image as one message at an
    // even byte rate; on CAN it is the TransferData requests and answers that
    // it stands for, segment by segment.
    const double limitUs = timeoutMs * 1000.0;
    double busUs = 0;
    bool busExact = true, overTime = false;
    std::size_t late = records.size();
    if (kline) {
        KLineTimeline line = klineTimeline();
        klineIdle(line, config_.kline->p3);
        busUs = line.send(payload, 0, 'T');
        for (std::size_t i = 0; i < records.size() && late == records.size(); ++i) {
            const Record &r = records[i];
            if (busUs * static_cast<double>(r.offset + r.length) / static_cast<double>(payload.size()) > limitUs) late = i;
        }
        commitKLine(line);
        overTime = busUs > limitUs;
    } else {
        CanTimeline line = canTimeline();
        for (std::size_t i = 0; i < records.size(); ++i) {
            imageTransferData(line, *ecu, payload.data() + records[i].offset, records[i].length);
            if (late == records.size() && line.endsAfter(limitUs)) late = i;
        }
        commitCan(line);
        overTime = line.endsAfter(limitUs);
        busUs = line.nowUs();
        busExact = line.exact();
    }
    // The rule of both kinds of data command: the interface works through the
    // records in order and gives up, without an answer, at the first one that
    // would end after the command's time-out; the records before it have
    // reached the ECU.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        if (i == late) {
            Outcome none = Outcome::noAnswer("image too large for the time-out", timeoutMs);
            none.notifications = outcome.notifications;
            return none;
        }
        ecu->memory().write(r.address, payload.data() + r.offset, r.length);
        crc = crc32(payload.data() + r.offset, r.length, crc);
        lowest = std::min(lowest, r.address);
        count += static_cast<uint32_t>(r.length);
        done += r.length + 8;
        outcome.notifications.push_back(total == 0 ? 255 : static_cast<int32_t>(done * 255 / total));
    }
    if (overTime) return Outcome::noAnswer("image too large for the time-out", timeoutMs);
    outcome.result = kline ? Bytes{1, ecu->profile().address, 0} : header(1, 0);
    appendBe(outcome.result, lowest, 4);
    appendBe(outcome.result, count, 4);
    appendBe(outcome.result, crc, 4);
    outcome.elapsedUs = busUs;
    outcome.elapsedExact = busExact;
    writeMemoryOut(*ecu);
    return outcome;
}

// ---------------------------------------------------------------- block flash

// On the bus: 221/1 commands, the base address and frames go to the ECU as
// ISO-TP messages, a 221/1 command is answered by one; the status request is
// a single frame answered by the 8-byte status frame; 255/255 is a setting
// of the interface alone.
Simulator::Outcome Simulator::blockFlashCommand(uint8_t code, uint8_t sub, const Bytes &payload) {
    auto *ecu = dynamic_cast<BlockFlashEcu *>(canTarget());
    if (ecu == nullptr || ecu->profile().responseId != *config_.can->responseId)
        return Outcome::noAnswer("no block-flash ECU on the identifiers");
    if (payload.size() > kIsoTpMaximum) return Outcome::refused("block-flash command too long for ISO-TP");
    CanTimeline line = canTimeline();
    const IsoTpEnd tester = canTesterEnd(), ecuEnd = canEcuEnd(*ecu);
    auto sent = [&]() {
        line.later(payload, tester, ecuEnd, true);
        return line.nowUs();
    };
    auto done = [&](Outcome o) {
        commitCan(line);
        o.elapsedUs = line.nowUs();
        o.elapsedExact = line.exact();
        return o;
    };
    if (code == 221 && sub == 1) {
        if (payload.empty()) return Outcome::refused("empty block-flash command");
        EcuResponse response = ecu->handle(payload, false);
        noteDownload(*ecu);
        sent();
        canAnswer(line, *ecu, response, {response.messages.back()});
        Bytes r = header(1, 0);
        r.insert(r.end(), response.messages.back().begin(), response.messages.back().end());
        return done(Outcome::answer(r, 0));
    }
    if (code == 221 && sub == 6) {
        if (payload != Bytes{0x50}) return Outcome::refused("status request is 50");
        auto reply = ecu->statusReply();
        sent();
        if (!reply) return done(Outcome::refused("check of written data found a mismatch"));
        line.wait(ecu->profile().responseDelayMs * 1000.0);
        line.frame(CanFrame{ecuEnd.id, ecuEnd.extended, *reply}, 0, false);
        return done(Outcome::answer(*reply, 0));
    }
    if (code == 255 && sub == 255) {
        if (payload != Bytes{0x0A, 0x01, 0x00}) return Outcome::refused("unknown block-flash preparation");
        return Outcome::acknowledged();
    }
    if (code == 255 && sub == 5) {
        if (!ecu->setBaseAddress(payload)) return Outcome::refused("base address is a2 a1 a0 FF");
        sent();
        return done(Outcome::acknowledged());
    }
    if (code == 255 && sub == 3) {
        if (!ecu->frame(payload)) return Outcome::refused("frame broken or no write or check requested");
        sent();
        return done(Outcome::acknowledged());
    }
    return Outcome::refused("unknown block-flash command");
}

// ---------------------------------------------------------------- memory dump

void Simulator::noteDownload(Ecu &ecu) {
    if (ecu.takeDownloadCompleted()) writeMemoryOut(ecu);
}

void Simulator::writeMemoryOut(Ecu &ecu) {
    if (memoryOutPath_.empty()) return;
    std::ofstream file(memoryOutPath_, std::ios::binary | std::ios::trunc);
    file << ecu.memory().toSrecord(ecu.name());
}

// ---------------------------------------------------------------- configuration JSON

std::string Simulator::configJson() {
    std::lock_guard lock(mutex_);
    json c;
    if (config_.line) {
        const LineConfiguration &l = *config_.line;
        c["line"] = l.canLine ? json{{"kind", "can"}, {"name", l.canLineName}} : json{{"kind", "kline"}, {"code", l.klineCode}};
        c["protocolCode"] = l.protocolCode;
        c["options"] = l.options;
    } else {
        c["line"] = nullptr;
    }
    if (config_.kline) {
        const KLineProtocol &p = *config_.kline;
        c["protocol"] = {{"file", config_.protocolFile}, {"kind", "kline"}, {"id", p.fileId},
                         {"protocolCode", p.protocolCode},
                         {"mode", p.mode == KLineMode::Kwp ? "kwp" : p.mode == KLineMode::Raw ? "raw" : "multi"},
                         {"init", p.init == KLineInit::Fast ? "fast" : "fiveBaud"},
                         {"w5", p.w5}, {"p1", p.p1}, {"p2", p.p2}, {"p3", p.p3}, {"p4", p.p4}, {"baud", p.baud},
                         {"ecuAddress", p.ecuAddress ? json(*p.ecuAddress) : json(nullptr)},
                         {"testerAddress", p.testerAddress}};
        c["consistent"] = config_.line && !config_.line->canLine && config_.line->protocolCode == p.protocolCode;
    } else if (config_.can) {
        const CanProtocol &p = *config_.can;
        json timings = json::object(), options = json::object();
        for (auto [k, v] : p.timings) timings[std::to_string(k)] = v;
        for (auto [k, v] : p.options) options[std::to_string(k)] = v;
        c["protocol"] = {{"file", config_.protocolFile}, {"kind", "can"}, {"id", std::string(1, p.fileId)},
                         {"protocolCodes", p.protocolCodes},
                         {"application", p.application == 2 ? "blockflash" : "uds"},
                         {"requestId", *p.requestId}, {"responseId", *p.responseId},
                         {"functionalId", p.functionalId ? json(*p.functionalId) : json(nullptr)},
                         {"extendedIds", p.extendedIds}, {"bitrate", canBitrate()}, {"padding", p.padding},
                         {"timings", timings}, {"options", options}};
        c["consistent"] = canConfigured() || (!ecuAttached_ && config_.line && config_.line->canLine &&
                                              std::find(p.protocolCodes.begin(), p.protocolCodes.end(),
                                                        config_.line->protocolCode) != p.protocolCodes.end());
    } else {
        c["protocol"] = nullptr;
        c["consistent"] = false;
    }
    c["lineSwitched"] = config_.lineSwitched;
    c["lineParameter2"] = config_.lineParameter2;
    c["pendingFrameCount"] = config_.pendingFrameCount;
    c["convertedDownloadOpen"] = config_.convertedDownloadOpen;
    c["klineTarget"] = config_.klineTarget ? json(*config_.klineTarget) : json(nullptr);
    c["ecuAttached"] = ecuAttached_;
    c["attachKind"] = attachKind_;
    c["downloads"] = {{"configuration", configurationDownloads_}, {"protocol", protocolDownloads_}};
    return c.dump();
}

}  // namespace dornak::sim

// _HvPostCommand: the checks and scripted answers around a command, its
// dispatch by code and sub-code, the commands of the interface alone, and the
// wait until the command's bus time has passed.
#include <chrono>
#include <cmath>
#include <thread>

#include "commands.h"
#include "simulator_call.h"

namespace dornak::sim {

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
    // When no more than the spun stretch is left, there is no sleep and only the yield loop runs.
    // A moment already past returns at once. Off Windows, a 5 ms wait sleeps for about 4.8 ms and
    // yields through the rest.
    if (moment - std::chrono::steady_clock::now() > spun) std::this_thread::sleep_until(moment - spun);
    while (std::chrono::steady_clock::now() < moment) std::this_thread::yield();
}

}  // namespace

void Simulator::postCommand(int32_t one, const CommandRecord *record, CommandStatus *status, const uint8_t *payload) {
    Outcome outcome;
    halven::NotifierFn notifier = nullptr;
    bool sleep = false;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(mutex_);
        Call call(*this, "_HvPostCommand");
        commandStartUs_ = busNowUs();
        Payload data;
        if (record != nullptr) {
            call.record["code"] = record->commandCode;
            call.record["sub"] = record->subCode;
            call.record["timeout"] = record->timeoutMs;
            if (payload != nullptr && record->payloadLength > 0)
                data = Payload{payload, static_cast<std::size_t>(record->payloadLength)};
            putHex(log_, call.record, "payload", data.data(), data.size());
        }
        int32_t present = 0, code = 0;
        std::optional<int32_t> tamper;
        if (record != nullptr) tamper = injectedTamper(record->commandCode, record->subCode);
        Bytes flipped;  // the payload is read in place: a flipped byte needs a copy
        if (tamper && *tamper >= 0 && size_t(*tamper) < data.size()) {
            flipped = data.copy();
            flipped[size_t(*tamper)] ^= 0xFF;
            data = Payload{flipped.data(), flipped.size()};
            call.record["flipped"] = *tamper;
        }
        if (tamper && *tamper < 0) {
            outcome = Outcome::acknowledged();
            call.record["dropped"] = true;
        } else if (injectedFailure("_HvPostCommand", present, code) ||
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

Simulator::Outcome Simulator::runCommand(uint8_t code, uint8_t sub, int32_t timeoutMs, Payload payload) {
    const wire::Command command{code, sub};
    if (command == wire::kLineSwitch) return lineSwitchCommand(payload.copy());
    bool blockFlash = config_.can && config_.can->application == can_records::kApplicationBlockFlash && config_.line &&
                      config_.line->canLine;
    if (code == wire::kCodeBlock) {
        if (!blockFlash) return Outcome::refused("command code 255 needs the block-flash protocol");
        return blockFlashCommand(code, sub, payload);
    }
    if (code != wire::kCodeDiagnostic) return Outcome::refused("unknown command code");
    if (command == wire::kParameter) return parameterCommand(timeoutMs, payload.copy());
    if (!config_.line) return Outcome::refused("no configuration downloaded", kErrWrongState);
    if (!config_.line->canLine) {
        if (!config_.kline) return Outcome::refused("no K-line protocol downloaded", kErrWrongState);
        return klineCommand(sub, timeoutMs, payload);
    }
    if (!config_.can) return Outcome::refused("no CAN protocol downloaded", kErrWrongState);
    if (blockFlash) return blockFlashCommand(code, sub, payload);
    return canCommand(sub, timeoutMs, payload);
}

// wire::kParameter: 0A v 02 line parameter 2; 07 n join the next n answer
// frames; 01 / 00 open / close a converted-file download on a K-line.
Simulator::Outcome Simulator::parameterCommand(int32_t /*timeoutMs*/, const Bytes &payload) {
    // Each form is recognised by its exact length as well as its marker bytes, so a payload with a
    // byte too many falls through to the refusal at the end.
    if (payload.size() == 3 && payload[0] == wire::kParamLineValue && payload[2] == wire::kParamLineValueEnd) {
        config_.lineParameter2 = payload[1];
        return Outcome::acknowledged();
    }
    if (payload.size() == 2 && payload[0] == wire::kParamFrameCount) {
        config_.pendingFrameCount = payload[1];
        return Outcome::acknowledged();
    }
    if (payload.size() == 1 && payload[0] == wire::kDownloadOpen) {
        if (!config_.line || config_.line->canLine || !config_.kline)
            return Outcome::refused("converted-file download needs a K-line configuration", kErrWrongState);
        config_.convertedDownloadOpen = true;
        return Outcome::acknowledged();
    }
    if (payload.size() == 1 && payload[0] == wire::kDownloadClose) {
        // Closing needs an open download, while opening twice is accepted.
        if (!config_.convertedDownloadOpen) return Outcome::refused("no converted-file download open", kErrWrongState);
        config_.convertedDownloadOpen = false;
        return Outcome::acknowledged();
    }
    return Outcome::refused("unknown parameter command");
}

// wire::kLineSwitch: the alternative line setting of C01 (01 68 02 06 03 x)
// or C02 (01 A8 02 02 03 x), x = 01 apply, 03 restore.
Simulator::Outcome Simulator::lineSwitchCommand(const Bytes &payload) {
    if (!config_.line || !config_.line->canLine)
        return Outcome::refused("line switch needs a CAN line", kErrWrongState);
    Bytes expected;
    if (config_.line->canLineName == "C01")
        expected = {0x01, 0x68, 0x02, 0x06, 0x03};
    else if (config_.line->canLineName == "C02")
        expected = {0x01, 0xA8, 0x02, 0x02, 0x03};
    else
        return Outcome::refused("line " + config_.line->canLineName + " has no alternative setting");
    // The size is tested first, which keeps the comparison and payload[5] within the payload. On
    // C01, 01 68 02 06 03 01 sets lineSwitched and the same bytes ending in 03 clear it.
    if (payload.size() != 6 || !std::equal(expected.begin(), expected.end(), payload.begin()) ||
        (payload[5] != 0x01 && payload[5] != 0x03))
        return Outcome::refused("line switch bytes do not fit line " + config_.line->canLineName);
    config_.lineSwitched = payload[5] == 0x01;
    // The switch takes 20 ms of command time, given in microseconds, which postCommand waits out
    // in real-time mode.
    return Outcome::acknowledged(20 * 1000.0);
}

}  // namespace dornak::sim

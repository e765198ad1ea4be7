#include "runner.h"

#include <algorithm>
#include <regex>
#include <thread>

#include "diagnostic_names.h"
#include "interrupt.h"
#include "services.h"
#include "wire.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

constexpr int32_t kResponseCapacity = 8192;

std::string lineKind(int line) {
    const LineInfo *l = findLine(line);
    return l == nullptr ? "?" : (l->can ? "CAN " : "K-line ") + l->interfaceName;
}

bool startsWith(const Bytes &answer, const Bytes &prefix) {
    return answer.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), answer.begin());
}

// The answer's fields that both output forms show.
// kline: the KWP2000 names of services and codes.
json answerFields(const Bytes &answer, bool kline) {
    json object = {{"answer", toHex(answer)}, {"length", answer.size()}};
    std::string decoded = describeAnswer(answer, kline);
    if (!decoded.empty()) object["decoded"] = decoded;
    object["negative"] = isNegativeAnswer(answer);
    if (auto text = identificationText(answer)) object["text"] = *text;
    return object;
}

// withText: the printable value of an identification answer on a line of its own.
std::string answerText(const Bytes &answer, bool kline, bool withText = true) {
    std::string text = "answer   " + (answer.empty() ? std::string("(no data bytes)") : toHex(answer));
    std::string decoded = describeAnswer(answer, kline);
    if (!decoded.empty()) text += "\n         " + decoded;
    if (auto value = identificationText(answer); value && withText) text += "\n         text \"" + *value + "\"";
    return text;
}

}  // namespace

json Runner::base(const Step &step) const {
    json object = {{"step", stepName(step.kind)}};
    if (step.line > 0) object["line"] = step.line;
    return object;
}

void Runner::begin() {
    if (!host_.sessionOpen()) host_.openSession();
}

void Runner::end(bool quiet) { host_.closeSession(quiet); }

void Runner::run(std::vector<Step> &steps) {
    for (Step &step : steps) runStep(step);
}

void Runner::runStep(Step &step) {
    if (interruptRequested())
        throw Failure(kExitInterrupted, "interrupted before " + stepPlace(step) + "; nothing more was sent",
                      base(step));
    keepAlive();
    if (step.line > 0) out_.note("[" + std::to_string(step.line) + "] " + step.text);
    try {
        switch (step.kind) {
        case StepKind::Line:
            setLine(step);
            break;
        case StepKind::Protocol:
            bind(step);
            break;
        case StepKind::Address: {
            addressing_ = step.record;
            prepared_ = false;
            json object = base(step);
            object.update({{"record", toHex(addressing_)}, {"ecu", describeAddressing(protocol_, addressing_)}});
            out_.record(object, "address  " + describeAddressing(protocol_, addressing_) + " (record " +
                                    toHex(addressing_) + ")");
            break;
        }
        case StepKind::Param: {
            host_.call("_changeComParam " + std::to_string(step.number), [&] {
                return host_.api().changeComParam(step.number, step.data.data(),
                                                  static_cast<int32_t>(step.data.size()));
            });
            json object = base(step);
            object.update({{"number", step.number}, {"value", toHex(step.data)}});
            out_.record(object, "line parameter " + std::to_string(step.number) + " = " + toHex(step.data));
            break;
        }
        case StepKind::Init:
            init(step);
            break;
        case StepKind::Send:
            exchange(step, step.requests[0], "");
            break;
        case StepKind::Broadcast:
            broadcast(step);
            break;
        case StepKind::Multi:
            multi(step);
            break;
        case StepKind::Flash:
            flash(step);
            break;
        case StepKind::Wait:
            waitFor(step);
            break;
        case StepKind::Unlock:
            unlock(step);
            break;
        case StepKind::TesterPresent: {
            testerPresent_ = step.word == "on";
            testerPeriodMs_ = step.number;
            testerLast_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(testerPeriodMs_);
            json object = base(step);
            object["on"] = testerPresent_;
            if (testerPresent_) object["periodMs"] = testerPeriodMs_;
            out_.record(object, testerPresent_ ? "tester present every " + std::to_string(testerPeriodMs_) + " ms"
                                               : "tester present off");
            keepAlive();
            break;
        }
        default:
            service(step);
            break;
        }
    } catch (Failure &failure) {
        // The place of the step goes in front of the message, once.
        std::string message = failure.what();
        if (step.line > 0 && message.rfind("line ", 0) != 0) {
            json detail = base(step);
            detail.update(failure.detail);
            throw Failure(failure.exitCode, stepPlace(step) + ": " + message, detail, failure.causes);
        }
        if (!failure.detail.contains("step")) failure.detail.update(base(step));
        throw;
    }
}

void Runner::setLine(const Step &step) {
    int32_t r = host_.call("_changeComLine", [&] { return host_.api().changeComLine(step.number); });
    // The call re-opened the session: the line has to be selected again.
    if (r == 1) host_.call("_changeComLine", [&] { return host_.api().changeComLine(step.number); });
    protocol_ = 0;
    addressing_.clear();
    prepared_ = false;
    testerPresent_ = false;
    json object = base(step);
    object["number"] = step.number;
    out_.record(object, "line     " + std::to_string(step.number) + " (" + lineKind(step.number) + ")");
}

void Runner::bind(const Step &step) {
    host_.call("_bindProtocol",
               [&] { return host_.api().bindProtocol(step.record.data(), static_cast<int32_t>(step.record.size())); });
    protocol_ = step.number;
    addressing_.clear();
    prepared_ = false;
    p2StarMs_ = kDefaultP2StarMs;
    const ProtocolInfo *p = findProtocol(protocol_);
    std::string text = "protocol " + std::to_string(protocol_) + " (" + p->family + ")";
    if (p->takesInitKind) text += step.binding.fiveBaud ? ", five-baud init" : ", fast init";
    if (step.record.size() > 2 || (!p->takesInitKind && step.record.size() > 1))
        text += ", binding " + toHex(step.record);
    json object = base(step);
    object.update({{"type", protocol_}, {"binding", toHex(step.record)}});
    out_.record(object, text);
}

void Runner::init(const Step &step) {
    uint8_t address = addressing_.at(0);
    Bytes answer(kResponseCapacity);
    int32_t n = host_.call("_performInit",
                           [&] { return host_.api().performInit(&address, 1, answer.data(), kResponseCapacity); });
    answer.resize(static_cast<std::size_t>(n));
    prepared_ = true;
    json object = base(step);
    object.update({{"address", toHex(&address, 1)}, {"answer", toHex(answer)}});
    out_.record(object,
                "init     " + toHex(&address, 1) + ": " + (answer.empty() ? "done" : "answer " + toHex(answer)));
}

namespace {

// The library's cause line names the interface's error code: 4, 129, 130,
// 209, 212 and 216 are its ways of saying the ECU did not answer.
const std::regex kNoAnswerCode("interface error (4|129|130|209|212|216)\\b");
const std::regex kInterfaceError("interface error [0-9]+");

bool silentEcu(const std::vector<std::string> &causes) {
    return std::any_of(causes.begin(), causes.end(),
                       [](const std::string &line) { return std::regex_search(line, kNoAnswerCode); });
}

// A cause line with another interface error: the command failed.
bool commandFailed(const std::vector<std::string> &causes) {
    bool named = std::any_of(causes.begin(), causes.end(),
                             [](const std::string &line) { return std::regex_search(line, kInterfaceError); });
    return named && !silentEcu(causes);
}

}  // namespace

int Runner::commandTimeoutMs(int timeoutMs) const {
    if (protocol_ == 0 || findProtocol(protocol_)->services == ServiceFamily::BlockFlash) return timeoutMs;
    return timeoutMs + kPendingExtensions * p2StarMs_;
}

Bytes Runner::rawExchange(const Step &step, const Bytes &request, int timeoutMs, bool allowNegative, int32_t *result,
                          bool pendingRoom) {
    Bytes answer(kResponseCapacity);
    std::string call = "_writeAndRead " + shortHex(request, 8);
    // The interface waits out the ECU's response-pending answers inside one
    // command, bounded by the command's time-out: the library hands the
    // host's time-out through, so the room for them is added here.
    const int commandMs = pendingRoom ? commandTimeoutMs(timeoutMs) : timeoutMs;
    const auto started = std::chrono::steady_clock::now();
    int32_t n = 0;
    try {
        n = host_.call(
            call,
            [&] {
                return host_.api().writeAndRead(addressing_.data(), static_cast<int32_t>(addressing_.size()),
                                                request.data(), static_cast<int32_t>(request.size()), answer.data(),
                                                kResponseCapacity, commandMs);
            },
            allowNegative);
    } catch (CallFailed &failed) {
        prepared_ = true;
        // Only a silence may be response pending: not a command that failed.
        if (failed.code != DORNAK_NO_ANSWER || commandMs == timeoutMs || commandFailed(failed.causes)) throw;
        failed.detail.update({{"timeoutMs", timeoutMs},
                              {"p2StarMs", p2StarMs_},
                              {"responsePendingLimit", kPendingExtensions},
                              {"waitedMs", commandMs}});
        throw Failure(failed.exitCode,
                      std::string(failed.what()) + "; no answer within " + std::to_string(commandMs) + " ms (" +
                          std::to_string(timeoutMs) + " ms and room for " + std::to_string(kPendingExtensions) +
                          " response-pending answers 7F " + shortHex(Bytes{request[0]}, 1) + " 78 of P2* " +
                          std::to_string(p2StarMs_) + " ms); an ECU that needs longer needs a larger --timeout",
                      failed.detail, failed.causes);
    }
    lastTimeoutMs_ = timeoutMs;
    lastElapsedMs_ = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    (void)step;
    if (result != nullptr) *result = n;
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    prepared_ = true;
    return answer;
}

void Runner::addPendingFields(json &object, std::string &text) const {
    // The interface gives up after P2 when the ECU stays silent: an answer
    // later than the request's own time-out came after response pending.
    if (lastTimeoutMs_ <= 0 || lastElapsedMs_ <= lastTimeoutMs_) return;
    object["responsePending"] = true;
    object["elapsedMs"] = lastElapsedMs_;
    text += "\n         response pending: the ECU asked for more time and answered after " +
            std::to_string(lastElapsedMs_) + " ms (time-out " + std::to_string(lastTimeoutMs_) + " ms, P2* " +
            std::to_string(p2StarMs_) + " ms)";
}

bool Runner::suppressed(const Bytes &request) const {
    return protocol_ != 0 && suppressesPositiveResponse(findProtocol(protocol_)->services, request);
}

// The request goes to the addressed ECU alone, as _writeAndRead sends it
// (_broadcast would go to the functional identifier, and every ECU there
// would act on it), with the request's own time-out and no room for response
// pending. "No usable answer" is the expected outcome, but only when the
// library's cause line names one of the interface's no-answer codes: the
// same -5 also stands for a failed command under CAN.
void Runner::sendSuppressed(const Step &step, const Bytes &request, const std::string &label) {
    const int timeout = step.timeoutMs.value_or(defaultTimeoutMs);
    Bytes answer(kResponseCapacity);
    int32_t n = host_.call(
        "_writeAndRead " + shortHex(request, 8),
        [&] {
            return host_.api().writeAndRead(addressing_.data(), static_cast<int32_t>(addressing_.size()),
                                            request.data(), static_cast<int32_t>(request.size()), answer.data(),
                                            kResponseCapacity, timeout);
        },
        true);
    prepared_ = true;
    json object = base(step);
    object.update({{"call", "_writeAndRead"}, {"request", toHex(request)}, {"suppressPositiveResponse", true}});
    std::string text = "request  " + shortHex(request, 32) + (label.empty() ? "" : "  (" + label + ")");
    if (n == DORNAK_NO_ANSWER) {
        if (!silentEcu(host_.lastDebug()))
            throw CallFailed("_writeAndRead " + shortHex(request, 8), n, host_.lastDebug());
        object.update({{"answer", nullptr}, {"result", n}});
        out_.record(object, text + "\n         sent; no answer, as the suppress-positive-response bit asks");
        return;
    }
    if (n < 0) throw CallFailed("_writeAndRead " + shortHex(request, 8), n, host_.lastDebug());
    answer.resize(static_cast<std::size_t>(n));
    object.update(answerFields(answer, kline()));
    if (!isNegativeAnswer(answer)) out_.record(object, text + "\n" + answerText(answer, kline()));
    // An ECU answers negatively whatever the bit says.
    checkAnswer(step, request, answer);
}

void Runner::checkAnswer(const Step &step, const Bytes &request, const Bytes &answer) const {
    json detail = answerFields(answer, kline());
    detail["request"] = toHex(request);
    if (step.expect) {
        if (!startsWith(answer, *step.expect))
            throw Failure(
                kExitFailure,
                "expected an answer starting " + toHex(*step.expect) + ", got " +
                    (answer.empty() ? std::string("no data bytes") : shortHex(answer, 24)) +
                    (describeAnswer(answer, kline()).empty() ? "" : " (" + describeAnswer(answer, kline()) + ")"),
                detail);
        return;
    }
    if (isNegativeAnswer(answer)) {
        std::string message = describeAnswer(answer, kline()) + "; request " + shortHex(request, 16);
        if (answer.size() >= 3) {
            std::string hint = negativeAnswerHint(answer[1], answer[2]);
            if (!hint.empty()) {
                message += "\n  hint: " + hint;
                detail["hint"] = hint;
            }
        }
        throw Failure(kExitNegative, message, detail);
    }
}

Bytes Runner::exchange(const Step &step, const Bytes &request, const std::string &label, json extra,
                       const std::vector<std::string> &decodedLines) {
    if (suppressed(request)) {
        sendSuppressed(step, request, label);
        return {};
    }
    Bytes answer = rawExchange(step, request, step.timeoutMs.value_or(defaultTimeoutMs), false, nullptr);
    json object = base(step);
    object["call"] = "_writeAndRead";
    object["request"] = toHex(request);
    object.update(answerFields(answer, kline()));
    bool expected = !step.expect || startsWith(answer, *step.expect);
    bool negative = isNegativeAnswer(answer);
    if (expected && !(negative && !step.expect)) {
        if (!extra.is_null()) object.update(extra);
        std::string text = "request  " + shortHex(request, 32) + (label.empty() ? "" : "  (" + label + ")") + "\n" +
                           answerText(answer, kline());
        for (const std::string &line : decodedLines) text += "\n         " + line;
        addPendingFields(object, text);
        out_.record(object, text);
    }
    checkAnswer(step, request, answer);
    return answer;
}

void Runner::broadcast(const Step &step) {
    const Bytes &data = step.requests[0];
    int timeout = step.timeoutMs.value_or(defaultTimeoutMs);
    int32_t r = host_.call("_broadcast", [&] {
        return host_.api().broadcast(addressing_.data(), static_cast<int32_t>(addressing_.size()), data.data(),
                                     static_cast<int32_t>(data.size()), timeout);
    });
    prepared_ = true;
    json object = base(step);
    object.update({{"call", "_broadcast"}, {"data", toHex(data)}, {"result", r}});
    out_.record(object, "broadcast " + shortHex(data, 32) + ": accepted");
}

void Runner::multi(const Step &step) {
    const Bytes &request = step.requests[0];
    Bytes answer(kResponseCapacity);
    int32_t n = host_.call("_writeAndReadMultipleFrames", [&] {
        return host_.api().writeAndReadMultipleFrames(addressing_.data(), static_cast<int32_t>(addressing_.size()),
                                                      request.data(), static_cast<int32_t>(request.size()), step.number,
                                                      answer.data(), kResponseCapacity,
                                                      step.timeoutMs.value_or(defaultTimeoutMs));
    });
    answer.resize(static_cast<std::size_t>(n));
    prepared_ = true;
    json object = base(step);
    object.update(answerFields(answer, kline()));
    object.update({{"call", "_writeAndReadMultipleFrames"}, {"request", toHex(request)}, {"frames", step.number}});
    out_.record(object, "request  " + shortHex(request, 32) + "  (" + std::to_string(step.number) + " frames)\n" +
                            answerText(answer, kline()));
    checkAnswer(step, request, answer);
}

void Runner::service(const Step &step) {
    ServiceFamily family = findProtocol(protocol_)->services;
    for (const Bytes &request : step.requests) {
        if (suppressed(request)) {
            sendSuppressed(step, request, stepName(step.kind));
            continue;
        }
        // Decode first to show the fields with the answer; a wrong answer is
        // judged by checkAnswer in exchange().
        Bytes answer = rawExchange(step, request, step.timeoutMs.value_or(defaultTimeoutMs), false, nullptr);
        Decoded decoded;
        switch (step.kind) {
        case StepKind::ReadDid:
            decoded = decodeDids(step.ids, answer);
            break;
        case StepKind::ReadDtc:
            decoded = decodeDtcs(family, answer);
            break;
        case StepKind::Routine:
            decoded = decodeRoutine(answer);
            break;
        case StepKind::Session:
            decoded = decodeSession(answer);
            // Response pending then extends each wait by the announced P2*.
            if (decoded.fields.contains("p2StarMs") && decoded.fields["p2StarMs"].get<int>() > 0)
                p2StarMs_ = decoded.fields["p2StarMs"].get<int>();
            break;
        case StepKind::ReadMemory:
            decoded = decodeReadMemory(step.memoryAddress, answer);
            break;
        case StepKind::ReadId:
            decoded = decodeIdentification(answer);
            break;
        default:
            break;
        }
        json object = base(step);
        object["call"] = "_writeAndRead";
        object["request"] = toHex(request);
        object.update(answerFields(answer, kline()));
        object.update(decoded.fields);
        bool negative = isNegativeAnswer(answer);
        bool expected = !step.expect || startsWith(answer, *step.expect);
        if (expected && !(negative && !step.expect)) {
            std::string text = "request  " + shortHex(request, 32) + "  (" + stepName(step.kind) + ")\n" +
                               answerText(answer, kline(), decoded.lines.empty());
            for (const std::string &line : decoded.lines) text += "\n         " + line;
            addPendingFields(object, text);
            out_.record(object, text);
        }
        checkAnswer(step, request, answer);
    }
}

void Runner::unlock(const Step &step) {
    int level = step.number;
    const uint8_t seedSub = wire::securitySeedRequest(level), keySub = wire::securityKeySend(level);
    Step quiet = step;
    quiet.expect.reset();
    Bytes seedRequest{wire::kSidSecurityAccess, seedSub};
    Bytes seedAnswer = rawExchange(step, seedRequest, step.timeoutMs.value_or(defaultTimeoutMs), false, nullptr);
    checkAnswer(quiet, seedRequest, seedAnswer);
    if (seedAnswer.size() < 3 || seedAnswer[0] != wire::positiveResponse(wire::kSidSecurityAccess) ||
        seedAnswer[1] != seedSub)
        throw Failure(kExitFailure, "no seed in the answer " + shortHex(seedAnswer, 16),
                      answerFields(seedAnswer, kline()));
    Bytes seed(seedAnswer.begin() + 2, seedAnswer.end());
    json object = base(step);
    object.update({{"level", level}, {"seed", toHex(seed)}, {"key", describeKey(step.key)}});
    if (std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return b == 0; })) {
        object["unlocked"] = true;
        object["already"] = true;
        out_.record(object, "unlock   level " + std::to_string(level) + ": seed " + toHex(seed) + ", already unlocked");
        return;
    }
    Bytes key;
    try {
        key = computeKey(step.key, seed, level);
    } catch (const std::runtime_error &e) {
        throw Failure(kExitFailure, std::string("no key for the seed ") + toHex(seed) + ": " + e.what());
    }
    Bytes keyRequest(2 + key.size());
    keyRequest[0] = wire::kSidSecurityAccess;
    keyRequest[1] = keySub;
    std::copy(key.begin(), key.end(), keyRequest.begin() + 2);
    Bytes keyAnswer = rawExchange(step, keyRequest, step.timeoutMs.value_or(defaultTimeoutMs), false, nullptr);
    checkAnswer(quiet, keyRequest, keyAnswer);
    if (keyAnswer.size() < 2 || keyAnswer[0] != wire::positiveResponse(wire::kSidSecurityAccess) ||
        keyAnswer[1] != keySub)
        throw Failure(kExitFailure, "the key was not accepted: " + shortHex(keyAnswer, 16),
                      answerFields(keyAnswer, kline()));
    object.update({{"keyBytes", toHex(key)}, {"unlocked", true}, {"already", false}});
    out_.record(object, "unlock   level " + std::to_string(level) + ": seed " + toHex(seed) + ", key " + toHex(key) +
                            " (" + describeKey(step.key) + "), unlocked");
}

void Runner::waitFor(const Step &step) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.number);
    while (std::chrono::steady_clock::now() < until) {
        if (interruptRequested()) throw Failure(kExitInterrupted, "interrupted during the wait; nothing more was sent");
        keepAlive();
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    json object = base(step);
    object["ms"] = step.number;
    out_.record(object, "waited   " + std::to_string(step.number) + " ms");
}

void Runner::keepAlive() {
    if (!testerPresent_ || protocol_ == 0 || addressing_.empty()) return;
    auto now = std::chrono::steady_clock::now();
    if (now - testerLast_ < std::chrono::milliseconds(testerPeriodMs_)) return;
    testerLast_ = now;
    if (findProtocol(protocol_)->can) {
        // Functional TesterPresent with the positive answer suppressed.
        const Bytes frame{wire::kSidTesterPresent, wire::kTesterPresentZero | wire::kSuppressPositiveResponse};
        host_.call("_broadcast (tester present)", [&] {
            return host_.api().broadcast(addressing_.data(), static_cast<int32_t>(addressing_.size()), frame.data(),
                                         static_cast<int32_t>(frame.size()), 250);
        });
    } else {
        const Bytes request{wire::kSidTesterPresent, wire::kKwpTesterPresentAnswer};
        Bytes answer(kResponseCapacity);
        host_.call("_writeAndRead (tester present)", [&] {
            return host_.api().writeAndRead(addressing_.data(), static_cast<int32_t>(addressing_.size()),
                                            request.data(), static_cast<int32_t>(request.size()), answer.data(),
                                            kResponseCapacity, defaultTimeoutMs);
        });
    }
    prepared_ = true;
}

}  // namespace dornak::cli

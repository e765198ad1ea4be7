#include "replay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "recording_reader.h"
#include "simulator.h"
#include "util.h"

namespace dornak::sim {

using nlohmann::json;

namespace {

// The arguments compared with the recorded call, by entry point.
const std::vector<std::string> &comparedFields(const std::string &fn) {
    // An entry point that is not in this table is compared by its name alone. Inputs left out of a
    // row may differ from the recording without stopping the replay.
    static const std::map<std::string, std::vector<std::string>> fields = {
        {"_HvPostCommand", {"code", "sub", "payload"}},
        {"_HvLoadProtocolFile", {"kind", "data"}},
        {"_HvAttachEcu", {"kind"}},
        {"_HvReadVoltage", {"kind"}},
        {"_HvGetInterfaceInfo", {"board", "kind"}},
        {"_HvGetInterfaceInfoMvci", {"device", "kind"}},
        {"_HvPrepareDevice", {"device"}},
        {"_HvInitInterfaceMvci", {"device"}},
        {"_HvOpenSessionMvci", {"device"}},
        {"_HvSelectDevice", {"device"}},
        {"_HvResetInterfaceMvci", {"device"}},
        {"_HvCloseSessionMvci", {"device"}},
    };
    // Static because the function returns a reference, which must outlive the call.
    static const std::vector<std::string> none;
    auto it = fields.find(fn);
    return it != fields.end() ? it->second : none;
}

// These fields hold hex text, so messages show them as bytes instead of quoted JSON.
bool isHexField(const std::string &key) { return key == "payload" || key == "data"; }

std::string spacedHex(const Bytes &bytes) {
    std::string hex = toHex(bytes), spaced;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) spaced += ' ';
        spaced += hex.substr(i, 2);
    }
    return spaced.empty() ? "(none)" : spaced;
}

// A value that is absent, not a string or not valid hex gives an empty byte string, so callers
// need no error path.
Bytes bytesOf(const json &value) {
    if (!value.is_string()) return {};
    return fromHex(value.get<std::string>()).value_or(Bytes{});
}

std::string valueText(const json &value) { return value.is_null() ? "(none)" : value.dump(); }

// "payload 22 F1 91, recorded 22 F1 90"; long byte strings by their first
// difference.
std::string fieldDifference(const std::string &key, const json &given, const json &recorded) {
    // Other fields are shown as their JSON text, for example "kind 4, recorded 5".
    if (!isHexField(key)) return key + " " + valueText(given) + ", recorded " + valueText(recorded);
    Bytes a = bytesOf(given), b = bytesOf(recorded);
    constexpr std::size_t kShown = 24;
    if (a.size() <= kShown && b.size() <= kShown) return key + " " + spacedHex(a) + ", recorded " + spacedHex(b);
    // Index from 0 of the first differing byte. If one side is merely longer, as with 30 and 32
    // bytes that agree as far as they go, it stops at 30 and the second message below is used.
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    char where[160];
    if (at < a.size() && at < b.size())
        std::snprintf(where, sizeof where,
                      "%s of %zu bytes, recorded %zu bytes, differs at byte %zu: %02X, recorded %02X", key.c_str(),
                      a.size(), b.size(), at, a[at], b[at]);
    else
        std::snprintf(where, sizeof where, "%s of %zu bytes, recorded %zu bytes (the same up to byte %zu)", key.c_str(),
                      a.size(), b.size(), at);
    return where;
}

// A recorded call as its entry point and compared arguments.
std::string describe(const json &record) {
    std::string fn = record.value("fn", std::string("?"));
    std::string text;
    for (const std::string &key : comparedFields(fn)) {
        if (!record.contains(key)) continue;
        // The first field that is present opens the parenthesis, which the return closes only if
        // there was one.
        text += text.empty() ? " (" : ", ";
        text += key + " " + (isHexField(key) ? spacedHex(bytesOf(record[key])) : record[key].dump());
    }
    return fn + (text.empty() ? "" : text + ")");
}

// Copies at most capacity bytes; a shorter recording leaves the rest of the buffer as it was. The
// sign check must come before the cast, which would turn a negative capacity into a huge size.
void copyBytes(const json &hex, uint8_t *buffer, int64_t capacity) {
    if (buffer == nullptr || capacity <= 0) return;
    Bytes bytes = bytesOf(hex);
    std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(capacity)));
}

}  // namespace

namespace {
// Second pointer to the instance, so that it can be released without instance() creating one just
// for that.
std::atomic<Replay *> created{nullptr};
}  // namespace

Replay &Replay::instance() {
    static Replay *replay = [] {
        Simulator::watchForExit();
        auto *made = new Replay;
        created = made;
        return made;
    }();
    return *replay;
}

void Replay::releaseInstance() { delete created.exchange(nullptr); }

#if !defined(_WIN32)
// Left in place at process exit, as the device state is (simulator.cpp).
__attribute__((destructor)) static void releaseReplayAtUnload() {
    if (!Simulator::processExiting()) Replay::releaseInstance();
}
#endif

Replay::Replay() { restart(); }

// An unset variable counts as an empty path, which turns the replay off.
void Replay::restart() {
    const char *path = std::getenv("HALVEN_SIM_REPLAY");
    start(path != nullptr ? path : "");
}

// Returns the number of calls loaded, 0 for an empty path and -1 for a recording that cannot be
// used. load() runs with mutex_ held, so neither it nor loadLines() may lock it.
int32_t Replay::start(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.store(false);
    path_ = path;
    error_.clear();
    calls_.clear();
    incomplete_ = false;
    position_ = 0;
    mismatch_.clear();
    // A notifier registered during an earlier replay must not receive this recording's progress
    // values.
    notifier_ = nullptr;
    if (path.empty()) return 0;
    int32_t calls = load(path);
    // A recording that cannot be read answers nothing rather than letting
    // the simulated device answer in its place.
    active_.store(true, std::memory_order_release);
    // With the load error as the mismatch, later calls report that reason rather than the end of
    // an empty recording.
    if (calls < 0) {
        mismatch_ = error_;
        std::fprintf(stderr, "HALVEN SIM - replay: %s\n", error_.c_str());
    }
    return calls;
}

// Lines of one or more recordings (each starting with its header line),
// calls and progress events in the order of their sequence numbers.
int32_t Replay::load(const std::string &path) {
    try {
        return loadLines(path);
    } catch (const recording::Malformed &e) {
        calls_.clear();
        error_ = e.what();
        return -1;
    } catch (const json::exception &e) {
        calls_.clear();
        error_ = path + " is malformed: " + e.what();
        return -1;
    }
}

int32_t Replay::loadLines(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error_ = "cannot read the recording " + path;
        return -1;
    }
    recording::Contents contents = recording::readRecording(file, path);
    if (contents.headers == 0 ||
        (contents.firstDataLine != 0 && contents.firstDataLine < contents.firstHeaderLine)) {
        error_ = path + " is not a recording of the Halven recorder (it has no header line)";
        return -1;
    }
    if (!contents.warning.empty()) std::fprintf(stderr, "HALVEN SIM - replay: %s\n", contents.warning.c_str());
    incomplete_ = contents.droppedRecords > 0;
    for (recording::Item &item : contents.items) {
        // A call the host was in when it ended has no answer: the recording
        // ends there.
        if (!item.returned) {
            std::fprintf(stderr,
                         "HALVEN SIM - replay: %s ends with call %lld (%s), which did not return (the host "
                         "ended); the replay ends before it\n",
                         path.c_str(), static_cast<long long>(item.seq), item.record.value("fn", "?").c_str());
            break;
        }
        if (item.record.contains("fn")) {
            calls_.push_back({std::move(item.record), {}});
        } else if (!calls_.empty()) {
            calls_.back().laterProgress.push_back(item.record.value("value", 0));
        }
    }
    if (incomplete_)
        std::fprintf(stderr,
                     "HALVEN SIM - replay: %s lost records while recording (its queue was full); the replay "
                     "stops where they are missing\n",
                     path.c_str());
    return static_cast<int32_t>(calls_.size());
}

// Null means that no replay was asked for; a null "mismatch" inside the object means that it has
// not stopped.
json Replay::stateJson() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return nullptr;
    json state = {{"file", path_}, {"calls", calls_.size()}, {"position", position_}, {"incomplete", incomplete_}};
    state["mismatch"] = mismatch_.empty() ? json(nullptr) : json(mismatch_);
    if (!error_.empty()) state["error"] = error_;
    return state;
}

// An empty result means that the call matches. A field absent on both sides compares as null with
// null and is equal.
std::string Replay::difference(const char *fn, const json &inputs, const json &recorded) const {
    std::string recordedFn = recorded.value("fn", std::string());
    if (recordedFn != fn) return std::string(fn) + ", recorded " + describe(recorded);
    for (const std::string &key : comparedFields(fn)) {
        json given = inputs.contains(key) ? inputs[key] : json();
        json expected = recorded.contains(key) ? recorded[key] : json();
        if (given != expected) return std::string(fn) + " " + fieldDifference(key, given, expected);
    }
    return {};
}

// Call without mutex_ held, since it enters the simulator. The refused call is logged with the
// inputs actually given.
halven::Bool Replay::fail(const char *fn, const json &inputs, const ReplayOutputs &outputs,
                          const std::string &message) {
    if (outputs.error != nullptr) *outputs.error = halven::ErrorInfo{1, kErrReplayMismatch, 0.0f};
    if (outputs.status != nullptr) *outputs.status = halven::CommandStatus{1, kErrReplayMismatch, 0};
    if (outputs.count != nullptr) *outputs.count = 0;
    json record = inputs;
    record["fn"] = fn;
    record["ok"] = false;
    record["error"] = kErrReplayMismatch;
    record["replayMismatch"] = message;
    Simulator::instance().appendCallLog(std::move(record));
    return 0;
}

// A recording comes from outside: a field of the wrong type must not end the
// host (an exception would leave an entry point of a C interface); the call
// fails as a mismatch instead.
halven::Bool Replay::answer(const char *fn, const json &inputs, const ReplayOutputs &outputs) {
    try {
        return answerRecorded(fn, inputs, outputs);
    } catch (const json::exception &e) {
        std::string message;
        {
            // Locking again is possible because unwinding out of answerRecorded() has already
            // released its lock.
            std::lock_guard<std::mutex> lock(mutex_);
            if (mismatch_.empty()) {
                mismatch_ = "call " + std::to_string(position_) + " of the recording is malformed: " + e.what();
                std::fprintf(stderr, "HALVEN SIM - replay: %s\n", mismatch_.c_str());
            }
            message = mismatch_;
        }
        return fail(fn, inputs, outputs, message);
    }
}

halven::Bool Replay::answerRecorded(const char *fn, const json &inputs, const ReplayOutputs &outputs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once one call has differed, the later recorded answers no longer fit the caller's state, so
    // the first mismatch sticks.
    if (!mismatch_.empty()) {
        std::string message = "after the replay stopped: " + mismatch_;
        lock.unlock();
        return fail(fn, inputs, outputs, message);
    }
    // Messages count calls from 1: position_ 0 is call 1.
    std::size_t number = position_ + 1;
    std::string difference;
    if (position_ >= calls_.size())
        difference = "call " + std::to_string(number) + " (" + fn + ") comes after the end of the recording (" +
                     std::to_string(calls_.size()) + " calls)";
    else if (std::string d = this->difference(fn, inputs, calls_[position_].record); !d.empty())
        difference = "call " + std::to_string(number) + " differs from the recording: " + d;
    if (!difference.empty()) {
        // position_ is not advanced here, so it still tells how many calls were answered.
        mismatch_ = difference;
        lock.unlock();
        std::fprintf(stderr, "HALVEN SIM - replay mismatch: %s\n", difference.c_str());
        return fail(fn, inputs, outputs, difference);
    }
    // A reference into calls_, which start() may clear as soon as the lock is gone. Whatever is
    // needed after the unlock is therefore copied out first.
    const Entry &entry = calls_[position_++];
    const json &recorded = entry.record;

    // The flag tells a call that registers a null notifier, and so switches it off, from a call
    // that has nothing to do with notifiers.
    if (outputs.setsNotifier) notifier_ = outputs.notifier;
    if (outputs.error != nullptr && recorded.contains("errorInfo")) {
        const json &e = recorded["errorInfo"];
        outputs.error->errorPresent = e.value("errorPresent", 0);
        outputs.error->errorCode = e.value("errorCode", 0);
        outputs.error->errorValue = e.value("errorValue", 0.0f);
        // The four raw bytes replace the decimal value where present, which preserves the exact
        // float, including NaN, which JSON numbers cannot express.
        if (e.contains("errorValueBits")) {
            Bytes bits = bytesOf(e["errorValueBits"]);
            if (bits.size() == 4) std::memcpy(&outputs.error->errorValue, bits.data(), 4);
        }
    }
    if (outputs.count != nullptr && recorded.contains("count")) *outputs.count = recorded["count"].get<uint32_t>();
    if (outputs.openFlag != nullptr && recorded.contains("openFlag")) *outputs.openFlag = recorded["openFlag"];
    // Up to 4 bytes are written, so value must point to at least that much room.
    if (outputs.value != nullptr && recorded.contains("valueData"))
        copyBytes(recorded["valueData"], static_cast<uint8_t *>(outputs.value), 4);
    // For _HvLoadProtocolFile "data" is the input compared above, not something to hand back.
    if (recorded.contains("data") && std::string(fn) != "_HvLoadProtocolFile")
        copyBytes(recorded["data"], outputs.buffer, outputs.capacity);
    // Values recorded within the call come first, then those of the progress events that followed
    // it before the next call.
    std::vector<int32_t> notifications;
    if (recorded.contains("progress") && recorded["progress"].is_array())
        for (const json &v : recorded["progress"]) notifications.push_back(v.get<int32_t>());
    notifications.insert(notifications.end(), entry.laterProgress.begin(), entry.laterProgress.end());
    halven::NotifierFn notifier = notifier_;
    halven::Bool ok = recorded.value("ok", false) ? 1 : 0;

    json trace = recorded;
    // Times and thread belong to the recorded run and would be misleading in this one's log.
    for (const char *key : {"timeUs", "durationUs", "thread", "progressUs"}) trace.erase(key);
    trace["replayed"] = recorded["seq"];
    halven::CommandStatus status{static_cast<uint16_t>(recorded.value("errorPresent", 0)),
                                 static_cast<uint16_t>(recorded.value("errorCode", 0)),
                                 recorded.value("resultLength", 0u)};
    // Released before the notifier runs: a routine that calls the library again would otherwise
    // block on mutex_.
    lock.unlock();

    Simulator::instance().appendCallLog(std::move(trace));
    // As the device does: the progress routine runs while the command runs,
    // and the status is complete when the call returns.
    if (notifier != nullptr)
        for (int32_t value : notifications) notifier(value, 0);
    if (outputs.status != nullptr) *outputs.status = status;
    return ok;
}

}  // namespace dornak::sim

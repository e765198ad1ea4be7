// The recorded entry points: each forwards the call unchanged to the same
// entry point of the target and records its arguments and outputs. Only
// the progress routine is replaced, by a relay that records each
// notification and then calls the host's routine.
#include "entry_points.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "recorder.h"

using namespace dornak::halven;
using dornak::recorder::EntryPoint;
using dornak::recorder::Record;
using dornak::recorder::Recorder;
using dornak::recorder::RecordFields;

namespace {

// The _HvPostCommand running on this thread, which collects the
// notifications that the target sends while it runs.
constexpr int kCommandSlot = 0;
Record *commandInFlight() { return static_cast<Record *>(dornak::host::threadValue(kCommandSlot)); }
void setCommandInFlight(Record *record) { dornak::host::setThreadValue(kCommandSlot, record); }

// One call: queues the start record with the arguments just before the
// target is called, so that a recording holds the call the host was in when
// it ended (the queue gives the call its sequence number, its id, there), and
// the end record with the outputs when it returns. When the recorder does not
// record, it only forwards.
class Call {
public:
    explicit Call(EntryPoint fn)
        : recorder_(Recorder::instance()), fn_(fn), inFlight_(recorder_.callsInFlight()),
          active_((inFlight_.fetch_add(1), recorder_.recording())) {
        Recorder::watchForExit();
        // Counted above before the flag is read (see finishAtProcessExit).
        if (recorder_.closedAtExit()) {
            refused_ = true;
            active_ = false;
            return;
        }
        if (!active_) return;
        fields().fn = fn;
        fields().thread = recorder_.threadNumber();
    }
    ~Call() {
        if (active_) recorder_.writer()->push(record_);
        inFlight_.fetch_sub(1);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool active() const { return active_; }
    Record &record() { return record_; }
    RecordFields &fields() { return record_.fields; }

    // Calls the target's entry point with the caller's arguments. An entry
    // point that the target lacks is not exported (see module_*.cpp), so the
    // empty slot is only reached through a stale pointer: it does nothing.
    template <typename Fn, typename... Args>
    auto forward(Args... args) {
        auto target = reinterpret_cast<Fn>(recorder_.slot(fn_));
        using Result = decltype(target(args...));
        if (refused_) target = nullptr;  // the recording has ended: the call fails
        if (active_) start();
        if constexpr (std::is_void_v<Result>) {
            if (target != nullptr) target(args...);
            finish();
        } else {
            Result result{};
            if (target != nullptr) result = target(args...);
            finish();
            return result;
        }
    }

    void arguments(int32_t a, int32_t b = 0, int32_t c = 0) {
        if (!active_) return;
        fields().args[0] = a;
        fields().args[1] = b;
        fields().args[2] = c;
    }
    void result(Bool ok) {
        if (!active_) return;
        fields().has |= RecordFields::kResult;
        fields().result = ok;
    }
    // The result and the ErrorInfo of a call that fills one; returns the result.
    Bool done(Bool ok, const ErrorInfo *error) {
        result(ok);
        errorInfo(error);
        return ok;
    }
    void errorInfo(const ErrorInfo *error) {
        if (!active_ || error == nullptr) return;
        fields().has |= RecordFields::kError;
        fields().error = *error;
    }
    // The bytes are copied when the record is queued, after the call: the
    // caller's buffers still hold them then.
    void input(const void *data, int64_t size) {
        if (!active_ || data == nullptr || size <= 0) return;
        record_.input = data;
        record_.inputSize = std::size_t(size);
    }
    void output(const void *data, int64_t size, uint16_t kind = RecordFields::kOutput) {
        if (!active_ || data == nullptr || size <= 0) return;
        fields().has |= kind;
        record_.output = data;
        record_.outputSize = std::size_t(size);
    }
    void count(const uint32_t *count) {
        if (!active_ || count == nullptr) return;
        fields().has |= RecordFields::kCount;
        fields().count = *count;
    }

private:
    // The arguments go in the start record, the outputs in the end record.
    static constexpr uint16_t kStartFields = RecordFields::kCommand | RecordFields::kRoutine;
    void start() {
        fields().startTicks = recorder_.now();
        recorder_.writer()->pushStart(record_);
        fields().has &= static_cast<uint16_t>(~kStartFields);
        fields().args[0] = fields().args[1] = fields().args[2] = 0;
        record_.input = nullptr;
        record_.inputSize = 0;
    }
    void finish() {
        if (active_) record_.fields.durationTicks = recorder_.now() - record_.fields.startTicks;
    }

    Recorder &recorder_;
    const EntryPoint fn_;
    std::atomic<int> &inFlight_;
    bool active_;
    bool refused_ = false;
    Record record_;
};

// Records, for a list of fixed-size records, the ones the target reported
// (at most as many as the caller's buffer holds).
void listOutput(Call &call, Bool ok, const uint8_t *buffer, uint32_t capacity, const uint32_t *count,
                std::size_t recordSize) {
    call.count(count);
    if (!ok || buffer == nullptr || count == nullptr) return;
    std::size_t records = std::min<std::size_t>(*count, capacity / recordSize);
    call.output(buffer, static_cast<int64_t>(records * recordSize));
}

// The relay that the target calls instead of the host's progress routine.
int32_t HV_CALL relayProgress(int32_t value, int32_t unused) {
    Recorder &recorder = Recorder::instance();
    if (recorder.recording()) {
        if (Record *command = commandInFlight()) {
            command->progress.push_back(value);
            command->progressTicks.push_back(recorder.now() - command->fields.startTicks);
        } else {
            // From a thread of the target or outside a command: a line of
            // its own, in the order of the calls.
            Record record;
            record.fields.type = RecordFields::Type::Progress;
            record.fields.thread = recorder.threadNumber();
            record.fields.startTicks = recorder.now();
            record.fields.args[0] = value;
            recorder.writer()->pushNumbered(record);
        }
    }
    NotifierFn host = recorder.hostNotifier();
    return host != nullptr ? host(value, unused) : 0;
}

// An output at most this long is copied from a length the caller gives (the
// interface information buffer).
constexpr int32_t kMaximumInformation = 4096;

}  // namespace

using namespace dornak::recorder;

extern "C" {

Bool HV_CALL recorded_HvInitInterface(ErrorInfo *error) {
    Call call(k_HvInitInterface);
    Bool ok = call.forward<HvInitInterfaceFn>(error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvAttachEcu(int32_t kind, int32_t one, uint8_t *record12) {
    Call call(k_HvAttachEcu);
    call.arguments(kind);
    Bool ok = call.forward<HvAttachEcuFn>(kind, one, record12);
    call.result(ok);
    if (ok) call.output(record12, 12);
    return ok;
}

Bool HV_CALL recorded_HvDetachEcu(int32_t one) {
    Call call(k_HvDetachEcu);
    Bool ok = call.forward<HvDetachEcuFn>(one);
    call.result(ok);
    return ok;
}

// The value is the 32-bit float that the interface writes.
Bool HV_CALL recorded_HvReadVoltage(int32_t kind, void *destination, ErrorInfo *error) {
    Call call(k_HvReadVoltage);
    call.arguments(kind);
    Bool ok = call.forward<HvReadVoltageFn>(kind, destination, error);
    call.result(ok);
    call.errorInfo(error);
    if (error != nullptr ? error->errorPresent == 0 : ok != 0) call.output(destination, 4, RecordFields::kValue);
    return ok;
}

Bool HV_CALL recorded_HvCheckLink(ErrorInfo *error) {
    Call call(k_HvCheckLink);
    Bool ok = call.forward<HvCheckLinkFn>(error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvLoadProtocolFile(int32_t one, int32_t fileKind, const uint8_t *bytes, int32_t length,
                                         ErrorInfo *error) {
    Call call(k_HvLoadProtocolFile);
    call.arguments(fileKind, length);
    call.input(bytes, length);
    Bool ok = call.forward<HvLoadProtocolFileFn>(one, fileKind, bytes, length, error);
    return call.done(ok, error);
}

void HV_CALL recorded_HvPostCommand(int32_t one, const CommandRecord *record, CommandStatus *status,
                                    const uint8_t *payload) {
    Call call(k_HvPostCommand);
    if (call.active() && record != nullptr) {
        call.fields().has |= RecordFields::kCommand;
        call.fields().command = *record;
        call.input(payload, record->payloadLength);
    }
    Record *outer = commandInFlight();
    if (call.active()) setCommandInFlight(&call.record());
    call.forward<HvPostCommandFn>(one, record, status, payload);
    if (call.active()) setCommandInFlight(outer);
    if (call.active() && status != nullptr) {
        call.fields().has |= RecordFields::kStatus;
        call.fields().status = *status;
    }
}

Bool HV_CALL recorded_HvFetchResult(int32_t one, int32_t length, uint8_t *buffer, ErrorInfo *error) {
    Call call(k_HvFetchResult);
    call.arguments(length);
    Bool ok = call.forward<HvFetchResultFn>(one, length, buffer, error);
    call.result(ok);
    call.errorInfo(error);
    if (ok) call.output(buffer, length);
    return ok;
}

Bool HV_CALL recorded_HvOpenSession(ErrorInfo *error, int32_t *openFlag) {
    Call call(k_HvOpenSession);
    Bool ok = call.forward<HvOpenSessionFn>(error, openFlag);
    call.result(ok);
    call.errorInfo(error);
    if (ok && openFlag != nullptr && call.active()) {
        call.fields().has |= RecordFields::kOpenFlag;
        call.fields().openFlag = *openFlag;
    }
    return ok;
}

Bool HV_CALL recorded_HvCloseSession(ErrorInfo *error) {
    Call call(k_HvCloseSession);
    Bool ok = call.forward<HvCloseSessionFn>(error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvListSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    Call call(k_HvListSessions);
    call.arguments(static_cast<int32_t>(capacity));
    Bool ok = call.forward<HvListSessionsFn>(buffer, capacity, count);
    call.result(ok);
    listOutput(call, ok, buffer, capacity, count, kSessionRecordSize);
    return ok;
}

Bool HV_CALL recorded_HvGetInterfaceInfo(int32_t board, int32_t kind, uint8_t *buffer, int32_t length,
                                         ErrorInfo *error) {
    Call call(k_HvGetInterfaceInfo);
    call.arguments(board, kind, length);
    Bool ok = call.forward<HvGetInterfaceInfoFn>(board, kind, buffer, length, error);
    call.result(ok);
    call.errorInfo(error);
    if (ok) call.output(buffer, std::min(length, kMaximumInformation));
    return ok;
}

Bool HV_CALL recorded_HvSetNotifier(NotifierFn routine, int32_t mask) {
    Call call(k_HvSetNotifier);
    call.arguments(mask);
    if (call.active()) {
        call.fields().has |= RecordFields::kRoutine;
        call.fields().routine = routine != nullptr;
    }
    Recorder::instance().setHostNotifier(routine);
    Bool ok = call.forward<HvSetNotifierFn>(routine != nullptr ? &relayProgress : nullptr, mask);
    call.result(ok);
    return ok;
}

Bool HV_CALL recorded_HvCreateLinkEx() {
    Call call(k_HvCreateLinkEx);
    Bool ok = call.forward<HvCreateLinkExFn>();
    call.result(ok);
    return ok;
}

Bool HV_CALL recorded_HvCreateLink() {
    Call call(k_HvCreateLink);
    Bool ok = call.forward<HvCreateLinkFn>();
    call.result(ok);
    return ok;
}

Bool HV_CALL recorded_HvResetInterface(ErrorInfo *error) {
    Call call(k_HvResetInterface);
    Bool ok = call.forward<HvResetInterfaceFn>(error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvListDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    Call call(k_HvListDrivers);
    call.arguments(static_cast<int32_t>(capacity));
    Bool ok = call.forward<HvListDriversFn>(buffer, capacity, count);
    call.result(ok);
    listOutput(call, ok, buffer, capacity, count, kDriverRecordSize);
    return ok;
}

Bool HV_CALL recorded_HvPrepareDevice(int32_t deviceId, ErrorInfo *error) {
    Call call(k_HvPrepareDevice);
    call.arguments(deviceId);
    Bool ok = call.forward<HvPrepareDeviceFn>(deviceId, error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvInitInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    Call call(k_HvInitInterfaceMvci);
    call.arguments(deviceId);
    Bool ok = call.forward<HvInitInterfaceMvciFn>(deviceId, error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvOpenSessionMvci(int32_t deviceId, int32_t zero) {
    Call call(k_HvOpenSessionMvci);
    call.arguments(deviceId);
    Bool ok = call.forward<HvOpenSessionMvciFn>(deviceId, zero);
    call.result(ok);
    return ok;
}

Bool HV_CALL recorded_HvSelectDevice(int32_t deviceId, int32_t zero, ErrorInfo *error) {
    Call call(k_HvSelectDevice);
    call.arguments(deviceId);
    Bool ok = call.forward<HvSelectDeviceFn>(deviceId, zero, error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvResetInterfaceMvci(int32_t deviceId, ErrorInfo *error) {
    Call call(k_HvResetInterfaceMvci);
    call.arguments(deviceId);
    Bool ok = call.forward<HvResetInterfaceMvciFn>(deviceId, error);
    return call.done(ok, error);
}

Bool HV_CALL recorded_HvCloseSessionMvci(int32_t deviceId) {
    Call call(k_HvCloseSessionMvci);
    call.arguments(deviceId);
    Bool ok = call.forward<HvCloseSessionMvciFn>(deviceId);
    call.result(ok);
    return ok;
}

Bool HV_CALL recorded_HvGetInterfaceInfoMvci(int32_t deviceId, int32_t kind, uint8_t *buffer, int32_t length,
                                             ErrorInfo *error) {
    Call call(k_HvGetInterfaceInfoMvci);
    call.arguments(deviceId, kind, length);
    Bool ok = call.forward<HvGetInterfaceInfoMvciFn>(deviceId, kind, buffer, length, error);
    call.result(ok);
    call.errorInfo(error);
    if (ok) call.output(buffer, std::min(length, kMaximumInformation));
    return ok;
}

}  // extern "C"

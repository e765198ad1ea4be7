/*
 * Answers the communication library's calls from one shared object and keeps what was sent for the
 * test to inspect. install() fills the loader's slots with these functions, and most of them pass
 * through record(), which logs the name and asks shouldFail() for an injected error. A command and
 * its result are two calls: posting takes the next scripted answer, reports its length and leaves
 * the bytes in pendingResult, from which the fetch call copies them. Calls for a particular device
 * are logged with the id after a colon, and the failure and count lookups understand that form.
 */
#include "fake_halven.h"

#include <cstring>
#include <memory>
#include <utility>

#include "core/library_state.h"

namespace dornak::test {

namespace {
FakeHalven fakeInstance;

using halven::Bool;
using halven::ErrorInfo;

// Bool is 1 for success and 0 for failure, the reverse of the converter fake's codes. error may be
// null for entry points that have no error argument.
Bool record(const char *name, ErrorInfo *error) {
    fakeInstance.calls.push_back(name);
    return fakeInstance.shouldFail(name, error) ? 0 : 1;
}

// Writes the lowest byte first: 0x01020304 becomes 04 03 02 01. The shift works on the unsigned
// value, so negative numbers keep their bit pattern and -1 gives four FF bytes.
void writeInt32(uint8_t *p, int32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
}

Bool HV_CALL fake_HvInitInterface(ErrorInfo *e) { return record("_HvInitInterface", e); }
Bool HV_CALL fake_HvAttachEcu(int32_t, int32_t, uint8_t *) { return record("_HvAttachEcu", nullptr); }
Bool HV_CALL fake_HvDetachEcu(int32_t) { return record("_HvDetachEcu", nullptr); }
Bool HV_CALL fake_HvReadVoltage(int32_t, void *destination, ErrorInfo *e) {
    Bool ok = record("_HvReadVoltage", e);
    if (ok && destination != nullptr) std::memcpy(destination, &fakeInstance.voltage, sizeof(float));
    if (ok && e != nullptr) *e = ErrorInfo{0, 1, 0.0f};
    return ok;
}
Bool HV_CALL fake_HvCheckLink(ErrorInfo *e) {
    // Skips record(), so failNext() has no effect here. The call itself succeeds and a link
    // problem shows only in linkError.
    fakeInstance.calls.push_back("_HvCheckLink");
    if (e != nullptr) *e = fakeInstance.linkError;
    return 1;
}
Bool HV_CALL fake_HvLoadProtocolFile(int32_t, int32_t kind, const uint8_t *bytes, int32_t length, ErrorInfo *e) {
    // Kept before the failure check, so a rejected file is listed too.
    fakeInstance.loaded.push_back({kind, std::vector<uint8_t>(bytes, bytes + length)});
    return record("_HvLoadProtocolFile", e);
}
void HV_CALL fake_HvPostCommand(int32_t, const halven::CommandRecord *r, halven::CommandStatus *status,
                                const uint8_t *payload) {
    fakeInstance.calls.push_back("_HvPostCommand");
    // The payload is copied because the caller's buffer need only last for this call. A null
    // payload gives an empty vector whatever payloadLength says.
    fakeInstance.posted.push_back(
        {r->commandCode, r->subCode, r->timeoutMs,
         std::vector<uint8_t>(payload, payload == nullptr ? payload : payload + r->payloadLength)});
    ErrorInfo error{};
    // An injected failure returns before the script is read, so the queued answer stays for the
    // next command and pendingResult keeps its old bytes.
    if (fakeInstance.shouldFail("_HvPostCommand", &error)) {
        status->errorPresent = uint16_t(error.errorPresent);
        status->errorCode = uint16_t(error.errorCode);
        status->resultLength = 0;
        return;
    }
    ScriptedAnswer answer = fakeInstance.defaultAnswer;
    if (!fakeInstance.answers.empty()) {
        answer = fakeInstance.answers.front();
        fakeInstance.answers.pop_front();
    }
    // The notifier runs inside the post call, before the status is filled in, so the library sees
    // these values while its command is still under way.
    if (r->subCode == 3 && fakeInstance.notifier != nullptr) {
        for (int32_t v : fakeInstance.notifierValues) fakeInstance.notifier(v, 0);
    }
    status->errorPresent = answer.errorPresent;
    status->errorCode = answer.errorCode;
    status->resultLength = uint32_t(answer.result.size());
    fakeInstance.pendingResult = answer.result;
}
Bool HV_CALL fake_HvFetchResult(int32_t, int32_t length, uint8_t *buffer, ErrorInfo *e) {
    Bool ok = record("_HvFetchResult", e);
    // Copies no more than the caller asked for or the answer holds. The bytes are not used up, so
    // a second fetch gives them again from the start.
    size_t n = std::min(size_t(length), fakeInstance.pendingResult.size());
    if (ok) std::memcpy(buffer, fakeInstance.pendingResult.data(), n);
    return ok;
}
Bool HV_CALL fake_HvOpenSession(ErrorInfo *e, int32_t *flag) {
    Bool ok = record("_HvOpenSession", e);
    // On failure the flag keeps the caller's value.
    if (ok) *flag = fakeInstance.openFlag;
    return ok;
}
Bool HV_CALL fake_HvCloseSession(ErrorInfo *e) { return record("_HvCloseSession", e); }
Bool HV_CALL fake_HvListSessions(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    fakeInstance.calls.push_back("_HvListSessions");
    uint32_t n = 0;
    for (int32_t s : fakeInstance.sessionStates) {
        // Only whole records are written, but the count below is the full number: three states
        // with room for two write two records and report 3.
        if ((n + 1) * halven::kSessionRecordSize > capacity) break;
        writeInt32(buffer + n * halven::kSessionRecordSize, s);
        ++n;
    }
    *count = fakeInstance.sessionCountOverride != 0 ? fakeInstance.sessionCountOverride
                                                    : uint32_t(fakeInstance.sessionStates.size());
    return 1;
}
Bool HV_CALL fake_HvGetInterfaceInfo(int32_t, int32_t kind, uint8_t *buffer, int32_t length, ErrorInfo *e) {
    // The kind is added for the failure lookup only, so a test can fail kind 7 alone with
    // "_HvGetInterfaceInfo:7". Other kinds are looked up as 2.
    Bool ok = record(kind == 7 ? "_HvGetInterfaceInfo:7" : "_HvGetInterfaceInfo:2", e);
    // Takes the kind off the log again, so calls and callCount() know only the plain name.
    fakeInstance.calls.back() = "_HvGetInterfaceInfo";
    if (ok && kind == 7) std::memcpy(buffer, fakeInstance.firmware.data(), std::min<size_t>(size_t(length), 7));
    if (ok && kind == 2) std::strncpy(reinterpret_cast<char *>(buffer), "FAKE VCI", size_t(length));
    return ok;
}
Bool HV_CALL fake_HvSetNotifier(halven::NotifierFn routine, int32_t) {
    fakeInstance.notifier = routine;
    return record("_HvSetNotifier", nullptr);
}
Bool HV_CALL fake_HvCreateLinkEx() { return record("_HvCreateLinkEx", nullptr); }
Bool HV_CALL fake_HvCreateLink() { return record("_HvCreateLink", nullptr); }
Bool HV_CALL fake_HvResetInterface(ErrorInfo *e) { return record("_HvResetInterface", e); }
Bool HV_CALL fake_HvListDrivers(uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    fakeInstance.calls.push_back("_HvListDrivers");
    uint32_t n = 0;
    for (const FakeDriver &d : fakeInstance.drivers) {
        if ((n + 1) * halven::kDriverRecordSize > capacity) break;
        uint8_t *rec = buffer + n * halven::kDriverRecordSize;
        // A name longer than its field is cut, which keeps it out of the rest of the record.
        std::memcpy(rec + halven::kDriverNameOffset, d.name.data(), std::min(d.name.size(), halven::kDriverNameSize));
        writeInt32(rec + halven::kDeviceIdOffset, d.deviceId);
        ++n;
    }
    *count = fakeInstance.driverCountOverride != 0 ? fakeInstance.driverCountOverride
                                                   : uint32_t(fakeInstance.drivers.size());
    return 1;
}
Bool HV_CALL fake_HvPrepareDevice(int32_t id, ErrorInfo *e) {
    // The temporary string lives until record() returns, and record() stores its own copy.
    return record(("_HvPrepareDevice:" + std::to_string(id)).c_str(), e);
}
Bool HV_CALL fake_HvInitInterfaceMvci(int32_t id, ErrorInfo *e) {
    return record(("_HvInitInterfaceMvci:" + std::to_string(id)).c_str(), e);
}
Bool HV_CALL fake_HvOpenSessionMvci(int32_t id, int32_t) {
    return record(("_HvOpenSessionMvci:" + std::to_string(id)).c_str(), nullptr);
}
Bool HV_CALL fake_HvSelectDevice(int32_t id, int32_t, ErrorInfo *e) {
    return record(("_HvSelectDevice:" + std::to_string(id)).c_str(), e);
}
Bool HV_CALL fake_HvResetInterfaceMvci(int32_t id, ErrorInfo *e) {
    return record(("_HvResetInterfaceMvci:" + std::to_string(id)).c_str(), e);
}
Bool HV_CALL fake_HvCloseSessionMvci(int32_t id) {
    return record(("_HvCloseSessionMvci:" + std::to_string(id)).c_str(), nullptr);
}
Bool HV_CALL fake_HvGetInterfaceInfoMvci(int32_t id, int32_t, uint8_t *buffer, int32_t length, ErrorInfo *e) {
    Bool ok = record(("_HvGetInterfaceInfoMvci:" + std::to_string(id)).c_str(), e);
    if (ok) std::strncpy(reinterpret_cast<char *>(buffer), "FAKE VCI", size_t(length));
    return ok;
}
}  // namespace

FakeHalven &fake() { return fakeInstance; }

void FakeHalven::reset() { *this = FakeHalven(); }

HalvenLoader &FakeHalven::loader() { return *state().halvenLoader; }

// Each slot gets the fake named after it: a new entry point in the list
// that the fake lacks does not compile.
HalvenLoader &FakeHalven::install() {
    auto loader = std::make_unique<HalvenLoader>(HalvenLoader::Empty{});
#define DORNAK_FAKE_FILL(slot, type) loader->slot = fake##slot;
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_FAKE_FILL)
#undef DORNAK_FAKE_FILL
    state().halvenLoader = std::move(loader);
    return *state().halvenLoader;
}

void FakeHalven::removeSlot(const std::string &name) {
    // Needs a loader in the state, so install() comes first.
    HalvenLoader &hv = loader();
#define DORNAK_FAKE_REMOVE(slot, type) \
    if (name == #slot) hv.slot = nullptr;
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_FAKE_REMOVE)
#undef DORNAK_FAKE_REMOVE
}

void FakeHalven::failNext(const std::string &name, int count, FailWith error) { failures_[name] = {count, error}; }

// Entry points with a device id are named "entry:id" in calls; a failure set
// for the plain name applies to every device.
bool FakeHalven::shouldFail(const char *name, halven::ErrorInfo *error) {
    std::string full = name;
    auto found = failures_.find(full);
    // "_HvPrepareDevice:2" is looked up whole first and then as "_HvPrepareDevice". A used-up
    // entry for the full name is still found, so it hides a failure set for the plain name.
    if (found == failures_.end()) found = failures_.find(full.substr(0, full.find(':')));
    if (found == failures_.end() || found->second.first <= 0) return false;
    --found->second.first;
    if (error != nullptr) {
        error->errorPresent = found->second.second.errorPresent;
        error->errorCode = found->second.second.errorCode;
    }
    return true;
}

int FakeHalven::callCount(const std::string &name) const {
    int n = 0;
    // The colon belongs to the prefix: "_HvInitInterface" must not count "_HvInitInterfaceMvci:1",
    // while "_HvInitInterfaceMvci" counts it for each id.
    for (const std::string &c : calls) n += (c == name || c.rfind(name + ":", 0) == 0) ? 1 : 0;
    return n;
}

}  // namespace dornak::test

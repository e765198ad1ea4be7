// The entry discipline of the locking exported functions.
#include "core/entry.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "core/cause.h"
#include "core/library_state.h"
#include "dornak.h"
#include "halven/halven_loader.h"

namespace dornak {

int32_t unreachableOr(const char *call, const halven::ErrorInfo &error, int32_t otherwise) {
    if (error.errorCode != halven::kErrorUnreachable) return otherwise;
    causeLine("interface not reachable (-4): %s reported interface error 30", call);
    return result::kUnreachable;
}

std::optional<int32_t> reopenStep(ReopenOutcome &outcome) {
    LibraryState &s = state();
    if (s.reopenPending != 1 || s.sessionOpen != 0) return std::nullopt;
    if (interfaceBusy()) {
        s.sessionOpen = 0;
        s.reopenPending = 0;
        return result::kSessionRefused;
    }
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvOpenSession == nullptr) return result::kLibraryMissing;
    halven::ErrorInfo error{};
    int32_t openFlag = 0;
    bool opened = loader->_HvOpenSession(&error, &openFlag) != 0;
    s.reopenPending = 0;
    if (!opened) {
        s.sessionOpen = 0;
        return unreachableOr("_HvOpenSession", error, result::kSessionRefused);
    }
    s.sessionOpen = 1;
    outcome.reopened = true;
    outcome.openFlag = openFlag;
    if (int32_t probe = probeInterface(); probe != 0) {
        _closeSession();
        s.sessionOpen = 0;
        s.reopenPending = 0;
        return probe;
    }
    return std::nullopt;
}

std::optional<int32_t> sessionTest() {
    if (state().sessionOpen == 0) {
        causeLine("refused (-2): no session is open");
        return result::kBusy;
    }
    return std::nullopt;
}

std::optional<int32_t> interfaceReadyStep() {
    LibraryState &s = state();
    if (s.interfaceReady != 0) return std::nullopt;
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvInitInterface == nullptr) return result::kLibraryMissing;
    halven::ErrorInfo error{};
    s.interfaceReady = loader->_HvInitInterface(&error) != 0 ? 1 : 0;
    if (error.errorPresent != 0) {
        s.interfaceReady = 0;
        return unreachableOr("_HvInitInterface", error, result::kInterfaceFailure);
    }
    return std::nullopt;
}

namespace {
// Registered by the first locking call, so after the host's program has
// started: exit() runs it before the loader finalises the libraries, also
// a library the program was linked with, whose teardown at exit otherwise
// comes in the order of an unload's. An unload runs it after the
// destructor functions.
void noteExitHandlers() {
    if (!state().destructorFunctionsRan) state().exitHandlerRanFirst = true;
}
}  // namespace

bool ApiGuard::acquire() {
    static const bool exitHandlerRegistered = platform::registerExitHandler(noteExitHandlers);
    (void)exitHandlerRegistered;
    platform::RecursiveMutex *mutex = state().apiMutex.get();
    if (held_) return true;
    if (mutex == nullptr || !mutex->tryLock()) {
        // Every caller refuses with -2 here.
        causeLine(mutex == nullptr ? "refused (-2): the library is not set up (loading or unloading)"
                                   : "refused (-2): another call runs");
        return false;
    }
    held_ = true;
    mutex_ = mutex;
    return true;
}

std::optional<int32_t> ApiGuard::runSteps(EntrySteps steps) {
    std::optional<int32_t> refusal;
    if (steps.reopen) refusal = reopenStep(reopen_);
    if (!refusal && steps.sessionTest) refusal = sessionTest();
    if (!refusal && steps.interfaceReady) refusal = interfaceReadyStep();
    if (refusal) release();
    return refusal;
}

std::optional<int32_t> ApiGuard::enter(EntrySteps steps) {
    if (!acquire()) return result::kBusy;
    return runSteps(steps);
}

void ApiGuard::release() {
    if (!held_) return;
    held_ = false;
    mutex_->unlock();
    mutex_ = nullptr;
}

// Walks the session list and stops at the first record in any state other
// than free: the interface is busy when that record is in use. The count is
// clamped to the records that the buffer holds.
bool interfaceBusy() {
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvListSessions == nullptr) return false;
    auto buffer = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[halven::kSessionListCapacity]());
    if (!buffer) return false;
    uint32_t count = 0;
    (void)loader->_HvListSessions(buffer.get(), halven::kSessionListCapacity, &count);  // judged by count
    if (count > halven::kSessionListRecords) count = halven::kSessionListRecords;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *record = buffer.get() + i * halven::kSessionRecordSize;
        int32_t stateWord = int32_t(uint32_t(record[0]) | uint32_t(record[1]) << 8 | uint32_t(record[2]) << 16 |
                                    uint32_t(record[3]) << 24);
        if (stateWord != 0) return stateWord == 1;
    }
    return false;
}

int32_t probeInterface() {
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvGetInterfaceInfo == nullptr) return result::kInterfaceFailure;
    uint8_t text[30] = {};
    halven::ErrorInfo error{};
    if (loader->_HvGetInterfaceInfo(0, halven::kInfoIdentification, text, sizeof text, &error) != 0) return 0;
    const int32_t code = unreachableOr("_HvGetInterfaceInfo", error, result::kInterfaceFailure);
    if (code == result::kInterfaceFailure)
        causeLine(
            "interface failure (-1): the interface did not answer its identification request (interface "
            "error %u)",
            unsigned(error.errorCode));
    return code;
}

}  // namespace dornak

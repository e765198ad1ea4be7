// The process-wide state, its load-time creation and its attach and detach.
#include "core/library_state.h"

#include <memory>
#include <new>
#include <utility>

#include "flash/transfer_rules.h"
#include "frelmat/frelmat_loader.h"
#include "halven/halven_loader.h"
#include "line/comline.h"

namespace dornak {

#if defined(__GNUC__)
#define DORNAK_EARLY_INIT __attribute__((init_priority(101)))
#else
#define DORNAK_EARLY_INIT
#endif

namespace {
// Storage that is constructed at static initialisation and never destroyed.
template <typename T>
class Immortal {
public:
    Immortal() { new (storage_) T(); }
    T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Both are initialised before any other static object, in this order.
DORNAK_EARLY_INIT Immortal<LibraryState> libraryState;

// Created when the library is loaded, before process attach, and closed
// after process detach: its initialiser runs first and is destroyed last.
// At process exit it stays: a thread that the system ended may hold it.
struct OperationsMutexLifetime {
    OperationsMutexLifetime() { state().operationsMutex.reset(new (std::nothrow) platform::RecursiveMutex); }
    ~OperationsMutexLifetime() {
        if (state().processExiting) return;
        state().operationsMutex.reset();
    }
};
DORNAK_EARLY_INIT OperationsMutexLifetime operationsMutexLifetime;
}  // namespace

LibraryState &state() { return libraryState.get(); }

PathText &PathText::operator=(const std::string &text) {
    length_ = text.size() < kCapacity ? text.size() : 0;
    text.copy(text_, length_);
    text_[length_] = '\0';
    return *this;
}

std::unique_ptr<CComLine> exchangeLine(std::unique_ptr<CComLine> next) {
    std::lock_guard<std::mutex> lock(state().lineMutex);
    std::swap(state().line, next);
    return next;
}

void processAttach(platform::ModuleHandle module) {
    LibraryState &s = state();
    s.moduleHandle = module;
    // Out of memory here leaves the path empty: the libraries beside this
    // one are then not found, and the calls that need them say so. No
    // exception may leave the platform's loader.
    try {
        s.modulePath = platform::modulePath(module);
    } catch (const std::bad_alloc &) {
        s.modulePath = std::string();
    }
    s.interfaceReady = 0;
    s.sessionOpen = 0;
    s.reopenPending = 0;
    s.lineSelected = 0;
    s.protocolBound = 0;
    s.processExiting = false;
    std::unique_ptr<platform::RecursiveMutex> apiMutex(new (std::nothrow) platform::RecursiveMutex);
    if (apiMutex && !apiMutex->valid()) apiMutex.reset();  // every locking call then answers -2
    s.apiMutex.replace(std::move(apiMutex));
    s.line.reset();
    getHalvenLoader();  // the loader record, made once
}

// The order differs from a plain teardown in one point: apiMutex is taken
// out of the state first, so that no new call or queued operation gets it,
// but destroyed only after the line context, whose worker may still be
// running an operation that holds it.
void processDetach(bool processTerminating) {
    LibraryState &s = state();
    if (processTerminating) {
        // No lock waited for, no wait, nothing freed (see the header); only a
        // worker that has already ended is joined, so that no thread the
        // library started is left unjoined when no call is in flight.
        s.processExiting = true;
        std::unique_lock<std::mutex> lock(s.lineMutex, std::try_to_lock);
        if (lock.owns_lock() && s.line) s.line->joinEndedWorkerAtExit();
        return;
    }
    std::unique_ptr<platform::RecursiveMutex> apiMutex = s.apiMutex.take();
    exchangeLine(nullptr).reset();  // lets the worker run what is queued first
    apiMutex.reset();

    // No worker runs any more: the progress routine's registration is taken
    // back and the communication library can be unloaded.
    flash::releaseProgressNotifier();
    if (std::unique_ptr<HalvenLoader> loader = std::move(s.halvenLoader)) loader->unload();
    // The converter library stays loaded until the process ends; only the
    // loader record goes with this copy of the library.
    if (std::unique_ptr<FrelmatLoader> converter = s.frelmatLoader.take()) converter->release();
    s.lineSelected = 0;
    s.protocolBound = 0;
}

}  // namespace dornak

// The process-wide state, its load-time creation and its attach and detach.
#include "core/library_state.h"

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
// Both are initialised before any other static object, in this order.
DORNAK_EARLY_INIT LibraryState libraryState;

// Created when the library is loaded, before process attach, and closed
// after process detach: its initialiser runs first and is destroyed last.
struct OperationsMutexLifetime {
    OperationsMutexLifetime() { libraryState.operationsMutex = new platform::RecursiveMutex; }
    ~OperationsMutexLifetime() {
        delete libraryState.operationsMutex;
        libraryState.operationsMutex = nullptr;
    }
};
DORNAK_EARLY_INIT OperationsMutexLifetime operationsMutexLifetime;
}  // namespace

LibraryState &state() { return libraryState; }

CComLine *exchangeLine(CComLine *next) {
    std::lock_guard<std::mutex> lock(libraryState.lineMutex);
    CComLine *previous = libraryState.line;
    libraryState.line = next;
    return previous;
}

void processAttach(platform::ModuleHandle module) {
    LibraryState &s = libraryState;
    s.moduleHandle = module;
    s.interfaceReady = 0;
    s.sessionOpen = 0;
    s.reopenPending = 0;
    s.lineSelected = 0;
    s.protocolBound = 0;
    s.apiMutex = new platform::RecursiveMutex;
    s.line = nullptr;
    if (s.halvenLoader == nullptr) s.halvenLoader = new (std::nothrow) HalvenLoader;
}

// The order differs from a plain teardown in one point: apiMutex is taken
// out of the state first, so that no new call or queued operation gets it,
// but destroyed only after the line context, whose worker may still be
// running an operation that holds it.
void processDetach(bool /*processTerminating*/) {
    LibraryState &s = libraryState;
    platform::RecursiveMutex *apiMutex = s.apiMutex;
    s.apiMutex = nullptr;
    delete exchangeLine(nullptr);  // lets the worker run what is queued first
    delete apiMutex;
    flash::releaseProgressNotifier();
    if (s.halvenLoader != nullptr) {
        s.halvenLoader->unload();
        delete s.halvenLoader;
        s.halvenLoader = nullptr;
    }
    // The converter library stays loaded until the process ends; only the
    // loader record goes with this copy of the library.
    if (FrelmatLoader *converter = s.frelmatLoader.exchange(nullptr)) {
        converter->release();
        delete converter;
    }
    s.lineSelected = 0;
    s.protocolBound = 0;
}

}  // namespace dornak

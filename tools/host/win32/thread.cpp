// The module's background thread, its signal and the thread values on Win32.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>

#include "host_os.h"

namespace dornak::host {

const bool kThreadEndsWhenIdle = true;

namespace {

struct ThreadStart {
    void (*routine)(void *);
    void *argument;
    HMODULE heldModule;
};

DWORD WINAPI threadMain(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    start.routine(start.argument);
    FreeLibraryAndExitThread(start.heldModule, 0);
    return 0;
}

}  // namespace

namespace {
// The thread last started, kept open so that its end can be seen, and
// closed with the module's static objects (each load/free cycle of the
// recorder kept one thread handle before).
HANDLE writerThread = nullptr;
struct WriterThreadHandle {
    ~WriterThreadHandle() {
        if (writerThread != nullptr) CloseHandle(writerThread);
        writerThread = nullptr;
    }
} writerThreadHandle;
}  // namespace

bool startThread(void (*routine)(void *), void *argument) {
    HMODULE held = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadMain), &held))
        return false;
    auto *start = new (std::nothrow) ThreadStart{routine, argument, held};
    HANDLE thread = start != nullptr ? CreateThread(nullptr, 0, threadMain, start, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        delete start;
        FreeLibrary(held);
        return false;
    }
    if (writerThread != nullptr) CloseHandle(writerThread);
    writerThread = thread;
    return true;
}

void joinThread() {}

bool threadAlive() { return writerThread != nullptr && WaitForSingleObject(writerThread, 0) == WAIT_TIMEOUT; }

struct Signal::Impl {
    HANDLE event;
};

Signal::Signal() : impl_(new Impl{CreateEventA(nullptr, FALSE, FALSE, nullptr)}) {}
Signal::~Signal() {
    if (impl_->event != nullptr) CloseHandle(impl_->event);
    delete impl_;
}
void Signal::set() { SetEvent(impl_->event); }
void Signal::wait(int ms) { WaitForSingleObject(impl_->event, ms < 0 ? INFINITE : static_cast<DWORD>(ms)); }

namespace {
// Allocated when the recorder is loaded, before any call, and given back
// when it is unloaded.
struct ThreadSlots {
    DWORD slot[2] = {TlsAlloc(), TlsAlloc()};
    ~ThreadSlots() {
        for (DWORD s : slot)
            if (s != TLS_OUT_OF_INDEXES) TlsFree(s);
    }
} threadSlots;
}  // namespace

void *threadValue(int slot) {
    return threadSlots.slot[slot] != TLS_OUT_OF_INDEXES ? TlsGetValue(threadSlots.slot[slot]) : nullptr;
}
void setThreadValue(int slot, void *value) {
    if (threadSlots.slot[slot] != TLS_OUT_OF_INDEXES) TlsSetValue(threadSlots.slot[slot], value);
}

}  // namespace dornak::host

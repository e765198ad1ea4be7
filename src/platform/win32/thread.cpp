// Threads with CreateThread. A thread that holds its module takes a module
// reference before it starts and drops it with FreeLibraryAndExitThread, so
// the DLL is never unmapped while the thread still runs its code: a host's
// last FreeLibrary while such a thread runs leaves the DLL loaded until the
// thread ends, and the thread's exit then unloads it.
#include <windows.h>

#include <new>
#include <utility>

#include "platform/platform.h"

namespace dornak::platform {

struct Thread::Impl {
    HANDLE handle = nullptr;
    Routine routine = nullptr;
    void *argument = nullptr;
    HMODULE heldModule = nullptr;
};

namespace {
// Everything the thread needs is copied out of its record first: once the
// routine has returned, the owner may free the record at any moment.
DWORD WINAPI threadMain(LPVOID raw) {
    const auto *impl = static_cast<const Thread::Impl *>(raw);
    const Thread::Routine routine = impl->routine;
    void *const argument = impl->argument;
    const HMODULE module = impl->heldModule;
    DWORD code = routine(argument);
    if (module != nullptr) FreeLibraryAndExitThread(module, code);
    return code;
}
}  // namespace

Thread::Thread() = default;
Thread::~Thread() { join(); }

bool Thread::start(Routine routine, void *argument, bool holdModule) {
    if (started_) return false;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) return false;
    impl->routine = routine;
    impl->argument = argument;
    if (holdModule && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadMain),
                                         &impl->heldModule) == 0) {
        return false;
    }
    DWORD threadId = 0;
    impl->handle = CreateThread(nullptr, 0, threadMain, impl.get(), 0, &threadId);
    if (impl->handle == nullptr) {
        if (impl->heldModule != nullptr) FreeLibrary(impl->heldModule);
        return false;
    }
    impl_ = std::move(impl);
    started_ = true;
    id_ = threadId;
    return true;
}

void Thread::join() {
    if (!started_) return;
    WaitForSingleObject(impl_->handle, INFINITE);
    release();
}

// The thread may still be leaving through FreeLibraryAndExitThread, which
// takes the loader lock; a caller inside DllMain holds it, so no waiting here.
void Thread::release() {
    if (!started_) return;
    CloseHandle(impl_->handle);
    impl_.reset();
    started_ = false;
}

void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }
void yieldProcessor() { Sleep(0); }

}  // namespace dornak::platform

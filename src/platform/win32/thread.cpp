// Threads with CreateThread. A thread that holds its module takes a module
// reference before it starts and drops it with FreeLibraryAndExitThread, so
// the DLL is never unmapped while the thread still runs its code. A worker
// that waits for work therefore keeps the DLL loaded after the host's last
// FreeLibrary, until its line context is replaced or the process ends:
// waiting for the thread inside DllMain under the loader lock would never end.
#include <windows.h>

#include "platform/platform.h"

namespace dornak::platform {

struct Thread::Impl {
    HANDLE handle = nullptr;
    Routine routine = nullptr;
    void *argument = nullptr;
    HMODULE heldModule = nullptr;
};

namespace {
DWORD WINAPI threadMain(LPVOID raw) {
    auto *impl = static_cast<Thread::Impl *>(raw);
    DWORD code = impl->routine(impl->argument);
    if (HMODULE module = impl->heldModule) FreeLibraryAndExitThread(module, code);
    return code;
}
}  // namespace

Thread::~Thread() { join(); }

bool Thread::start(Routine routine, void *argument, bool holdModule) {
    if (started_) return false;
    auto *impl = new Impl;
    impl->routine = routine;
    impl->argument = argument;
    if (holdModule) {
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadMain),
                           &impl->heldModule);
    }
    DWORD threadId = 0;
    impl->handle = CreateThread(nullptr, 0, threadMain, impl, 0, &threadId);
    if (impl->handle == nullptr) {
        if (impl->heldModule != nullptr) FreeLibrary(impl->heldModule);
        delete impl;
        return false;
    }
    impl_ = impl;
    started_ = true;
    id_ = threadId;
    return true;
}

void Thread::join() {
    if (!started_) return;
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
    delete impl_;
    impl_ = nullptr;
    started_ = false;
}

void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }
void yieldProcessor() { Sleep(0); }

}  // namespace dornak::platform

// Locks and events on Win32. The recursive mutex is a critical section: its
// lock and release stay in user space unless two threads meet, where a kernel
// mutex costs a system call (under Wine a server round trip) every time.
#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace dornak::platform {

struct RecursiveMutex::Impl {
    CRITICAL_SECTION section;
};

RecursiveMutex::RecursiveMutex() : impl_(new (std::nothrow) Impl) {
    if (impl_ && InitializeCriticalSectionAndSpinCount(&impl_->section, 0) == 0) impl_.reset();
}
RecursiveMutex::~RecursiveMutex() {
    if (impl_) DeleteCriticalSection(&impl_->section);
}
bool RecursiveMutex::valid() const { return impl_ != nullptr; }

// Refused at once when another thread owns it; its owner enters again.
bool RecursiveMutex::tryLock() { return TryEnterCriticalSection(&impl_->section) != 0; }

// A critical section has no timed wait: the try is repeated, yielding the
// processor in between, until the time is up. The sections that are locked
// this way are short.
bool RecursiveMutex::lockFor(uint32_t timeoutMs) {
    if (tryLock()) return true;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    do {
        Sleep(0);
        if (tryLock()) return true;
    } while (GetTickCount64() < deadline);
    return false;
}
void RecursiveMutex::unlock() { LeaveCriticalSection(&impl_->section); }

struct Event::Impl {
    HANDLE handle;
};

Event::Event(bool manualReset) {
    HANDLE handle = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (handle == nullptr) return;
    impl_.reset(new (std::nothrow) Impl{handle});
    if (!impl_) CloseHandle(handle);
}
Event::~Event() {
    if (impl_) CloseHandle(impl_->handle);
}
bool Event::valid() const { return impl_ != nullptr; }
void Event::set() { SetEvent(impl_->handle); }
void Event::reset() { ResetEvent(impl_->handle); }
bool Event::wait(uint32_t timeoutMs) {
    return WaitForSingleObject(impl_->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace dornak::platform

// Mutexes, events and waits with Win32 kernel objects.
#include <windows.h>

#include "platform/platform.h"

namespace dornak::platform {

struct RecursiveMutex::Impl {
    HANDLE handle;
};

RecursiveMutex::RecursiveMutex() : impl_(std::make_unique<Impl>(Impl{CreateMutexA(nullptr, FALSE, nullptr)})) {}
RecursiveMutex::~RecursiveMutex() {
    if (impl_->handle != nullptr) CloseHandle(impl_->handle);
}

// An abandoned mutex (its owner thread ended while holding it) is obtained
// by the waiter, as Win32 hands it over.
bool RecursiveMutex::lockFor(uint32_t timeoutMs) {
    DWORD result = WaitForSingleObject(impl_->handle, timeoutMs);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}
bool RecursiveMutex::tryLock() { return lockFor(0); }
void RecursiveMutex::unlock() { ReleaseMutex(impl_->handle); }

struct Event::Impl {
    HANDLE handle;
};

Event::Event(bool manualReset)
    : impl_(std::make_unique<Impl>(Impl{CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr)})) {}
Event::~Event() {
    if (impl_->handle != nullptr) CloseHandle(impl_->handle);
}
void Event::set() { SetEvent(impl_->handle); }
void Event::reset() { ResetEvent(impl_->handle); }

WaitResult waitForEither(Event &first, Event &second, uint32_t timeoutMs) {
    HANDLE handles[2] = {first.impl()->handle, second.impl()->handle};
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs == kInfinite ? INFINITE : timeoutMs);
    if (result == WAIT_OBJECT_0) return WaitResult::First;
    if (result == WAIT_OBJECT_0 + 1) return WaitResult::Second;
    if (result == WAIT_TIMEOUT) return WaitResult::Timeout;
    return WaitResult::Failed;
}

}  // namespace dornak::platform

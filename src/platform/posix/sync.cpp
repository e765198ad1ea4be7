// Mutexes, events and waits on POSIX threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

namespace dornak::platform {

struct RecursiveMutex::Impl {
    std::recursive_mutex mutex;
};

RecursiveMutex::RecursiveMutex() : impl_(new (std::nothrow) Impl) {}
RecursiveMutex::~RecursiveMutex() = default;
bool RecursiveMutex::valid() const { return impl_ != nullptr; }
bool RecursiveMutex::tryLock() { return impl_->mutex.try_lock(); }
// A timed lock made of zero-wait tries: the sections it guards are short, and
// unlike try_lock_for it is seen by ThreadSanitizer.
bool RecursiveMutex::lockFor(uint32_t timeoutMs) {
    if (impl_->mutex.try_lock()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (impl_->mutex.try_lock()) return true;
    }
    return false;
}
void RecursiveMutex::unlock() { impl_->mutex.unlock(); }

// Events are rare, so all of them share one mutex and condition. Both are
// made before every other static object of the library and never destroyed:
// its unload waits for the worker thread through them, and at process exit,
// when the static objects are destroyed, the host's threads and the worker
// may still wait on them. Their storage goes with the library.
namespace {
template <typename T>
union Lasting {
    T object;
    Lasting() : object() {}
    ~Lasting() {}
};
__attribute__((init_priority(101))) Lasting<std::mutex> eventMutexObject;
__attribute__((init_priority(101))) Lasting<std::condition_variable> eventConditionObject;
std::mutex &eventMutex() { return eventMutexObject.object; }
std::condition_variable &eventCondition() { return eventConditionObject.object; }
}  // namespace

struct Event::Impl {
    bool manualReset;
    bool signalled = false;
};

Event::Event(bool manualReset) : impl_(new (std::nothrow) Impl{manualReset}) {}
Event::~Event() = default;
bool Event::valid() const { return impl_ != nullptr; }

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(eventMutex());
        impl_->signalled = true;
    }
    eventCondition().notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(eventMutex());
    impl_->signalled = false;
}

bool Event::wait(uint32_t timeoutMs) {
    Impl *event = impl_.get();
    std::unique_lock<std::mutex> lock(eventMutex());
    auto signalled = [event] { return event->signalled; };
    if (timeoutMs == kInfinite) {
        eventCondition().wait(lock, signalled);
    } else if (!eventCondition().wait_for(lock, std::chrono::milliseconds(timeoutMs), signalled)) {
        return false;
    }
    if (!event->manualReset) event->signalled = false;
    return true;
}

}  // namespace dornak::platform

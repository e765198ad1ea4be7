// Threads on POSIX. A shared library unloaded by dlclose runs its destructor,
// which waits for the worker before the code is unmapped, so no module
// reference is needed here.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <new>
#include <utility>

#include "platform/platform.h"

namespace dornak::platform {

struct Thread::Impl {
    pthread_t thread{};
    Routine routine = nullptr;
    void *argument = nullptr;
};

namespace {
void *threadMain(void *raw) {
    auto *impl = static_cast<Thread::Impl *>(raw);
    impl->routine(impl->argument);
    return nullptr;
}
}  // namespace

Thread::Thread() = default;
Thread::~Thread() { join(); }

bool Thread::start(Routine routine, void *argument, bool /*holdModule*/) {
    if (started_) return false;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) return false;
    impl->routine = routine;
    impl->argument = argument;
    if (pthread_create(&impl->thread, nullptr, threadMain, impl.get()) != 0) return false;
    id_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(impl.get()));
    impl_ = std::move(impl);
    started_ = true;
    return true;
}

void Thread::join() {
    if (!started_) return;
    pthread_join(impl_->thread, nullptr);
    impl_.reset();
    started_ = false;
}

// Joining a thread that has left its routine returns as soon as it has ended;
// the thread still runs this library's code until then, so it is waited for.
void Thread::release() { join(); }

void sleepMs(uint32_t milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0) {}
}

void yieldProcessor() { sched_yield(); }

}  // namespace dornak::platform

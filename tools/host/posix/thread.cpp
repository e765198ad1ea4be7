// The module's background thread, its signal and the thread values on POSIX.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "host_os.h"

namespace dornak::host {

const bool kThreadEndsWhenIdle = false;

namespace {
// Plain values, so that no destructor runs before the recorder's, which
// joins the thread.
pthread_t writerThread;
bool writerStarted = false;

struct ThreadStart {
    void (*routine)(void *);
    void *argument;
};

void *threadMain(void *raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    start.routine(start.argument);
    return nullptr;
}
}  // namespace

bool startThread(void (*routine)(void *), void *argument) {
    if (writerStarted) return false;
    auto *start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) return false;
    if (pthread_create(&writerThread, nullptr, &threadMain, start) != 0) {
        delete start;
        return false;
    }
    writerStarted = true;
    return true;
}

void joinThread() {
    if (!writerStarted) return;
    pthread_join(writerThread, nullptr);
    writerStarted = false;
}

bool threadAlive() { return writerStarted; }

struct Signal::Impl {
    std::mutex mutex;
    std::condition_variable condition;
    bool set = false;
};

Signal::Signal() : impl_(new Impl) {}
Signal::~Signal() { delete impl_; }

void Signal::set() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->set = true;
    impl_->condition.notify_one();
}

void Signal::wait(int ms) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    auto isSet = [&] { return impl_->set; };
    if (ms < 0)
        impl_->condition.wait(lock, isSet);
    else
        impl_->condition.wait_for(lock, std::chrono::milliseconds(ms), isSet);
    impl_->set = false;
}

namespace {
thread_local void *threadValues[2] = {nullptr, nullptr};
}  // namespace

void *threadValue(int slot) { return threadValues[slot]; }
void setThreadValue(int slot, void *value) { threadValues[slot] = value; }

}  // namespace dornak::host

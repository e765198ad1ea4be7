// The recorder's platform functions on POSIX.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform.h"

namespace dornak::recorder::platform {

const char *const kRealLibraryName = "libhalven.real.so";
const bool kThreadEndsWhenIdle = false;

std::string tempDirectory() {
    std::string directory = host::environment("TMPDIR");
    if (directory.empty()) directory = "/tmp";
    if (directory.back() != '/') directory += '/';
    return directory;
}

bool isDirectory(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int64_t wallClockMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void debugOutput(const std::string &text) {
    std::string target = host::environment("DORNAK_DEBUG_OUTPUT");
    if (target.empty()) return;
    if (target == "stderr") {
        std::fputs(text.c_str(), stderr);
        return;
    }
    if (std::FILE *file = std::fopen(target.c_str(), "a")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

FileHandle openForAppend(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = host::lastErrorText();
        return kNoFile;
    }
    return fd;
}

bool writeAll(FileHandle file, const char *data, std::size_t size, std::string &error) {
    while (size > 0) {
        ssize_t n = write(static_cast<int>(file), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? host::lastErrorText() : "nothing written";
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void closeFile(FileHandle file) {
    if (file != kNoFile) close(static_cast<int>(file));
}

int64_t fileSize(FileHandle file) {
    struct stat about;
    if (file == kNoFile || fstat(static_cast<int>(file), &about) != 0) return -1;
    return static_cast<int64_t>(about.st_size);
}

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

void hideExports(const std::vector<const char *> &) {}

}  // namespace dornak::recorder::platform

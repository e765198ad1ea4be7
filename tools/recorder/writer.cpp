#include "writer.h"

#include <chrono>

namespace dornak::recorder {

namespace {
// Lines are handed to the system in pieces of about this size.
constexpr std::size_t kWriteChunk = std::size_t(1) << 20;
}  // namespace

Writer::Writer(std::string path, std::string header, Limits limits)
    : path_(std::move(path)), header_(std::move(header)), limits_(limits) {}

Writer::~Writer() {
    if (!platform::kThreadEndsWhenIdle) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        platform::joinThread();
    }
    drainHere();
    platform::closeFile(file_);
}

// Without a thread: at unload (POSIX after the join) or at process exit on
// Win32, where a thread that was killed holding the mutex keeps it forever.
void Writer::drainHere() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || (platform::kThreadEndsWhenIdle && writing_)) return;
    if (queue_.empty() && droppedPending_ == 0) return;
    std::deque<Record> batch;
    batch.swap(queue_);
    uint64_t dropped = droppedPending_;
    droppedPending_ = 0;
    if (accepting()) writeBatch(batch, dropped);
}

void Writer::push(Record &&record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting()) return;
    std::size_t size = record.bytes();
    if (queue_.size() >= limits_.records || queuedBytes_ + size > limits_.bytes) {
        ++droppedPending_;
        droppedTotal_.fetch_add(1);
        return;
    }
    queue_.push_back(std::move(record));
    queuedBytes_ += size;
    if (!threadRunning_) {
        threadRunning_ = platform::startThread(&Writer::threadMain, this);
        if (!threadRunning_) {
            queue_.clear();
            queuedBytes_ = 0;
            accepting_.store(false);
            platform::debugOutput("HALVEN RECORDER - cannot start the writer thread; calls are forwarded without "
                                  "recording\n");
        }
    } else if (sleepingDeep_ || queue_.size() == limits_.records / 2) {
        wake_.notify_one();
    }
}

bool Writer::waitUntilWritten(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.notify_one();
    return written_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return !accepting() || (queue_.empty() && droppedPending_ == 0 && !writing_);
    });
}

void Writer::threadMain(void *self) { static_cast<Writer *>(self)->run(); }

void Writer::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point lastWork = Clock::now();
    for (;;) {
        if (!queue_.empty() || droppedPending_ != 0) {
            std::deque<Record> batch;
            batch.swap(queue_);
            queuedBytes_ = 0;
            uint64_t dropped = droppedPending_;
            droppedPending_ = 0;
            writing_ = true;
            lock.unlock();
            bool ok = writeBatch(batch, dropped);
            batch.clear();
            lock.lock();
            writing_ = false;
            if (!ok) {
                queue_.clear();
                queuedBytes_ = 0;
            }
            written_.notify_all();
            lastWork = Clock::now();
            continue;
        }
        if (stop_) break;
        if (Clock::now() - lastWork >= std::chrono::milliseconds(limits_.idleMs)) {
            if (platform::kThreadEndsWhenIdle) break;
            sleepingDeep_ = true;
            wake_.wait(lock, [&] { return stop_ || !queue_.empty() || droppedPending_ != 0; });
            sleepingDeep_ = false;
            lastWork = Clock::now();
            continue;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(limits_.pollMs));
    }
    threadRunning_ = false;
    written_.notify_all();
}

void Writer::stopRecording(const std::string &why) {
    if (!accepting_.exchange(false)) return;
    platform::debugOutput("HALVEN RECORDER - " + why + "; calls are forwarded without recording\n");
}

bool Writer::writeBatch(std::deque<Record> &batch, uint64_t dropped) {
    if (!opened_) {
        opened_ = true;
        std::string error;
        file_ = platform::openForAppend(path_, error);
        if (file_ == platform::kNoFile) {
            stopRecording("cannot open " + path_ + ": " + error);
            return false;
        }
        lines_ = header_;
    }
    if (file_ == platform::kNoFile) return false;
    auto flushLines = [&] {
        std::string error;
        bool ok = platform::writeAll(file_, lines_.data(), lines_.size(), error);
        lines_.clear();
        if (!ok) stopRecording("cannot write " + path_ + ": " + error);
        return ok;
    };
    for (const Record &record : batch) {
        appendLine(record, lines_);
        if (lines_.size() >= kWriteChunk && !flushLines()) return false;
    }
    if (dropped != 0) {
        lines_ += "{\"event\":\"dropped\",\"records\":" + std::to_string(dropped) + "}\n";
    }
    return lines_.empty() || flushLines();
}

}  // namespace dornak::recorder

// The recording's writer: a bounded queue that calls fill and a background
// thread that empties it into the file, so that a call never waits for the
// disk.
//
// Lines are written in batches as the thread finds them (at the latest
// kPollMs after a call ended) with the system's own write call, so nothing
// stays buffered inside the process: a host that crashes loses only the
// calls still in the queue. When the queue is full, records are dropped and
// a {"event":"dropped","records":n} line marks the place. When the file
// cannot be opened or written, recording stops, the calls go on being
// forwarded, and one debug line says why.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform.h"
#include "record.h"

namespace dornak::recorder {

class Writer {
public:
    struct Limits {
        std::size_t records = 1 << 16;
        std::size_t bytes = std::size_t(64) << 20;
        int pollMs = 2;     // the thread looks for records this often while calls come
        int idleMs = 1000;  // then, after this long without any, it sleeps until woken (POSIX) or ends (Win32)
    };

    // path: the recording file, opened (for appending) when the first record
    // is written; header: the line written first, with its line feed.
    Writer(std::string path, std::string header, Limits limits);
    Writer(std::string path, std::string header) : Writer(std::move(path), std::move(header), Limits{}) {}
    // Writes what is still queued. POSIX: stops and joins the thread. Win32:
    // the thread has ended (it holds the module while it runs) unless the
    // process is exiting and killed it; then the queue is written here if
    // the dead thread did not hold the queue's mutex.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // False once recording stopped (file not writable, no thread).
    bool accepting() const { return accepting_.load(std::memory_order_relaxed); }
    void push(Record &&record);
    // Waits up to timeoutMs until everything pushed so far was written (or
    // recording stopped); true when it was.
    bool waitUntilWritten(int timeoutMs);
    uint64_t droppedRecords() const { return droppedTotal_.load(); }
    const std::string &path() const { return path_; }

private:
    static void threadMain(void *self);
    void run();
    // Formats and writes a batch; false when the file failed.
    bool writeBatch(std::deque<Record> &batch, uint64_t dropped);
    void stopRecording(const std::string &why);
    void drainHere();

    const std::string path_;
    const std::string header_;
    const Limits limits_;
    std::atomic<bool> accepting_{true};
    std::atomic<uint64_t> droppedTotal_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<Record> queue_;
    std::size_t queuedBytes_ = 0;
    uint64_t droppedPending_ = 0;
    bool threadRunning_ = false;
    bool sleepingDeep_ = false;
    bool writing_ = false;
    bool stop_ = false;

    // Used by the writing thread only (or by the destructor once it has none).
    platform::FileHandle file_ = platform::kNoFile;
    bool opened_ = false;
    std::string lines_;
};

}  // namespace dornak::recorder

// The recording's writer: a bounded queue that calls fill and a background
// thread that empties it into the file, so that a call never waits for the
// disk.
//
// The queue is a fixed set of chunks allocated once. A call copies its
// record into the current chunk under a spin lock that only the writer
// thread, once per poll, also takes; nothing is allocated on a call's path
// (records with more than kInlineLimit bytes, such as a whole converted
// flash image, get a block of their own, up to Limits::largeBytes in all).
// The thread takes the chunks every pollMs while calls come (at once when
// half of them are full), in batches rather than record by record, so that
// it seldom touches what the calls are filling, and writes them with the
// system's own write call, so nothing stays
// buffered inside the process: a host that crashes loses only the calls
// still in the queue. When every chunk is full, a call waits until the
// thread has written one (a field recording must be whole); only when the
// user asked for dropping (Limits::dropWhenFull, HALVEN_RECORDER_DROP=1)
// are records dropped instead, with a {"event":"dropped","records":n} line
// where they are missing. The file is opened by the first record's call, so
// that a recording that cannot be made is said (one debug line) before that
// call returns; when the file cannot be opened or written, recording stops
// and the calls go on being forwarded. Every record reaches the file once:
// at a Win32 process exit, the write that the stopped thread had under way
// is completed from its own bytes, not formatted and written again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "host_os.h"
#include "record.h"

namespace dornak::recorder {

struct RecordPiece;  // writer.cpp

class Writer {
public:
    struct Limits {
        std::size_t chunkBytes = std::size_t(256) << 10;
        std::size_t chunks = 16;
        std::size_t largeBytes = std::size_t(64) << 20;
        int pollMs = 2;     // the thread takes the records this often while calls come
        int idleMs = 1000;  // then, after this long without any, it sleeps until woken (POSIX) or ends (Win32)
        bool dropWhenFull = false;  // drop records rather than wait when the queue is full
    };
    // Records with more bytes than this are kept outside the chunks.
    static constexpr std::size_t kInlineLimit = 64 * 1024;

    // path: the recording file, opened (for appending) when the first record
    // is written; header: the line written first, with its line feed; clock:
    // the one that gave the records' ticks.
    Writer(std::string path, std::string header, const TickClock &clock, Limits limits);
    Writer(std::string path, std::string header, const TickClock &clock)
        : Writer(std::move(path), std::move(header), clock, Limits{}) {}
    // Stops the thread and writes what is still queued. POSIX: joins the
    // thread. Win32: waits until the thread has let go of this object (in
    // the DLL it has always ended by then: it holds the module while it
    // runs), except at process exit, which stopped the thread wherever it
    // was; the queue is then written here unless the dead thread held the
    // lock.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // False once recording stopped (file not writable, no thread).
    bool accepting() const { return accepting_.load(std::memory_order_relaxed); }
    // Copies the record (and the bytes it points to) into the queue.
    void push(const Record &record);
    // Copies the start record of a call into the queue: the type Start, the
    // call's arguments and input, of its fields those of a start line. Gives
    // the call its sequence number (its id, in the order in which the calls
    // were queued), stored in call.fields.seq for its end record.
    void pushStart(Record &call);
    // As push, for a record of its own (a progress event) that takes the next
    // sequence number.
    void pushNumbered(Record &record);
    // Waits up to timeoutMs until everything pushed so far was written (or
    // recording stopped); true when it was.
    bool waitUntilWritten(int timeoutMs);
    uint64_t droppedRecords() const { return droppedTotal_.load(); }
    const std::string &path() const { return path_; }
    // The writer of the recorder's DLL: its thread holds the module while it
    // runs, so when the writer is destroyed with the thread still marked as
    // running, the process is exiting (the exit may not have said so, when
    // another library's unload frees the recorder), and the thread is
    // neither waited for nor are its locks touched.
    void setThreadHoldsModule() { threadHoldsModule_ = true; }
    // POSIX unload or exit: takes no more records, writes what is queued,
    // joins the thread, closes the file and frees the queue's memory; the
    // object stays usable for calls still running (they record nothing).
    void retire();
    // Win32 process exit: the other threads are being stopped wherever they
    // are (not always yet: under Wine the writer thread may still run). Takes
    // the file from the thread between two of its writes (waiting a little
    // for one under way) and waits a little for the lock, then writes every
    // record not written yet, without allocating or freeing memory (a
    // stopped thread may hold the heap's lock). The writer must then not be
    // destroyed.
    void finishAtExit();
    // True when the thread was running as far as this object knows: with a
    // writer whose thread holds the module, at destruction that means the
    // process is exiting (see above).
    bool threadMarkedRunning() const { return threadRunning_; }

private:
    // Where a chunk is, so that the records can still be found at a Win32
    // process exit, when a thread that the exit stopped may hold the lock
    // with the lists half changed.
    enum class ChunkState : uint8_t { Free, Filling, Full, Writing, Written };
    // A line of its own for each, since a call changes `used` of its chunk
    // while the writer thread reads that of the chunk it writes.
    struct alignas(64) Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t used = 0;
        std::atomic<ChunkState> state{ChunkState::Free};
    };
    class SpinLock {
    public:
        void lock() {
            while (flag_.exchange(true, std::memory_order_acquire))
                while (flag_.load(std::memory_order_relaxed)) {}
        }
        bool tryLock() { return !flag_.exchange(true, std::memory_order_acquire); }
        void unlock() { flag_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> flag_{false};
    };

    void store(const RecordPiece &piece);
    bool storeInCurrentChunk(const RecordPiece &piece, std::size_t bytes);
    // Also starts or wakes the thread, takes a new chunk, waits for room or
    // drops the record.
    void storeWaitingOrLarge(const RecordPiece &piece, std::size_t bytes, bool large);
    static void threadMain(void *self);
    void run();
    // Takes the current chunk (when it holds records) and every full one.
    // Called with the spin lock held.
    void takeChunks(std::vector<Chunk *> &taken);
    // Formats the chunks' records from position `from` (chunk index in the
    // high 32 bits, byte offset in the low ones) into lines and writes them,
    // with the header first while it is not written; false when the file
    // failed. Frees the blocks of large records. With trackPosition, keeps
    // batchPosition_ at the first record not yet written (the chunk's index
    // in storage_ in the high 32 bits, the offset in the low ones) and marks
    // each chunk Written when it is.
    // atExit: allocate nothing (lines has its capacity reserved) and free
    // nothing.
    bool writeEntries(const std::vector<Chunk *> &chunks, uint64_t from, uint64_t dropped, std::string &lines,
                      bool trackPosition, std::size_t &largeFreed, bool atExit);
    static constexpr uint64_t kBatchDone = ~uint64_t(0);
    void giveBack(std::vector<Chunk *> &chunks, std::size_t largeFreed);
    void stopRecording(const std::string &why);
    // Opens the file on the first record's call; false when recording stopped.
    bool openOnFirstRecord();
    // At a Win32 exit: the write the stopped thread had under way, completed.
    void completePendingWrite();
    void wakeThread();
    void drainHere();
    void drainAtExit();
    uint64_t positionOf(const Chunk *chunk, std::size_t offset) const;

    const std::string path_;
    const std::string header_;
    const TickClock &clock_;
    const Limits limits_;
    std::atomic<bool> accepting_{true};
    bool retired_ = false;  // under lock_
    std::atomic<uint64_t> droppedTotal_{0};
    std::vector<Chunk> storage_;

    // What the calling threads use on every record, on cache lines of their
    // own: the writer thread changes the members further down record by
    // record, and a line shared with one of those would travel between the
    // two cores on every call. Under lock_:
    alignas(64) SpinLock lock_;
    Chunk *current_ = nullptr;
    std::vector<Chunk *> full_;
    std::vector<Chunk *> free_;
    std::size_t largeQueued_ = 0;
    uint64_t droppedPending_ = 0;
    uint64_t sequence_ = 0;  // the last number given
    bool threadRunning_ = false;
    bool sleepingDeep_ = false;
    std::atomic<bool> writing_{false};  // read without the lock at a process exit
    // 0 not opened, 1 being opened by a call, 2 done (file_ set or recording stopped).
    std::atomic<int> openState_{0};

    // The thread's sleep.
    host::Signal wake_;
    std::atomic<bool> stop_{false};
    bool threadHoldsModule_ = false;

    // Used by the writing thread only (or by the destructor once it has none).
    alignas(64) host::FileHandle file_ = host::kNoFile;
    bool opened_ = false;
    // The write the thread has under way (pendingActive_), so that an exit
    // that stops it there can tell from the file's size what reached it:
    // lines_ from pendingFileSize_ on, pendingSize_ bytes; then the batch
    // position is pendingNext_ and pendingChunk_ (if any) is written.
    std::atomic<bool> pendingActive_{false};
    // Who may touch the file and the pending write: kFileFree, the thread
    // for one write (kFileThread), or the exit for good (kFileExit). Under
    // Wine a process exit marks the other threads ended before they have
    // stopped, so the exit cannot go by the thread's handle alone.
    static constexpr int kFileFree = 0, kFileThread = 1, kFileExit = 2;
    std::atomic<int> fileOwner_{kFileFree};
    int64_t pendingFileSize_ = -1;
    std::size_t pendingSize_ = 0;
    uint64_t pendingNext_ = 0;
    Chunk *pendingChunk_ = nullptr;
    std::string lines_;
    std::vector<Chunk *> batch_;  // the chunks being written
    uint64_t batchDropped_ = 0;
    std::atomic<uint64_t> batchPosition_{0};
    std::atomic<bool> headerWritten_{false};
    // Reserved at construction for drainAtExit, which may allocate nothing.
    static constexpr std::size_t kExitBuffer = std::size_t(1) << 20;
    std::vector<Chunk *> exitChunks_;
    std::string exitLines_;
};

}  // namespace dornak::recorder

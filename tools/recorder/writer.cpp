#include "writer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

namespace dornak::recorder {

// What one push stores: a whole record, or the start part of a call's
// record (its arguments and input), taken from the caller's Record as it is
// without copying it first.
struct RecordPiece {
    const RecordFields &f;
    RecordFields::Type type;
    uint16_t has;  // of RecordFields::Has
    const void *input;
    std::size_t inputSize;
    const void *output;
    std::size_t outputSize;
    const std::vector<int32_t> *progress;  // null: none
    const std::vector<int64_t> *progressTicks;
    bool arguments;  // args stored
    uint64_t *number;  // not null: takes the next sequence number, stored here and in the entry

    std::size_t progressCount() const { return progress != nullptr ? progress->size() : 0; }
    std::size_t byteCount() const {
        return inputSize + outputSize +
               (progress != nullptr ? progress->size() * sizeof(int32_t) + progressTicks->size() * sizeof(int64_t)
                                    : 0);
    }
};

namespace {

// Lines are handed to the system in pieces of about this size.
constexpr std::size_t kWriteChunk = std::size_t(1) << 20;

// An entry of a chunk: a Head, then the groups of fields that the record
// has, in this order: arguments (3 x int32), ErrorInfo, CommandRecord,
// CommandStatus, count, openFlag, the byte counts (input, output, progress
// values); then its bytes (input, output, progress values, progress ticks),
// or the address of the block that holds them. Only what a call filled is
// stored, so that a call copies as few bytes as it can.
struct Head {
    uint32_t size;  // of the whole entry, a multiple of 8
    uint16_t has;   // RecordFields::Has and the bits below
    RecordFields::Type type;
    EntryPoint fn;
    uint8_t result;
    bool routine;
    uint16_t spare;
    uint32_t thread;
    uint64_t seq;
    int64_t startTicks;
    int64_t durationTicks;
};
constexpr uint16_t kHasArguments = 1 << 12, kHasBytes = 1 << 13, kHasBlock = 1 << 14;

std::size_t roundUp8(std::size_t n) { return (n + 7) & ~std::size_t(7); }


RecordPiece wholePiece(const Record &r) {
    const RecordFields &f = r.fields;
    return {f,          f.type,
            f.has,      r.input,
            r.inputSize, r.output,
            r.outputSize, &r.progress,
            &r.progressTicks, f.args[0] != 0 || f.args[1] != 0 || f.args[2] != 0,
            nullptr};
}

// The fields that a call's start line holds (record.h).
constexpr uint16_t kStartFields = RecordFields::kCommand | RecordFields::kRoutine;

RecordPiece startPiece(Record &r) {
    const RecordFields &f = r.fields;
    return {f,       RecordFields::Type::Start, static_cast<uint16_t>(f.has & kStartFields), r.input, r.inputSize,
            nullptr, 0,
            nullptr, nullptr,
            f.args[0] != 0 || f.args[1] != 0 || f.args[2] != 0,
            &r.fields.seq};
}

// The bits of the groups stored for the piece.
uint16_t groups(const RecordPiece &piece, bool block) {
    uint16_t has = piece.has;
    if (piece.arguments) has |= kHasArguments;
    if (piece.byteCount() > 0) has |= kHasBytes;
    if (block) has |= kHasBlock;
    return has;
}

std::size_t groupSize(uint16_t has) {
    std::size_t n = sizeof(Head);
    if (has & kHasArguments) n += 3 * sizeof(int32_t);
    if (has & RecordFields::kError) n += sizeof(halven::ErrorInfo);
    if (has & RecordFields::kCommand) n += sizeof(halven::CommandRecord);
    if (has & RecordFields::kStatus) n += sizeof(halven::CommandStatus);
    if (has & RecordFields::kCount) n += sizeof(uint32_t);
    if (has & RecordFields::kOpenFlag) n += sizeof(int32_t);
    if (has & kHasBytes) n += 3 * sizeof(uint32_t);
    if (has & kHasBlock) n += sizeof(uint8_t *);
    return n;
}

// Hands the piece's bytes to put, one after the other.
template <typename Put>
void putBytes(const RecordPiece &piece, Put put) {
    put(piece.input, piece.inputSize);
    put(piece.output, piece.outputSize);
    if (piece.progress != nullptr) {
        put(piece.progress->data(), piece.progress->size() * sizeof(int32_t));
        put(piece.progressTicks->data(), piece.progressTicks->size() * sizeof(int64_t));
    }
}

template <typename T>
void store(uint8_t *at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Writes the entry at out (entrySize bytes). Each field goes straight to
// its place: a Head put together on the stack and then copied would be
// read back in wider pieces than it was written, which stalls the
// processor on every call.
void encode(const RecordPiece &piece, uint16_t has, uint64_t seq, uint32_t entrySize, uint8_t *block, uint8_t *out) {
    const RecordFields &f = piece.f;
    store(out + offsetof(Head, size), entrySize);
    store(out + offsetof(Head, has), has);
    store(out + offsetof(Head, type), piece.type);
    store(out + offsetof(Head, fn), f.fn);
    store(out + offsetof(Head, result), f.result);
    store(out + offsetof(Head, routine), f.routine);
    store(out + offsetof(Head, thread), f.thread);
    store(out + offsetof(Head, seq), seq);
    store(out + offsetof(Head, startTicks), f.startTicks);
    store(out + offsetof(Head, durationTicks), f.durationTicks);
    uint8_t *at = out + sizeof(Head);
    auto put = [&](const void *data, std::size_t size) {
        if (size > 0) std::memcpy(at, data, size);
        at += size;
    };
    if (has & kHasArguments) put(f.args, sizeof f.args);
    if (has & RecordFields::kError) put(&f.error, sizeof f.error);
    if (has & RecordFields::kCommand) put(&f.command, sizeof f.command);
    if (has & RecordFields::kStatus) put(&f.status, sizeof f.status);
    if (has & RecordFields::kCount) put(&f.count, sizeof f.count);
    if (has & RecordFields::kOpenFlag) put(&f.openFlag, sizeof f.openFlag);
    if (has & kHasBytes) {
        store(at, static_cast<uint32_t>(piece.inputSize));
        store(at + 4, static_cast<uint32_t>(piece.outputSize));
        store(at + 8, static_cast<uint32_t>(piece.progressCount()));
        at += 12;
    }
    if (has & kHasBlock)
        put(&block, sizeof block);
    else
        putBytes(piece, put);
}

// What the writer reads back from an entry.
struct Decoded {
    Head head;
    RecordFields fields;
    uint32_t inputSize = 0, outputSize = 0, progressCount = 0;
    const uint8_t *bytes = nullptr;
    uint8_t *block = nullptr;
};

Decoded decode(const uint8_t *entry) {
    Decoded d;
    const uint8_t *at = entry;
    auto get = [&](void *data, std::size_t size) {
        std::memcpy(data, at, size);
        at += size;
    };
    get(&d.head, sizeof d.head);
    const uint16_t has = d.head.has;
    RecordFields &f = d.fields;
    f.type = d.head.type;
    f.fn = d.head.fn;
    f.has = static_cast<uint16_t>(has & 0x0FFF);
    f.result = d.head.result;
    f.routine = d.head.routine;
    f.thread = d.head.thread;
    f.seq = d.head.seq;
    f.startTicks = d.head.startTicks;
    f.durationTicks = d.head.durationTicks;
    if (has & kHasArguments) get(f.args, sizeof f.args);
    if (has & RecordFields::kError) get(&f.error, sizeof f.error);
    if (has & RecordFields::kCommand) get(&f.command, sizeof f.command);
    if (has & RecordFields::kStatus) get(&f.status, sizeof f.status);
    if (has & RecordFields::kCount) get(&f.count, sizeof f.count);
    if (has & RecordFields::kOpenFlag) get(&f.openFlag, sizeof f.openFlag);
    if (has & kHasBytes) {
        uint32_t counts[3];
        get(counts, sizeof counts);
        d.inputSize = counts[0];
        d.outputSize = counts[1];
        d.progressCount = counts[2];
    }
    if (has & kHasBlock) get(&d.block, sizeof d.block);
    d.bytes = d.block != nullptr ? d.block : at;
    return d;
}

}  // namespace

Writer::Writer(std::string path, std::string header, const TickClock &clock, Limits limits)
    : path_(std::move(path)), header_(std::move(header)), clock_(clock), limits_(limits), storage_(limits.chunks) {
    full_.reserve(limits_.chunks);
    free_.reserve(limits_.chunks);
    for (Chunk &chunk : storage_) {
        chunk.bytes.reset(new (std::nothrow) uint8_t[limits_.chunkBytes]);
        if (chunk.bytes) free_.push_back(&chunk);
    }
    if (free_.empty()) accepting_.store(false);
    exitChunks_.reserve(limits_.chunks);
    try {
        exitLines_.reserve(kExitBuffer);
    } catch (const std::bad_alloc &) {}
}

Writer::~Writer() {
    if (!host::kThreadEndsWhenIdle) {
        stop_ = true;
        wakeThread();
        host::joinThread();
    } else if (threadRunning_ && (threadHoldsModule_ || !host::threadAlive())) {
        // A process exit that did not say so.
        finishAtExit();
        host::closeFile(file_);
        return;
    } else if (host::threadAlive()) {
        // Win32 outside the DLL (tests): the thread's last access to this
        // object is the release of the lock after it cleared threadRunning_.
        stop_ = true;
        wakeThread();
        for (;;) {
            lock_.lock();
            bool running = threadRunning_;
            lock_.unlock();
            if (!running || !host::threadAlive()) break;
            std::this_thread::yield();
        }
    }
    drainHere();
    host::closeFile(file_);
}

void Writer::retire() {
    lock_.lock();
    bool already = retired_;
    retired_ = true;
    lock_.unlock();
    if (already) return;
    stop_ = true;
    wakeThread();
    host::joinThread();
    drainHere();
    host::closeFile(file_);
    file_ = host::kNoFile;
    // No call touches a chunk once retired_ is set.
    for (Chunk &chunk : storage_) chunk.bytes.reset();
}

uint64_t Writer::positionOf(const Chunk *chunk, std::size_t offset) const {
    return uint64_t(chunk - storage_.data()) << 32 | uint64_t(offset);
}

bool Writer::openOnFirstRecord() {
    int state = openState_.load(std::memory_order_acquire);
    if (state == 2) return accepting();
    int expected = 0;
    if (openState_.compare_exchange_strong(expected, 1)) {
        std::string error;
        file_ = host::openForAppend(path_, error);
        opened_ = true;
        if (file_ == host::kNoFile)
            stopRecording("cannot open " + path_ + ": " + error);
        else
            host::debugOutput("HALVEN RECORDER - recording to " + path_ + "\n");
        openState_.store(2, std::memory_order_release);
    } else {
        while (openState_.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    }
    return accepting();
}

void Writer::push(const Record &record) { store(wholePiece(record)); }

void Writer::pushStart(Record &call) { store(startPiece(call)); }

void Writer::pushNumbered(Record &record) {
    RecordPiece piece = wholePiece(record);
    piece.number = &record.fields.seq;
    store(piece);
}

void Writer::store(const RecordPiece &piece) {
    if (!openOnFirstRecord()) return;
    const std::size_t bytes = piece.byteCount();
    const bool large = bytes > kInlineLimit || groupSize(0xFFFF) + bytes > limits_.chunkBytes;
    if (!large && storeInCurrentChunk(piece, bytes)) return;
    storeWaitingOrLarge(piece, bytes, large);
}

// The common case, kept short: the record fits the chunk being filled and
// the thread is running and awake.
bool Writer::storeInCurrentChunk(const RecordPiece &piece, std::size_t bytes) {
    const uint16_t has = groups(piece, false);
    const auto entrySize = static_cast<uint32_t>(roundUp8(groupSize(has) + bytes));
    lock_.lock();
    Chunk *chunk = current_;
    if (chunk == nullptr || chunk->used + entrySize > limits_.chunkBytes || !threadRunning_ || sleepingDeep_ ||
        retired_ || !accepting()) {
        lock_.unlock();
        return false;
    }
    uint64_t seq = piece.f.seq;
    if (piece.number != nullptr) *piece.number = seq = ++sequence_;
    encode(piece, has, seq, entrySize, nullptr, chunk->bytes.get() + chunk->used);
    chunk->used += entrySize;
    lock_.unlock();
    return true;
}

void Writer::storeWaitingOrLarge(const RecordPiece &piece, std::size_t bytes, bool large) {
    // A large record is copied into a block of its own before the lock is taken.
    std::unique_ptr<uint8_t[]> block;
    if (large) {
        block.reset(new (std::nothrow) uint8_t[bytes]);
        if (block) {
            uint8_t *at = block.get();
            putBytes(piece, [&](const void *data, std::size_t size) {
                if (size > 0) std::memcpy(at, data, size);
                at += size;
            });
        }
    }
    const uint16_t has = groups(piece, large);
    const auto entrySize = static_cast<uint32_t>(roundUp8(groupSize(has) + (large ? 0 : bytes)));

    // With the queue full, the call waits for the thread to give a chunk
    // back; a thread that the process's exit stopped gives none, so after a
    // while without any, the record is dropped after all.
    using Clock = std::chrono::steady_clock;
    Clock::time_point waitingSince{};
    int spins = 0;
    for (;;) {
        bool start = false, wake = false, stored = false, full = false;
        lock_.lock();
        if (!accepting() || retired_) {
            lock_.unlock();
            return;
        }
        Chunk *chunk = current_;
        if (chunk == nullptr || chunk->used + entrySize > limits_.chunkBytes) {
            if (chunk != nullptr) {
                chunk->state.store(ChunkState::Full);
                full_.push_back(chunk);
            }
            chunk = nullptr;
            if (!free_.empty()) {
                // The chunk given back longest ago: the writer thread read the
                // newer ones last, so their memory still sits in its core's
                // cache, and writing there would first have to take it back.
                chunk = free_.front();
                free_.erase(free_.begin());
                chunk->used = 0;
                chunk->state.store(ChunkState::Filling);
            }
            current_ = chunk;
            wake = full_.size() >= limits_.chunks / 2;
        }
        const bool room = chunk != nullptr && (!large || (block && largeQueued_ + bytes <= limits_.largeBytes));
        const bool mayWait =
            !limits_.dropWhenFull && (!large || block) &&
            (waitingSince == Clock::time_point{} || Clock::now() - waitingSince < std::chrono::seconds(2) ||
             host::threadAlive());
        // The number is taken where the record takes its place in the queue
        // (or is dropped), under the lock that this needs anyway.
        uint64_t seq = piece.f.seq;
        if (piece.number != nullptr && (room || !mayWait)) *piece.number = seq = ++sequence_;
        if (room) {
            encode(piece, has, seq, entrySize, block.get(), chunk->bytes.get() + chunk->used);
            chunk->used += entrySize;
            if (large) {
                largeQueued_ += bytes;
                block.release();
            }
            stored = true;
        } else if (mayWait) {
            full = true;
            wake = true;
        } else {
            ++droppedPending_;
            droppedTotal_.fetch_add(1, std::memory_order_relaxed);
            stored = true;
        }
        if (!threadRunning_) {
            threadRunning_ = true;
            start = true;
        } else if (sleepingDeep_) {
            sleepingDeep_ = false;
            wake = true;
        }
        lock_.unlock();

        if (start && !host::startThread(&Writer::threadMain, this)) {
            lock_.lock();
            threadRunning_ = false;
            lock_.unlock();
            stopRecording("cannot start the writer thread");
            return;
        }
        if (wake) wakeThread();
        if (stored) return;
        if (full && waitingSince == Clock::time_point{}) waitingSince = Clock::now();
        if (++spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Writer::wakeThread() { wake_.set(); }

bool Writer::waitUntilWritten(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        lock_.lock();
        bool done = !accepting() || ((current_ == nullptr || current_->used == 0) && full_.empty() && !writing_ &&
                                     droppedPending_ == 0);
        lock_.unlock();
        if (done) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        wakeThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Writer::takeChunks(std::vector<Chunk *> &taken) {
    if (current_ != nullptr && current_->used > 0) {
        full_.push_back(current_);
        current_ = nullptr;
    }
    for (Chunk *chunk : full_) {
        chunk->state.store(ChunkState::Writing);
        taken.push_back(chunk);
    }
    full_.clear();
}

void Writer::giveBack(std::vector<Chunk *> &chunks, std::size_t largeFreed) {
    lock_.lock();
    for (Chunk *chunk : chunks) {
        chunk->state.store(ChunkState::Free);
        free_.push_back(chunk);
    }
    largeQueued_ -= largeFreed;
    writing_ = false;
    lock_.unlock();
    chunks.clear();
}

void Writer::threadMain(void *self) { static_cast<Writer *>(self)->run(); }

void Writer::run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastWork = Clock::now();
    for (;;) {
        lock_.lock();
        takeChunks(batch_);
        uint64_t dropped = droppedPending_;
        droppedPending_ = 0;
        if (!batch_.empty() || dropped != 0) {
            batchDropped_ = dropped;
            batchPosition_.store(batch_.empty() ? kBatchDone : positionOf(batch_.front(), 0));
            writing_ = true;
            lock_.unlock();
            std::size_t largeFreed = 0;
            writeEntries(batch_, 0, dropped, lines_, true, largeFreed, false);
            giveBack(batch_, largeFreed);
            lastWork = Clock::now();
            // The next batch is taken a poll later (sooner when a call wakes
            // the thread: half the chunks full, or someone waits for the
            // file). Taking each chunk as soon as it held a record made the
            // thread read the lock and the lines that the calls were filling
            // all the time, and each call paid for those lines travelling
            // between the two cores: in instant mode a call took up to twice
            // as long with the recorder as without it.
            wake_.wait(limits_.pollMs);
            continue;
        }
        bool idle = Clock::now() - lastWork >= std::chrono::milliseconds(limits_.idleMs);
        if (stop_ || (idle && host::kThreadEndsWhenIdle)) {
            // Nothing of this object is touched after the lock is released:
            // on Win32 the destructor may run as soon as it sees this.
            threadRunning_ = false;
            lock_.unlock();
            return;
        }
        sleepingDeep_ = idle;
        lock_.unlock();
        wake_.wait(idle ? -1 : limits_.pollMs);
        if (idle) lastWork = Clock::now();
    }
}

// Without a thread: at unload (POSIX after the join, Win32 once the thread
// has ended).
void Writer::drainHere() {
    if (!lock_.tryLock()) return;
    std::vector<Chunk *> taken;
    takeChunks(taken);
    uint64_t dropped = droppedPending_;
    droppedPending_ = 0;
    lock_.unlock();
    std::string lines;
    std::size_t largeFreed = 0;
    if (!taken.empty() || dropped != 0) writeEntries(taken, 0, dropped, lines, false, largeFreed, false);
}

void Writer::finishAtExit() {
    using Clock = std::chrono::steady_clock;
    // The file is taken from the thread between two of its writes, whether
    // its handle says it ended or not (Wine signals it before the thread has
    // stopped): a thread still running then writes nothing more. One that was
    // stopped inside a write keeps the file: after the wait that write is
    // completed from its bytes.
    auto deadline = Clock::now() + std::chrono::milliseconds(200);
    for (;;) {
        int expected = kFileFree;
        if (fileOwner_.compare_exchange_strong(expected, kFileExit) || expected == kFileExit) break;
        if (Clock::now() >= deadline) {
            fileOwner_.store(kFileExit);
            break;
        }
        std::this_thread::yield();
    }
    // Holding the lock (and never giving it back) keeps a live thread from
    // taking another batch; a lock that stays taken belongs to a stopped
    // thread, and the chunks' states are read without it.
    deadline = Clock::now() + std::chrono::milliseconds(50);
    while (!lock_.tryLock() && Clock::now() < deadline) std::this_thread::yield();
    drainAtExit();
}

// The write call that the stopped thread was in may have reached the file,
// or part of it: the file's size tells how much, and the rest is written
// from the thread's own lines, so that each line is in the file once and as
// the thread made it. Another process appending to the same file at that
// very moment would blur the count.
void Writer::completePendingWrite() {
    if (!pendingActive_.load()) return;
    const int64_t size = host::fileSize(file_);
    std::size_t landed = 0;
    if (size >= 0 && pendingFileSize_ >= 0 && size > pendingFileSize_)
        landed = std::min<std::size_t>(static_cast<std::size_t>(size - pendingFileSize_), pendingSize_);
    std::string error;
    if (landed < pendingSize_ && pendingSize_ <= lines_.size())
        host::writeAll(file_, lines_.data() + landed, pendingSize_ - landed, error);
    headerWritten_.store(true);
    if (pendingChunk_ != nullptr) pendingChunk_->state.store(ChunkState::Written);
    batchPosition_.store(pendingNext_);
    pendingActive_.store(false);
}

// The chunks say where the records are: Filling and Full ones are not
// written, a Writing one is from the batch position on when the position
// names it, else whole (a chunk is marked written before the position moves
// past it).
void Writer::drainAtExit() {
    completePendingWrite();
    std::vector<Chunk *> &unwritten = exitChunks_;  // reserved for every chunk
    unwritten.clear();
    uint64_t from = 0;
    const uint64_t position = batchPosition_.load();
    for (Chunk &chunk : storage_) {
        ChunkState state = chunk.state.load();
        if (state != ChunkState::Filling && state != ChunkState::Full && state != ChunkState::Writing) continue;
        if (chunk.used == 0) continue;
        unwritten.push_back(&chunk);
        bool current = state == ChunkState::Writing && position != kBatchDone &&
                       (position >> 32) == uint64_t(&chunk - storage_.data());
        if (current) {
            // The one being written goes first, from where its writing stopped.
            std::swap(unwritten.front(), unwritten.back());
            from = position & 0xFFFFFFFFu;
        }
    }
    uint64_t dropped = droppedPending_ + (position != kBatchDone && writing_ ? batchDropped_ : 0);
    if (unwritten.empty() && dropped == 0) return;
    if (file_ == host::kNoFile) opened_ = false;  // the thread may have been stopped while opening it
    exitLines_.clear();
    std::size_t largeFreed = 0;
    writeEntries(unwritten, from, dropped, exitLines_, false, largeFreed, true);
}

void Writer::stopRecording(const std::string &why) {
    if (!accepting_.exchange(false)) return;
    host::debugOutput("HALVEN RECORDER - " + why + "; calls are forwarded without recording\n");
}

bool Writer::writeEntries(const std::vector<Chunk *> &chunks, uint64_t from, uint64_t dropped, std::string &lines,
                          bool trackPosition, std::size_t &largeFreed, bool atExit) {
    char scratch[4096];
    bool ok = accepting();
    if (ok && !opened_) {
        opened_ = true;
        std::string error;
        file_ = host::openForAppend(path_, error);
        if (file_ == host::kNoFile && !atExit) stopRecording("cannot open " + path_ + ": " + error);
    }
    ok = ok && file_ != host::kNoFile;
    if (ok && !headerWritten_.load()) lines.append(header_);
    // Writes the lines; `next` is where the records not yet among them
    // begin, and `completed` the chunk whose last lines they are. While the
    // thread writes, what it writes is noted first (see completePendingWrite).
    auto flush = [&](uint64_t next, Chunk *completed) {
        std::string error;
        if (trackPosition) {
            // The exit has the file: this thread is being stopped and must
            // write nothing more, nor move the position.
            int expected = kFileFree;
            if (!fileOwner_.compare_exchange_strong(expected, kFileThread))
                for (;;) wake_.wait(-1);
        }
        if (ok && !lines.empty()) {
            if (trackPosition) {
                pendingFileSize_ = host::fileSize(file_);
                pendingSize_ = lines.size();
                pendingNext_ = next;
                pendingChunk_ = completed;
                pendingActive_.store(true);
            }
            if (host::writeAll(file_, lines.data(), lines.size(), error)) {
                headerWritten_.store(true);
            } else {
                if (!atExit) stopRecording("cannot write " + path_ + ": " + error);
                ok = false;
            }
        }
        if (trackPosition) {
            if (completed != nullptr) completed->state.store(ChunkState::Written);
            batchPosition_.store(next);
            pendingActive_.store(false);
            fileOwner_.store(kFileFree);
        }
        lines.clear();
    };
    const double nsPerTick = clock_.nanosecondsPerTick();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        Chunk *chunk = chunks[c];
        // `from` is an offset into the first chunk.
        std::size_t at = c == 0 ? static_cast<std::size_t>(from & 0xFFFFFFFFu) : 0;
        while (at < chunk->used) {
            Decoded entry = decode(chunk->bytes.get() + at);
            at += entry.head.size;
            RecordView view{entry.fields,        entry.bytes,
                            entry.inputSize,     entry.bytes + entry.inputSize,
                            entry.outputSize,    entry.bytes + entry.inputSize + entry.outputSize,
                            entry.progressCount, nsPerTick};
            // At a process exit nothing may be allocated (a stopped thread may
            // hold the heap's lock): lines go into the buffer reserved for it,
            // and a record too long for it is counted as dropped.
            if (ok && atExit && lines.size() + lineLength(view) > lines.capacity()) {
                flush(positionOf(chunk, at - entry.head.size), nullptr);
                if (lineLength(view) > lines.capacity()) {
                    ++dropped;
                    continue;
                }
            }
            if (ok) {
                // A line of usual length is made on the stack and copied
                // once: appending in place would first fill its whole
                // room in the string with zeros.
                if (lineLength(view) <= sizeof scratch)
                    lines.append(scratch, static_cast<std::size_t>(formatLine(view, scratch) - scratch));
                else
                    appendLine(view, lines);
                // A large record's block is freed once its line is written.
                if (entry.block != nullptr || lines.size() >= kWriteChunk) flush(positionOf(chunk, at), nullptr);
            }
            if (entry.block != nullptr && !atExit) {
                largeFreed +=
                    entry.inputSize + entry.outputSize + entry.progressCount * (sizeof(int32_t) + sizeof(int64_t));
                delete[] entry.block;
            }
        }
        // Each chunk is written before the next one begins.
        flush(c + 1 < chunks.size() ? positionOf(chunks[c + 1], 0) : kBatchDone, chunk);
    }
    if (ok && dropped != 0) {
        char marker[64];
        auto digits = std::to_chars(marker, marker + 24, dropped).ptr;
        lines.append("{\"event\":\"dropped\",\"records\":");
        lines.append(marker, static_cast<std::size_t>(digits - marker));
        lines.append("}\n");
    }
    flush(kBatchDone, nullptr);
    return ok;
}

}  // namespace dornak::recorder

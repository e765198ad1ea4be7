// A call channel between Dornak64.dll and the bridge: a section of shared
// memory that the host made, and two auto-reset events, one per direction.
// The host hands the bridge copies of the three handles (an Attach message
// on the lifeline); afterwards its calls travel without pipe I/O: a request
// is copied into the section and the bridge's counter is raised, the reply
// comes back the same way. A waiter spins briefly on the counter before it
// blocks on its event, and the other side sets the event only when the
// waiter said it sleeps, so an instant answer needs no kernel wait.
//
// Messages longer than the section travel in chunks, each side confirming
// a chunk before the next one is written. Both sides are built from this
// header (x86-64 and i686), so the header has fixed-width fields only.
#pragma once

#include "pipe.h"
#include "protocol.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace dornak::bridge {

inline constexpr uint32_t kChannelBytes = 1024 * 1024;  // the section, header included

// The largest message either side accepts: every blob at its largest.
inline constexpr uint64_t kMaxMessage = uint64_t(kMaxBlob) * kBlobCount + 4096;

struct ChannelHeader {
    volatile LONG toBridge;  // raised by the host for each chunk it wrote
    volatile LONG toHost;    // raised by the bridge for each chunk it wrote
    volatile LONG bridgeSleeping;
    volatile LONG hostSleeping;
    uint32_t length;  // the whole message being carried
    uint32_t reserved;
};
static_assert(sizeof(ChannelHeader) == 24);
inline constexpr uint32_t kChunkBytes = kChannelBytes - 64;

// One side's view of a channel.
struct ChannelEnd {
    ChannelHeader *header = nullptr;
    uint8_t *data = nullptr;  // kChunkBytes after the header
    volatile LONG *inbound = nullptr, *outbound = nullptr;
    volatile LONG *ownSleeping = nullptr, *peerSleeping = nullptr;
    HANDLE ownEvent = nullptr, peerEvent = nullptr;
    HANDLE peer = nullptr;  // the other side's process (null: wait for ever)
    LONG seen = 0;          // the inbound count last taken
    int spins = 0;

    // view: the mapped section; host: which side this is.
    void attach(void *view, bool host, HANDLE toBridgeEvent, HANDLE toHostEvent, HANDLE peerProcess, int spinCount) {
        header = static_cast<ChannelHeader *>(view);
        data = static_cast<uint8_t *>(view) + 64;
        inbound = host ? &header->toHost : &header->toBridge;
        outbound = host ? &header->toBridge : &header->toHost;
        ownSleeping = host ? &header->hostSleeping : &header->bridgeSleeping;
        peerSleeping = host ? &header->bridgeSleeping : &header->hostSleeping;
        ownEvent = host ? toHostEvent : toBridgeEvent;
        peerEvent = host ? toBridgeEvent : toHostEvent;
        peer = peerProcess;
        seen = 0;  // a new section is all zeros; the host may have posted already
        spins = spinCount;
    }

    // Tells the other side that a chunk is ready (or was taken).
    void post() {
        InterlockedIncrement(outbound);
        if (InterlockedExchange(peerSleeping, 0) != 0) SetEvent(peerEvent);
    }

    // Waits for the other side's next post; false when its process ended.
    bool await() {
        for (;;) {
            for (int i = 0; i < spins; ++i) {
                if (*inbound != seen) return take();
                YieldProcessor();
            }
            InterlockedExchange(ownSleeping, 1);
            if (*inbound != seen) {
                // A post in between may still set the event: the next wait
                // then wakes early and looks again.
                InterlockedExchange(ownSleeping, 0);
                return take();
            }
            HANDLE waited[] = {ownEvent, peer};
            const DWORD woken = WaitForMultipleObjects(peer != nullptr ? 2 : 1, waited, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0) {
                if (*inbound != seen) return take();
                return false;
            }
        }
    }

    // Sends one message; false when the other side ended.
    bool send(const std::vector<uint8_t> &message) {
        const std::size_t total = message.size();
        std::size_t at = 0;
        for (;;) {
            const std::size_t n = total - at < kChunkBytes ? total - at : kChunkBytes;
            header->length = static_cast<uint32_t>(total);
            if (n > 0) std::memcpy(data, message.data() + at, n);
            at += n;
            post();
            if (at == total) return true;
            if (!await()) return false;  // the chunk was taken
        }
    }

    // Receives one message into message (whose memory is reused); false
    // when the other side ended or announced more than any message holds.
    bool receive(std::vector<uint8_t> &message) {
        if (!await()) return false;
        const uint32_t total = header->length;
        if (total > kMaxMessage) return false;
        message.resize(total);
        std::size_t at = 0;
        for (;;) {
            const std::size_t n = total - at < kChunkBytes ? total - at : kChunkBytes;
            if (n > 0) std::memcpy(message.data() + at, data, n);
            at += n;
            if (at == total) return true;
            post();  // taken: the next chunk may come
            if (!await()) return false;
        }
    }

private:
    bool take() {
        seen = *inbound;
        MemoryBarrier();
        return true;
    }
};

// The status of the running operations as the bridge last read it from the
// library, in a section that the host made, so that a host poll of a
// running operation needs no call. The bridge alone writes a slot's
// content; its sequence is odd while it is being rewritten, so a reader
// that sees the same even sequence before and after has a consistent slot.
// A slot answers "running" while its stamp is younger than kStatusFreshMs.
// When the bridge's own poll ended an operation and the library removed it
// (a value of 0 or below), the slot holds that final answer and its final
// field holds the handle (waiting): the first poll to exchange it for
// kFinalTaken, the host's or the bridge's, gets it, once (the handle in the
// exchange, never reused, makes sure it is this operation's). An end with
// result bytes waiting (a value above 0) stays in the library, and its slot
// gives that answer to every poll until the collection frees it. Anything
// else sends the host's poll to the bridge.
inline constexpr uint32_t kStatusSlots = 32;
inline constexpr uint32_t kStatusBytes = 4096;
inline constexpr LONG kStatusFreshMs = 50;
// Else the handle whose end waits: the library counts its handles from 1,
// so -1 is none of them.
inline constexpr LONG kFinalNone = 0, kFinalTaken = -1;

struct StatusSlot {
    volatile LONG sequence;
    volatile LONG handle;  // the operation; 0 for a free slot
    volatile LONG status;  // 1 running; else final when waiting or with a value above 0
    volatile LONG progress;
    volatile LONG value;  // what the library's poll returned with them
    volatile LONG stamp;  // sharedClockMs() of that poll
    volatile LONG final;  // kFinalNone, kFinalTaken or the handle; changed by exchange only
    LONG reserved;
};
struct StatusTable {
    LONG reserved[8];
    StatusSlot slots[kStatusSlots];
};
static_assert(sizeof(StatusTable) <= kStatusBytes);

// Milliseconds of the system's performance counter, which both processes
// read alike.
inline LONG sharedClockMs() {
    static const LONGLONG perMs = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart >= 1000 ? frequency.QuadPart / 1000 : 1;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<LONG>(now.QuadPart / perMs);
}

// The bridge's write of a slot's content.
inline void writeSlot(StatusSlot &slot, LONG handle, LONG status, LONG progress, LONG value, LONG stamp) {
    InterlockedIncrement(&slot.sequence);
    slot.handle = handle;
    slot.status = status;
    slot.progress = progress;
    slot.value = value;
    slot.stamp = stamp;
    InterlockedIncrement(&slot.sequence);
}

// One consistent read of a slot; false while it is being rewritten.
struct SlotView {
    LONG handle, status, progress, value, stamp, final;
};
inline bool readSlot(const StatusSlot &slot, SlotView &view) {
    const LONG before = slot.sequence;
    MemoryBarrier();
    view = SlotView{slot.handle, slot.status, slot.progress, slot.value, slot.stamp, slot.final};
    MemoryBarrier();
    return (before & 1) == 0 && slot.sequence == before;
}

inline bool fresh(LONG stamp) {
    const LONG age = static_cast<LONG>(static_cast<ULONG>(sharedClockMs()) - static_cast<ULONG>(stamp));
    return age >= 0 && age <= kStatusFreshMs;
}

// Takes a waiting final answer (its content does not change while it waits,
// so the view read before is its answer); false when another poll took it
// first or the bridge withdrew it.
inline bool takeFinal(StatusSlot &slot, LONG handle) {
    return InterlockedCompareExchange(&slot.final, kFinalTaken, handle) == handle;
}

// The library's progress is one for all operations: an operation that ended
// shows that of another one that runs, as fresh as the table has it.
inline int32_t currentProgress(const StatusTable &table, LONG except, int32_t own) {
    for (const StatusSlot &slot : table.slots) {
        SlotView view{};
        if (readSlot(slot, view) && view.handle != 0 && view.handle != except && view.status == 1 &&
            view.final == kFinalNone && fresh(view.stamp))
            return view.progress;
    }
    return own;
}

enum class TableAnswer { Ask, Running, Final };

// The host's read for handle: Running with the library's last answer, Final
// with the final answer it took, or Ask: the bridge must answer.
inline TableAnswer readStatusTable(StatusTable &table, LONG handle, int32_t &status, int32_t &progress,
                                   int32_t &value) {
    for (StatusSlot &slot : table.slots) {
        SlotView view{};
        if (slot.handle != handle) continue;
        if (!readSlot(slot, view) || view.handle != handle) return TableAnswer::Ask;
        status = view.status;
        progress = view.progress;
        value = view.value;
        if (view.final == handle) {
            if (!takeFinal(slot, handle)) return TableAnswer::Ask;
            progress = currentProgress(table, handle, progress);
            return TableAnswer::Final;
        }
        if (view.final != kFinalNone) return TableAnswer::Ask;
        if (view.status != 1 && view.value > 0) {
            progress = currentProgress(table, handle, progress);
            return TableAnswer::Final;
        }
        return view.status == 1 && fresh(view.stamp) ? TableAnswer::Running : TableAnswer::Ask;
    }
    return TableAnswer::Ask;
}

}  // namespace dornak::bridge

// Message I/O on the bridge's named pipe, shared by both sides.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace dornak::bridge {

// The other side of an overlapped pipe: an event for its I/O and the process
// at the other end, so that a wait ends at once when that process does.
struct Watch {
    HANDLE event;
    HANDLE process;
};

// Runs one ReadFile or WriteFile (started by io) to its end; without watch the
// pipe is a blocking one. False when it failed or the watched process ended
// (its I/O is then cancelled); error holds the system's error.
template <typename Io>
bool complete(HANDLE pipe, const Watch *watch, DWORD &done, DWORD &error, Io io) {
    OVERLAPPED overlapped{};
    if (watch != nullptr) {
        overlapped.hEvent = watch->event;
        ResetEvent(watch->event);
    }
    done = 0;
    if (watch == nullptr) {
        if (io(nullptr, &done) != 0) return true;
        error = GetLastError();
        return false;
    }
    if (io(&overlapped, &done) == 0 && (error = GetLastError()) != ERROR_IO_PENDING) {
        if (error != ERROR_MORE_DATA) return false;
    } else {
        HANDLE waited[] = {watch->event, watch->process};
        if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(pipe, &overlapped);
    }
    // the byte count, also of an I/O that ended at once
    if (GetOverlappedResult(pipe, &overlapped, &done, TRUE) != 0) return true;
    error = GetLastError();
    return false;
}

// Writes one whole message; false when the pipe is broken.
inline bool writeMessage(HANDLE pipe, const std::vector<uint8_t> &message, const Watch *watch = nullptr) {
    DWORD written = 0, error = 0;
    return complete(pipe, watch, written, error,
                    [&](OVERLAPPED *overlapped, DWORD *done) {
                        return WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()),
                                         overlapped != nullptr ? nullptr : done, overlapped);
                    }) &&
           written == message.size();
}

// Reads one whole message of any length into message (whose memory is
// reused); false when the pipe is broken or the other side closed it.
inline bool readMessage(HANDLE pipe, std::vector<uint8_t> &message, const Watch *watch = nullptr) {
    if (message.size() < 4096) message.resize(4096);
    std::size_t have = 0;
    for (;;) {
        DWORD n = 0, error = 0;
        const bool ok = complete(pipe, watch, n, error, [&](OVERLAPPED *overlapped, DWORD *done) {
            return ReadFile(pipe, message.data() + have, static_cast<DWORD>(message.size() - have),
                            overlapped != nullptr ? nullptr : done, overlapped);
        });
        have += n;
        if (ok) {
            message.resize(have);
            return have > 0;
        }
        if (error != ERROR_MORE_DATA) return false;
        DWORD left = 0;
        if (PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left) == 0) return false;
        message.resize(have + (left > 0 ? left : 4096));
    }
}

// Builds a message from a fixed header and the given pieces, into message
// (whose memory is reused: a steady stream of calls allocates nothing).
template <typename Header>
void makeMessage(std::vector<uint8_t> &message, const Header &header, const void *const *pieces,
                 const uint32_t *lengths, std::size_t count) {
    std::size_t total = sizeof header;
    for (std::size_t i = 0; i < count; ++i) total += lengths[i];
    message.resize(total);
    std::memcpy(message.data(), &header, sizeof header);
    std::size_t at = sizeof header;
    for (std::size_t i = 0; i < count; ++i) {
        if (lengths[i] > 0) std::memcpy(message.data() + at, pieces[i], lengths[i]);
        at += lengths[i];
    }
}

}  // namespace dornak::bridge

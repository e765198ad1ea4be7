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

// Writes one whole message; false when the pipe is broken.
inline bool writeMessage(HANDLE pipe, const std::vector<uint8_t> &message) {
    DWORD written = 0;
    return WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) != 0 &&
           written == message.size();
}

// Reads one whole message of any length into message; false when the pipe is
// broken or the other side closed it.
inline bool readMessage(HANDLE pipe, std::vector<uint8_t> &message) {
    if (message.size() < 4096) message.resize(4096);
    std::size_t have = 0;
    for (;;) {
        DWORD n = 0;
        BOOL ok = ReadFile(pipe, message.data() + have, static_cast<DWORD>(message.size() - have), &n, nullptr);
        have += n;
        if (ok) {
            message.resize(have);
            return have > 0;
        }
        if (GetLastError() != ERROR_MORE_DATA) return false;
        DWORD left = 0;
        if (PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left) == 0) return false;
        message.resize(have + (left > 0 ? left : 4096));
    }
}

// Builds a message from a fixed header and the given pieces.
template <typename Header>
std::vector<uint8_t> makeMessage(const Header &header, const void *const *pieces, const uint32_t *lengths,
                                 std::size_t count) {
    std::size_t total = sizeof header;
    for (std::size_t i = 0; i < count; ++i) total += lengths[i];
    std::vector<uint8_t> message(total);
    std::memcpy(message.data(), &header, sizeof header);
    std::size_t at = sizeof header;
    for (std::size_t i = 0; i < count; ++i) {
        if (lengths[i] > 0) std::memcpy(message.data() + at, pieces[i], lengths[i]);
        at += lengths[i];
    }
    return message;
}

}  // namespace dornak::bridge

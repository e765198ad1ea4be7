// The command transport to the interface: post a command, evaluate its
// status pair, extract the data part of an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "wire.h"

namespace dornak {

struct CComLine;

// Room for a reply's result bytes and one zero byte after them. Answers of
// up to kInlineBytes - 1 bytes, nearly every diagnostic answer, stay inside
// the record, so that an exchange takes nothing from the heap (whose lock is
// a large part of a call's own time on Win32); larger ones go to the heap.
class ReplyBytes {
public:
    static constexpr std::size_t kInlineBytes = 256;
    // Zero-filled room for n bytes and the one after them; false, holding
    // nothing, when it cannot be had.
    bool allocate(std::size_t n) {
        reset();
        if (n < kInlineBytes) {
            std::memset(inline_, 0, n + 1);
            inUse_ = true;
            return true;
        }
        heap_.reset(new (std::nothrow) uint8_t[n + 1]());
        return heap_ != nullptr;
    }
    void reset() {
        heap_.reset();
        inUse_ = false;
    }
    uint8_t *get() { return heap_ ? heap_.get() : inUse_ ? inline_ : nullptr; }
    const uint8_t *get() const { return heap_ ? heap_.get() : inUse_ ? inline_ : nullptr; }
    uint8_t &operator[](std::size_t i) { return get()[i]; }
    uint8_t operator[](std::size_t i) const { return get()[i]; }
    explicit operator bool() const { return get() != nullptr; }

private:
    std::unique_ptr<uint8_t[]> heap_;
    bool inUse_ = false;
    uint8_t inline_[kInlineBytes];
};

// Result bytes that the interface held after a command; owned by the caller.
struct Reply {
    ReplyBytes data;
    int32_t length = 0;
    // The interface held result bytes but could not hand them over: a
    // failure of the interface, not an ECU that stayed silent.
    bool fetchFailed = false;
    void clear() {
        data.reset();
        length = 0;
        fetchFailed = false;
    }
};

// Posts one command and fetches its result bytes into reply (left empty when
// there are none, and when the fetch failed). Gives 1 for success, -4, -5 or
// -1 from evaluateStatus, -1 when the fetch failed (-4 for its error 30), -2
// when an entry point is missing, -3 without a loader.
int32_t postCommand(uint8_t commandCode, uint8_t subCode, int32_t timeoutMs, const uint8_t *payload,
                    int32_t payloadLength, Reply &reply);
inline int32_t postCommand(wire::Command command, int32_t timeoutMs, const uint8_t *payload, int32_t payloadLength,
                           Reply &reply) {
    return postCommand(command.code, command.sub, timeoutMs, payload, payloadLength, reply);
}

// 1 for success (flag 0, code 1 or 3), -4 for error 30 (the interface cannot
// be reached), -5 for the no-answer codes, else -1.
int32_t evaluateStatus(int32_t errorFlag, int32_t statusCode);

// Copies the data part of answer into buffer (which may be null). Kind 3
// (kExtractAfterHeader): data after a 3-byte header; kind 5
// (kExtractAtOffset): after the header whose bytes 3 and 4 give the data
// offset, or the sender block table under protocol type 5.
// Gives the number of bytes placed, or -1, -2, -10.
int32_t extractResponse(int32_t kind, const uint8_t *answer, int32_t answerLength, const CComLine &line,
                        uint8_t *buffer, int32_t capacity);

bool isCanFamily(const CComLine &line);

// The interface's negative answer 7F xx 88 (no answer from the ECU) in the
// host's buffer, under the types whose answers carry the header; looked at
// whatever the call copied into the buffer.
bool noAnswerInBuffer(const CComLine &line, const uint8_t *buffer, int32_t capacity);

}  // namespace dornak

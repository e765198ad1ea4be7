// The bus-timing model of the simulated interface: classic CAN frames counted
// bit by bit, ISO-TP (ISO 15765-2) segmentation and flow control, and K-line
// bytes with the inter-byte and inter-message times of ISO 14230. Each
// command builds a timeline of what it puts on the bus, in microseconds from
// the command's start; the interface waits for the whole of it once and hands
// the frames to the capture (capture.h). The model and a worked frame count
// are documented in sim/FORMATS.md.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace dornak::sim {

// A classic CAN data frame: 11- or 29-bit identifier, 0 to 8 data bytes (the
// DLC is their count).
struct CanFrame {
    uint32_t id = 0;
    bool extended = false;
    Bytes data;
};

// Bits the frame occupies on the bus: start of frame to end of frame with
// the exact stuff bits of its own bits and CRC, plus the 3-bit intermission.
// Without stuffing an 11-bit frame has 47 + 8 x DLC bits, a 29-bit one 67 +
// 8 x DLC.
int32_t canFrameBits(const CanFrame &frame);
// The frame's CRC-15 (polynomial 0x4599) over start of frame to the data.
uint16_t canFrameCrc(const CanFrame &frame);

// ISO 15765-2 STmin byte in microseconds: 0x00-0x7F milliseconds, 0xF1-0xF9
// 100-900 us, reserved values as 0x7F.
double stMinUs(uint8_t stMin);

// Classic ISO-TP cannot announce more than 4095 bytes in a first frame.
constexpr std::size_t kIsoTpMaximum = 4095;

// One end of an ISO-TP connection: what it sends on, how its frames look,
// what its flow controls ask of the other end, and how long it takes.
struct IsoTpEnd {
    uint32_t id = 0;                     // identifier of the frames it sends
    bool extended = false;               // 29-bit identifier
    std::optional<uint8_t> addressByte;  // extended or mixed addressing: first data byte of every frame
    bool padded = false;                 // frames filled to 8 bytes with padByte
    uint8_t padByte = 0xAA;
    uint8_t blockSize = 0;      // of its flow controls: consecutive frames per flow control, 0 all
    uint8_t stMin = 0;          // of its flow controls
    double flowControlUs = 0;   // from the end of a first frame or a block until its flow control
    double frameLatencyUs = 0;  // before each frame it sends
};

// A frame's bits from the start of frame to the data length code, as
// counted once for its identifier and length (internal to the model).
struct CanHeaderCount {
    uint64_t key = ~0ull;
    uint16_t crc = 0;
    uint8_t last = 2, run = 0;  // stuffing state after the header
    int32_t stuffed = 0;
    int32_t bits = 0;
};
inline uint64_t canHeaderKey(uint32_t id, bool extended, std::size_t dlc) {
    return static_cast<uint64_t>(id) | static_cast<uint64_t>(extended) << 32 | static_cast<uint64_t>(dlc) << 33;
}
// The counts of the last few headers (identifier and length) a bus used:
// a transfer uses the same few again and again. Kept by the interface from
// command to command, so that a header is counted once and not once a
// command.
struct CanHeaderCache {
    const CanHeaderCount &find(uint32_t id, bool extended, std::size_t length);
    std::array<CanHeaderCount, 8> entries{};
    std::size_t next = 0;
    // The bits of the last few whole frames counted (flow controls and
    // short answers come again and again), by header key and data.
    struct FrameCount {
        uint64_t key = ~0ull;
        uint8_t data[8] = {};
        int32_t bits = 0;
    };
    std::array<FrameCount, 8> frames{};
    std::size_t nextFrame = 0;
};

// The bytes of one ISO-TP message as the sender holds them: a head of up to
// two bytes (a service id and a counter) and a body that the timeline reads
// in place, so a long message need not be copied to be put on the bus.
struct MessageBytes {
    // Implicit, so a message can be given as its bytes.
    MessageBytes(const Bytes &bytes) : body(bytes.data()), bodyLength(bytes.size()) {}
    MessageBytes(std::initializer_list<uint8_t> head, const uint8_t *body, std::size_t length);
    std::size_t size() const { return headLength + bodyLength; }
    // Copies n bytes from byte `from` on into out.
    void copy(std::size_t from, std::size_t n, uint8_t *out) const;

    uint8_t head[2] = {};
    std::size_t headLength = 0;
    const uint8_t *body = nullptr;
    std::size_t bodyLength = 0;
};

struct TimedCanFrame {
    double atUs = 0;   // start of frame, from the command's start
    double endUs = 0;  // end of its intermission
    CanFrame frame;
    bool fromTester = false;
};

// What one command puts on a CAN bus, frame by frame. With keepFrames off
// (no capture) only the time is counted.
//
// A timeline that is not exact leaves the stuff bits of the frames of
// messages sent with later() uncounted: their time is charged without the
// stuff bits of their data and CRC (nowUs() is then the least the time can
// be), and they are counted, all at once and exactly, only when endsAfter()
// cannot tell from the least and the most they can add, or countAll() asks
// for them. A frame's time is the same whatever the order its stuff bits are
// counted in, so the counted time is the exact one. The bytes of such
// messages must stay in place while the timeline is used.
class CanTimeline {
public:
    // headers: where the header counts are kept from one timeline to the
    // next (the timeline keeps its own when none is given).
    CanTimeline(uint32_t bitrate, bool keepFrames, bool exact = true, CanHeaderCache *headers = nullptr)
        : bitrate_(bitrate), keep_(keepFrames), exact_(exact || keepFrames), headers_(headers) {}

    double nowUs() const { return now_; }
    void wait(double us) { now_ += us; }
    void waitUntil(double us) { now_ = now_ > us ? now_ : us; }
    double frameUs(const CanFrame &frame) const;

    // One message from `sender` to `receiver` (at most kIsoTpMaximum bytes):
    // a single frame, or a first frame, the receiver's flow controls and the
    // consecutive frames. Returns the end of its last frame.
    double message(const MessageBytes &message, const IsoTpEnd &sender, const IsoTpEnd &receiver, bool fromTester) {
        return send(message, sender, receiver, fromTester, false);
    }
    // The same for a message whose bytes stay in place: in a timeline that
    // is not exact, the stuff bits of the sender's frames wait to be counted.
    double later(const MessageBytes &message, const IsoTpEnd &sender, const IsoTpEnd &receiver, bool fromTester) {
        return send(message, sender, receiver, fromTester, !exact_);
    }
    // One frame as it stands, after the sender's latency.
    double frame(CanFrame frame, double latencyUs, bool fromTester);

    // Whether every stuff bit so far is counted, so nowUs() is the exact time.
    bool exact() const { return !firstUncounted_; }
    // Whether the exact time so far is later than limitUs.
    bool endsAfter(double limitUs);
    // Counts the stuff bits left uncounted into nowUs().
    void countAll();

    const std::vector<TimedCanFrame> &frames() const { return frames_; }
    // Forgets the kept frames after the first n (an answer the interface did not hear).
    void keepFirst(std::size_t n) {
        if (frames_.size() > n) frames_.resize(n);
    }
    int64_t frameCount() const { return count_; }

private:
    double send(const MessageBytes &message, const IsoTpEnd &sender, const IsoTpEnd &receiver, bool fromTester,
                bool countLater);
    const CanHeaderCount &header(uint32_t id, bool extended, std::size_t length);
    double put(uint32_t id, bool extended, const uint8_t *data, std::size_t length, bool fromTester);
    // What a frame of `length` data bytes costs with the stuff bits of its
    // data and CRC uncounted, and the most those can be.
    struct Charge {
        double us = 0;
        int32_t mostBits = 0;
    };
    Charge uncountedCharge(uint32_t id, bool extended, std::size_t length);

    // A message, and `more` messages after it that continue it as the
    // TransferData requests of an image do: same sender and head byte, the
    // counter one up (wrapping), the body the next stretch of as many bytes.
    // So a list for a whole image holds a few entries a segment.
    struct Uncounted {
        MessageBytes message;
        IsoTpEnd sender;
        std::size_t more = 0;
        bool continuedBy(const MessageBytes &next, const IsoTpEnd &from) const;
        MessageBytes nth(std::size_t k) const;
    };
    void addUncounted(const MessageBytes &message, const IsoTpEnd &sender);

    uint32_t bitrate_;
    bool keep_;
    bool exact_;
    double now_ = 0;
    int64_t count_ = 0;
    std::vector<TimedCanFrame> frames_;
    CanHeaderCache *headers_;
    CanHeaderCache ownHeaders_;
    // The messages whose stuff bits are not counted yet: the first held in
    // place (most commands send one), the rest in a list.
    std::optional<Uncounted> firstUncounted_;
    std::vector<Uncounted> moreUncounted_;
    int64_t uncountedMostBits_ = 0;     // the most stuff bits they can have
};

// ISO 14230 timing of a K-line, in milliseconds, from the protocol file.
struct KLineTiming {
    int32_t baud = 10400;
    int32_t p1 = 20;  // longest gap between the ECU's bytes
    int32_t p2 = 50;  // longest wait for the ECU's answer
    int32_t p3 = 55;  // shortest gap from an answer to the next request
    int32_t p4 = 5;   // gap between the tester's bytes
};
// The shortest time an ECU takes to answer a request (ISO 14230-2 P2 min);
// the protocol files give only the longest.
constexpr int32_t kKLineP2MinMs = 25;

struct TimedKLineEntry {
    double atUs = 0;    // first byte's start bit, from the command's start
    double endUs = 0;   // last byte's stop bit
    char sender = 'T';  // T tester, E ECU, W wake-up pattern
    Bytes bytes;
    std::string note;  // what a wake-up pattern was
};

// What one command puts on a K-line: bytes of 10 bits at the baud rate with
// a gap between them, and the waits between messages.
class KLineTimeline {
public:
    KLineTimeline(int32_t baud, bool keepEntries) : baud_(baud), keep_(keepEntries) {}
    double nowUs() const { return now_; }
    void wait(double us) { now_ += us; }
    void waitUntil(double us) { now_ = now_ > us ? now_ : us; }
    double byteUs() const { return baud_ > 0 ? 10e6 / baud_ : 0; }
    // Bytes one after the other with gapUs between two of them; returns the end.
    double send(const Bytes &bytes, double gapUs, char sender, int32_t baud = 0);
    // A wake-up pattern of the given length.
    double wakeUp(double us, std::string note);
    const std::vector<TimedKLineEntry> &entries() const { return entries_; }
    // End of the last byte or pattern sent, or nullopt when nothing was.
    std::optional<double> quietFromUs() const { return quietFrom_; }

private:
    int32_t baud_;
    bool keep_;
    double now_ = 0;
    std::optional<double> quietFrom_;
    std::vector<TimedKLineEntry> entries_;
};

}  // namespace dornak::sim

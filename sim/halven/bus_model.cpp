#include "bus_model.h"

#include <algorithm>
#include <array>

namespace dornak::sim {

namespace {

constexpr uint16_t kCrcPolynomial = 0x4599;
// CRC delimiter, ACK slot, ACK delimiter, end of frame (7) and intermission (3).
constexpr int32_t kFrameTrailerBits = 13;

// Stuffing state between bits: the value of the last bit on the bus and how
// many equal bits end there (1 to 4; a fifth is followed by a stuff bit,
// which starts a run of its own).
struct StuffState {
    uint8_t last = 2;  // 2: no bit yet (before the start of frame)
    uint8_t run = 0;
};

void stuffBit(StuffState &s, uint8_t bit, int32_t &stuffed) {
    if (bit == s.last) {
        ++s.run;
    } else {
        s.last = bit;
        s.run = 1;
    }
    if (s.run == 5) {
        ++stuffed;
        s.last = static_cast<uint8_t>(bit ^ 1);
        s.run = 1;
    }
}

uint16_t crcBit(uint16_t crc, uint8_t bit) {
    bool next = (bit ^ (crc >> 14)) & 1;
    crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
    return next ? static_cast<uint16_t>(crc ^ kCrcPolynomial) : crc;
}

// Byte-wise tables for the data field, so that a frame costs a few lookups:
// the CRC-15 of a byte, and for each stuffing state (last bit, run 1..4) the
// stuff bits of a byte and the state after it.
struct Tables {
    std::array<uint16_t, 256> crc{};
    // stuff bits << 3 | state after the byte
    std::array<std::array<uint8_t, 256>, 8> stuff{};
    Tables() {
        for (int b = 0; b < 256; ++b) {
            // The byte XORed into the register's top 8 bits, then 8 shifts.
            uint16_t r = static_cast<uint16_t>(b << 7);
            for (int i = 0; i < 8; ++i) r = (r & 0x4000) ? static_cast<uint16_t>(((r << 1) & 0x7FFF) ^ kCrcPolynomial)
                                                          : static_cast<uint16_t>((r << 1) & 0x7FFF);
            crc[static_cast<std::size_t>(b)] = r;
            for (int state = 0; state < 8; ++state) {
                StuffState s{static_cast<uint8_t>(state >> 2), static_cast<uint8_t>((state & 3) + 1)};
                int32_t n = 0;
                for (int i = 7; i >= 0; --i) stuffBit(s, static_cast<uint8_t>((b >> i) & 1), n);
                stuff[static_cast<std::size_t>(state)][static_cast<std::size_t>(b)] =
                    static_cast<uint8_t>(n << 3 | s.last << 2 | (s.run - 1));
            }
        }
    }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

// The header bits from the start of frame to the data length code.
int headerBits(uint32_t id, bool extended, std::size_t dlc, uint8_t (&bits)[40]) {
    int n = 0;
    auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits[n++] = static_cast<uint8_t>((value >> i) & 1);
    };
    put(0, 1);  // start of frame
    if (extended) {
        put(id >> 18, 11);
        put(1, 1);  // SRR
        put(1, 1);  // IDE
        put(id & 0x3FFFF, 18);
        put(0, 3);  // RTR, r1, r0
    } else {
        put(id, 11);
        put(0, 3);  // RTR, IDE, r0
    }
    put(static_cast<uint32_t>(dlc), 4);
    return n;
}

// The start of frame to the data length code: the CRC over it, the
// stuffing state after it and its stuff bits. The same for every frame of
// one identifier and length, so a timeline keeps the last ones.
CanHeaderCount countHeader(uint32_t id, bool extended, std::size_t dlc) {
    uint8_t bits[40];
    int n = headerBits(id, extended, dlc, bits);
    CanHeaderCount h;
    h.key = canHeaderKey(id, extended, dlc);
    StuffState s;
    for (int i = 0; i < n; ++i) {
        h.crc = crcBit(h.crc, bits[i]);
        stuffBit(s, bits[i], h.stuffed);
    }
    h.last = s.last;
    h.run = s.run;
    h.bits = n;
    return h;
}

struct FrameCount {
    int32_t bits;
    uint16_t crc;
};

FrameCount countFrame(const CanHeaderCount &h, const uint8_t *data, std::size_t length) {
    const Tables &t = tables();
    uint16_t crc = h.crc;
    int32_t stuffed = h.stuffed;
    std::size_t state = static_cast<std::size_t>(h.last << 2 | (h.run - 1));
    for (std::size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        crc = static_cast<uint16_t>(((crc << 8) & 0x7FFF) ^ t.crc[((crc >> 7) ^ b) & 0xFF]);
        uint8_t step = t.stuff[state][b];
        stuffed += step >> 3;
        state = step & 7;
    }
    // the CRC: its top 7 bits one by one, its low byte at once
    StuffState s{static_cast<uint8_t>(state >> 2), static_cast<uint8_t>((state & 3) + 1)};
    for (int i = 14; i >= 8; --i) stuffBit(s, static_cast<uint8_t>((crc >> i) & 1), stuffed);
    state = static_cast<std::size_t>(s.last << 2 | (s.run - 1));
    stuffed += t.stuff[state][crc & 0xFF] >> 3;
    int32_t plain = h.bits + static_cast<int32_t>(8 * length) + 15;
    return {plain + stuffed + kFrameTrailerBits, crc};
}

FrameCount countFrame(uint32_t id, bool extended, const uint8_t *data, std::size_t length) {
    return countFrame(countHeader(id, extended, length), data, length);
}

}  // namespace

int32_t canFrameBits(const CanFrame &frame) {
    return countFrame(frame.id, frame.extended, frame.data.data(), std::min<std::size_t>(frame.data.size(), 8)).bits;
}

uint16_t canFrameCrc(const CanFrame &frame) {
    return countFrame(frame.id, frame.extended, frame.data.data(), std::min<std::size_t>(frame.data.size(), 8)).crc;
}

double stMinUs(uint8_t stMin) {
    if (stMin <= 0x7F) return stMin * 1000.0;
    if (stMin >= 0xF1 && stMin <= 0xF9) return (stMin - 0xF0) * 100.0;
    return 0x7F * 1000.0;
}

// ---------------------------------------------------------------- CAN timeline

double CanTimeline::frameUs(const CanFrame &frame) const {
    return bitrate_ > 0 ? canFrameBits(frame) * 1e6 / bitrate_ : 0;
}

double CanTimeline::put(uint32_t id, bool extended, const uint8_t *data, std::size_t length, bool fromTester) {
    const uint64_t key = canHeaderKey(id, extended, length);
    CanHeaderCount *header = nullptr;
    for (CanHeaderCount &h : headers_)
        if (h.key == key) header = &h;
    if (header == nullptr) {
        header = &headers_[nextHeader_];
        nextHeader_ = (nextHeader_ + 1) % headers_.size();
        *header = countHeader(id, extended, length);
    }
    int32_t bits = countFrame(*header, data, length).bits;
    double us = bitrate_ > 0 ? bits * 1e6 / bitrate_ : 0;
    if (keep_) frames_.push_back({now_, now_ + us, CanFrame{id, extended, Bytes(data, data + length)}, fromTester});
    now_ += us;
    ++count_;
    return now_;
}

double CanTimeline::frame(CanFrame frame, double latencyUs, bool fromTester) {
    now_ += latencyUs;
    return put(frame.id, frame.extended, frame.data.data(), std::min<std::size_t>(frame.data.size(), 8), fromTester);
}

namespace {

// The data field of one ISO-TP frame: address byte, protocol control
// information, data, padding.
struct FrameData {
    uint8_t bytes[8] = {};
    std::size_t length = 0;
    FrameData(const IsoTpEnd &end, std::initializer_list<uint8_t> pci, const uint8_t *data, std::size_t n) {
        if (end.addressByte) bytes[length++] = *end.addressByte;
        for (uint8_t b : pci) bytes[length++] = b;
        for (std::size_t i = 0; i < n; ++i) bytes[length++] = data[i];
        if (end.padded)
            while (length < 8) bytes[length++] = end.padByte;
    }
};

}  // namespace

double CanTimeline::message(const Bytes &message, const IsoTpEnd &sender, const IsoTpEnd &receiver,
                            bool fromTester) {
    if (message.size() > kIsoTpMaximum) return now_;  // callers refuse such messages
    auto send = [&](const IsoTpEnd &end, const FrameData &f, bool tester) {
        put(end.id, end.extended, f.bytes, f.length, tester);
    };
    const std::size_t n = message.size();
    const std::size_t prefix = sender.addressByte ? 1 : 0;
    const uint8_t *data = message.data();
    now_ += sender.frameLatencyUs;
    if (n <= 7 - prefix) {
        send(sender, FrameData(sender, {static_cast<uint8_t>(n)}, data, n), fromTester);
        return now_;
    }
    // First frame (sequence number 0), then after each flow control of the
    // receiver a block of consecutive frames with sequence numbers 1, 2, ...
    // 15, 0, 1, ... and at least STmin between two of them.
    std::size_t sent = 6 - prefix;
    send(sender, FrameData(sender, {static_cast<uint8_t>(0x10 | n >> 8), static_cast<uint8_t>(n & 0xFF)}, data, sent),
         fromTester);
    uint8_t sequence = 1;
    const std::size_t perFrame = 7 - prefix;
    const double stMin = stMinUs(receiver.stMin);
    while (sent < n) {
        now_ += receiver.flowControlUs + receiver.frameLatencyUs;
        send(receiver, FrameData(receiver, {0x30, receiver.blockSize, receiver.stMin}, nullptr, 0), !fromTester);
        for (int k = 0; sent < n && (receiver.blockSize == 0 || k < receiver.blockSize); ++k) {
            now_ += k > 0 ? std::max(stMin, sender.frameLatencyUs) : sender.frameLatencyUs;
            std::size_t take = std::min(perFrame, n - sent);
            send(sender, FrameData(sender, {static_cast<uint8_t>(0x20 | sequence)}, data + sent, take), fromTester);
            sent += take;
            sequence = static_cast<uint8_t>((sequence + 1) & 0x0F);
        }
    }
    return now_;
}

// ---------------------------------------------------------------- K-line timeline

double KLineTimeline::send(const Bytes &bytes, double gapUs, char sender, int32_t baud) {
    if (bytes.empty()) return now_;
    int32_t rate = baud > 0 ? baud : baud_;
    double perByte = rate > 0 ? 10e6 / rate : 0;
    double start = now_;
    now_ += static_cast<double>(bytes.size()) * perByte + static_cast<double>(bytes.size() - 1) * gapUs;
    if (keep_) entries_.push_back({start, now_, sender, bytes, rate == baud_ ? std::string() : std::to_string(rate)});
    quietFrom_ = now_;
    return now_;
}

double KLineTimeline::wakeUp(double us, std::string note) {
    double start = now_;
    now_ += us;
    if (keep_) entries_.push_back({start, now_, 'W', {}, std::move(note)});
    quietFrom_ = now_;
    return now_;
}

}  // namespace dornak::sim

#include "bus_model.h"

#include <algorithm>
#include <array>
#include <cstring>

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
            for (int i = 0; i < 8; ++i)
                r = (r & 0x4000) ? static_cast<uint16_t>(((r << 1) & 0x7FFF) ^ kCrcPolynomial)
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

MessageBytes::MessageBytes(std::initializer_list<uint8_t> headBytes, const uint8_t *data, std::size_t length)
    : body(data), bodyLength(length) {
    for (uint8_t b : headBytes)
        if (headLength < sizeof head) head[headLength++] = b;
}

void MessageBytes::copy(std::size_t from, std::size_t n, uint8_t *out) const {
    for (; n > 0 && from < headLength; --n) *out++ = head[from++];
    if (n > 0) std::memcpy(out, body + (from - headLength), n);
}

double CanTimeline::frameUs(const CanFrame &frame) const {
    return bitrate_ > 0 ? canFrameBits(frame) * 1e6 / bitrate_ : 0;
}

const CanHeaderCount &CanHeaderCache::find(uint32_t id, bool extended, std::size_t length) {
    const uint64_t key = canHeaderKey(id, extended, length);
    for (CanHeaderCount &h : entries)
        if (h.key == key) return h;
    CanHeaderCount &h = entries[next];
    next = (next + 1) % entries.size();
    h = countHeader(id, extended, length);
    return h;
}

const CanHeaderCount &CanTimeline::header(uint32_t id, bool extended, std::size_t length) {
    return (headers_ != nullptr ? *headers_ : ownHeaders_).find(id, extended, length);
}

double CanTimeline::put(uint32_t id, bool extended, const uint8_t *data, std::size_t length, bool fromTester) {
    CanHeaderCache &cache = headers_ != nullptr ? *headers_ : ownHeaders_;
    const uint64_t key = canHeaderKey(id, extended, length);
    int32_t bits = -1;
    for (const CanHeaderCache::FrameCount &f : cache.frames)
        if (f.key == key && std::memcmp(f.data, data, length) == 0) bits = f.bits;
    if (bits < 0) {
        bits = countFrame(header(id, extended, length), data, length).bits;
        if (length <= sizeof CanHeaderCache::FrameCount::data) {
            CanHeaderCache::FrameCount &f = cache.frames[cache.nextFrame];
            cache.nextFrame = (cache.nextFrame + 1) % cache.frames.size();
            f.key = key;
            std::memcpy(f.data, data, length);
            f.bits = bits;
        }
    }
    double us = bitrate_ > 0 ? bits * 1e6 / bitrate_ : 0;
    if (keep_) frames_.push_back({now_, now_ + us, CanFrame{id, extended, Bytes(data, data + length)}, fromTester});
    now_ += us;
    ++count_;
    return now_;
}

namespace {

// Bits of a frame from the start of frame to the end of its CRC, before
// stuffing: the stretch that stuffing covers.
int32_t stuffedStretch(const CanHeaderCount &h, std::size_t length) {
    return h.bits + static_cast<int32_t>(8 * length) + 15;
}

// The most stuff bits a frame's data and CRC can have: stuffing adds at
// most one bit for every four after the first five of the stretch, and the
// header's are known.
int32_t mostDataStuffBits(const CanHeaderCount &h, std::size_t length) {
    return (stuffedStretch(h, length) - 1) / 4 - h.stuffed;
}

}  // namespace

CanTimeline::Charge CanTimeline::uncountedCharge(uint32_t id, bool extended, std::size_t length) {
    const CanHeaderCount &h = header(id, extended, length);
    const int32_t bits = stuffedStretch(h, length) + h.stuffed + kFrameTrailerBits;
    return {bitrate_ > 0 ? bits * 1e6 / bitrate_ : 0, mostDataStuffBits(h, length)};
}

double CanTimeline::frame(CanFrame frame, double latencyUs, bool fromTester) {
    now_ += latencyUs;
    return put(frame.id, frame.extended, frame.data.data(), std::min<std::size_t>(frame.data.size(), 8), fromTester);
}

namespace {

// The sender's frames of a message of n bytes (with `prefix` address bytes
// before each frame's protocol control information): a single frame, or a
// first frame and consecutive frames with sequence numbers 1, 2, ... 15, 0,
// 1, ... Frame `index` carries count bytes of the message from `from` on.
struct OwnFrame {
    uint8_t pci[2];
    std::size_t pciLength, from, count;
};
std::size_t ownFrameCount(std::size_t n, std::size_t prefix) {
    if (n <= 7 - prefix) return 1;
    const std::size_t rest = n - (6 - prefix), perFrame = 7 - prefix;
    return 1 + (rest + perFrame - 1) / perFrame;
}
OwnFrame ownFrame(std::size_t n, std::size_t prefix, std::size_t index) {
    if (n <= 7 - prefix) return {{static_cast<uint8_t>(n), 0}, 1, 0, n};
    if (index == 0) return {{static_cast<uint8_t>(0x10 | n >> 8), static_cast<uint8_t>(n & 0xFF)}, 2, 0, 6 - prefix};
    const std::size_t from = 6 - prefix + (index - 1) * (7 - prefix);
    return {{static_cast<uint8_t>(0x20 | (index & 0x0F)), 0}, 1, from, std::min(7 - prefix, n - from)};
}

// The data field of one ISO-TP frame: address byte, protocol control
// information, data, padding.
struct FrameData {
    uint8_t bytes[8] = {};
    std::size_t length = 0;
    FrameData(const IsoTpEnd &end, const uint8_t *pci, std::size_t pciLength, const MessageBytes *message,
              std::size_t from, std::size_t n) {
        if (end.addressByte) bytes[length++] = *end.addressByte;
        for (std::size_t i = 0; i < pciLength; ++i) bytes[length++] = pci[i];
        if (n > 0) message->copy(from, n, bytes + length);
        length += n;
        if (end.padded)
            while (length < 8) bytes[length++] = end.padByte;
    }
    FrameData(const IsoTpEnd &end, const MessageBytes &message, const OwnFrame &f)
        : FrameData(end, f.pci, f.pciLength, &message, f.from, f.count) {}
};

}  // namespace

double CanTimeline::send(const MessageBytes &message, const IsoTpEnd &sender, const IsoTpEnd &receiver, bool fromTester,
                         bool countLater) {
    const std::size_t n = message.size(), prefix = sender.addressByte ? 1 : 0;
    if (n > kIsoTpMaximum) return now_;  // callers refuse such messages
    const std::size_t frames = ownFrameCount(n, prefix);
    // Uncounted, the frames come in at most three lengths: the first, the
    // full consecutive frames and the last.
    Charge first, full, last;
    if (countLater) {
        addUncounted(message, sender);
        auto charge = [&](std::size_t index) {
            const OwnFrame f = ownFrame(n, prefix, index);
            return uncountedCharge(sender.id, sender.extended, sender.padded ? 8 : prefix + f.pciLength + f.count);
        };
        first = charge(0);
        if (frames > 2) full = charge(1);
        if (frames > 1) last = charge(frames - 1);
    }
    auto own = [&](std::size_t index) {
        const FrameData data(sender, message, ownFrame(n, prefix, index));
        put(sender.id, sender.extended, data.bytes, data.length, fromTester);
    };
    now_ += sender.frameLatencyUs;
    if (countLater) {
        now_ += first.us;
        uncountedMostBits_ += first.mostBits;
        ++count_;
    } else {
        own(0);
    }
    // After each flow control of the receiver a block of consecutive frames,
    // at least STmin between two of them.
    const double gapUs = std::max(stMinUs(receiver.stMin), sender.frameLatencyUs);
    const uint8_t control[3] = {0x30, receiver.blockSize, receiver.stMin};
    for (std::size_t index = 1; index < frames;) {
        now_ += receiver.flowControlUs + receiver.frameLatencyUs;
        const FrameData flowControl(receiver, control, 3, nullptr, 0, 0);
        put(receiver.id, receiver.extended, flowControl.bytes, flowControl.length, !fromTester);
        const std::size_t block =
            receiver.blockSize == 0 ? frames - index : std::min<std::size_t>(receiver.blockSize, frames - index);
        if (countLater) {
            // The block at once: its gaps, its full frames and the last one.
            const std::size_t fulls = index + block == frames ? block - 1 : block;
            const bool withLast = fulls < block;
            now_ += sender.frameLatencyUs + static_cast<double>(block - 1) * gapUs +
                    static_cast<double>(fulls) * full.us + (withLast ? last.us : 0);
            uncountedMostBits_ += static_cast<int64_t>(fulls) * full.mostBits + (withLast ? last.mostBits : 0);
            count_ += static_cast<int64_t>(block);
            index += block;
            continue;
        }
        for (std::size_t k = 0; k < block; ++k, ++index) {
            now_ += k > 0 ? gapUs : sender.frameLatencyUs;
            own(index);
        }
    }
    return now_;
}

bool CanTimeline::endsAfter(double limitUs) {
    if (now_ > limitUs) return true;
    if (!firstUncounted_ || now_ + (bitrate_ > 0 ? uncountedMostBits_ * 1e6 / bitrate_ : 0) <= limitUs) return false;
    countAll();
    return now_ > limitUs;
}

namespace {

bool sameEnd(const IsoTpEnd &a, const IsoTpEnd &b) {
    return a.id == b.id && a.extended == b.extended && a.addressByte == b.addressByte && a.padded == b.padded &&
           a.padByte == b.padByte && a.blockSize == b.blockSize && a.stMin == b.stMin &&
           a.flowControlUs == b.flowControlUs && a.frameLatencyUs == b.frameLatencyUs;
}

}  // namespace

bool CanTimeline::Uncounted::continuedBy(const MessageBytes &next, const IsoTpEnd &from) const {
    const std::size_t k = more + 1;
    return message.headLength == 2 && next.headLength == 2 && next.head[0] == message.head[0] &&
           next.head[1] == static_cast<uint8_t>(message.head[1] + k) && next.bodyLength == message.bodyLength &&
           message.body != nullptr && next.body == message.body + k * message.bodyLength && sameEnd(sender, from);
}

MessageBytes CanTimeline::Uncounted::nth(std::size_t k) const {
    return MessageBytes({message.head[0], static_cast<uint8_t>(message.head[1] + k)},
                        message.body + k * message.bodyLength, message.bodyLength);
}

void CanTimeline::addUncounted(const MessageBytes &message, const IsoTpEnd &sender) {
    if (!firstUncounted_) {
        firstUncounted_.emplace(Uncounted{message, sender});
        return;
    }
    Uncounted &last = moreUncounted_.empty() ? *firstUncounted_ : moreUncounted_.back();
    if (last.continuedBy(message, sender))
        ++last.more;
    else
        moreUncounted_.push_back({message, sender});
}

void CanTimeline::countAll() {
    int64_t bits = 0;
    auto countOne = [&](const Uncounted &u) {
        const std::size_t n = u.message.size(), prefix = u.sender.addressByte ? 1 : 0;
        for (std::size_t k = 0; k <= u.more; ++k) {
            const MessageBytes message = k == 0 ? u.message : u.nth(k);
            for (std::size_t index = 0, frames = ownFrameCount(n, prefix); index < frames; ++index) {
                const FrameData f(u.sender, message, ownFrame(n, prefix, index));
                const CanHeaderCount &h = header(u.sender.id, u.sender.extended, f.length);
                bits += countFrame(h, f.bytes, f.length).bits -
                        (stuffedStretch(h, f.length) + h.stuffed + kFrameTrailerBits);
            }
        }
    };
    if (firstUncounted_) countOne(*firstUncounted_);
    for (const Uncounted &u : moreUncounted_) countOne(u);
    firstUncounted_.reset();
    moreUncounted_.clear();
    uncountedMostBits_ = 0;
    if (bitrate_ > 0) now_ += bits * 1e6 / bitrate_;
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

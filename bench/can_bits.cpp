#include "can_bits.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace dornak::bench {

namespace {

void putBits(std::vector<bool> &bits, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
}

// Start of frame to the last data bit: the bits that the CRC covers.
std::vector<bool> frameHead(const BusFrame &f) {
    std::vector<bool> bits;
    bits.push_back(false);  // start of frame
    if (f.extended) {
        putBits(bits, f.id >> 18, 11);  // base identifier
        bits.push_back(true);           // substitute remote request
        bits.push_back(true);           // identifier extension
        putBits(bits, f.id & 0x3FFFF, 18);
        bits.push_back(f.remote);
        bits.push_back(false);  // r1
        bits.push_back(false);  // r0
    } else {
        putBits(bits, f.id & 0x7FF, 11);
        bits.push_back(f.remote);
        bits.push_back(false);  // identifier extension
        bits.push_back(false);  // r0
    }
    putBits(bits, f.dlc & 0x0F, 4);
    if (!f.remote)
        for (uint8_t b : f.data) putBits(bits, b, 8);
    return bits;
}

}  // namespace

uint16_t crc15(const std::vector<bool> &bits) {
    uint16_t crc = 0;
    for (bool bit : bits) {
        const bool feedback = bit != (((crc >> 14) & 1) != 0);
        crc = uint16_t((crc << 1) & 0x7FFF);
        if (feedback) crc ^= 0x4599;
    }
    return crc;
}

uint16_t crc15(const uint8_t *bytes, std::size_t length) {
    std::vector<bool> bits;
    for (std::size_t i = 0; i < length; ++i) putBits(bits, bytes[i], 8);
    return crc15(bits);
}

int32_t frameBits(const BusFrame &frame) {
    std::vector<bool> bits = frameHead(frame);
    putBits(bits, crc15(bits), 15);
    int32_t stuffed = 0, run = 0;
    bool last = false;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i > 0 && bits[i] == last) {
            ++run;
        } else {
            run = 1;
            last = bits[i];
        }
        if (run == 5) {
            ++stuffed;  // the complement follows and starts the next run
            last = !last;
            run = 1;
        }
    }
    constexpr int32_t kTail = 1 + 2 + 7 + 3;  // CRC delimiter, acknowledgement, end of frame, intermission
    return int32_t(bits.size()) + stuffed + kTail;
}

std::vector<BusFrame> readPcapFrames(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le = [&](std::size_t at) {
        return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24);
    };
    std::vector<BusFrame> frames;
    if (f.size() < 24 || le(0) != 0xA1B2C3D4 || le(20) != 227) return frames;
    for (std::size_t at = 24; at + 16 <= f.size();) {
        const uint32_t length = le(at + 8);  // bytes of the packet in the file
        if (length < 8 || at + 16 + length > f.size()) break;
        const uint8_t *p = f.data() + at + 16;
        // struct can_frame: the identifier with its flags in network byte
        // order, the length, three bytes of padding, the data.
        const uint32_t id = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        at += 16 + length;
        if ((id & 0x20000000u) != 0) continue;  // error frame
        BusFrame frame;
        frame.extended = (id & 0x80000000u) != 0;
        frame.remote = (id & 0x40000000u) != 0;
        frame.id = id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
        frame.dlc = p[4];
        const uint32_t n = frame.remote ? 0 : std::min<uint32_t>({p[4], 8u, length - 8});
        frame.data.assign(p + 8, p + 8 + n);
        frames.push_back(std::move(frame));
    }
    return frames;
}

bool frameBitsSelfCheck(std::string &why) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (crc15(check, sizeof check) != 0x059E) {
        why = "CRC-15 of \"123456789\" is not 0x059E";
        return false;
    }
    // Counted by hand: identifier 0 and no data give 34 dominant bits from
    // start of frame to the end of the CRC (0 as well), so a stuff bit after
    // every fifth of them (6), and the 13 bits after the CRC.
    const BusFrame zero{0x000, false, false, 0, {}};
    if (const int32_t bits = frameBits(zero); bits != 34 + 6 + 13) {
        why = "standard frame 000 without data: " + std::to_string(bits) + " bits, by hand 53";
        return false;
    }
    return true;
}

}  // namespace dornak::bench

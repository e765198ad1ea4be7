#include "capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace dornak::sim {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint32_t kLinkTypeSocketCan = 227;
constexpr uint32_t kCanExtendedFlag = 0x80000000u;

void putLe(uint8_t *out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
void putBe(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

std::FILE *create(const std::string &path) {
    if (path.empty()) return nullptr;
    return std::fopen(path.c_str(), "wb");
}

// "(seconds.microseconds)", as candump -L writes it.
void putTime(std::FILE *file, int64_t us) {
    std::fprintf(file, "(%lld.%06lld)", static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
}

}  // namespace

void BusCapture::open(const std::string &pcapPath, const std::string &candumpPath, const std::string &klinePath) {
    close();
    baseUs_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    pcap_ = create(pcapPath);
    candump_ = create(candumpPath);
    kline_ = create(klinePath);
    if (pcap_ != nullptr) {
        // Global header: magic, version 2.4, zone 0, accuracy 0, snapshot
        // length, link type; little-endian.
        uint8_t header[24] = {};
        putLe(header, kPcapMagic, 4);
        putLe(header + 4, 2, 2);
        putLe(header + 6, 4, 2);
        putLe(header + 16, 65535, 4);
        putLe(header + 20, kLinkTypeSocketCan, 4);
        std::fwrite(header, 1, sizeof header, pcap_);
    }
}

void BusCapture::close() {
    for (std::FILE **f : {&pcap_, &candump_, &kline_}) {
        if (*f != nullptr) std::fclose(*f);
        *f = nullptr;
    }
}

void BusCapture::flush() {
    for (std::FILE *f : {pcap_, candump_, kline_})
        if (f != nullptr) std::fflush(f);
}

void BusCapture::can(double atUs, const CanFrame &frame) {
    const int64_t us = baseUs_ + std::llround(atUs);
    const std::size_t length = std::min<std::size_t>(frame.data.size(), 8);
    if (pcap_ != nullptr) {
        // Record header (seconds, microseconds, captured and original
        // length), then the 16-byte SocketCAN frame: identifier with the
        // extended flag (big-endian), data length, three reserved bytes and
        // eight data bytes.
        uint8_t record[16 + 16] = {};
        putLe(record, static_cast<uint32_t>(us / 1000000), 4);
        putLe(record + 4, static_cast<uint32_t>(us % 1000000), 4);
        putLe(record + 8, 16, 4);
        putLe(record + 12, 16, 4);
        putBe(record + 16, frame.extended ? (frame.id | kCanExtendedFlag) : frame.id);
        record[20] = static_cast<uint8_t>(length);
        if (length > 0) std::memcpy(record + 24, frame.data.data(), length);
        std::fwrite(record, 1, sizeof record, pcap_);
    }
    if (candump_ != nullptr) {
        putTime(candump_, us);
        std::fprintf(candump_, frame.extended ? " can0 %08X#" : " can0 %03X#", static_cast<unsigned>(frame.id));
        for (std::size_t i = 0; i < length; ++i) std::fprintf(candump_, "%02X", frame.data[i]);
        std::fputc('\n', candump_);
    }
}

void BusCapture::kline(double atUs, const TimedKLineEntry &entry) {
    if (kline_ == nullptr) return;
    putTime(kline_, baseUs_ + std::llround(atUs));
    std::fprintf(kline_, " kline0 %c", entry.sender);
    if (entry.sender == 'W') {
        std::fprintf(kline_, " %s\n", entry.note.c_str());
        return;
    }
    if (!entry.note.empty()) std::fprintf(kline_, "@%s", entry.note.c_str());
    for (uint8_t b : entry.bytes) std::fprintf(kline_, " %02X", b);
    std::fputc('\n', kline_);
}

}  // namespace dornak::sim

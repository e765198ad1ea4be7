// Captures of the simulated bus in standard formats (described in
// sim/FORMATS.md): every CAN frame as a pcap file with the SocketCAN link
// type (HALVEN_SIM_PCAP) and as a candump log (HALVEN_SIM_CANDUMP), K-line
// bytes as a text log (HALVEN_SIM_KLINE_LOG). Times are the bus model's,
// counted from the moment the capture was opened (wall-clock time then).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bus_model.h"

namespace dornak::sim {

class BusCapture {
public:
    BusCapture() = default;
    ~BusCapture() { close(); }
    BusCapture(const BusCapture &) = delete;
    BusCapture &operator=(const BusCapture &) = delete;

    // Starts afresh: truncates the files named (empty: that capture off) and
    // takes the wall-clock time as the time base.
    void open(const std::string &pcapPath, const std::string &candumpPath, const std::string &klinePath);
    void close();
    bool canActive() const { return pcap_ != nullptr || candump_ != nullptr; }
    bool klineActive() const { return kline_ != nullptr; }

    // atUs: microseconds after the time base.
    void can(double atUs, const CanFrame &frame);
    void kline(double atUs, const TimedKLineEntry &entry);
    void flush();

private:
    std::FILE *pcap_ = nullptr;
    std::FILE *candump_ = nullptr;
    std::FILE *kline_ = nullptr;
    int64_t baseUs_ = 0;  // wall-clock microseconds since 1970 at open
};

}  // namespace dornak::sim

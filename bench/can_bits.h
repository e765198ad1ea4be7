// The bus time of classic CAN frames, counted by the benchmark itself from
// the frames' bytes as ISO 11898-1 lays a data frame out, so that the bus
// figures never judge the simulated interface with its own bus model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dornak::bench {

// One frame as a SocketCAN capture holds it.
struct BusFrame {
    uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;
    std::vector<uint8_t> data;  // min(dlc, 8) bytes; none for a remote frame
};

// CRC-15 (x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1, initial value 0)
// over the given bits, most significant first.
uint16_t crc15(const std::vector<bool> &bits);
// The same over bytes (each most significant bit first); "123456789" gives
// 0x059E, the check value of CRC-15/CAN.
uint16_t crc15(const uint8_t *bytes, std::size_t length);

// Bits the frame occupies: start of frame to the end of its CRC with the
// stuff bits (a complementary bit after five equal ones, stuff bits
// counting towards the next run), the CRC delimiter, the acknowledgement
// slot and delimiter, the 7 bits of end of frame and the 3 of intermission.
// Without stuff bits a standard frame takes 47 + 8 x data bytes, an
// extended one 67 + 8 x data bytes.
int32_t frameBits(const BusFrame &frame);

// The frames of a pcap file of the SocketCAN link type (227); error frames
// are left out. Empty when the file is not one.
std::vector<BusFrame> readPcapFrames(const std::string &path);

// Checks the counter on cases counted by hand and the CRC's check value;
// false with the first difference in why.
bool frameBitsSelfCheck(std::string &why);

}  // namespace dornak::bench

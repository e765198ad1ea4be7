// The four patchers of the protocol files over arbitrary files and values:
// K-line timings, baud rate and address mark, and the CAN record walk. Each
// works on a copy of the file and must leave its length alone.
//
// Input: W5, P3, P2, P4, baud (signed 16-bit each), address, identifier 1
// and 2 (4 bytes each), timing values 5, 11, 4, 2 (signed 16-bit each),
// option bytes 4, 6, 3; then the file (the rest).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "protocol/protocol_files.h"

using namespace dornak;
using namespace dornak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    const int16_t w5 = input.int16(), p3 = input.int16(), p2 = input.int16(), p4 = input.int16();
    const int16_t baud = input.int16();
    const uint8_t address = input.byte();
    uint8_t identifier1[4], identifier2[4];
    for (uint8_t &b : identifier1) b = input.byte();
    for (uint8_t &b : identifier2) b = input.byte();
    const int16_t timing5 = input.int16(), timing11 = input.int16(), timing4 = input.int16(), timing2 = input.int16();
    const uint8_t option4 = input.byte(), option6 = input.byte(), option3 = input.byte();
    const std::vector<uint8_t> original = input.rest();

    std::vector<uint8_t> kline = original;
    patchKLineAddress(kline, address);
    patchKLineTimings(kline, w5, p3, p2, p4);
    patchKLineBaudRate(kline, baud);
    if (kline.size() != original.size()) std::abort();

    std::vector<uint8_t> can = original;
    patchCanProtocol(can, identifier1, identifier2, timing5, timing11, timing4, timing2, option4, option6, option3);
    if (can.size() != original.size()) std::abort();
    return 0;
}

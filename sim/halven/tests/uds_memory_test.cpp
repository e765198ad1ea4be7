// The simulated UDS ECU's memory services: ReadMemoryByAddress and the
// check-memory routine that compares a CRC-32 with what the memory holds.
#include <gtest/gtest.h>

#include "ecu/uds_ecu.h"
#include "util.h"

using namespace dornak::sim;

namespace {

// Builds an ECU with 0x10000 bytes of memory from 0x00A00000 and the routine 0x0202, whose status
// record is 00. The tests write known bytes straight into its memory, put requests together with
// be32() and join(), and compare what answer() gives byte for byte. Each test makes its own ECU,
// so nothing written in one is seen in the other.
UdsEcu makeEcu() {
    EcuProfile profile;
    profile.name = "engine-can";
    profile.type = EcuType::Uds;
    profile.routines[0x0202] = Routine{{0x00}, false};
    profile.memoryRanges = {{0x00A00000, 0x10000}};
    return UdsEcu(profile);
}

// Gives only the last message, and empty bytes when the ECU stays silent, so silence fails a
// comparison instead of reading past the end.
Bytes answer(UdsEcu &ecu, const Bytes &request) {
    EcuResponse r = ecu.handle(request, false);
    return r.messages.empty() ? Bytes{} : r.messages.back();
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(UdsMemory, readMemoryByAddress_givesTheBytesErasedOnesFF_andRefusesWhatItCannot) {
    UdsEcu ecu = makeEcu();
    const Bytes data{0x11, 0x22, 0x33};
    ecu.memory().write(0x00A00000, data.data(), data.size());
    // In 0x44 the high digit is the length of the size and the low digit that of the address.
    // Three bytes were written, so the fourth reads as erased.
    EXPECT_EQ(answer(ecu, join({{0x23, 0x44}, be32(0x00A00000), be32(4)})), (Bytes{0x63, 0x11, 0x22, 0x33, 0xFF}));
    // 2-byte size, 3-byte address
    EXPECT_EQ(answer(ecu, {0x23, 0x23, 0xA0, 0x00, 0x01, 0x00, 0x02}), (Bytes{0x63, 0x22, 0x33}));
    struct Case {
        Bytes request;
        // 0x31 refuses a range or format, 0x13 a request of the wrong length. 4095 bytes fail
        // because the leading 0x63 would make the answer 4096 long.
        uint8_t nrc;
    } cases[] = {
        {join({{0x23, 0x44}, be32(0x00A00000), be32(4095)}), 0x31},  // more than one answer carries
        {join({{0x23, 0x44}, be32(0x00B00000), be32(4)}), 0x31},     // outside the memory
        {{0x23, 0x04, 0x00, 0xA0, 0x00, 0x00}, 0x31},                // no size length
        {join({{0x23, 0x44}, be32(0x00A00000)}), 0x13},              // size missing
        {{0x23}, 0x13},
    };
    for (const Case &c : cases) EXPECT_EQ(answer(ecu, c.request), (Bytes{0x7F, 0x23, c.nrc})) << toHex(c.request);
}

TEST(UdsMemory, checkMemoryRoutine_confirmsTheCrcOfTheMemory_andRefusesAnyOther) {
    UdsEcu ecu = makeEcu();
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9};
    ecu.memory().write(0x00A00010, data.data(), data.size());
    const uint32_t crc = crc32(data.data(), data.size());
    // Start routine 0x0202 with a 13-byte record: the format byte 0x44, then address, size and
    // expected CRC, four bytes each.
    auto check = [&](uint32_t address, uint32_t size, uint32_t value) {
        return answer(ecu, join({{0x31, 0x01, 0x02, 0x02, 0x44}, be32(address), be32(size), be32(value)}));
    };
    EXPECT_EQ(check(0x00A00010, 9, crc), (Bytes{0x71, 0x01, 0x02, 0x02, 0x00}));
    EXPECT_EQ(check(0x00A00010, 9, crc ^ 1), (Bytes{0x7F, 0x31, 0x72}));
    EXPECT_EQ(check(0x00A00010, 10, crc), (Bytes{0x7F, 0x31, 0x72}));  // one erased byte more
    // The address is refused as out of range, with 0x31 instead of the 0x72 of a wrong CRC.
    EXPECT_EQ(check(0x00B00000, 9, crc), (Bytes{0x7F, 0x31, 0x31}));
    EXPECT_EQ(answer(ecu, join({{0x31, 0x01, 0x02, 0x02, 0x44}, be32(0x00A00010), be32(9)})),
              (Bytes{0x7F, 0x31, 0x13}));  // no CRC
    // started without a record the routine runs as before
    EXPECT_EQ(answer(ecu, {0x31, 0x01, 0x02, 0x02}), (Bytes{0x71, 0x01, 0x02, 0x02, 0x00}));
}

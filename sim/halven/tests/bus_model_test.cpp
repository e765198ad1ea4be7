// The bus-timing model against hand counts: CAN frames bit by bit, an ISO-TP
// message of the largest classic length, a 256 KiB segment download, a
// K-line request with the protocol file's timings; and the captures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bus_model.h"
#include "capture.h"
#include "harness.h"

namespace dornak::sim::test {
namespace {

std::string tempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() /
            ("halven_bus_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + name))
        .string();
}

std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// candump -L lines "(time) can0 ID#DATA" back into frames.
std::vector<CanFrame> candumpFrames(const std::string &path) {
    std::vector<CanFrame> frames;
    for (const std::string &line : readLines(path)) {
        std::size_t space = line.find(" can0 "), hash = line.find('#');
        if (space == std::string::npos || hash == std::string::npos) continue;
        std::string id = line.substr(space + 6, hash - space - 6);
        frames.push_back(
            {static_cast<uint32_t>(std::stoul(id, nullptr, 16)), id.size() == 8, *fromHex(line.substr(hash + 1))});
    }
    return frames;
}

TEST(CanFrame, bitsAndCrc_matchHandCounts) {
    // Unstuffed an 11-bit frame is 34 + 8n bits from start of frame to CRC,
    // then 13 (delimiters, ACK, end of frame, intermission); a 29-bit frame
    // 54 + 8n. The stuff bits were counted on the bit strings by hand:
    //   000#: 34 zero bits (CRC of zeros is 0), a stuff bit after each fifth: 6
    //   7E0#0322F190: 0111111|0000000001|0000000011001000101111000110010000
    //     with stuff bits after the runs 11111, 00000, 00000: 3
    struct Case {
        CanFrame frame;
        int32_t bits;
        uint16_t crc;
    } cases[] = {
        {{0x000, false, {}}, 34 + 13 + 6, 0x0000},
        {{0x7E0, false, {0x03, 0x22, 0xF1, 0x90}}, 34 + 32 + 13 + 3, 0x717B},
        {{0x7E0, false, {0x30, 0x00, 0x00}}, 34 + 24 + 13 + 7, 0x5A5C},
        {{0x7E8, false, {0x02, 0x7E, 0x00}}, 34 + 24 + 13 + 6, 0x2736},
        {{0x18DA10F1, true, {0x02, 0x3E, 0x00}}, 54 + 24 + 13 + 5, 0x4D46},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(canFrameBits(c.frame), c.bits) << std::hex << c.frame.id;
        EXPECT_EQ(canFrameCrc(c.frame), c.crc) << std::hex << c.frame.id;
    }
    // Stuffing never adds more than one bit per four after the first.
    for (uint8_t fill : {0x00, 0xFF, 0x55, 0x0F, 0xF0}) {
        CanFrame f{0x7FF, false, Bytes(8, fill)};
        EXPECT_GE(canFrameBits(f), 111);
        EXPECT_LE(canFrameBits(f), 111 + (98 - 1) / 4);
    }
}

TEST(IsoTp, stMinEncoding) {
    EXPECT_EQ(stMinUs(0x00), 0);
    EXPECT_EQ(stMinUs(0x7F), 127000);
    EXPECT_EQ(stMinUs(0xF1), 100);
    EXPECT_EQ(stMinUs(0xF9), 900);
    EXPECT_EQ(stMinUs(0x80), 127000);  // reserved: the longest
}

// Gives the message back from the sender's frames, checking the protocol
// control information on the way.
Bytes reassemble(const std::vector<TimedCanFrame> &frames, uint32_t senderId, int &flowControls) {
    Bytes out;
    std::size_t announced = 0;
    uint8_t expected = 1;
    flowControls = 0;
    for (const TimedCanFrame &t : frames) {
        const Bytes &d = t.frame.data;
        if (t.frame.id != senderId) {
            EXPECT_EQ(d[0], 0x30);
            ++flowControls;
            continue;
        }
        uint8_t type = d[0] >> 4;
        if (type == 0) return Bytes(d.begin() + 1, d.begin() + 1 + d[0]);
        if (type == 1) {
            announced = static_cast<std::size_t>((d[0] & 0x0F) << 8 | d[1]);
            out.assign(d.begin() + 2, d.end());
        } else {
            EXPECT_EQ(type, 2);
            EXPECT_EQ(d[0] & 0x0F, expected);
            expected = static_cast<uint8_t>((expected + 1) & 0x0F);
            out.insert(out.end(), d.begin() + 1, d.end());
        }
    }
    EXPECT_EQ(out.size(), announced);
    return out;
}

TEST(IsoTp, messageOf4095Bytes_framesFlowControlsAndTime) {
    Bytes message(4095);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
    IsoTpEnd tester{0x7E0}, ecu{0x7E8};
    struct Case {
        uint8_t blockSize, stMin;
        int32_t flowControlUs, latencyUs;
        int flowControls;
        int gaps;  // consecutive frames that wait STmin (or the latency) after another
    } cases[] = {
        // first frame (6 bytes), 585 consecutive frames (584 of 7, the last of 1)
        {0, 0, 0, 0, 1, 584},
        // blocks of 8: 73 full and one of 1 frame, a flow control before each
        {8, 0x05, 300, 50, 74, 73 * 7},
        {0, 0xF5, 0, 0, 1, 584},  // STmin 500 us
    };
    for (const Case &c : cases) {
        IsoTpEnd receiver = ecu;
        receiver.blockSize = c.blockSize;
        receiver.stMin = c.stMin;
        receiver.flowControlUs = c.flowControlUs;
        IsoTpEnd sender = tester;
        sender.frameLatencyUs = c.latencyUs;
        CanTimeline line(500000, true);
        double end = line.message(message, sender, receiver, true);
        int flowControls = 0;
        EXPECT_EQ(reassemble(line.frames(), 0x7E0, flowControls), message);
        EXPECT_EQ(flowControls, c.flowControls);
        ASSERT_EQ(line.frameCount(), 1 + 585 + c.flowControls);
        EXPECT_EQ(line.frames().front().frame.data[0], 0x1F);
        EXPECT_EQ(line.frames().front().frame.data[1], 0xFF);
        EXPECT_EQ(line.frames().back().frame.data.size(), 2u);  // unpadded: the PCI and 1 byte
        // the bus time of every frame, 2 us a bit, and the waits between them
        double bits = 0;
        for (const TimedCanFrame &f : line.frames()) bits += canFrameBits(f.frame);
        double gapUs = std::max(stMinUs(c.stMin), static_cast<double>(c.latencyUs));
        double expected =
            bits * 2 + c.gaps * gapUs + c.flowControls * c.flowControlUs + (1 + 585 - c.gaps) * c.latencyUs;
        EXPECT_DOUBLE_EQ(end, expected) << int(c.blockSize) << " " << int(c.stMin);
        for (std::size_t i = 1; i < line.frames().size(); ++i)
            ASSERT_GE(line.frames()[i].atUs, line.frames()[i - 1].endUs);  // frames never overlap
    }
    // classic ISO-TP stops at 4095 bytes: a longer message puts nothing on the bus
    CanTimeline line(500000, true);
    EXPECT_EQ(line.message(Bytes(4096), tester, ecu, true), 0);
    EXPECT_EQ(line.frameCount(), 0);
}

// A timeline that leaves stuff bits uncounted ends, once it counts them, at
// the exact timeline's time to the microsecond fraction, whatever the ends'
// addressing, padding, block size, STmin and latency; before that it knows
// the least and the most the time can be, and endsAfter() tells a limit
// between them exactly.
TEST(IsoTp, uncountedStuffBits_giveTheExactTimeWhenCounted) {
    const Bytes random = pseudoRandomBytes(4095, 7);
    const Bytes zeros(4095, 0x00);  // the most stuffing there is
    IsoTpEnd plain{0x7E0}, ecu{0x7E8};
    IsoTpEnd addressed{0x6F1}, addressedEcu{0x640};
    addressed.addressByte = 0x40;
    addressedEcu.addressByte = 0xF1;
    addressed.padded = addressedEcu.padded = true;
    IsoTpEnd extended{0x18DA10F1, true}, extendedEcu{0x18DAF110, true};
    extended.frameLatencyUs = 120;
    extendedEcu.blockSize = 8;
    extendedEcu.stMin = 0xF3;
    extendedEcu.flowControlUs = 250;
    const struct {
        const IsoTpEnd &sender, &receiver;
        uint32_t bitrate;
    } cases[] = {{plain, ecu, 500000}, {addressed, addressedEcu, 250000}, {extended, extendedEcu, 125000}};
    const std::size_t lengths[] = {0, 5, 7, 8, 13, 14, 1026, 4095};
    for (const auto &c : cases) {
        for (const Bytes *data : {static_cast<const Bytes *>(&random), &zeros}) {
            CanTimeline exact(c.bitrate, false), lazy(c.bitrate, false, false);
            std::vector<Bytes> messages;
            for (std::size_t n : lengths) messages.emplace_back(data->begin(), data->begin() + static_cast<long>(n));
            for (const Bytes &m : messages) {
                exact.message(m, c.sender, c.receiver, true);
                exact.message(hex("76 01"), c.receiver, c.sender, false);
                lazy.later(m, c.sender, c.receiver, true);
                lazy.message(hex("76 01"), c.receiver, c.sender, false);
            }
            SCOPED_TRACE(std::to_string(c.bitrate) + (data == &zeros ? " zeros" : " random"));
            EXPECT_TRUE(exact.exact());
            ASSERT_FALSE(lazy.exact());
            EXPECT_EQ(lazy.frameCount(), exact.frameCount());
            EXPECT_LT(lazy.nowUs(), exact.nowUs());  // without the data's stuff bits
            // a limit the bounds decide leaves the bits uncounted
            EXPECT_TRUE(lazy.endsAfter(lazy.nowUs() - 1));
            EXPECT_FALSE(lazy.endsAfter(exact.nowUs() * 2));
            EXPECT_FALSE(lazy.exact());
            // one between them is told exactly, counting them
            EXPECT_FALSE(lazy.endsAfter(exact.nowUs()));
            EXPECT_TRUE(lazy.exact());
            EXPECT_DOUBLE_EQ(lazy.nowUs(), exact.nowUs());
            EXPECT_TRUE(lazy.endsAfter(exact.nowUs() - 0.001));
        }
    }
    // a timeline that keeps its frames is exact whatever it was asked
    CanTimeline kept(500000, true, false);
    kept.later(random, plain, ecu, true);
    EXPECT_TRUE(kept.exact());
    EXPECT_EQ(kept.frames().size(), 1u + 1 + 585);
}

// The TransferData requests of an image (counter one up, the next stretch of
// one buffer) are kept as runs while uncounted; counted, every request of a
// run counts with its own counter and bytes: runs past counter FF, a short
// last request and requests that break the run give the exact time.
TEST(IsoTp, uncountedRunsOfTransferData_giveTheExactTimeWhenCounted) {
    const Bytes image = pseudoRandomBytes(300 * 64 + 17, 11);
    IsoTpEnd tester{0x7E0}, ecu{0x7E8}, other{0x7E1};
    CanTimeline exact(500000, false), lazy(500000, false, false);
    auto send = [&](const MessageBytes &m, const IsoTpEnd &from) {
        exact.message(m, from, ecu, true);
        lazy.later(m, from, ecu, true);
    };
    uint8_t counter = 0xF0;
    for (std::size_t at = 0; at < image.size(); at += 64, ++counter) {
        const std::size_t n = std::min<std::size_t>(64, image.size() - at);
        send(MessageBytes({0x36, counter}, image.data() + at, n), tester);
        if (at == 64 * 100) send(MessageBytes({0x36, counter}, image.data() + at, n), other);  // breaks the run
        if (at == 64 * 200) ++counter;  // so does a counter that skips
    }
    ASSERT_FALSE(lazy.exact());
    EXPECT_EQ(lazy.frameCount(), exact.frameCount());
    lazy.countAll();
    EXPECT_DOUBLE_EQ(lazy.nowUs(), exact.nowUs());
}

// Frames counted before are taken from the interface's cache of counts: a
// frame of the same identifier and length but other data must still count
// its own stuff bits.
TEST(CanTimelineCounts, framesOfOneHeaderWithOtherData_eachTakeTheirOwnTime) {
    CanHeaderCache cache;
    const CanFrame a{0x7E8, false, hex("30 00 00")}, b{0x7E8, false, hex("00 00 00")}, c{0x7E8, false, hex("FF 0F F0")};
    ASSERT_NE(canFrameBits(a), canFrameBits(b));
    for (int round = 0; round < 3; ++round) {
        CanTimeline line(500000, false, true, &cache);
        for (const CanFrame *f : {&a, &b, &a, &c, &b}) {
            const double before = line.nowUs();
            EXPECT_DOUBLE_EQ(line.frame(*f, 0, false) - before, canFrameBits(*f) * 2.0) << toHex(f->data);
        }
    }
}

TEST(IsoTp, paddingAndAddressBytes) {
    IsoTpEnd tester{0x6F1}, ecu{0x640};
    tester.addressByte = 0x40;
    ecu.addressByte = 0xF1;
    tester.padded = ecu.padded = true;
    CanTimeline line(500000, true);
    line.message(hex("22 F1 90 01 02 03"), tester, ecu, true);     // 6 bytes: one frame with the address byte
    line.message(hex("2E F1 90 01 02 03 04"), tester, ecu, true);  // 7: too long for one
    ASSERT_EQ(line.frames().size(), 4u);
    EXPECT_EQ(line.frames()[0].frame.data, hex("40 06 22 F1 90 01 02 03"));
    EXPECT_EQ(line.frames()[1].frame.data, hex("40 10 07 2E F1 90 01 02"));
    EXPECT_EQ(line.frames()[2].frame.data, hex("F1 30 00 00 AA AA AA AA"));
    EXPECT_EQ(line.frames()[3].frame.data, hex("40 21 03 04 AA AA AA AA"));
}

class Bus : public Harness {
protected:
    void TearDown() override {
        setEnv("HALVEN_SIM_CANDUMP", "");
        setEnv("HALVEN_SIM_PCAP", "");
        setEnv("HALVEN_SIM_KLINE_LOG", "");
        Harness::TearDown();
        for (const std::string &p : files) std::filesystem::remove(p);
    }
    std::string capture(const char *variable, const std::string &name) {
        files.push_back(tempPath(name));
        setEnv(variable, files.back());
        return files.back();
    }
    // The modelled bus time of the last command.
    double busUs() { return lastCall("_HvPostCommand")["busUs"].get<double>(); }
    std::vector<std::string> files;
};

TEST_F(Bus, segmentDownloadOf256KiB_isTheHandCountOfItsFrames) {
    const std::string candump = capture("HALVEN_SIM_CANDUMP", "256k.log");
    sim().reset();
    Bytes delta = readDataFile("P_Delta.pro");
    patchCanIds(delta, 0x7E0, 0x7E8);
    prepare("C01", "C2", delta);
    ASSERT_TRUE(post(221, 1, 500, hex("10 02")).answered());
    post(221, 1, 500, hex("27 01"));
    ASSERT_TRUE(post(221, 1, 500, hex("27 02 4B 78 96 E1")).answered());
    const std::size_t before = candumpFrames(candump).size();
    ASSERT_EQ(post(221, 1, 500, hex("34 00 44 00 00 00 00 00 04 00 00")).data(), hex("74 20 04 02"));
    double total = busUs();
    Bytes file, image;
    uint32_t state = 1;
    for (int block = 1; block <= 256; ++block) {
        appendBe(file, 1026, 2);
        file.push_back(0x36);
        file.push_back(static_cast<uint8_t>(block));
        for (int i = 0; i < 1024; ++i) {
            state = state * 1103515245u + 12345u;
            image.push_back(static_cast<uint8_t>(state >> 23));
        }
        file.insert(file.end(), image.end() - 1024, image.end());
    }
    ASSERT_EQ(post(221, 3, 30000, file).data(), hex("76 00"));
    total += busUs();
    ASSERT_EQ(post(221, 1, 500, hex("37")).data(), hex("77"));
    total += busUs();
    Bytes written(image.size());
    sim().readMemory("engine-can", 0, written.data(), static_cast<int32_t>(written.size()));
    ASSERT_EQ(written, image);

    // By hand: RequestDownload (11 bytes) is a first frame, a flow control, a
    // consecutive frame of 6 bytes, and its answer a single frame of 5;
    // each TransferData of 1026 bytes a first frame, a flow control, 145
    // consecutive frames of 8 bytes and one of 6, and its answer 76 n a
    // single frame of 3; RequestTransferExit and 77 single frames of 2.
    std::vector<CanFrame> frames = candumpFrames(candump);
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(before));
    ASSERT_EQ(frames.size(), 4u + 256 * (1 + 1 + 146 + 1) + 2);  // 38150
    const double plainBits = (111 + 71 + 95 + 87) + 256.0 * (111 + 71 + 145 * 111 + 95 + 71) + 2 * 63;
    double stuffBits = 0;
    for (const CanFrame &f : frames) stuffBits += canFrameBits(f) - (47 + 8 * static_cast<double>(f.data.size()));
    // no ECU response time, no adapter latency: the bus time is that of the
    // frames alone, 2 us a bit at 500 kbit/s, exact to the microsecond
    EXPECT_NEAR(total, (plainBits + stuffBits) * 2, 3);
    EXPECT_NEAR(plainBits * 2, 8.4198e6, 100);
    // random bytes stuff about one bit in twenty (5.4 a frame here), which
    // gives the 8.89 s of a count with average stuffing, within 1 %
    EXPECT_GT(stuffBits / frames.size(), 4.5);
    EXPECT_LT(stuffBits / frames.size(), 6.5);
    EXPECT_NEAR(total / 1e6, 8.89, 0.089);
}

TEST_F(Bus, canExchange_chargesResponseTimeLatencyAndFlowControl) {
    const std::string candump = capture("HALVEN_SIM_CANDUMP", "exchange.log");
    sim().reset();
    ASSERT_TRUE(sim().loadProfile(R"({"adapterLatencyUs": 100, "ecus":[{"name":"e","type":"uds",
        "dids":{"F190":"ascii:WDORNAKSIM0000001"}, "responseDelayMs": 3, "isoTp": {"flowControlUs": 40}}]})"));
    Bytes delta = readDataFile("P_Delta.pro");
    patchCanIds(delta, 0x7E0, 0x7E8);
    prepare("C01", "C2", delta);
    ASSERT_EQ(post(221, 1, 500, hex("22 F1 90")).data().size(), 20u);
    std::vector<CanFrame> frames = candumpFrames(candump);
    // request 03 22 F1 90 after the adapter's latency; 3 ms later the answer's
    // first frame; the interface's flow control after its latency; two
    // consecutive frames
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[2].data, hex("30 00 00"));
    double expected = 100 + 82 * 2 + 3000 + canFrameBits(frames[1]) * 2 + 100 + canFrameBits(frames[2]) * 2 +
                      canFrameBits(frames[3]) * 2 + canFrameBits(frames[4]) * 2;
    EXPECT_NEAR(busUs(), expected, 1);
    // a first frame from the tester waits for the ECU's flow control
    post(221, 1, 500, hex("2E F1 90 01 02 03 04 05 06"));
    EXPECT_GT(busUs(), 100 + 3000 + 40);
}

TEST_F(Bus, klineRequest_chargesP3P4AndTheEcusP2AndIsLogged) {
    const std::string log = capture("HALVEN_SIM_KLINE_LOG", "kline.log");
    sim().reset();
    ASSERT_TRUE(sim().loadProfile(R"({"ecus":[{"name":"e","type":"kwp","address":"0x10","localIds":{"01":"AA"}}]})"));
    Bytes amber = readDataFile("P_Amber.68K");  // P2 50, P3 55, P4 5 ms, 10400 baud
    patchAddress(amber, 0x10);
    prepare("K07", "K1", amber, 2);
    ASSERT_TRUE(post(221, 1, 5000, hex("10 F1")).answered());
    // the fast wake-up: 50 ms pattern, StartCommunication (5 bytes, P4
    // between them), the ECU after P2 min 25 ms with C1 EF 8F (7 bytes)
    const double byteUs = 10e6 / 10400;
    EXPECT_NEAR(busUs(), 50000 + 5 * byteUs + 4 * 5000 + 25000 + 7 * byteUs, 1);
    ASSERT_EQ(post(221, 2, 1000, hex("10 F1 21 01")).data(), hex("61 01 AA"));
    // P3 55 ms after the last answer, 82 10 F1 21 01 A5 with P4 5 ms between
    // the bytes, 25 ms, the answer 83 F1 10 61 01 AA 90: 117.5 ms in all
    EXPECT_NEAR(busUs(), 55000 + 6 * byteUs + 5 * 5000 + 25000 + 7 * byteUs, 1);
    EXPECT_NEAR(busUs(), 117500, 1);
    std::vector<std::string> lines = readLines(log);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find(" kline0 W fast-init"), std::string::npos);
    EXPECT_EQ(lines[3].substr(lines[3].find(')')), ") kline0 T 82 10 F1 21 01 A5");
    EXPECT_EQ(lines[4].substr(lines[4].find(')')), ") kline0 E 83 F1 10 61 01 AA 90");
    // an ECU whose bytes come further apart than P1 (20 ms) is not heard
    ASSERT_TRUE(sim().loadProfile(R"({"ecus":[{"name":"e","type":"kwp","address":"0x10","byteGapMs":21}]})"));
    prepare("K07", "K1", amber, 2);
    post(221, 1, 5000, hex("10 F1"));
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 3E")).errorCode, kErrNoAnswer);
}

TEST(Capture, pcapAndCandumpHoldEachFrameWithItsTime) {
    const std::string pcap = tempPath("writer.pcap"), candump = tempPath("writer.log"), kline = tempPath("writer.kl");
    {
        BusCapture capture;
        capture.open(pcap, candump, kline);
        capture.can(1.4, CanFrame{0x7E0, false, {0x02, 0x10, 0x03}});
        capture.can(1000000.0, CanFrame{0x18DA10F1, true, {0x02, 0x3E, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}});
        capture.kline(2500000.0, TimedKLineEntry{0, 0, 'T', hex("81 10 F1 81 03"), ""});
        capture.kline(2600000.0, TimedKLineEntry{0, 0, 'T', hex("10"), "5"});
    }
    Bytes file;
    {
        std::ifstream in(pcap, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(file.size(), 24u + 2 * 32);
    // little-endian global header: magic, 2.4, snapshot 65535, link type 227 (SocketCAN)
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), hex("D4 C3 B2 A1 02 00 04 00"));
    EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 24), hex("FF FF 00 00 E3 00 00 00"));
    auto le = [&](std::size_t at) {
        return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    uint32_t s1 = le(24), us1 = le(28), s2 = le(56), us2 = le(60);
    EXPECT_EQ((s2 - s1) * 1000000LL + us2 - us1, 1000000 - 1);  // 1.4 us is written as 1
    EXPECT_EQ(le(32), 16u);
    EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 56), hex("00 00 07 E0 03 00 00 00 02 10 03 00 00 00 00 00"));
    EXPECT_EQ(Bytes(file.begin() + 72, file.begin() + 80), hex("98 DA 10 F1 08 00 00 00"));  // extended flag
    std::vector<std::string> lines = readLines(candump);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(lines[0].find(')')), ") can0 7E0#021003");
    EXPECT_EQ(lines[1].substr(lines[1].find(')')), ") can0 18DA10F1#023E00AAAAAAAAAA");
    EXPECT_EQ(lines[0].size(), std::string("(1700000000.000001) can0 7E0#021003").size());
    std::vector<std::string> k = readLines(kline);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].substr(k[0].find(')')), ") kline0 T 81 10 F1 81 03");
    EXPECT_EQ(k[1].substr(k[1].find(')')), ") kline0 T@5 10");
    for (const std::string &p : {pcap, candump, kline}) std::filesystem::remove(p);
}

}  // namespace
}  // namespace dornak::sim::test

// The simulated bus as a host developer sees it in Wireshark: a UDS session
// and a segment download through the exported functions, captured by the
// simulated interface as pcap (SocketCAN) and candump log. Natively tshark
// decodes the capture (ISO-TP and UDS on 0x7E0 / 0x7E8): no frame may be
// malformed, every service of the session must be decoded with its data, and
// the TransferData payloads must reassemble to the image.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "host_os.h"
#include "loaded_library.h"
#include "srecord_file.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

const Bytes kAddressing{0xE0, 0x07, 0xE8, 0x07};

// Sets a variable; an empty value removes it.
void setEnvironment(const char *name, const std::string &value) {
    if (value.empty())
        host::unsetEnvironment(name);
    else
        host::setEnvironment(name, value);
}

std::string toHex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes fromHex(const std::string &text) {
    Bytes bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return bytes;
}

struct Frame {
    uint32_t id = 0;  // with bit 31 for a 29-bit identifier
    Bytes data;
    int64_t us = 0;
    bool operator==(const Frame &o) const { return id == o.id && data == o.data && us == o.us; }
};

// The records of a little-endian pcap file of link type 227 (SocketCAN).
std::vector<Frame> readPcap(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le = [&](std::size_t at) {
        return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24);
    };
    std::vector<Frame> frames;
    EXPECT_GE(f.size(), 24u);
    if (f.size() < 24 || le(0) != 0xA1B2C3D4 || le(20) != 227) {
        ADD_FAILURE() << path << " is not a SocketCAN pcap file";
        return frames;
    }
    for (std::size_t at = 24; at + 16 <= f.size();) {
        uint32_t length = le(at + 8);
        if (at + 16 + length > f.size() || length < 8) break;
        const uint8_t *p = f.data() + at + 16;
        Frame frame;
        frame.us = int64_t(le(at)) * 1000000 + le(at + 4);
        frame.id = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        frame.data.assign(p + 8, p + 8 + std::min<uint32_t>(p[4], 8));
        frames.push_back(frame);
        at += 16 + length;
    }
    return frames;
}

// candump -L lines: "(seconds.microseconds) can0 ID#DATA".
std::vector<Frame> readCandump(const std::string &path) {
    std::ifstream in(path);
    std::vector<Frame> frames;
    for (std::string line; std::getline(in, line);) {
        long long seconds = 0, micros = 0;
        char id[16] = {}, data[24] = {};
        if (std::sscanf(line.c_str(), "(%lld.%lld) can0 %15[0-9A-F]#%23[0-9A-F]", &seconds, &micros, id, data) < 3) {
            ADD_FAILURE() << "candump line " << line;
            continue;
        }
        Frame frame;
        frame.us = seconds * 1000000 + micros;
        frame.id = uint32_t(std::stoul(id, nullptr, 16)) | (std::strlen(id) == 8 ? 0x80000000u : 0);
        frame.data = fromHex(data);
        frames.push_back(frame);
    }
    return frames;
}

class CaptureApi : public HostTest {
protected:
    void SetUp() override {
        const std::string stem =
            (std::filesystem::temp_directory_path() /
             ("dornak_capture_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
                .string();
        pcap = stem + ".pcap";
        candump = stem + ".log";
        imagePath = stem + ".s19";
        setEnvironment("HALVEN_SIM_PCAP", pcap);
        setEnvironment("HALVEN_SIM_CANDUMP", candump);
        HostTest::SetUp();  // resets the simulated interface, which starts both captures
        if (HasFatalFailure()) return;
        uint32_t state = 17;
        auto bytes = [&state](std::size_t n) {
            Bytes b(n);
            for (uint8_t &x : b) x = uint8_t((state = state * 1103515245u + 12345u) >> 23);
            return b;
        };
        segments = {{0x00010000, bytes(2500)}, {0x00030000, bytes(700)}};
        writeSrecordFile(imagePath, segments);
    }
    void TearDown() override {
        HostTest::TearDown();
        setEnvironment("HALVEN_SIM_PCAP", "");
        setEnvironment("HALVEN_SIM_CANDUMP", "");
        if (sim != nullptr) sim->reset();  // closes the captures
        for (const std::string &p : {pcap, candump, imagePath}) std::filesystem::remove(p);
    }

    // One exchange of the session, kept with its answer.
    void send(const Bytes &request) {
        Bytes answer(256, 0);
        int32_t n = library->writeAndRead(kAddressing.data(), int32_t(kAddressing.size()), request.data(),
                                          int32_t(request.size()), answer.data(), int32_t(answer.size()), 1000);
        ASSERT_GT(n, 0) << toHex(request) << "\n" << sim->log();
        answer.resize(size_t(n));
        ASSERT_NE(answer[0], 0x7F) << toHex(request) << " answered " << toHex(answer);
        messages.push_back(request);
        messages.push_back(answer);
    }
    // A UDS session with a request of each kind the ECU serves, then a
    // segment download of both segments and an ECU reset.
    void runSessionAndDownload() {
        ASSERT_EQ(library->changeComLine(17), 0);
        ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
        for (const Bytes &r : std::vector<Bytes>{{0x10, 0x03},
                                                 {0x22, 0xF1, 0x90},
                                                 {0x19, 0x02, 0xFF},
                                                 {0x14, 0xFF, 0xFF, 0xFF},
                                                 {0x3E, 0x00},
                                                 {0x10, 0x02},
                                                 {0x27, 0x01}}) {
            send(r);
            if (HasFatalFailure()) return;
        }
        const Bytes &seed = messages.back();
        const uint8_t constant[4] = {0x5A, 0x5A, 0xA5, 0xA5};
        Bytes key{0x27, 0x02};
        for (int i = 0; i < 4; ++i) key.push_back(uint8_t(seed[2 + size_t(i)] ^ constant[i]));
        for (const Bytes &r :
             std::vector<Bytes>{key,
                                {0x2E, 0x01, 0x00, 0xAB, 0xCD},
                                {0x31, 0x01, 0xFF, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}}) {
            send(r);
            if (HasFatalFailure()) return;
        }
        const char descriptor[] = "Target$FullUDS$DFI$00";
        DORNAK_OPERATION operation = library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor),
                                                                  int32_t(sizeof descriptor - 1), imagePath.c_str());
        ASSERT_NE(operation, nullptr);
        int32_t status = 1, progress = 0, value = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (status == 1 && std::chrono::steady_clock::now() < deadline) {
            value = library->getOperationStatus(operation, &status, &progress);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(status, 2) << value << "\n" << sim->log();
        for (const ImageSegment &s : segments) {
            Bytes request{0x34, 0x00, 0x44};
            for (int shift = 24; shift >= 0; shift -= 8) request.push_back(uint8_t(s.address >> shift));
            for (int shift = 24; shift >= 0; shift -= 8) request.push_back(uint8_t(s.data.size() >> shift));
            messages.push_back(request);
            messages.push_back({0x74, 0x20, 0x04, 0x02});
            uint8_t counter = 1;
            for (std::size_t at = 0; at < s.data.size(); at += 1024, ++counter) {
                Bytes td{0x36, counter};
                td.insert(td.end(), s.data.begin() + long(at),
                          s.data.begin() + long(std::min(at + 1024, s.data.size())));
                messages.push_back(td);
                messages.push_back({0x76, counter});
            }
            messages.push_back({0x37});
            messages.push_back({0x77});
        }
        send({0x11, 0x01});
    }

    std::string pcap, candump, imagePath;
    std::vector<ImageSegment> segments;
    std::vector<Bytes> messages;  // every request and answer in bus order
};

TEST_F(CaptureApi, pcapAndCandump_holdTheSameFramesInBusOrder) {
    runSessionAndDownload();
    if (HasFatalFailure()) return;
    std::vector<Frame> fromPcap = readPcap(pcap), fromCandump = readCandump(candump);
    // 2500 bytes are 3 TransferData messages, 700 one: 4 x (first frame,
    // flow control, consecutive frames, answer) among the session's frames
    ASSERT_GT(fromPcap.size(), (2500 + 700) / 7);
    EXPECT_EQ(fromPcap, fromCandump);
    for (std::size_t i = 1; i < fromPcap.size(); ++i) {
        // each frame at least one frame's time (47 bits at 2 us) after the one before
        ASSERT_GE(fromPcap[i].us - fromPcap[i - 1].us, 94) << "frame " << i;
        ASSERT_TRUE(fromPcap[i].id == 0x7E0 || fromPcap[i].id == 0x7E8) << std::hex << fromPcap[i].id;
    }
}

#if !defined(_WIN32)

// Runs tshark on the capture with ISO-TP on the identifiers used and UDS
// above it; the packets as JSON with the raw bytes of each layer.
json decodeWithTshark(const std::string &pcap) {
    const std::string command =
        "tshark -r '" + pcap + "' -o iso15765.can.ids:2016,2024 -d iso15765.subdissector,uds -T json -x 2>/dev/null";
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return json();
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    int status = pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "tshark (Debian package tshark, installed by scripts/install-deps.sh) exited with " << status;
        return json();
    }
    return json::parse(text, nullptr, false);
}

// Every value of the key anywhere below the node.
void collect(const json &node, const std::string &key, std::vector<json> &out) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (it.key() == key) out.push_back(it.value());
            collect(it.value(), key, out);
        }
    } else if (node.is_array()) {
        for (const json &child : node) collect(child, key, out);
    }
}

std::string field(const json &layer, const std::string &key) {
    std::vector<json> values;
    collect(layer, key, values);
    return values.empty() || !values[0].is_string() ? "" : values[0].get<std::string>();
}

TEST_F(CaptureApi, tshark_decodesTheSessionAndReassemblesTheImage) {
    runSessionAndDownload();
    if (HasFatalFailure()) return;
    json packets = decodeWithTshark(pcap);
    ASSERT_TRUE(packets.is_array()) << "no JSON from tshark";
    ASSERT_EQ(packets.size(), readPcap(pcap).size());

    // no frame malformed, no expert error, every frame read as ISO-TP
    std::vector<json> uds;  // the UDS layers in bus order, with their raw bytes
    std::vector<Bytes> decoded;
    for (const json &packet : packets) {
        const json &layers = packet["_source"]["layers"];
        ASSERT_FALSE(layers.contains("_ws.malformed")) << packet.dump();
        std::vector<json> severities;
        collect(layers, "_ws.expert.severity", severities);
        for (const json &s : severities) EXPECT_LT(std::stoul(s.get<std::string>()), 0x00800000u) << packet.dump();
        ASSERT_TRUE(layers.contains("iso15765")) << packet.dump();
        if (!layers.contains("uds")) continue;
        uds.push_back(layers["uds"]);
        decoded.push_back(fromHex(layers["uds_raw"][0].get<std::string>()));
    }
    // every message of the session, request and answer, decoded whole
    ASSERT_EQ(decoded.size(), messages.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(toHex(decoded[i]), toHex(messages[i])) << "message " << i;
        char sid[8];
        std::snprintf(sid, sizeof sid, "0x%02x", messages[i][0] & 0xBF);
        EXPECT_EQ(field(uds[i], "uds.sid"), sid) << "message " << i;
        EXPECT_EQ(field(uds[i], "uds.reply"), (messages[i][0] & 0x40) ? "0x01" : "0x00") << "message " << i;
    }
    // and each service with the data it carries
    struct Expect {
        std::size_t message;
        const char *field, *value;
    } expects[] = {
        {0, "uds.dsc.type", "0x03"},
        {2, "uds.rdbi.data_identifier", "0xf190"},
        {3, "uds.rdbi.data_record", "57:44:4f:52:4e:41:4b:53:49:4d:30:30:30:30:30:30:31"},
        {4, "uds.rdtci.type", "0x02"},
        {12, "uds.sa.type", "0x01"},
        {13, "uds.sa.seed", "11:22:33:44"},
        {14, "uds.sa.key", "4b:78:96:e1"},
        {16, "uds.wdbi.data_identifier", "0x0100"},
        {16, "uds.wdbi.data_record", "ab:cd"},
        {18, "uds.rc.identifier", "0xff00"},
        {20, "uds.rd.memory_address", "0x0000000000010000"},
        {20, "uds.rd.memory_size", "0x00000000000009c4"},
        {21, "uds.rd.max_number_of_block_length", "0x0000000000000402"},
        {22, "uds.td.block_sequence_counter", "1"},
        {messages.size() - 2, "uds.er.type", "0x01"},
    };
    for (const Expect &e : expects) {
        ASSERT_LT(e.message, uds.size());
        EXPECT_EQ(field(uds[e.message], e.field), e.value) << e.field << " of message " << e.message;
    }
    // the TransferData payloads after each RequestDownload give the image
    std::vector<ImageSegment> reassembled;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i][0] == 0x34) {
            reassembled.push_back({uint32_t(std::stoul(field(uds[i], "uds.rd.memory_address"), nullptr, 16)), {}});
        } else if (decoded[i][0] == 0x36 && !reassembled.empty()) {
            reassembled.back().data.insert(reassembled.back().data.end(), decoded[i].begin() + 2, decoded[i].end());
        }
    }
    ASSERT_EQ(reassembled.size(), segments.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
        EXPECT_EQ(reassembled[s].address, segments[s].address);
        EXPECT_EQ(reassembled[s].data, segments[s].data) << "segment " << s;
    }
}

#endif

}  // namespace
}  // namespace dornak::test

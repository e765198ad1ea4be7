// The simulated interface's reader of transfer-data files (16-bit length,
// one TransferData request each), played into the UDS ECU after a
// RequestDownload, as the segment download sends them.
//
// Input: the segment size of the RequestDownload (16-bit big-endian), then
// the transfer-data file (the rest).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "simulator.h"

using namespace dornak::sim;

namespace {

Bytes dataFile;       // P_Delta.pro with the request and response identifiers
Bytes configuration;  // C_Lodge.68k for line C01 and protocol code C2

Bytes readBeside(const std::string &directory, const char *name) {
    std::ifstream file(directory + name, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "missing data file %s%s\n", directory.c_str(), name);
        std::abort();
    }
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Identifiers most significant byte first into the identifier records of
// subtype 2 (request) and 1 (response), 11-bit identifiers.
void patchIdentifiers(Bytes &file, uint16_t request, uint16_t response) {
    for (size_t pos = 4; pos < file.size();) {
        const uint8_t tag = file[pos];
        const size_t length = tag == 'A' || tag == 'D'                                                           ? 2
                              : tag == 'C'                                                                       ? 6
                              : tag == 'R' || tag == 'V' || tag == 'T' || tag == 'f' || tag == 'P' || tag == 'Q' ? 4
                                                                                                                 : 1;
        if (pos + length > file.size()) break;
        if ((tag == 'P' || tag == 'Q') && (file[pos + 1] == 1 || file[pos + 1] == 2)) {
            const uint16_t id = file[pos + 1] == 2 ? request : response;
            file[pos + 2] = uint8_t(id >> 8);
            file[pos + 3] = uint8_t(id);
        }
        pos += length;
    }
}

struct Answer {
    uint16_t errorPresent = 0;
    uint16_t errorCode = 0;
    Bytes result;
};

Answer post(uint8_t code, uint8_t sub, const Bytes &payload) {
    Simulator &sim = Simulator::instance();
    CommandRecord record{code, sub, 0xAA, 0, 30000, int32_t(payload.size())};
    CommandStatus status{0, 3, 0};
    sim.postCommand(1, &record, &status, payload.empty() ? nullptr : payload.data());
    Answer answer{status.errorPresent, status.errorCode, {}};
    if (status.resultLength > 0) {
        answer.result.resize(status.resultLength);
        ErrorInfo e{};
        sim.fetchResult(1, int32_t(status.resultLength), answer.result.data(), &e);
    }
    return answer;
}

// Byte 5 of an ECU answer: the response service id.
uint8_t responseId(const Answer &a) { return a.result.size() > 5 ? a.result[5] : 0; }

void require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "set-up failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    std::string directory = *argc > 0 ? (*argv)[0] : "";
    directory = directory.substr(0, directory.find_last_of('/') + 1);
    dataFile = readBeside(directory, "P_Delta.pro");
    patchIdentifiers(dataFile, 0x7E0, 0x7E8);
    configuration = readBeside(directory, "C_Lodge.68k");
    require(configuration.size() == 28, "configuration file of 28 bytes");
    const char line[] = "C01", code[] = "C2";
    configuration[6] = uint8_t(line[0]);
    configuration[7] = uint8_t(line[1]);
    configuration[8] = uint8_t(line[2]);
    configuration[13] = uint8_t(code[0]);
    configuration[14] = uint8_t(code[1]);
    return 0;
}

namespace {

// A session on line C01 with the UDS ECU in its programming session and
// unlocked: what a segment download finds before its RequestDownload.
void prepare() {
    Simulator &sim = Simulator::instance();
    sim.reset();
    ErrorInfo e{};
    uint32_t count = 0;
    std::vector<uint8_t> drivers(1540);
    require(sim.createLinkEx() && sim.listDrivers(drivers.data(), 1540, &count) && sim.prepareDevice(1, &e) &&
                sim.openSessionMvci(1, 0) && sim.initInterfaceMvci(1, &e) && sim.selectDevice(1, 0, &e),
            "session");
    uint8_t record[12];
    require(sim.detachEcu(1) && sim.attachEcu(1, 1, record), "attach");
    require(sim.loadProtocolFile(1, 5, configuration.data(), int32_t(configuration.size()), &e) != 0,
            "configuration download");
    require(sim.loadProtocolFile(1, 22, dataFile.data(), int32_t(dataFile.size()), &e) != 0, "protocol download");
    require(responseId(post(221, 1, {0x10, 0x02})) == 0x50, "programming session");
    post(221, 1, {0x27, 0x01});
    require(responseId(post(221, 1, {0x27, 0x02, 0x4B, 0x78, 0x96, 0xE1})) == 0x67, "security access");
}

// Ends an open download the cheap way: out of the programming session and
// back in, unlocked again.
bool reopen() {
    if (responseId(post(221, 1, {0x10, 0x01})) != 0x50 || responseId(post(221, 1, {0x10, 0x02})) != 0x50) return false;
    post(221, 1, {0x27, 0x01});
    return responseId(post(221, 1, {0x27, 0x02, 0x4B, 0x78, 0x96, 0xE1})) == 0x67;
}

bool prepared = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Preparing takes far longer than a play (the profile is parsed again),
    // so the prepared state is kept from one input to the next; a download
    // left open is ended by a session change, and only when that fails is
    // everything prepared again.
    const uint8_t high = size > 0 ? data[0] : 0, low = size > 1 ? data[1] : 1;
    const Bytes download{0x34, 0x00, 0x44, 0x00, 0x01, 0x23, 0x45, 0x00, 0x00, high, low};
    if (!prepared) prepare();
    prepared = true;
    Simulator::instance().clearCallLog();              // it would grow with every input
    if (responseId(post(221, 1, download)) != 0x74) {  // a size of 0 is refused
        prepared = reopen();
        return 0;
    }
    const Bytes file(size > 2 ? data + 2 : data + size, data + size);
    post(221, 3, file);
    if (responseId(post(221, 1, {0x37})) != 0x77) prepared = reopen();
    return 0;
}

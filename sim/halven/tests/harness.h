// Test harness: drives the Simulator through its entry points the way the
// library does (device route, downloads patched like the library patches
// them, commands), without loading the shared library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "can_records.h"
#include "host_os.h"
#include "simulator.h"
#include "util.h"

namespace dornak::sim::test {

// Binary mode keeps each byte as stored, which the patches at fixed offsets rely on. The path is
// relative, so the tests must run from the directory that holds halven_data. A missing file marks
// the test as failed but does not stop it: the caller gets empty Bytes.
inline Bytes readDataFile(const std::string &name) {
    std::ifstream file("halven_data/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing data file " << name;
    std::stringstream text;
    text << file.rdbuf();
    std::string s = text.str();
    return Bytes(s.begin(), s.end());
}

inline Bytes hex(const char *text) { return *fromHex(text); }

// Bytes that stuff CAN frames as random data does, the same for a seed.
inline Bytes pseudoRandomBytes(std::size_t count, uint32_t seed) {
    // The seed is a copy, so the caller's value stays as it was. Each byte comes from bits 23 to
    // 30 of the state, because the low bits of such a generator repeat after few steps. Seed 1
    // gives the state 1103527590 and so 0x83 as the first byte.
    Bytes bytes(count);
    for (uint8_t &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 23);
    }
    return bytes;
}

// Sets an environment variable; an empty value removes it.
inline void setEnv(const char *name, const std::string &value) {
    if (value.empty())
        host::unsetEnvironment(name);
    else
        host::setEnvironment(name, value);
}

// Outcome of one post(). The fixed 5-byte cut in data() fits a single-block answer: 01 10 00 00 05
// C1 EF 8F gives C1 EF 8F. With two blocks the header is 9 bytes long, so such tests compare
// result instead.
struct Reply {
    uint16_t errorPresent = 0;
    uint16_t errorCode = 0;
    Bytes result;
    // Success is code 1, not 0, so a default Reply does not count as answered. A broadcast is
    // answered although its result is empty.
    bool answered() const { return errorPresent == 0 && errorCode == 1; }
    // The data after the 5-byte header of an ECU answer.
    Bytes data() const { return result.size() >= 5 ? Bytes(result.begin() + 5, result.end()) : Bytes{}; }
};

// K-line file patches as the library makes them.
inline void patchAddress(Bytes &file, uint8_t address) {
    static const char digits[] = "0123456789ABCDEF";
    // Only the first "XX" is replaced, so a second call on the same file finds no placeholder
    // there. Writing i + 1 < size instead of i < size - 1 avoids an unsigned wrap when the file is
    // empty.
    for (std::size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 'X' && file[i + 1] == 'X') {
            file[i] = static_cast<uint8_t>(digits[address >> 4]);
            file[i + 1] = static_cast<uint8_t>(digits[address & 0xF]);
            return;
        }
}
// Writes exactly five columns, right-aligned and without the terminator: 300 becomes "  300". The
// value may therefore have at most five characters.
inline void writeRight(Bytes &file, std::size_t at, int32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%5d", value);
    for (int i = 0; i < 5; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(text[i]);
}
inline void patchBaud(Bytes &file, int32_t baud) {
    // The file is a table of 45-byte lines, line feed included, with the baud rate in columns 29
    // to 33. Every rate is changed, because the parser refuses a file whose lines disagree.
    for (std::size_t line = 0; line * 45 < file.size(); ++line) {
        std::size_t c = line * 45 + 29;
        // A '-' stands where a line has no rate, and "    5" belongs to the five-baud address
        // line. Both must survive, or the parser would refuse the file or lose the slow
        // initialisation.
        bool keep = file[c] == '-' || (file[c] == ' ' && file[c + 1] == ' ' && file[c + 2] == ' ' &&
                                       file[c + 3] == ' ' && file[c + 4] == '5');
        if (!keep) writeRight(file, c, baud);
    }
}
inline void patchTiming(Bytes &file, char letter, char digit, int32_t value) {
    for (std::size_t line = 0; line * 45 < file.size(); ++line) {
        std::size_t c = line * 45;
        // A timing line is known by its letter in column 0 and its digit in column 5, as in
        // "Ptime2", together with the N in column 14.
        if (file[c] == letter && file[c + 5] == digit && file[c + 14] == 'N') {
            // The value fills columns 6 to 10, so the M lands directly behind it.
            writeRight(file, c + 6, value);
            file[c + 11] = 'M';
        }
    }
}

// Calls visit(pos) at each record of a CAN protocol file after its 4-byte
// header, with the record lengths the interface reads them with (a byte that
// is no record tag is stepped over); stops at a record that runs past the
// end. Returns whether extended identifiers are on after the last record.
template <typename Visit>
inline bool forEachCanRecord(const Bytes &file, Visit visit) {
    bool extended = false;
    for (std::size_t pos = 4; pos < file.size();) {
        uint8_t tag = file[pos];
        std::size_t length = can_records::recordLength(tag, extended);
        if (pos + std::max<std::size_t>(length, 1) > file.size()) break;
        if (length != 0) {
            if (tag == 'f' && file[pos + 1] == can_records::kOptionExtendedIds) extended = file[pos + 2] != 0;
            visit(pos);
        }
        pos += std::max<std::size_t>(length, 1);
    }
    return extended;
}

// CAN file patches: identifiers most significant byte first into the records
// of subtype 1 (response) and 2 (request), with the final identifier width.
inline void patchCanIds(Bytes &file, uint32_t request, uint32_t response) {
    std::size_t requestAt = 0, responseAt = 0;
    bool extended = forEachCanRecord(file, [&](std::size_t pos) {
        if (file[pos] != 'P' && file[pos] != 'Q') return;
        if (file[pos + 1] == can_records::kIdRequest) requestAt = pos + 2;
        if (file[pos + 1] == can_records::kIdResponse) responseAt = pos + 2;
    });
    std::size_t n = extended ? 4 : 2;
    for (std::size_t i = 0; i < n; ++i) {
        file[requestAt + i] = static_cast<uint8_t>(request >> (8 * (n - 1 - i)));
        file[responseAt + i] = static_cast<uint8_t>(response >> (8 * (n - 1 - i)));
    }
}
// Sets the data byte of option record `subtype`, or the value of timing record `subtype`.
inline void patchCanRecord(Bytes &file, uint8_t tag, uint8_t subtype, uint16_t value) {
    forEachCanRecord(file, [&](std::size_t pos) {
        if (file[pos] != tag || file[pos + 1] != subtype) return;
        file[pos + 2] = static_cast<uint8_t>(value & 0xFF);
        if (tag == 'T') file[pos + 3] = static_cast<uint8_t>(value >> 8);
    });
}

// The Simulator is one shared instance, so it is reset before and after each test to keep sessions
// and profiles from leaking into the next. Tests normally call prepare() and then post().
class Harness : public ::testing::Test {
protected:
    void SetUp() override { sim().reset(); }
    void TearDown() override { sim().reset(); }
    static Simulator &sim() { return Simulator::instance(); }

    // A failed ASSERT leaves only this function, not the test that called it, so later steps still
    // run.
    void openSession() {
        ErrorInfo e{};
        uint32_t count = 0;
        std::vector<uint8_t> drivers(1540);
        ASSERT_TRUE(sim().createLinkEx());
        ASSERT_TRUE(sim().listDrivers(drivers.data(), 1540, &count));
        ASSERT_TRUE(sim().prepareDevice(1, &e));
        ASSERT_TRUE(sim().openSessionMvci(1, 0));
        ASSERT_TRUE(sim().initInterfaceMvci(1, &e));
        ASSERT_TRUE(sim().selectDevice(1, 0, &e));
    }
    bool loadFile(int32_t kind, const Bytes &file, ErrorInfo *error = nullptr) {
        ErrorInfo e{};
        bool ok = sim().loadProtocolFile(1, kind, file.data(), static_cast<int32_t>(file.size()), &e) != 0;
        if (error != nullptr) *error = e;
        return ok;
    }
    Bytes configuration(const char line[4], const char code[3]) {
        Bytes file = readDataFile("C_Lodge.68k");
        // The line code goes to bytes 6 to 8 and the protocol code to 13 and 14, without
        // terminators. The length must stay 28, as the parser refuses 27 and 29.
        file[6] = static_cast<uint8_t>(line[0]);
        file[7] = static_cast<uint8_t>(line[1]);
        file[8] = static_cast<uint8_t>(line[2]);
        file[13] = static_cast<uint8_t>(code[0]);
        file[14] = static_cast<uint8_t>(code[1]);
        return file;
    }
    // Session, attach, configuration and protocol file: ready for commands.
    void prepare(const char line[4], const char code[3], const Bytes &protocolFile, int32_t attachKind = 1) {
        openSession();
        uint8_t record[12];
        ASSERT_TRUE(sim().detachEcu(1));
        ASSERT_TRUE(sim().attachEcu(attachKind, 1, record));
        ASSERT_TRUE(loadFile(5, configuration(line, code)));
        // CAN files begin with 'h' and are loaded as kind 22, K-line files as kind 4. The
        // configuration, kind 5, has been loaded before.
        int32_t kind = protocolFile.size() >= 4 && protocolFile[0] == 'h' ? 22 : 4;
        ErrorInfo e{};
        ASSERT_TRUE(loadFile(kind, protocolFile, &e)) << "error " << e.errorCode;
    }
    Reply post(uint8_t code, uint8_t sub, int32_t timeoutMs, const Bytes &payload) {
        CommandRecord record{code, sub, 0xAA, 0, timeoutMs, static_cast<int32_t>(payload.size())};
        // No field starts as 1, so a command that leaves the status untouched does not count as
        // answered.
        CommandStatus status{0, 3, 0};
        sim().postCommand(1, &record, &status, payload.empty() ? nullptr : payload.data());
        Reply reply{status.errorPresent, status.errorCode, {}};
        // The command reports only the length; the bytes are fetched in a second call, into a
        // buffer already resized to that length.
        if (status.resultLength > 0) {
            reply.result.resize(status.resultLength);
            ErrorInfo e{};
            EXPECT_TRUE(sim().fetchResult(1, static_cast<int32_t>(status.resultLength), reply.result.data(), &e));
        }
        return reply;
    }
    nlohmann::json config() { return nlohmann::json::parse(sim().configJson()); }
    // The last call-log record of the entry point `fn`.
    nlohmann::json lastCall(const std::string &fn) {
        std::istringstream log(sim().callLog());
        // The log holds one JSON object per line. Later matches overwrite earlier ones, and the
        // result stays a JSON null when the function was not called.
        nlohmann::json found;
        for (std::string line; std::getline(log, line);) {
            auto record = nlohmann::json::parse(line);
            if (record["fn"] == fn) found = record;
        }
        return found;
    }
};

}  // namespace dornak::sim::test

// Parsers of the downloaded files: the shipped files, the library's patches,
// and broken or cut-off input, which is refused without reading past it.
#include <gtest/gtest.h>

#include "harness.h"
#include "protocol_files.h"

namespace dornak::sim::test {
namespace {

// Null means that the parse succeeded. The pointer leads into the result itself, so it is valid
// only as long as that result lives.
template <typename T>
const FileError *errorOf(const ParseResult<T> &r) {
    return std::get_if<FileError>(&r);
}

// The tests below loop over these lists. A file added here must have 10400 baud, W5 of 300 and an
// unpatched address, and each shorter prefix of it must be refused.
const char *const kKLineFiles[] = {"P_Amber.68K", "P_Birch.68k", "P_Cedar.68K", "P_Ember.68K",  "P_Fjord.68k",
                                   "P_Grove.68K", "P_Heath.68k", "P_Inlet.68K", "P_Juniper.68k"};
// A file added here must carry the timings and options that shippedFiles_parse looks for.
const char *const kCanFiles[] = {"P_Delta.pro",  "P_Kestrel.pro", "P_Larch.pro", "P_Maple.pro",
                                 "P_Nettle.pro", "P_Osprey.pro",  "P_Pine.pro"};

TEST(ConfigurationFile, patchedForKLineAndCan_parses) {
    // given the shipped file patched as for line code 7 / K1 and for C01 / C2
    Bytes k = readDataFile("C_Lodge.68k"), c = k;
    // The size is checked first because the patches below write at fixed offsets. Byte 6 is left
    // alone for the K-line case, since the stored file already has K there.
    ASSERT_EQ(k.size(), 28u);
    k[7] = '0', k[8] = '7', k[13] = 'K', k[14] = '1';
    c[6] = 'C', c[7] = '0', c[8] = '1', c[13] = 'C', c[14] = '2';
    // when parsed
    auto kline = std::get<LineConfiguration>(parseLineConfiguration(k.data(), k.size()));
    // std::get throws if the parser refused the file, so a refusal fails the test here without a
    // check of its own.
    auto can = std::get<LineConfiguration>(parseLineConfiguration(c.data(), c.size()));
    // then
    EXPECT_FALSE(kline.canLine);
    EXPECT_EQ(kline.klineCode, 7);
    EXPECT_EQ(kline.protocolCode, "K1");
    EXPECT_TRUE(can.canLine);
    EXPECT_EQ(can.canLineName, "C01");
    EXPECT_EQ(can.protocolCode, "C2");
}

TEST(ConfigurationFile, refusals) {
    Bytes stored = readDataFile("C_Lodge.68k");
    // The last two characters of bytes go to 13 and 14, the ones before them to at onwards.
    // "C03C2" at 6 puts C03 into bytes 6 to 8 and C2 into 13 and 14. Code 41 is for well-formed
    // fields that are unknown or do not fit together, code 40 for text that breaks the format.
    struct Case {
        const char *what;
        std::size_t at;
        const char *bytes;
        int32_t code;
    } cases[] = {
        {"unpatched K00 / --", 0, "", 41},
        {"unknown K-line code 05", 7, "05K1", 41},  // bytes 7-8 and, as the library writes them, 13-14 below
        {"K-line code with a CAN protocol", 7, "07C2", 41},
        {"unknown CAN line", 6, "C03C2", 41},
        {"CAN line with a K-line protocol", 6, "C01K1", 41},
        {"line field neither K nor C", 6, "X07K1", 40},
        {"digits broken", 7, "0AK1", 40},
    };
    for (const Case &c : cases) {
        Bytes file = stored;
        std::string b = c.bytes;
        // An empty string leaves the stored file as it is, which tests the unpatched placeholders.
        if (!b.empty()) {
            std::size_t lineBytes = b.size() - 2;
            for (std::size_t i = 0; i < lineBytes; ++i) file[c.at + i] = static_cast<uint8_t>(b[i]);
            file[13] = static_cast<uint8_t>(b[lineBytes]);
            file[14] = static_cast<uint8_t>(b[lineBytes + 1]);
        }
        auto r = parseLineConfiguration(file.data(), file.size());
        // This must be an ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(errorOf(r), nullptr) << c.what;
        EXPECT_EQ(errorOf(r)->code, c.code) << c.what;
    }
    // A file of 27 or 29 bytes (sent unpatched by the library) is malformed.
    Bytes shorter(stored.begin(), stored.end() - 1), longer = stored;
    longer.push_back('\n');
    EXPECT_EQ(errorOf(parseLineConfiguration(shorter.data(), shorter.size()))->code, 40);
    EXPECT_EQ(errorOf(parseLineConfiguration(longer.data(), longer.size()))->code, 40);
}

TEST(KLineProtocolFile, shippedFiles_parseWithTheirTable) {
    for (const char *name : kKLineFiles) {
        Bytes file = readDataFile(name);
        auto r = parseKLineProtocol(file.data(), file.size());
        // The message is evaluated only when the assertion fails, and then errorOf(r) is not null,
        // so reading the reason is valid.
        ASSERT_EQ(errorOf(r), nullptr) << name << ": " << errorOf(r)->reason;
        const auto &p = std::get<KLineProtocol>(r);
        EXPECT_EQ(p.baud, 10400) << name;
        EXPECT_EQ(p.w5, 300) << name;
        EXPECT_FALSE(p.ecuAddress.has_value()) << name;  // "XX" until patched
    }
    // The loop checks only what the files share. Heath stands for the variant with several ECUs
    // and five-baud initialisation, which sets the mode, the init and the address line.
    Bytes heath = readDataFile("P_Heath.68k");
    auto p = std::get<KLineProtocol>(parseKLineProtocol(heath.data(), heath.size()));
    EXPECT_EQ(p.fileId, "HEATH");
    EXPECT_EQ(p.protocolCode, "O2");
    EXPECT_EQ(p.mode, KLineMode::Multi);
    EXPECT_EQ(p.init, KLineInit::FiveBaud);
    EXPECT_TRUE(p.hasAddressLine);
}

TEST(KLineProtocolFile, libraryPatches_areRead) {
    // given P_Birch.68k with address 0x33, W5 12000, P2 300 and 9600 baud
    Bytes file = readDataFile("P_Birch.68k");
    patchAddress(file, 0x33);
    // 12000 fills all five columns, the widest value the field can take, while 300 below needs
    // padding.
    patchTiming(file, 'W', '5', 12000);
    patchTiming(file, 'P', '2', 300);
    patchBaud(file, 9600);
    // when parsed
    auto p = std::get<KLineProtocol>(parseKLineProtocol(file.data(), file.size()));
    // then the values and the five-baud address line survive
    EXPECT_EQ(p.ecuAddress, 0x33);
    EXPECT_EQ(p.w5, 12000);
    EXPECT_EQ(p.p2, 300);
    // P3 was not patched, so its stored value shows that patchTiming changed only the line it was
    // asked for.
    EXPECT_EQ(p.p3, 55);
    EXPECT_EQ(p.baud, 9600);
}

TEST(KLineProtocolFile, brokenPatches_areRefused) {
    Bytes stored = readDataFile("P_Amber.68K");
    // Offsets are line * 45 + column, with lines counted from zero: 45 * 3 + 29 is the baud field
    // of the fourth line. Offset 44 is the line feed that ends the first one. A value written at
    // column 7 instead of 6 runs into column 11, behind the field.
    struct Case {
        const char *what;
        std::size_t at;
        const char *text;
    } cases[] = {
        {"baud written over the PROTO line's -", 29, "10400"},
        {"one timing line with another baud rate", 45 * 3 + 29, " 9600"},
        {"timing value written one column too far right", 45 * 1 + 7, "  300"},
        {"timing value not a number", 45 * 1 + 6, "  3x0"},
        {"address not hex", 45 * 7 + 6, "1G"},
        {"line feed replaced", 44, " "},
        {"unknown key", 45 * 2, "Qtime1"},
    };
    for (const Case &c : cases) {
        Bytes file = stored;
        // The text overwrites bytes in place, so the file keeps its length and only its content
        // can cause the refusal.
        for (std::size_t i = 0; c.text[i] != '\0'; ++i) file[c.at + i] = static_cast<uint8_t>(c.text[i]);
        auto r = parseKLineProtocol(file.data(), file.size());
        ASSERT_NE(errorOf(r), nullptr) << c.what;
        EXPECT_EQ(errorOf(r)->code, 40) << c.what;
    }
}

TEST(CanProtocolFile, shippedFiles_parse) {
    for (const char *name : kCanFiles) {
        Bytes file = readDataFile(name);
        auto r = parseCanProtocol(file.data(), file.size());
        ASSERT_EQ(errorOf(r), nullptr) << name << ": " << errorOf(r)->reason;
        const auto &p = std::get<CanProtocol>(r);
        // EXPECT rather than ASSERT lets one run report every missing record.
        for (uint8_t t : {2, 4, 5, 11}) EXPECT_TRUE(p.timings.count(t)) << name;
        for (uint8_t o : {0, 1, 3, 4, 6}) EXPECT_TRUE(p.options.count(o)) << name;
    }
    // Maple covers the wide form: identifiers above 11 bits take four bytes each, and one file
    // serves two protocol codes.
    Bytes maple = readDataFile("P_Maple.pro");
    auto m = std::get<CanProtocol>(parseCanProtocol(maple.data(), maple.size()));
    EXPECT_TRUE(m.extendedIds);
    EXPECT_EQ(m.requestId, 0x18DA10F1u);
    EXPECT_EQ(m.responseId, 0x18DAF110u);
    EXPECT_EQ(m.protocolCodes, (std::vector<std::string>{"C6", "C7"}));
    // Pine covers the short form with an application number of its own.
    Bytes pine = readDataFile("P_Pine.pro");
    auto p = std::get<CanProtocol>(parseCanProtocol(pine.data(), pine.size()));
    EXPECT_EQ(p.application, 2);
    EXPECT_EQ(p.requestId, 0x750u);
}

TEST(CanProtocolFile, libraryPatches_areRead) {
    // given P_Nettle.pro with request 0x6F1 / response 0x640, P2 400 (0x0190,
    // low byte first) and extended addressing to 0x40
    Bytes file = readDataFile("P_Nettle.pro");
    // The order of these calls is free, as each walks the file from its start and none changes the
    // length.
    patchCanIds(file, 0x6F1, 0x640);
    patchCanRecord(file, 'T', 5, 0x0190);
    patchCanRecord(file, 'f', 6, 0x40);
    patchCanRecord(file, 'f', 1, 3);
    // when parsed
    auto p = std::get<CanProtocol>(parseCanProtocol(file.data(), file.size()));
    // then
    EXPECT_EQ(p.requestId, 0x6F1u);
    EXPECT_EQ(p.responseId, 0x640u);
    // 400 shows that the low byte is read first; the other order would give 0x9001, which is
    // 36865.
    EXPECT_EQ(p.timing(5, 0), 400);
    EXPECT_EQ(p.option(1), 3);
    EXPECT_EQ(p.option(6), 0x40);
}

TEST(CanProtocolFile, brokenFiles_areRefused) {
    Bytes delta = readDataFile("P_Delta.pro");
    // 11-bit identifier record carrying 0x0FE0: too wide.
    Bytes wide = delta;
    // 0xFE0 still fits the two bytes of the record but exceeds 0x7FF, the largest 11-bit
    // identifier.
    patchCanIds(wide, 0xFE0, 0x7E8);
    // Extended identifiers switched on after the identifier records.
    Bytes late = delta;
    // Inserted before the last byte, so the file still ends with its end mark and only the late
    // record can be at fault. The record sets option 0 to 1 when the identifiers have already been
    // read in two bytes.
    late.insert(late.end() - 1, {'f', 0x00, 0x01, 0x00});
    Bytes unknownTag = delta;
    unknownTag.insert(unknownTag.end() - 1, 'Z');
    // Dropping the one-byte end mark leaves all records whole, so this tests that the mark itself
    // is required.
    Bytes noEnd(delta.begin(), delta.end() - 1);
    for (const Bytes *file : {&wide, &late, &unknownTag, &noEnd}) {
        auto r = parseCanProtocol(file->data(), file->size());
        ASSERT_NE(errorOf(r), nullptr);
        EXPECT_EQ(errorOf(r)->code, 40);
    }
}

TEST(ProtocolFiles, everyCutOffPrefix_isRefusedWithoutReadingPastIt) {
    // Each prefix is copied into a buffer of exactly its size, so that a read
    // beyond it shows under AddressSanitizer.
    for (const char *name : kKLineFiles) {
        Bytes file = readDataFile(name);
        // The loop stops one byte short of the full file, which would parse. It starts at 0, where
        // data() may be null, so the parsers must check the length before they read.
        for (std::size_t n = 0; n < file.size(); ++n) {
            std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
            EXPECT_NE(errorOf(parseKLineProtocol(prefix.data(), n)), nullptr) << name << " cut at " << n;
        }
    }
    for (const char *name : kCanFiles) {
        Bytes file = readDataFile(name);
        for (std::size_t n = 0; n < file.size(); ++n) {
            std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
            EXPECT_NE(errorOf(parseCanProtocol(prefix.data(), n)), nullptr) << name << " cut at " << n;
        }
    }
}

TEST(ProtocolFiles, mutatedFiles_neverReadPastTheirEnd) {
    // Deterministic byte changes, insertions and deletions; each result is
    // parsed from a buffer of exactly its size (AddressSanitizer guards it).
    uint32_t state = 12345;
    // The state runs on across all files and rounds, so adding a file or a call of next() changes
    // every input after it. The shift drops the lowest bits, which repeat after few steps and
    // would make the small remainders below follow a pattern.
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    std::vector<const char *> names(std::begin(kKLineFiles), std::end(kKLineFiles));
    names.insert(names.end(), std::begin(kCanFiles), std::end(kCanFiles));
    names.push_back("C_Lodge.68k");
    for (const char *name : names) {
        Bytes stored = readDataFile(name);
        // 17 files with 300 rounds give 5100 inputs. Each goes to all three parsers, so each
        // parser also sees files of the other kinds.
        for (int round = 0; round < 300; ++round) {
            Bytes file = stored;
            // One to four edits are made. Deletions can empty the file, and the check then ends
            // the loop before the next remainder would divide by zero.
            for (uint32_t edits = 1 + next() % 4; edits > 0 && !file.empty(); --edits) {
                std::size_t at = next() % file.size();
                switch (next() % 3) {
                case 0:
                    file[at] = static_cast<uint8_t>(next());
                    break;
                case 1:
                    // The new byte goes before position at, so the stored last byte is never
                    // followed by an inserted one.
                    file.insert(file.begin() + static_cast<long>(at), static_cast<uint8_t>(next()));
                    break;
                default:
                    file.erase(file.begin() + static_cast<long>(at));
                    break;
                }
            }
            // Erasing and inserting can leave spare capacity in file, where a read past the end
            // could go unnoticed; the copy has none of that history. The results are ignored
            // because a changed file may still be valid.
            std::vector<uint8_t> exact(file.begin(), file.end());
            (void)parseLineConfiguration(exact.data(), exact.size());
            (void)parseKLineProtocol(exact.data(), exact.size());
            (void)parseCanProtocol(exact.data(), exact.size());
        }
    }
}

}  // namespace
}  // namespace dornak::sim::test

// Every failure names its cause: each case breaks one thing of a host's set-up
// (a data file, a maker library, the ECU's answer, the flash file, the call
// order), runs the exported call that meets it, and checks the result code
// that hosts rely on and the debug line that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_os.h"
#include "loaded_library.h"
#include "sim_control.h"
#include "srecord_file.h"

namespace fs = std::filesystem;

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kHalven = host::libraryFile("Halven");
const std::string kFrelmat = host::libraryFile("Frelmat");

// The library's folder for one case: everything of out/ with the case's
// change, and the library's debug lines going to a file in it.
struct Bed {
    fs::path folder;
    std::unique_ptr<LoadedLibrary> library;

    std::string path(const std::string &name) const { return (folder / name).string(); }
    std::string debugText(const char *name = "debug.txt") const {
        std::ifstream in(folder / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Polls a flash operation to its end; its final value.
    int32_t finish(DORNAK_OPERATION operation) const {
        if (operation == nullptr) return -999;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int32_t status = 0, progress = 0;
            const int32_t value = library->getOperationStatus(operation, &status, &progress);
            if (status != 1) return value;
            if (std::chrono::steady_clock::now() > deadline) return -999;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    int32_t canLine(uint8_t type) const {
        if (int32_t r = library->openSession(); r != 0) return r;
        if (int32_t r = library->changeComLine(17); r != 0) return r;
        return library->bindProtocol(&type, 1);
    }
    // A converted-file download of the file at source on CAN line 17.
    int32_t convertedDownload(const std::string &source) const {
        if (int32_t r = canLine(3); r != 0) return r;
        return finish(library->performTransferData(nullptr, 0, source.c_str()));
    }
    std::string writeFile(const std::string &name, const std::string &text) const {
        std::ofstream(folder / name, std::ios::binary) << text;
        return path(name);
    }
};

struct CauseCase {
    const char *name;
    std::function<void(Bed &)> arrange;  // before the library is loaded
    std::function<int32_t(Bed &)> call;  // the failing call
    int32_t expected;
    std::function<std::string(const Bed &)> cause;  // text of the debug line
    const char *file = "debug.txt";                 // where the cause is written
};

void PrintTo(const CauseCase &c, std::ostream *out) { *out << c.name; }

const uint8_t kCanAddressing[] = {0xE0, 0x07, 0xE8, 0x07};

int32_t canExchange(Bed &bed) {
    const uint8_t request[] = {0x3E, 0x00};
    uint8_t answer[16];
    return bed.library->writeAndRead(kCanAddressing, 4, request, 2, answer, sizeof answer, 1000);
}

const CauseCase kCases[] = {
    {"missingConfigurationFile", [](Bed &b) { fs::remove(b.folder / "C_Lodge.68k"); },
     [](Bed &b) { return b.canLine(3) != 0 ? -999 : canExchange(b); }, DORNAK_BUSY,
     [](const Bed &b) { return "DORNAK - cannot read " + b.path("C_Lodge.68k") + ": "; }},
    {"missingProtocolFile", [](Bed &b) { fs::remove(b.folder / "P_Delta.pro"); },
     [](Bed &b) { return b.canLine(3) != 0 ? -999 : canExchange(b); }, DORNAK_BUSY,
     [](const Bed &b) { return "DORNAK - cannot read " + b.path("P_Delta.pro") + ": "; }},
    {"missingConverter", [](Bed &b) { fs::remove(b.folder / kFrelmat); },
     [](Bed &b) { return b.convertedDownload(b.writeFile("image.s19", "S00600004844521B\n")); }, -9,
     [](const Bed &b) { return "DORNAK - cannot load " + b.path(kFrelmat) + ": "; }},
    {"damagedCommunicationLibrary", [](Bed &b) { b.writeFile(kHalven, std::string(4096, 'x')); },
     [](Bed &b) { return b.library->openSession(); }, -3,
     [](const Bed &b) { return "DORNAK - cannot load " + b.path(kHalven) + ": "; }},
    // the converter in the communication library's place loads, but has none of its entry points
    {"missingEntryPoint",
     [](Bed &b) {
         fs::remove(b.folder / kHalven);
         fs::copy_file(b.folder / kFrelmat, b.folder / kHalven);
     },
     [](Bed &b) { return b.library->openSession(); }, -3,
     [](const Bed &b) { return "DORNAK - " + b.path(kHalven) + " has no entry point _HvOpenSession\n"; }},
    // no programming session: the ECU refuses RequestDownload
    {"ecuRefusesRequestDownload", [](Bed &) {},
     [](Bed &b) {
         if (b.canLine(3) != 0 || canExchange(b) <= 0) return -999;
         writeSrecordFile(b.path("image.s19"), {{0x00010000, Bytes(64, 0x5A)}});
         const char descriptor[] = "Target$FullUDS$DFI$00";
         return b.finish(b.library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor),
                                                        int32_t(sizeof descriptor - 1), b.path("image.s19").c_str()));
     },
     -15, [](const Bed &) { return std::string("DORNAK - ECU refused service 34: 7F 34 "); }},
    {"badChecksumSrecord", [](Bed &) {},
     [](Bed &b) {
         return b.convertedDownload(b.writeFile("bad.s19", "S00600004844521B\nS1051000AABB00\nS9030000FC\n"));
     },
     -15, [](const Bed &b) { return "DORNAK - converter error 9 at line 2 of " + b.path("bad.s19") + "\n"; }},
    {"emptyFlashFile", [](Bed &) {}, [](Bed &b) { return b.convertedDownload(b.writeFile("empty.s19", "")); }, -15,
     [](const Bed &b) { return "DORNAK - converter error 6 at line 0 of " + b.path("empty.s19") + "\n"; }},
    {"noSession", [](Bed &) {}, [](Bed &b) { return canExchange(b); }, DORNAK_BUSY,
     [](const Bed &) { return std::string("DORNAK - refused (-2): no session is open\n"); }},
    {"sessionAlreadyOpen", [](Bed &) {}, [](Bed &b) { return b.canLine(3) != 0 ? -999 : b.library->openSession(); },
     DORNAK_BUSY, [](const Bed &) { return std::string("DORNAK - refused (-2): a session is already open\n"); }},
    {"multiFrameUnderCan", [](Bed &) {},
     [](Bed &b) {
         const uint8_t request[] = {0x22, 0xF1, 0x90};
         uint8_t answer[64];
         return b.canLine(3) != 0 ? -999
                                  : b.library->writeAndReadMultipleFrames(Bytes{0xE0, 0x07, 0xE8, 0x07}.data(), 4,
                                                                          request, 3, 2, answer, sizeof answer, 1000);
     },
     DORNAK_BUSY,
     [](const Bed &) {
         return std::string("DORNAK - refused (-2): a multi-frame exchange needs protocol type 1 or 4, not 3\n");
     }},
    // the simulated interface's own profile names a key it does not know: its
    // calls fail, and its trace says why
    {"badSimulatorProfile",
     [](Bed &b) {
         setEnvironment("HALVEN_SIM_PROFILE", b.writeFile("profile.json", R"({"ecu": []})").c_str());
         setEnvironment("HALVEN_SIM_TRACE", b.path("trace.jsonl").c_str());
     },
     [](Bed &b) { return b.library->openSession(); }, -3,
     [](const Bed &) { return std::string("profile.json: unknown key ecu"); }, "trace.jsonl"},
};

class FailureCause : public ::testing::TestWithParam<CauseCase> {
protected:
    void SetUp() override {
        bed.folder =
            fs::temp_directory_path() / ("dornak_cause_" + std::string(GetParam().name) + "_" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(bed.folder);
        for (const auto &entry : fs::directory_iterator(outDirectory()))
            if (entry.is_regular_file()) fs::copy_file(entry.path(), bed.folder / entry.path().filename());
        GetParam().arrange(bed);
        setEnvironment("DORNAK_DEBUG_OUTPUT", bed.path("debug.txt").c_str());
        bed.library = LoadedLibrary::fresh(bed.folder.string() + pathSeparator());
        ASSERT_TRUE(bed.library->loaded());
    }
    void TearDown() override {
        if (bed.library && bed.library->loaded()) bed.library->closeSession();
        bed.library.reset();
        setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
        setEnvironment("HALVEN_SIM_PROFILE", nullptr);
        setEnvironment("HALVEN_SIM_TRACE", nullptr);
        std::error_code ec;
        fs::remove_all(bed.folder, ec);
    }
    Bed bed;
};

TEST_P(FailureCause, resultCodeStays_andTheDebugOutputNamesTheCause) {
    EXPECT_EQ(GetParam().call(bed), GetParam().expected);
    const std::string text = bed.debugText(GetParam().file);
    EXPECT_NE(text.find(GetParam().cause(bed)), std::string::npos) << text;
}

class WorkingHost : public FailureCause {};

// A host whose calls all succeed sees no line at all.
TEST_P(WorkingHost, writesNoDebugLine) {
    ASSERT_EQ(bed.canLine(3), 0);
    EXPECT_GT(canExchange(bed), 0);
    writeSrecordFile(bed.path("image.s19"), {{0x00010000, Bytes(64, 0x5A)}});
    EXPECT_GE(bed.finish(bed.library->performTransferData(nullptr, 0, bed.path("image.s19").c_str())), 0);
    EXPECT_EQ(bed.library->closeSession(), 0);
    EXPECT_EQ(bed.debugText(), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, WorkingHost,
                         ::testing::Values(CauseCase{"sessionExchangeAndFlash", [](Bed &) {}, nullptr, 0, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// A profile text that the simulated interface refuses: its reason is read
// through the control interface, and the profile in force stays.
TEST(SimulatorProfile, refusedText_givesItsReasonThroughTheControlInterface) {
    SimControl &sim = SimControl::get();
    auto errorText = reinterpret_cast<HvSimProfileErrorTextFn>(sim.symbol("HvSimProfileErrorText"));
    ASSERT_NE(errorText, nullptr);
    EXPECT_EQ(sim.loadProfile(R"({"ecus": [], "realtime": true})"), 0);
    char text[256] = {};
    EXPECT_GT(errorText(text, sizeof text), 0);
    EXPECT_STREQ(text, "unknown key realtime");
    sim.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureCause, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dornak::test

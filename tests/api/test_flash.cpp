// Flash downloads end to end through the exported functions: a two-segment
// S-record image made from a binary of the build goes into the simulated
// ECUs by segment download and by block transfer, and their memory must then
// hold exactly the image's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "frelmat_api.h"
#include "host_fixture.h"
#include "host_os.h"
#include "loaded_library.h"
#include "srecord_file.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Points the temporary directory that the library and the converter use at
// a private folder for the scope, to see what a download leaves there.
class ScopedTempDirectory {
public:
    explicit ScopedTempDirectory(const std::filesystem::path &path) : path_(path) {
        std::filesystem::create_directories(path_);
        const char *previous = std::getenv(host::kTempDirectoryVariable);
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        set((path_.string() + pathSeparator()).c_str());
    }
    ~ScopedTempDirectory() {
        if (hadPrevious_) {
            set(previous_.c_str());
        } else {
            unset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // What is left there, except the converter's converted files, which stay by design.
    bool empty() const {
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            if (entry.path().filename().string().rfind("Frelmat_", 0) != 0) return false;
        return true;
    }

private:
    static void set(const char *value) { host::setEnvironment(host::kTempDirectoryVariable, value); }
    static void unset() { host::unsetEnvironment(host::kTempDirectoryVariable); }
    std::filesystem::path path_;
    bool hadPrevious_ = false;
    std::string previous_;
};

class FlashApi : public HostTest {
protected:
    void SetUp() override {
        // the simulated interface dumps the flashed memory here after each download
        memoryDump =
            (std::filesystem::temp_directory_path() /
             ("dornak_flash_dump_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".s19"))
                .string();
        setEnvironment("HALVEN_SIM_MEMORY_OUT", memoryDump.c_str());
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(sim->readMemory, nullptr);
        // The image: two segments cut from the library file itself.
        std::ifstream binary(library->path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 12000u);
        segments = {{0x00010000, Bytes(bytes.begin() + 1000, bytes.begin() + 1000 + 6000)},
                    {0x00030000, Bytes(bytes.begin() + 8000, bytes.begin() + 8000 + 2500)}};
        imagePath = (std::filesystem::temp_directory_path() /
                     ("dornak_flash_api_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".s19"))
                        .string();
        writeSrecordFile(imagePath, segments);
    }
    void TearDown() override {
        HostTest::TearDown();
        unsetEnvironment("HALVEN_SIM_MEMORY_OUT");
        std::filesystem::remove(imagePath);
        std::filesystem::remove(memoryDump);
    }
    static void setEnvironment(const char *name, const char *value) { host::setEnvironment(name, value); }
    static void unsetEnvironment(const char *name) { host::unsetEnvironment(name); }
    std::string memoryDump;
    Bytes exchange(const Bytes &addressing, const Bytes &request) {
        Bytes answer(256, 0);
        int32_t n = library->writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                          int32_t(request.size()), answer.data(), int32_t(answer.size()), 2000);
        answer.resize(n > 0 ? size_t(n) : 0);
        return answer;
    }
    // Polls the operation to its end; the progress never falls while it runs.
    int32_t waitForEnd(DORNAK_OPERATION operation, int32_t &status, int32_t &progress) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t last = 0;
        for (;;) {
            int32_t value = library->getOperationStatus(operation, &status, &progress);
            if (status != 1) return value;
            EXPECT_GE(progress, last);
            last = progress;
            if (std::chrono::steady_clock::now() > deadline) return -999;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Line 17, protocol type 3, programming session and security access, as
    // the simulated UDS ECU asks for them before a download.
    void givenUnlockedUdsLine() {
        const Bytes addressing{0xE0, 0x07, 0xE8, 0x07};
        ASSERT_EQ(library->changeComLine(17), 0);
        ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
        ASSERT_FALSE(exchange(addressing, {0x10, 0x02}).empty()) << sim->log();
        Bytes seed = exchange(addressing, {0x27, 0x01});
        ASSERT_EQ(seed.size(), 6u);
        const uint8_t constant[4] = {0x5A, 0x5A, 0xA5, 0xA5};
        Bytes key{0x27, 0x02};
        for (int i = 0; i < 4; ++i) key.push_back(uint8_t(seed[2 + size_t(i)] ^ constant[i]));
        ASSERT_EQ(exchange(addressing, key), (Bytes{0x67, 0x02}));
    }
    DORNAK_OPERATION startSegmentDownload() {
        const char descriptor[] = "Target$FullUDS$DFI$00";
        return library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor),
                                            int32_t(sizeof descriptor - 1), imagePath.c_str());
    }
    void givenBlockFlashLine() {
        ASSERT_EQ(library->changeComLine(17), 0);
        ASSERT_EQ(library->bindProtocol(Bytes{14}.data(), 1), 0);
        // prepares the interface; the request names the block-flash ECU 0x750 / 0x758
        ASSERT_EQ(library->performInit(Bytes{0x50, 0x07, 0x58, 0x07}.data(), 4, nullptr, 0), -2);
    }
    bool memoryHoldsTheImage(const char *ecu) {
        for (const ImageSegment &s : segments) {
            Bytes memory(s.data.size());
            sim->readMemory(ecu, s.address, memory.data(), int32_t(memory.size()));
            if (memory != s.data) return false;
        }
        return true;
    }
    void expectMemoryHoldsTheImage(const char *ecu) {
        for (const ImageSegment &s : segments) {
            Bytes memory(s.data.size());
            EXPECT_EQ(sim->readMemory(ecu, s.address, memory.data(), int32_t(memory.size())), int32_t(s.data.size()));
            EXPECT_EQ(memory, s.data) << ecu << " at " << std::hex << s.address;
        }
    }
    std::vector<ImageSegment> segments;
    std::string imagePath;

    // Writes the image to a file of its own and runs a block transfer of it
    // to its end; gives the final value and status.
    int32_t blockTransfer(const std::vector<ImageSegment> &image, int32_t *finalStatus = nullptr) {
        const std::string path = imagePath + "." + std::to_string(++imagesWritten) + ".s19";
        writeSrecordFile(path, image);
        DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, path.c_str());
        int32_t status = -1, progress = -1;
        const int32_t value = operation != nullptr ? waitForEnd(operation, status, progress) : -998;
        std::filesystem::remove(path);
        if (finalStatus != nullptr) *finalStatus = status;
        return value;
    }
    // Expects the ECU's memory in [from, to) to hold these bytes, every one
    // of them written, and no other written byte.
    void expectMemoryIs(const char *ecu, uint32_t from, uint32_t to, const std::map<uint32_t, uint8_t> &bytes) {
        Bytes memory(to - from);
        int32_t written = sim->readMemory(ecu, from, memory.data(), int32_t(memory.size()));
        size_t expectedWritten = 0;
        size_t wrong = 0;
        for (const auto &[address, value] : bytes) {
            if (address < from || address >= to) continue;
            ++expectedWritten;
            if (memory[address - from] != value) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "bytes of the image missing or changed in " << std::hex << from << ".." << to;
        EXPECT_EQ(size_t(written), expectedWritten) << "written bytes in " << std::hex << from << ".." << to;
    }
    // A fresh copy of the library on a reset interface, ready for a block transfer.
    void givenFreshBlockFlashLibrary() {
        library.reset();
        sim->reset();
        library = LoadedLibrary::fresh();
        ASSERT_EQ(library->openSession(), 0);
        givenBlockFlashLine();
    }
    int imagesWritten = 0;
};

// The bytes of several images flashed one after the other: later ones win.
std::map<uint32_t, uint8_t> layered(std::initializer_list<std::vector<ImageSegment>> images) {
    std::map<uint32_t, uint8_t> bytes;
    for (const auto &image : images)
        for (const auto &[address, value] : imageBytes(image)) bytes[address] = value;
    return bytes;
}

TEST_F(FlashApi, segmentDownload_writesExactlyTheImage) {
    givenUnlockedUdsLine();
    DORNAK_OPERATION operation = startSegmentDownload();
    ASSERT_NE(operation, nullptr);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(waitForEnd(operation, status, progress), 0) << sim->log();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(progress, 100);
    expectMemoryHoldsTheImage("engine-can");
    EXPECT_EQ(readSrecordBytes(memoryDump), imageBytes(segments));  // the dump holds the image, nothing else
    EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), -14);  // already removed
}

TEST_F(FlashApi, blockTransfer_writesExactlyTheImage) {
    givenBlockFlashLine();
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, imagePath.c_str());
    ASSERT_NE(operation, nullptr);
    // while the transfer holds the library, locking calls are refused at once
    // and the version, which takes no lock, is still read
    int32_t status = -1, progress = -1, value = 0;
    bool refusedWhileRunning = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        value = library->getOperationStatus(operation, &status, &progress);
        if (status != 1 || std::chrono::steady_clock::now() > deadline) break;
        float volts = 0;
        // once frames go out the transfer holds the library (a call that
        // took the library first would make the transfer itself refuse)
        if (!refusedWhileRunning && progress > 0 && library->getAnalogicData(3, &volts) == -2) {
            value = library->getOperationStatus(operation, &status, &progress);
            if (status != 1) break;
            refusedWhileRunning = true;
            EXPECT_EQ(library->getVersion(), 322);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(refusedWhileRunning);
    EXPECT_EQ(value, 0) << sim->log();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(progress, 100);
    expectMemoryHoldsTheImage("block-flash");
    EXPECT_EQ(readSrecordBytes(memoryDump), imageBytes(segments));  // the dump holds the image, nothing else
}

TEST_F(FlashApi, segmentDownloadRefusedByTheEcu_failsWithoutWritingOrLeavingFiles) {
    // given no programming session: the ECU refuses RequestDownload
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    ASSERT_FALSE(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
    const char descriptor[] = "Target$FullUDS$DFI$00";
    ScopedTempDirectory scratch(std::filesystem::path(imagePath).replace_extension(".tmpdir"));
    DORNAK_OPERATION operation = library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor),
                                                              int32_t(sizeof descriptor - 1), imagePath.c_str());
    int32_t status = -1, progress = -1;
    EXPECT_EQ(waitForEnd(operation, status, progress), -15);
    EXPECT_EQ(status, 0);
    Bytes memory(16);
    EXPECT_EQ(sim->readMemory("engine-can", 0x00010000, memory.data(), 16), 0);
    EXPECT_TRUE(scratch.empty());  // the GenericDownload file is gone
}

TEST_F(FlashApi, operationHandles_afterChangeComLine_areUnknown) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, "no-such-file.s19");
    ASSERT_NE(operation, nullptr);
    // while the worker runs the operation it holds the library, and the
    // switch is refused for that moment
    int32_t switched = DORNAK_BUSY;
    for (int i = 0; i < 1000 && switched == DORNAK_BUSY; ++i) {
        switched = library->changeComLine(17);
        if (switched == DORNAK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(switched, 0);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), -14);
    uint8_t buffer[4];
    EXPECT_EQ(library->getOperationResult(operation, buffer, 4), -14);
}

// Each command of a download failing in turn (the interface refusing it):
// the operation then fails; only a command that carries no data and asks
// for no check (the block transfer's preparation of a status request,
// 255/255, and the address sent before the first space check, 255/5, which
// goes again after the write request) may fail without failing it, and then
// the download ends with the whole image in the ECU. It never reports success with the memory short of
// the file, never leaves a temporary file behind and never leaves the
// library locked.
struct SweepCase {
    const char *name;
    bool blockTransfer;
    const char *ecu;
    const char *tolerated;  // "code/sub" of the commands whose failure may end in success, space-separated
};

class FlashCommandSweep : public FlashApi, public ::testing::WithParamInterface<SweepCase> {
protected:
    void given() {
        if (GetParam().blockTransfer) {
            givenBlockFlashLine();
        } else {
            givenUnlockedUdsLine();
        }
    }
    DORNAK_OPERATION start() {
        return GetParam().blockTransfer ? library->performTransferData(nullptr, 0, imagePath.c_str())
                                        : startSegmentDownload();
    }
};

TEST_P(FlashCommandSweep, everyCommandFailingInTurn_neverReportsSuccessWithoutTheImage) {
    // given the number of commands a clean download sends
    given();
    sim->clearCallLog();
    int32_t status = -1, progress = -1;
    ASSERT_EQ(waitForEnd(start(), status, progress), 0);
    const int commands = sim->calls("_HvPostCommand");
    ASSERT_GT(commands, 3);
    library->closeSession();
    const int stride = commands > 40 ? commands / 40 : 1;
    int failed = 0, succeeded = 0;
    for (int failing = 0; failing < commands; failing += stride) {
        SCOPED_TRACE("command " + std::to_string(failing + 1) + " of " + std::to_string(commands) + " refused");
        library.reset();
        sim->reset();
        library = LoadedLibrary::fresh();
        ASSERT_EQ(library->openSession(), 0);
        given();
        ScopedTempDirectory scratch(std::filesystem::path(imagePath).replace_extension(".sweep"));
        // when
        ASSERT_EQ(sim->failAfter("_HvPostCommand", failing, 1, 1, 2), 1);
        int32_t value = waitForEnd(start(), status, progress);
        // then
        std::string refused;
        for (const auto &entry : sim->entries("_HvPostCommand"))
            if (entry.value("injected", false))
                refused = std::to_string(entry.value("code", 0)) + "/" + std::to_string(entry.value("sub", 0));
        if (value == 0 && status == 2) {
            ++succeeded;
            EXPECT_TRUE(memoryHoldsTheImage(GetParam().ecu)) << "success reported without the whole image";
            // The block transfer polls the ECU's state against the clock, so a
            // run can send fewer commands than the clean one and refuse none.
            if (!refused.empty())
                EXPECT_NE((std::string(" ") + GetParam().tolerated + " ").find(" " + refused + " "), std::string::npos)
                    << "success reported although command " << refused << " failed";
        } else {
            ++failed;
            EXPECT_EQ(status, 0);
            EXPECT_LT(value, 0);
        }
        EXPECT_TRUE(scratch.empty());
        float volts = 0;
        EXPECT_EQ(library->getAnalogicData(3, &volts), 0) << "the library stayed locked";
        library->closeSession();
    }
    std::printf("%s: %d commands, %d refused in turn: %d failed, %d ended with the whole image\n", GetParam().name,
                commands, failed + succeeded, failed, succeeded);
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Downloads, FlashCommandSweep,
                         ::testing::Values(SweepCase{"segmentDownload", false, "engine-can", ""},
                                           SweepCase{"blockTransfer", true, "block-flash", "255/255 255/5"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The frame command (255/3) refused by the interface in the write pass, the
// check pass or both: a frame that never reached the ECU fails the transfer.
// The fixture's image has two blocks: 6 frames of 1024 bytes and 24 of 256
// in the first, 3 and 10 in the second.
TEST_F(FlashApi, blockTransfer_frameCommandRefused_failsInWriteAndCheckPass) {
    struct Refusal {
        int32_t skip;
        int32_t count;
    };
    struct Case {
        const char *name;
        std::vector<Refusal> refusals;
    };
    const Case cases[] = {
        {"every frame", {{0, 100000}}},
        {"one write frame", {{2, 1}}},
        {"the check pass of the first block", {{6, 24}}},
        {"the last check frame", {{6 + 24 + 3 + 9, 1}}},
        {"one write frame and the check pass after it", {{2, 1}, {6, 24}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        givenFreshBlockFlashLibrary();
        for (const Refusal &r : c.refusals) sim->failCommand(255, 3, r.skip, r.count, 1, 2);
        int32_t status = -1;
        EXPECT_EQ(blockTransfer(segments, &status), -15);
        EXPECT_EQ(status, 0);
        library->closeSession();
    }
}

// A faulty interposer (or cable) between the library and the simulated
// interface that answers the frame command (255/3) as done without passing
// it on, or passes it on with one byte inverted: the ECU's own checks must
// catch it, so that every run ends with -15 or with the ECU memory equal to
// the image; never success with a wrong memory. Frames of the fixture's
// image: 0-5 write and 6-29 check pass of the first block, 30-32 and 33-42
// of the second.
TEST_F(FlashApi, blockTransfer_silentInterposerFaults_neverSucceedWithWrongMemory) {
    struct Tamper {
        int32_t skip;
        int32_t count;
        int32_t flipAt;  // below 0: dropped
    };
    struct Case {
        const char *name;
        std::vector<Tamper> tampers;
        bool memoryWrong;  // the ECU memory cannot hold the image: the run must fail
    };
    std::vector<Tamper> oneInTen;
    for (int32_t k = 9; k < 43; k += 10) oneInTen.push_back({k, 1, -1});
    const Case cases[] = {
        {"forwards no frame", {{0, 100000, -1}}, true},
        {"drops one frame in ten", oneInTen, false},
        {"drops the first write frame", {{0, 1, -1}}, true},
        {"drops a middle write frame", {{3, 1, -1}}, true},
        {"drops the last write frame of a block", {{5, 1, -1}}, true},
        {"drops a write frame of the second block", {{31, 1, -1}}, true},
        {"drops the first check frame", {{6, 1, -1}}, false},
        {"drops a middle check frame", {{17, 1, -1}}, false},
        {"drops the last check frame of the first block", {{29, 1, -1}}, false},
        {"drops the last check frame", {{42, 1, -1}}, false},
        {"drops the whole check pass", {{6, 24, -1}}, false},
        {"flips a data byte of a write frame", {{1, 1, 100}}, true},
        {"flips the last data byte of a write frame", {{5, 1, 6 + 879}}, true},
        {"flips an address byte of a write frame", {{2, 1, 2}}, true},
        {"flips a data byte of a check frame", {{10, 1, 50}}, false},
        {"flips an address byte of a check frame", {{40, 1, 3}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        givenFreshBlockFlashLibrary();
        for (const Tamper &t : c.tampers) sim->tamperCommand(255, 3, t.skip, t.count, t.flipAt);
        int32_t status = -1;
        const int32_t value = blockTransfer(segments, &status);
        if (value == 0) {
            EXPECT_EQ(status, 2);
            EXPECT_TRUE(memoryHoldsTheImage("block-flash")) << "success reported with the ECU memory wrong";
        } else {
            EXPECT_EQ(value, -15);
            EXPECT_EQ(status, 0);
        }
        if (c.memoryWrong) EXPECT_EQ(value, -15);
        // the tampering did take place
        int tampered = 0;
        for (const auto &entry : sim->entries("_HvPostCommand"))
            if (entry.value("dropped", false) || entry.contains("flipped")) ++tampered;
        EXPECT_GT(tampered, 0);
        library->closeSession();
    }
}

// The address before the first space check may be refused without ending
// the transfer, since it goes again after the write request; a refusal of
// that second one ends it.
TEST_F(FlashApi, blockTransfer_addressCommandRefused_onlyTheSecondIsFatal) {
    const struct {
        const char *name;
        int32_t skip;
        int32_t expected;
    } cases[] = {{"the first address", 0, 0}, {"the address after the write request", 1, -15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        givenFreshBlockFlashLibrary();
        sim->failCommand(255, 5, c.skip, 1, 1, 2);
        EXPECT_EQ(blockTransfer(segments), c.expected);
        if (c.expected == 0) expectMemoryHoldsTheImage("block-flash");
        library->closeSession();
    }
}

// A second image leaves the first where it is: the space check and erase of
// its first block refer to its own base address, not to the one the ECU
// kept from the first transfer.
TEST_F(FlashApi, blockTransfer_imagesOneAfterTheOther_bothStayWhole) {
    givenBlockFlashLine();
    const std::vector<ImageSegment> second{{0x00200000, patternBytes(3000, 7)}};
    ASSERT_EQ(blockTransfer(segments), 0) << sim->log();
    ASSERT_EQ(blockTransfer(second), 0);
    expectMemoryIs("block-flash", 0x00000000, 0x00210000, layered({segments, second}));
    EXPECT_EQ(readSrecordBytes(memoryDump), layered({segments, second}));
}

// Data that the 24-bit address command cannot reach, or below the base
// address, is refused with -15 before anything of the transfer is sent, so
// nothing flashed before is erased.
TEST_F(FlashApi, blockTransfer_imageTheCommandsCannotAddress_isRefusedBeforeAnyErase) {
    givenBlockFlashLine();
    ASSERT_EQ(blockTransfer(segments), 0);
    const struct {
        const char *name;
        std::vector<ImageSegment> image;
    } cases[] = {
        {"above 16 MiB", {{0x01030000, patternBytes(2000, 3)}}},
        {"reaching past 16 MiB", {{0x00FFFF00, patternBytes(512, 4)}}},
        {"a far second block above 16 MiB", {{0x00030000, patternBytes(100, 5)}, {0x01000000, patternBytes(100, 6)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clearCallLog();
        int32_t status = -1;
        EXPECT_EQ(blockTransfer(c.image, &status), -15);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(sim->calls("_HvPostCommand"), 0) << sim->log();
        expectMemoryIs("block-flash", 0x00010000, 0x00040000, imageBytes(segments));
        expectMemoryIs("block-flash", 0x00FF0000, 0x01040000, {});
    }
}

// Layouts whose units the plan must get right, each into a fresh ECU: blocks
// far apart within 16 MiB (one base address, units counted from it), and a
// block boundary inside a unit (the converter starts a block at each 64 KiB
// window, while the units count from an unaligned base), where the second
// block must not erase what the first one wrote into their shared unit.
TEST_F(FlashApi, blockTransfer_layouts_writeExactlyTheImage) {
    const struct {
        const char *name;
        std::vector<ImageSegment> image;
    } cases[] = {
        {"far blocks",
         {{0x00000100, patternBytes(700, 1)},
          {0x00FF0000, patternBytes(1500, 2)},
          {0x00FFFC00, patternBytes(1024, 3)}}},
        {"a block boundary inside a unit", {{0x0001FE00, patternBytes(0x400, 4)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        givenFreshBlockFlashLibrary();
        ASSERT_EQ(blockTransfer(c.image), 0) << sim->log();
        EXPECT_EQ(readSrecordBytes(memoryDump), imageBytes(c.image));
        Bytes memory(c.image.back().data.size());
        sim->readMemory("block-flash", c.image.back().address, memory.data(), int32_t(memory.size()));
        EXPECT_EQ(memory, c.image.back().data);
        library->closeSession();
    }
}

// Data of an earlier download that lies in the gap between two segments of a
// block stays: only units that hold bytes of the image are erased.
TEST_F(FlashApi, blockTransfer_gapBetweenSegments_isNotErased) {
    givenBlockFlashLine();
    const std::vector<ImageSegment> inTheGap{{0x00010400, patternBytes(1024, 1)}};
    const std::vector<ImageSegment> around{{0x00010000, patternBytes(1024, 2)}, {0x00010800, patternBytes(1024, 3)}};
    ASSERT_EQ(blockTransfer(inTheGap), 0);
    ASSERT_EQ(blockTransfer(around), 0) << sim->log();
    expectMemoryIs("block-flash", 0x00000000, 0x00020000, layered({inTheGap, around}));
}

// A re-flash of changed data over segments with a gap and not aligned to the
// 1 KiB units: every unit that the new data touches is erased first (also
// the one that a misaligned segment reaches into), none other.
TEST_F(FlashApi, blockTransfer_reflashOverGapsAndMisalignment_leavesExactlyTheNewImage) {
    givenBlockFlashLine();
    const std::vector<ImageSegment> neighbour{{0x00010700, patternBytes(16, 1)}};
    auto layout = [](uint32_t seed) {
        return std::vector<ImageSegment>{{0x00010200, patternBytes(1024, seed)},
                                         {0x00010A00, patternBytes(512, seed + 1)},
                                         {0x00011000, patternBytes(0x600, seed + 2)}};
    };
    ASSERT_EQ(blockTransfer(neighbour), 0);
    ASSERT_EQ(blockTransfer(layout(10)), 0) << sim->log();
    ASSERT_EQ(blockTransfer(layout(20)), 0) << sim->log();
    expectMemoryIs("block-flash", 0x00000000, 0x00020000, layered({neighbour, layout(20)}));
    // and over the fixture's image, changed in every byte
    std::vector<ImageSegment> changed = segments;
    for (ImageSegment &segment : changed)
        for (uint8_t &b : segment.data) b = uint8_t(~b);
    ASSERT_EQ(blockTransfer(segments), 0);
    ASSERT_EQ(blockTransfer(changed), 0) << sim->log();
    expectMemoryIs("block-flash", 0x00020000, 0x00040000, imageBytes(changed));
    expectMemoryIs("block-flash", 0x00000000, 0x00020000, layered({neighbour, layout(20), {changed[0]}}));
}

// The converter holds the whole image while it is open: the block transfer
// closes it when it ends, with success or not.
TEST_F(FlashApi, blockTransfer_closesTheConvertersImage) {
    void *converter = openLibrary(testbedDirectory() + host::libraryFile("Frelmat"));
    ASSERT_NE(converter, nullptr);
    using BlockCountFn = int32_t(FM_CALL *)();
    auto blockCount = reinterpret_cast<BlockCountFn>(librarySymbol(converter, "_FmToyotaBlockCount"));
    ASSERT_NE(blockCount, nullptr);
    givenBlockFlashLine();
    EXPECT_EQ(blockTransfer(segments), 0);
    EXPECT_LE(blockCount(), 0) << "the image is still open";
    sim->failCommand(221, 1, 3, 1, 1, 2);
    EXPECT_EQ(blockTransfer(segments), -15);
    EXPECT_LE(blockCount(), 0) << "the image is still open after a failure";
    closeLibrary(converter);
}

// A handle stays unknown once its operation has been collected, even when the
// next operation's object takes the same memory.
TEST_F(FlashApi, staleHandle_afterCollection_isUnknown) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    ASSERT_FALSE(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
    uint8_t buffer[64];
    int32_t status = -1, progress = -1;
    DORNAK_OPERATION previous = nullptr;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, imagePath.c_str());
        ASSERT_NE(operation, nullptr);
        // a converted-file download ends with 12 result bytes and waits to be collected
        ASSERT_EQ(waitForEnd(operation, status, progress), 12) << sim->log();
        if (previous != nullptr) {
            EXPECT_EQ(library->getOperationStatus(previous, &status, &progress), -14);
            EXPECT_EQ(library->getOperationResult(previous, buffer, sizeof buffer), -14);
        }
        EXPECT_EQ(library->getOperationResult(operation, buffer, sizeof buffer), 0);  // not taken by the stale calls
        EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), -14);
        previous = operation;
    }
}

// An image of 16 MiB, far beyond what 30 s of a CAN bus carry, goes out in
// the one converted-file command: its time-out grows with the bytes.
TEST_F(FlashApi, convertedDownload_16MiB_succeeds) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    ASSERT_FALSE(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
    const std::vector<ImageSegment> image{{0x00000000, patternBytes(16u << 20, 9)}};
    const std::string path = imagePath + ".16MiB.s19";
    writeSrecordFile(path, image);
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, path.c_str());
    ASSERT_NE(operation, nullptr);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(waitForEnd(operation, status, progress), 12);
    EXPECT_EQ(status, 2);
    std::filesystem::remove(path);
    Bytes memory(image[0].data.size());
    EXPECT_EQ(sim->readMemory("engine-can", 0, memory.data(), int32_t(memory.size())), int32_t(memory.size()));
    EXPECT_TRUE(memory == image[0].data);
}

// A temporary directory that cannot take the segment's file fails the
// download with -3 at the first attempt, instead of trying name after name
// with the library held.
TEST_F(FlashApi, segmentDownload_unwritableTemporaryDirectory_failsAtOnce) {
    givenUnlockedUdsLine();
    const std::string missing = (std::filesystem::path(imagePath).replace_extension(".missing") / "sub").string();
    const char *variable = host::kTempDirectoryVariable;
    const char *saved = std::getenv(variable);
    const std::string previous = saved != nullptr ? saved : "";
    setEnvironment(variable, (missing + pathSeparator()).c_str());
    const auto started = std::chrono::steady_clock::now();
    DORNAK_OPERATION operation = startSegmentDownload();
    int32_t status = -1, progress = -1;
    const int32_t value = waitForEnd(operation, status, progress);
    const auto took = std::chrono::steady_clock::now() - started;
    if (saved != nullptr) {
        setEnvironment(variable, previous.c_str());
    } else {
        unsetEnvironment(variable);
    }
    EXPECT_EQ(value, -3);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace dornak::test

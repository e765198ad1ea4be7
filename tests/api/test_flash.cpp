// Flash downloads end to end through the exported functions: a two-segment
// S-record image made from a binary of the build goes into the simulated
// ECUs by segment download and by block transfer, and their memory must then
// hold exactly the image's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "loaded_library.h"
#include "host_fixture.h"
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
        const char *previous = std::getenv(kVariable);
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
#if defined(_WIN32)
    static constexpr const char *kVariable = "TMP";
    static void set(const char *value) { _putenv_s(kVariable, value); }
    static void unset() { _putenv_s(kVariable, ""); }
#else
    static constexpr const char *kVariable = "TMPDIR";
    static void set(const char *value) { setenv(kVariable, value, 1); }
    static void unset() { unsetenv(kVariable); }
#endif
    std::filesystem::path path_;
    bool hadPrevious_ = false;
    std::string previous_;
};

class FlashApi : public HostTest {
protected:
    void SetUp() override {
        // the simulated interface dumps the flashed memory here after each download
        memoryDump = (std::filesystem::temp_directory_path() /
                      ("dornak_flash_dump_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                       ".s19"))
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
    static void setEnvironment(const char *name, const char *value) {
#if defined(_WIN32)
        _putenv_s(name, value);
#else
        setenv(name, value, 1);
#endif
    }
    static void unsetEnvironment(const char *name) {
#if defined(_WIN32)
        _putenv_s(name, "");
#else
        unsetenv(name);
#endif
    }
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
};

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
    DORNAK_OPERATION operation =
        library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor), int32_t(sizeof descriptor - 1),
                                     imagePath.c_str());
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
// the operation then fails, or, where the procedure does not judge that
// command, ends with the whole image in the ECU. It never reports success
// with the memory short of the file, never leaves a temporary file behind
// and never leaves the library locked.
struct SweepCase {
    const char *name;
    bool blockTransfer;
    const char *ecu;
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
        if (value == 0 && status == 2) {
            ++succeeded;
            EXPECT_TRUE(memoryHoldsTheImage(GetParam().ecu)) << "success reported without the whole image";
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
    std::printf("%s: %d commands, %d refused in turn: %d failed, %d ended with the whole image\n",
                GetParam().name, commands, failed + succeeded, failed, succeeded);
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Downloads, FlashCommandSweep,
                         ::testing::Values(SweepCase{"segmentDownload", false, "engine-can"},
                                           SweepCase{"blockTransfer", true, "block-flash"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dornak::test

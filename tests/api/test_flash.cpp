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
#include "sim_control.h"

namespace dornak::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Segment {
    uint32_t address;
    Bytes data;
};

// Writes S3 records of 32 data bytes each and the S7 end record.
void writeSrecord(const std::string &path, const std::vector<Segment> &segments) {
    std::ofstream out(path, std::ios::binary);
    auto record = [&out](char type, uint32_t address, const uint8_t *data, size_t n) {
        const uint8_t count = uint8_t(4 + n + 1);
        uint32_t sum = count;
        char text[8];
        out << 'S' << type;
        std::snprintf(text, sizeof text, "%02X", count);
        out << text;
        for (int shift = 24; shift >= 0; shift -= 8) {
            uint8_t b = uint8_t(address >> shift);
            sum += b;
            std::snprintf(text, sizeof text, "%02X", b);
            out << text;
        }
        for (size_t i = 0; i < n; ++i) {
            sum += data[i];
            std::snprintf(text, sizeof text, "%02X", data[i]);
            out << text;
        }
        std::snprintf(text, sizeof text, "%02X", uint8_t(~sum));
        out << text << "\n";
    };
    for (const Segment &s : segments) {
        for (size_t offset = 0; offset < s.data.size(); offset += 32) {
            size_t n = std::min<size_t>(32, s.data.size() - offset);
            record('3', s.address + uint32_t(offset), s.data.data() + offset, n);
        }
    }
    record('7', 0, nullptr, 0);
}

class FlashApi : public ::testing::Test {
protected:
    void SetUp() override {
        sim = &SimControl::get();
        ASSERT_NE(sim->readMemory, nullptr);
        library = LoadedLibrary::fresh();
        ASSERT_TRUE(library->loaded());
        ASSERT_EQ(library->openSession(), 0);
        // The image: two segments cut from the library file itself.
        std::ifstream binary(library->path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 12000u);
        segments = {{0x00010000, Bytes(bytes.begin() + 1000, bytes.begin() + 1000 + 6000)},
                    {0x00030000, Bytes(bytes.begin() + 8000, bytes.begin() + 8000 + 2500)}};
        imagePath = (std::filesystem::temp_directory_path() /
                     ("dornak_flash_api_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".s19"))
                        .string();
        writeSrecord(imagePath, segments);
    }
    void TearDown() override {
        if (library && library->loaded()) library->closeSession();
        std::filesystem::remove(imagePath);
    }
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
    void expectMemoryHoldsTheImage(const char *ecu) {
        for (const Segment &s : segments) {
            Bytes memory(s.data.size());
            EXPECT_EQ(sim->readMemory(ecu, s.address, memory.data(), int32_t(memory.size())), int32_t(s.data.size()));
            EXPECT_EQ(memory, s.data) << ecu << " at " << std::hex << s.address;
        }
    }
    SimControl *sim = nullptr;
    std::unique_ptr<LoadedLibrary> library;
    std::vector<Segment> segments;
    std::string imagePath;
};

TEST_F(FlashApi, segmentDownload_writesExactlyTheImage) {
    const Bytes addressing{0xE0, 0x07, 0xE8, 0x07};
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    // programming session and security access, as the ECU asks for them
    ASSERT_FALSE(exchange(addressing, {0x10, 0x02}).empty()) << sim->log();
    Bytes seed = exchange(addressing, {0x27, 0x01});
    ASSERT_EQ(seed.size(), 6u);
    const uint8_t constant[4] = {0x5A, 0x5A, 0xA5, 0xA5};
    Bytes key{0x27, 0x02};
    for (int i = 0; i < 4; ++i) key.push_back(uint8_t(seed[2 + size_t(i)] ^ constant[i]));
    ASSERT_EQ(exchange(addressing, key), (Bytes{0x67, 0x02}));
    // when
    const char descriptor[] = "Target$FullUDS$DFI$00";
    DORNAK_OPERATION operation =
        library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor), int32_t(sizeof descriptor - 1),
                                     imagePath.c_str());
    ASSERT_NE(operation, nullptr);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(waitForEnd(operation, status, progress), 0) << sim->log();
    // then
    EXPECT_EQ(status, 2);
    EXPECT_EQ(progress, 100);
    expectMemoryHoldsTheImage("engine-can");
    EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), -14);  // already removed
}

TEST_F(FlashApi, blockTransfer_writesExactlyTheImage) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{14}.data(), 1), 0);
    ASSERT_EQ(library->performInit(Bytes{0x50}.data(), 1, nullptr, 0), -2);  // prepares the interface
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
}

TEST_F(FlashApi, segmentDownloadRefusedByTheEcu_failsWithoutWritingOrLeavingFiles) {
    // given no programming session: the ECU refuses RequestDownload
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    ASSERT_FALSE(exchange({0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
    const char descriptor[] = "Target$FullUDS$DFI$00";
    // a private temporary directory, to see what the download leaves there
    std::filesystem::path scratch = std::filesystem::path(imagePath).replace_extension(".tmpdir");
    std::filesystem::create_directories(scratch);
    std::string scratchText = scratch.string() + pathSeparator();
#if defined(_WIN32)
    const char *variable = "TMP";
    std::string saved = std::getenv(variable) != nullptr ? std::getenv(variable) : "";
    _putenv_s(variable, scratchText.c_str());
#else
    const char *variable = "TMPDIR";
    const char *previous = std::getenv(variable);
    std::string saved = previous != nullptr ? previous : "";
    setenv(variable, scratchText.c_str(), 1);
#endif
    DORNAK_OPERATION operation =
        library->performTransferData(reinterpret_cast<const uint8_t *>(descriptor), int32_t(sizeof descriptor - 1),
                                     imagePath.c_str());
    int32_t status = -1, progress = -1;
    EXPECT_EQ(waitForEnd(operation, status, progress), -15);
    EXPECT_EQ(status, 0);
    Bytes memory(16);
    EXPECT_EQ(sim->readMemory("engine-can", 0x00010000, memory.data(), 16), 0);
    // the GenericDownload file is gone
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
#if defined(_WIN32)
    _putenv_s(variable, saved.c_str());
#else
    if (previous != nullptr) {
        setenv(variable, saved.c_str(), 1);
    } else {
        unsetenv(variable);
    }
#endif
    std::filesystem::remove_all(scratch);
}

TEST_F(FlashApi, operationHandles_afterChangeComLine_areUnknown) {
    ASSERT_EQ(library->changeComLine(17), 0);
    ASSERT_EQ(library->bindProtocol(Bytes{3}.data(), 1), 0);
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, "no-such-file.s19");
    ASSERT_NE(operation, nullptr);
    ASSERT_EQ(library->changeComLine(17), 0);
    int32_t status = -1, progress = -1;
    EXPECT_EQ(library->getOperationStatus(operation, &status, &progress), -14);
    uint8_t buffer[4];
    EXPECT_EQ(library->getOperationResult(operation, buffer, 4), -14);
}

}  // namespace
}  // namespace dornak::test

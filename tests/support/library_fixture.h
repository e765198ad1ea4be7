// Unit-test fixtures: a fresh library state with the fake communication
// library installed, reset through the same attach and detach code that the
// platform runs; and the same with a module folder of the test's own files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library_state.h"
#include "fake_halven.h"
#include "platform/platform.h"

namespace dornak::test {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        processAttach(platform::ownModuleHandle());
        fake().reset();
        fake().install();
    }
    void TearDown() override {
        processDetach(false);
        state().initRequested = 0;
        fake().reset();
    }
    // An open session on an initialised interface, as after _openSession.
    void givenOpenSession() {
        state().sessionOpen = 1;
        state().interfaceReady = 1;
        state().halvenLoader->devicePrepared = 1;
    }
};

// A LibraryTest whose module folder, where the library reads its
// configuration and protocol files, is a fresh temporary folder named after
// prefix. A derived fixture writes the files it needs in its SetUp, after
// this SetUp; the folder goes after the library state is reset.
class ModuleDirectoryTest : public LibraryTest {
protected:
    explicit ModuleDirectoryTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        LibraryTest::SetUp();
        static std::atomic<int> counter{0};
        directory = std::filesystem::path(platform::tempDirectory()) /
                    (prefix_ + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     std::to_string(counter++));
        std::filesystem::create_directories(directory);
        state().moduleDirectory = directory.string() + platform::kPathSeparator;
    }
    void TearDown() override {
        LibraryTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }
    // Writes (or replaces) the file name in the module folder.
    void write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::ofstream out(directory / name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    void writeText(const std::string &name, const std::string &text) {
        write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    // The module folder; derived fixtures use this one and declare none of
    // their own, which would hide it.
    std::filesystem::path directory;

private:
    std::string prefix_;
};

}  // namespace dornak::test

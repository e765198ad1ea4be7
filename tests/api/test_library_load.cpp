// Loading the built library as a host does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "loaded_library.h"
#include "sim_control.h"

extern "C" int dornakHeaderCompilesAsC(void);

namespace dornak::test {
namespace {

TEST(LibraryLoad, exportsEveryFunctionAndReportsItsVersion) {
    auto library = LoadedLibrary::fresh();
    ASSERT_TRUE(library->loaded());
    EXPECT_NE(library->openSession, nullptr);
    EXPECT_NE(library->getOperationResult, nullptr);
    EXPECT_EQ(library->getVersion(), 322);
    EXPECT_GT(dornakHeaderCompilesAsC(), 0);
}

TEST(LibraryLoad, withoutCommunicationLibrary_loadsAndOpenSessionGivesMissing) {
    // given a folder that holds the library alone
    std::string dir = testbedDirectory() + "alone" + pathSeparator();
    std::filesystem::create_directories(dir);
    auto library = LoadedLibrary::fresh(dir);
    ASSERT_TRUE(library->loaded());
    // when / then
    EXPECT_EQ(library->openSession(), DORNAK_LIBRARY_MISSING);
    EXPECT_EQ(library->closeSession(), DORNAK_BUSY);
    EXPECT_EQ(library->getVersion(), 322);
}

TEST(LibraryLoad, loadAndUnloadRepeatedly_returnsPromptly) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        auto library = LoadedLibrary::fresh();
        ASSERT_TRUE(library->loaded());
        library->unload();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Loaded by a relative path, the library still finds the communication
// library, its data files and its own version beside itself, also after the
// host has changed its working directory again.
TEST(LibraryLoad, byRelativePath_findsItsFilesBesideItself) {
    // given a copy of the library in the test bed, loaded from there by a relative name
    SimControl &sim = SimControl::get();
    ASSERT_NE(sim.reset, nullptr);
    const std::string copy = freshLibraryCopy();
    const std::string name = std::filesystem::path(copy).filename().string();
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(testbedDirectory());
    auto library = LoadedLibrary::open(std::string(".") + pathSeparator() + name);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(library->loaded());
    // when / then
    EXPECT_EQ(library->getVersion(), 322);
    EXPECT_EQ(library->openSession(), 0);
    EXPECT_EQ(library->changeComLine(17), 0);
    const uint8_t type = 3;
    EXPECT_EQ(library->bindProtocol(&type, 1), 0);
    const uint8_t addressing[] = {0xE0, 0x07, 0xE8, 0x07}, request[] = {0x3E, 0x00};
    uint8_t answer[16] = {};
    EXPECT_GT(library->writeAndRead(addressing, 4, request, 2, answer, sizeof answer, 1000), 0);  // data files read
    EXPECT_EQ(library->closeSession(), 0);
    library.reset();
    std::error_code ec;
    std::filesystem::remove(copy, ec);
}

}  // namespace
}  // namespace dornak::test

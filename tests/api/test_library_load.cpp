// Loading the built library as a host does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "loaded_library.h"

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

}  // namespace
}  // namespace dornak::test

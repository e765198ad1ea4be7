// The configuration file read from the library's folder when it is not a
// regular file of a sane size: a named pipe in its place must not block the
// library, a huge file must not be read. Either is refused like a missing
// file, with a debug line that names the file and the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host_os.h"
#include "loaded_library.h"

namespace fs = std::filesystem;

namespace dornak::test {
namespace {

enum class Replacement { NamedPipe, Directory, Oversized };

struct DataFileCase {
    const char *name;
    Replacement replacement;
    const char *reason;  // in the debug line
};

// A folder of its own holding everything of out/ (the simulated interface
// and the data files) with C_Lodge.68k replaced, and a copy of the library.
class DataFileTest : public ::testing::TestWithParam<DataFileCase> {
protected:
    void SetUp() override {
        folder =
            fs::temp_directory_path() / ("dornak_data_" + std::string(GetParam().name) + "_" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(folder);
        for (const auto &entry : fs::directory_iterator(outDirectory()))
            if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / entry.path().filename());
        const fs::path configuration = folder / "C_Lodge.68k";
        fs::remove(configuration);
        switch (GetParam().replacement) {
        case Replacement::NamedPipe:
#if defined(_WIN32)
            GTEST_SKIP() << "no named pipe in a folder on Win32";
#else
            ASSERT_EQ(mkfifo(configuration.c_str(), 0600), 0);
#endif
            break;
        case Replacement::Directory:
            fs::create_directory(configuration);
            break;
        case Replacement::Oversized: {
            // A valid configuration, padded past the bound of 1 MiB.
            std::ofstream out(configuration, std::ios::binary);
            out << "LODGE1K00 PC=-- OPT=0000000\n" << std::string((1u << 20) - 27, ' ');
            break;
        }
        }
        debugLog = (folder / "debug.txt").string();
#if !defined(_WIN32)
        host::setEnvironment("DORNAK_DEBUG_OUTPUT", debugLog);
#endif
        library = LoadedLibrary::fresh(folder.string() + pathSeparator());
        ASSERT_TRUE(library->loaded());
    }
    void TearDown() override {
#if !defined(_WIN32)
        host::unsetEnvironment("DORNAK_DEBUG_OUTPUT");
#endif
        if (library && library->loaded()) library->closeSession();
        library.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    std::string debugLog;
    std::unique_ptr<LoadedLibrary> library;
};

// Runs the call on another thread, so that a call that blocks fails the test
// instead of hanging the run.
int32_t withinBound(std::function<int32_t()> call) {
    auto result = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> done = result->get_future();
    std::thread([call, result] { result->set_value(call()); }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "the call did not return within 10 s\n");
        std::fflush(stderr);
        std::_Exit(3);  // the library is stuck holding its lock; nothing else can run
    }
    return done.get();
}

TEST_P(DataFileTest, configurationFile_isRefusedLikeAMissingOne) {
    // given a session with a CAN line under protocol type 3
    ASSERT_EQ(library->openSession(), 0);
    ASSERT_EQ(library->changeComLine(17), 0);
    const uint8_t type = 3;
    ASSERT_EQ(library->bindProtocol(&type, 1), 0);
    // when the first exchange prepares the interface with the configuration file
    const uint8_t addressing[] = {0xE0, 0x07, 0xE8, 0x07}, request[] = {0x3E, 0x00};
    int32_t r = withinBound([&] {
        uint8_t answer[16];
        return library->writeAndRead(addressing, 4, request, 2, answer, sizeof answer, 1000);
    });
    // then it is refused as a missing file is, and the library is free again
    EXPECT_EQ(r, DORNAK_BUSY);
    uint8_t version[8];
    EXPECT_EQ(library->getFirmwareVersion(version, sizeof version), 6);
#if !defined(_WIN32)
    std::ifstream log(debugLog);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const std::string expected = "DORNAK - cannot read " + (folder / "C_Lodge.68k").string() + ": " + GetParam().reason;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
#endif
}

INSTANTIATE_TEST_SUITE_P(NotARegularFile, DataFileTest,
                         ::testing::Values(DataFileCase{"namedPipe", Replacement::NamedPipe, "not a regular file"},
                                           DataFileCase{"directory", Replacement::Directory, "not a regular file"},
                                           DataFileCase{"oversized", Replacement::Oversized,
                                                        "larger than 1048576 bytes"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dornak::test

// The debug output as a host reads it without a debugger: on both platforms
// the library appends its lines to the file that DORNAK_DEBUG_OUTPUT names
// (on Win32 besides OutputDebugString).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host_fixture.h"
#include "host_os.h"
#include "loaded_library.h"

namespace dornak::test {
namespace {

const char kBroadcastMessage[] = "DORNAK - Min Timeout for broadcast is set to 250 msec let some time for the VCI \n";

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DebugOutputApi : public HostTest {
protected:
    void SetUp() override {
        path = testbedDirectory() + "debug_output_test.log";
        std::remove(path.c_str());
        HostTest::SetUp();
    }
    void TearDown() override {
        setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
        HostTest::TearDown();
        std::remove(path.c_str());
    }
    // A broadcast with a time-out below 250 ms writes its message before it
    // tries the lock, whatever it then returns.
    void broadcastWithShortTimeOut() {
        const uint8_t addressing[] = {0x10}, data[] = {0x3E, 0x01};
        library->broadcast(addressing, 1, data, 2, 100);
    }
    std::string path;
};

TEST_F(DebugOutputApi, variableNamesAFile_linesAreAppendedAsTheyAreWritten) {
    setEnvironment("DORNAK_DEBUG_OUTPUT", path.c_str());
    broadcastWithShortTimeOut();
    EXPECT_EQ(readText(path), kBroadcastMessage);
    // a reader may remove the file between lines: the next line makes it again
    std::remove(path.c_str());
    broadcastWithShortTimeOut();
    broadcastWithShortTimeOut();
    EXPECT_EQ(readText(path), std::string(kBroadcastMessage) + kBroadcastMessage);
}

TEST_F(DebugOutputApi, variableUnsetOrEmpty_noFileIsWritten) {
    setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
    broadcastWithShortTimeOut();
    setEnvironment("DORNAK_DEBUG_OUTPUT", "");
    broadcastWithShortTimeOut();
    std::FILE *file = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
}

}  // namespace
}  // namespace dornak::test

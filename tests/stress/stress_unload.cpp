// Unloading the library while a line context lives, and while a flash
// download runs on its worker thread, must return within a bound: the
// worker finishes what it runs and the unload does not wait on a lock that
// nobody releases. With nothing queued or running the unload really takes
// the library out of the process, and loading it again starts afresh; with
// a flash running the library stays until the flash is done.
#include <gtest/gtest.h>

#include <future>

#include "host_fixture.h"
#include "stress_support.h"

namespace dornak::test {
namespace {

constexpr auto kUnloadBound = std::chrono::seconds(5);

bool waitUntilUnloaded(const std::string &path, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (libraryLoaded(path)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Unloads on another thread, so that a hang fails the test instead of the run.
void expectUnloadWithinBound(std::unique_ptr<LoadedLibrary> &library) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> unloaded = done->get_future();
    LoadedLibrary *raw = library.get();
    std::thread([raw, done] {
        raw->unload();
        done->set_value();
    }).detach();
    if (unloaded.wait_for(kUnloadBound) != std::future_status::ready) {
        std::fprintf(stderr, "unload did not return within %lld s\n", static_cast<long long>(kUnloadBound.count()));
        std::fflush(stderr);
        std::_Exit(3);  // the library is stuck half unloaded; nothing else can run safely
    }
}

class UnloadTest : public HostTest {
protected:
    UnloadTest() { openSessionOnSetUp = false; }
    void SetUp() override {
        HostTest::SetUp();
        if (HasFatalFailure()) return;
        imagePath = (std::filesystem::temp_directory_path() /
                     ("dornak_unload_" + std::to_string(currentProcessId()) + ".s19"))
                        .string();
        writeSrecordFile(imagePath, patternImage(8192, 4096));
    }
    void TearDown() override {
        HostTest::TearDown();
        std::error_code ec;
        std::filesystem::remove(imagePath, ec);
    }
    std::string imagePath;
};

TEST_F(UnloadTest, withLiveLineContext_returnsWithinBound) {
    ASSERT_TRUE(openCanLine(*library, 3));
    ASSERT_FALSE(exchange(*library, {0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
    expectUnloadWithinBound(library);
    // a fresh copy on a fresh interface (the unload left the session open) works
    sim->reset();
    library = LoadedLibrary::fresh();
    ASSERT_TRUE(library->loaded());
    EXPECT_EQ(library->openSession(), 0);
    EXPECT_EQ(library->closeSession(), 0);
}

TEST_F(UnloadTest, afterAnEndedOperation_unloadsAndTheSameFileLoadsAfresh) {
    // given a session, a line, and an operation that ran on the worker and ended
    ASSERT_TRUE(openCanLine(*library, 3));
    ASSERT_FALSE(exchange(*library, {0xE0, 0x07, 0xE8, 0x07}, {0x3E, 0x00}).empty());
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, imagePath.c_str());
    ASSERT_NE(operation, nullptr);
    int32_t status = -1;
    pollToEnd(*library, operation, status);
    ASSERT_EQ(status, DORNAK_OPERATION_DONE);
    const std::string path = library->path();
    // when the host unloads it
    expectUnloadWithinBound(library);
    // then it leaves the process, and the same file loads with a fresh state
    // (the unload left the interface's session open: the interface is reset)
    EXPECT_TRUE(waitUntilUnloaded(path, std::chrono::seconds(5))) << "the library stayed loaded";
    sim->reset();
    auto again = LoadedLibrary::open(path);
    ASSERT_TRUE(again->loaded());
    EXPECT_EQ(again->openSession(), 0);  // -2 from a state in which the session is still open
    EXPECT_EQ(again->changeComLine(17), 0);
    EXPECT_EQ(again->closeSession(), 0);
}

TEST_F(UnloadTest, withRunningBlockTransfer_returnsWithinBoundAndTheFlashCompletes) {
    // given a block transfer that is running (its status is 1 and progress has started)
    ASSERT_TRUE(openCanLine(*library, 14));
    ASSERT_EQ(library->performInit(Bytes{0x50}.data(), 1, nullptr, 0), DORNAK_BUSY);
    DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, imagePath.c_str());
    ASSERT_NE(operation, nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int32_t status = -1, progress = -1;
    while (Clock::now() < deadline) {
        library->getOperationStatus(operation, &status, &progress);
        if (status != DORNAK_OPERATION_RUNNING || progress > 0) break;
        std::this_thread::yield();
    }
    ASSERT_EQ(status, DORNAK_OPERATION_RUNNING) << "the transfer ended before the unload";
    const std::string path = library->path();
    // when the host unloads the library
    expectUnloadWithinBound(library);
    // then the library leaves once the flash is done, and the flash was not cut off
    ASSERT_TRUE(waitUntilUnloaded(path, std::chrono::seconds(60))) << "the library stayed loaded";
    for (const ImageSegment &segment : patternImage(8192, 4096)) {
        Bytes memory(segment.data.size());
        sim->readMemory("block-flash", segment.address, memory.data(), int32_t(memory.size()));
        EXPECT_EQ(memory, segment.data) << "at " << std::hex << segment.address;
    }
}

TEST_F(UnloadTest, withQueuedSegmentDownloads_returnsWithinBound) {
    ASSERT_TRUE(openCanLine(*library, 3));
    ASSERT_TRUE(unlockUdsEcu(*library));
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(library->performTransferData(reinterpret_cast<const uint8_t *>(kSegmentDescriptor),
                                               int32_t(sizeof kSegmentDescriptor - 1), imagePath.c_str()),
                  nullptr);
    expectUnloadWithinBound(library);
}

}  // namespace
}  // namespace dornak::test

// Unloading the library while a line context lives, and while a flash
// download runs on its worker thread, must return within a bound: the
// worker finishes what it runs and the unload does not wait on a lock that
// nobody releases. With nothing queued or running the unload really takes
// the library out of the process, and loading it again starts afresh; with
// a flash running the library stays until the flash is done.
#include <gtest/gtest.h>

#include <future>

#include "halven_api.h"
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
        imagePath = temporaryPath("unload", ".s19");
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
    ASSERT_EQ(library->performInit(Bytes{0x50, 0x07, 0x58, 0x07}.data(), 4, nullptr, 0), DORNAK_BUSY);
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

// A host that keeps using the communication library after unloading this one
// must not find a progress routine of it still registered: the next transfer
// command would call into unmapped code. The routine is taken back when each
// download ends (and at detach); the converted image sent afterwards gives
// its progress notifications to nobody.
TEST_F(UnloadTest, afterDownloads_aTransferCommandThroughTheCommunicationLibraryCallsNoRoutineOfIt) {
    ASSERT_TRUE(openCanLine(*library, 3));
    ASSERT_TRUE(unlockUdsEcu(*library));
    int32_t status = -1;
    // a segment download and a converted-file download, each registering its routine
    DORNAK_OPERATION segments = library->performTransferData(reinterpret_cast<const uint8_t *>(kSegmentDescriptor),
                                                             int32_t(sizeof kSegmentDescriptor - 1), imagePath.c_str());
    ASSERT_EQ(pollToEnd(*library, segments, status), 0) << sim->log();
    DORNAK_OPERATION converted = library->performTransferData(nullptr, 0, imagePath.c_str());
    ASSERT_EQ(pollToEnd(*library, converted, status), 12) << sim->log();
    uint8_t result[12];
    ASSERT_EQ(library->getOperationResult(converted, result, sizeof result), 0);
    expectUnloadWithinBound(library);
    library.reset();
    // the simulated interface holds no routine any more
    std::string state(size_t(sim->deviceState(nullptr, 0)) + 1, '\0');
    sim->deviceState(state.data(), int32_t(state.size()));
    EXPECT_FALSE(nlohmann::json::parse(state.c_str())["notifier"].get<bool>());
    // and a converted image sent straight through it goes through
    auto post = reinterpret_cast<halven::HvPostCommandFn>(sim->symbol("_HvPostCommand"));
    ASSERT_NE(post, nullptr);
    const Bytes image{0x46, 0x4D, 0x49, 0x31, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    halven::CommandRecord record{221, 3, halven::kCommandMarker, 0, 30000, int32_t(image.size())};
    halven::CommandStatus commandStatus{0, 3, 0};
    post(1, &record, &commandStatus, image.data());
    EXPECT_EQ(commandStatus.errorPresent, 0);
    EXPECT_EQ(commandStatus.errorCode, 1);
}

}  // namespace
}  // namespace dornak::test

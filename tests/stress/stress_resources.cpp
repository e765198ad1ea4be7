// Many line switches, each with an operation started and collected: threads,
// descriptors, memory (Linux) and handles (Win32) must come back to where
// they started. Every _changeComLine makes a new line context with its own
// mutexes and event, and every operation starts a worker thread, so a leak
// of any of them adds up here.
#include <gtest/gtest.h>

#include "sim_control.h"
#include "stress_support.h"

namespace dornak::test {
namespace {

// Under Wine each thread start is slow; DORNAK_RESOURCE_CYCLES overrides.
int cycles() {
    const char *text = std::getenv("DORNAK_RESOURCE_CYCLES");
    if (text != nullptr && std::atoi(text) > 0) return std::atoi(text);
#if defined(_WIN32)
    return 2000;
#else
    return 10000;
#endif
}

TEST(ResourceStability, lineSwitchesWithAnOperationEach_resourcesReturnToTheirStart) {
    SimControl &sim = SimControl::get();
    ASSERT_NE(sim.reset, nullptr);
    // Nothing here reads the call log: its bounded ring keeps the simulated
    // interface's memory out of what the library is measured by.
    sim.keepCallLog(0);
    auto library = LoadedLibrary::fresh();
    ASSERT_TRUE(library->loaded());
    ASSERT_EQ(library->openSession(), 0);
    // A converted-file download of a file that does not exist: no protocol is
    // bound after the line switch, so it ends at once with -9.
    const std::string missing = (std::filesystem::temp_directory_path() / "dornak_no_such_flash_file.s19").string();
    auto cycle = [&](int32_t &value, int32_t &status) {
        if (library->changeComLine(17) != 0) return false;
        DORNAK_OPERATION operation = library->performTransferData(nullptr, 0, missing.c_str());
        if (operation == nullptr) return false;
        value = pollToEnd(*library, operation, status, std::chrono::seconds(10));
        uint8_t buffer[16];
        library->getOperationResult(operation, buffer, sizeof buffer);  // already removed, or removes it
        return true;
    };
    // warm-up: allocator pools, thread stacks and the converter library settle
    int32_t value = 0, status = 0;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(cycle(value, status));
    EXPECT_EQ(value, DORNAK_NOT_SET_UP);
    EXPECT_EQ(status, DORNAK_OPERATION_FAILED);
    // A line switch waits for the last worker to end: an idle line has no thread.
    ASSERT_EQ(library->changeComLine(17), 0);
    const ProcessResources before = sampleResources();

    const auto started = Clock::now();
    const int n = cycles();
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(cycle(value, status)) << "cycle " << i;
        ASSERT_EQ(value, DORNAK_NOT_SET_UP) << "cycle " << i;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_EQ(library->changeComLine(17), 0);
    const ProcessResources after = sampleResources();
    std::printf(
        "%d cycles in %lld ms; threads %ld -> %ld, descriptors %ld -> %ld, VmRSS %ld -> %ld kB, "
        "handles %ld -> %ld\n",
        n, static_cast<long long>(took.count()), before.threads, after.threads, before.descriptors, after.descriptors,
        before.residentKb, after.residentKb, before.handles, after.handles);
#if defined(_WIN32)
    EXPECT_LE(after.handles, before.handles + 10);
#else
    // no worker thread is left, before and after
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.descriptors, before.descriptors + 2);
    // a leak of one small object per cycle would add several hundred kB;
    // ThreadSanitizer keeps its own history memory, so there RSS says nothing
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after.residentKb, before.residentKb + 4096);
#endif
#endif
    EXPECT_EQ(library->closeSession(), 0);
}

}  // namespace
}  // namespace dornak::test

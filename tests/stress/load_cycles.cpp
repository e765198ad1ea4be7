// A host that loads and frees a library once per vehicle, for months: each
// load/free cycle of Dornak.dll, the simulated interface, the converter and
// the recorder (in a 64-bit host: Dornak64.dll) must give back every handle,
// every TLS index and its memory. Each cycle uses the library as such a host
// does, so that its threads, locks and exceptions run. Handles are counted by
// probing the handle table (Wine's GetProcessHandleCount reads 0); memory is
// the committed total of the address space. DORNAK_LOAD_CYCLES sets the count
// (default 1000).
#include <windows.h>
// (needs windows.h before it)
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dornak.h"
#if !defined(_WIN64)
#include "frelmat_api.h"
#include "halven_api.h"
#include "srecord_file.h"
#endif

namespace {

struct Usage {
    int threads;
    int handles;
    int freeTlsIndices;
    size_t committedKiB;
    size_t heapBytes;
};

int openHandles() {
    int count = 0;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) count++;
    }
    return count;
}

int freeTlsIndices() {
    static DWORD taken[2048];
    int n = 0;
    while (n < 2048 && (taken[n] = TlsAlloc()) != TLS_OUT_OF_INDEXES) n++;
    for (int i = 0; i < n; i++) TlsFree(taken[i]);
    return n;
}

size_t committedKiB() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char *at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT) total += region.RegionSize;
        const char *next = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total / 1024;
}

// The bytes in use in every heap of the process: a block kept per cycle shows
// here to the byte, long before the heap commits another 64 KiB for it.
size_t heapBytes() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    size_t total = 0;
    for (DWORD i = 0; i < count && i < 64; i++) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY block{};
        while (HeapWalk(heaps[i], &block))
            if (block.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += block.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

int processThreads();

Usage usage() { return {processThreads(), openHandles(), freeTlsIndices(), committedKiB(), heapBytes()}; }

int cycles() {
    const char *text = std::getenv("DORNAK_LOAD_CYCLES");
    int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 1000;
}

std::string programDirectory() {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path().string();
}

// out/ beside the tests' folder of the build.
std::string outDirectory() { return (std::filesystem::path(programDirectory()).parent_path() / "out").string(); }

template <typename F>
F entry(HMODULE module, const char *name) {
    auto f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    if (!f) ADD_FAILURE() << name << " missing";
    return f;
}

bool useDornak(HMODULE m) {
    auto open = entry<decltype(&_openSession)>(m, "_openSession");
    auto version = entry<decltype(&_getVersion)>(m, "_getVersion");
    auto close = entry<decltype(&_closeSession)>(m, "_closeSession");
    if (!open || !version || !close) return false;
    bool ok = open() == 0 && version() > 0;
    close();
    return ok;
}

int processThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) count++;
    CloseHandle(snapshot);
    return count;
}

bool moduleGone(const std::string &path, int waitMs) {
    for (int waited = 0; GetModuleHandleA(path.c_str()) != nullptr; waited += 10) {
        if (waited >= waitMs) return false;
        Sleep(10);
    }
    return true;
}

// A thread that unloads the library itself (FreeLibraryAndExitThread) runs
// on for a moment after the module is gone. Waiting for it to end makes the
// cycle end where it began; otherwise the next cycle's thread may start
// beside it, and Wine keeps each thread's environment block, once made, for
// later threads (64 KiB of committed memory for the most threads ever alive,
// not per cycle).
bool threadsBackTo(int count, int waitMs) {
    for (int waited = 0; processThreads() > count; waited += 10) {
        if (waited >= waitMs) return false;
        Sleep(10);
    }
    return true;
}

// What the system may commit once in a run of cycles: Wine's 64-bit heap
// grows by 64 KiB at a time, now and then also with a library that keeps
// nothing. A block kept per cycle shows in the heap's bytes anyway.
#if defined(_WIN64)
constexpr size_t kCommittedSlackKiB = 64 + 16;
#else
constexpr size_t kCommittedSlackKiB = 16;
#endif

// Loads, uses and frees the library count times; then the process holds what
// it held after the first few cycles (the C runtime's own first-use
// allocations are made by then).
void expectNoGrowth(const std::string &path, const std::function<bool(HMODULE)> &use, int count,
                    int unloadWaitMs = 0) {
    const int threads = processThreads();
    auto cycle = [&](int i) {
        HMODULE module = LoadLibraryA(path.c_str());
        ASSERT_NE(module, nullptr) << path << " cycle " << i << ": error " << GetLastError();
        bool used = use(module);
        FreeLibrary(module);
        ASSERT_TRUE(used) << path << " cycle " << i << ": the library did not work";
        ASSERT_TRUE(moduleGone(path, unloadWaitMs)) << path << " cycle " << i << ": still loaded";
        ASSERT_TRUE(threadsBackTo(threads, unloadWaitMs + 1000))
            << path << " cycle " << i << ": " << processThreads() - threads << " thread(s) still running";
    };
    for (int i = 0; i < 3; i++) {
        cycle(i);
        if (testing::Test::HasFatalFailure()) return;
    }
    Usage before = usage();
    for (int i = 3; i < count + 3; i++) {
        cycle(i);
        if (testing::Test::HasFatalFailure()) return;
    }
    Usage after = usage();
    std::printf("%s, %d cycles: threads %d -> %d, handles %d -> %d, free TLS indices %d -> %d, committed %zu -> %zu "
                "KiB (%+.2f KiB a cycle), heap %zu -> %zu bytes (%+.1f a cycle)\n",
                std::filesystem::path(path).filename().string().c_str(), count, before.threads, after.threads,
                before.handles, after.handles, before.freeTlsIndices, after.freeTlsIndices, before.committedKiB,
                after.committedKiB, (double(after.committedKiB) - double(before.committedKiB)) / count, before.heapBytes,
                after.heapBytes, (double(after.heapBytes) - double(before.heapBytes)) / count);
    EXPECT_LE(after.handles, before.handles);
    EXPECT_GE(after.freeTlsIndices, before.freeTlsIndices);
    EXPECT_LE(after.committedKiB, before.committedKiB + kCommittedSlackKiB);
    EXPECT_LE(after.heapBytes, before.heapBytes + 4096);
}

#if !defined(_WIN64)
using namespace dornak;

bool useHalven(HMODULE m) {
    auto link = entry<halven::HvCreateLinkExFn>(m, "_HvCreateLinkEx");
    auto drivers = entry<halven::HvListDriversFn>(m, "_HvListDrivers");
    if (!link || !drivers) return false;
    std::vector<uint8_t> buffer(1540);
    uint32_t count = 0;
    return link() && drivers(buffer.data(), static_cast<uint32_t>(buffer.size()), &count) && count > 0;
}

std::string imagePath;

bool useFrelmat(HMODULE m) {
    auto open = entry<frelmat::FmSrecOpenFn>(m, "_FmSrecOpen");
    auto blocks = entry<frelmat::FmBlockCountFn>(m, "_FmSrecBlockCount");
    auto close = entry<frelmat::FmCloseFn>(m, "_FmSrecClose");
    if (!open || !blocks || !close) return false;
    bool ok = (open(imagePath.c_str(), "", "", 2) & 0xFFFF) == 0 && blocks() >= 1;
    close();
    return ok;
}

class LoadCycles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Wine loads VERSION.dll (and its C runtime) with Dornak.dll and
        // unloads it with it, which grows Wine's own heap a little each
        // time; hosts keep it loaded anyway.
        LoadLibraryA("version.dll");
        imagePath = (std::filesystem::temp_directory_path() / "dornak-load-cycles.s19").string();
        test::writeSrecordFile(imagePath, {{0x00010000, std::vector<uint8_t>(4096, 0x5A)}});
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove(imagePath, ec);
    }
};

TEST_F(LoadCycles, DornakGivesBackEverything) {
    expectNoGrowth(outDirectory() + "\\Dornak.dll", useDornak, cycles());
}

TEST_F(LoadCycles, SimulatedInterfaceGivesBackEverything) {
    expectNoGrowth(outDirectory() + "\\Halven.dll", useHalven, cycles());
}

TEST_F(LoadCycles, ConverterGivesBackEverything) {
    expectNoGrowth(outDirectory() + "\\Frelmat.dll", useFrelmat, cycles());
}

// The recorder's writer thread keeps the recorder loaded for a second after
// the last call, so cycles with calls wait for the unload and are fewer.
TEST_F(LoadCycles, RecorderGivesBackEverything) {
    std::string folder = (std::filesystem::temp_directory_path() / "dornak-load-cycles-recordings\\").string();
    std::filesystem::create_directories(folder);
    SetEnvironmentVariableA("HALVEN_RECORDER_TARGET", (outDirectory() + "\\Halven.dll").c_str());
    SetEnvironmentVariableA("HALVEN_RECORDER_OUT", folder.c_str());
    std::string recorder = outDirectory() + "\\HalvenRecorder.dll";
    expectNoGrowth(recorder, [](HMODULE) { return true; }, cycles());
    expectNoGrowth(recorder, useHalven, cycles() / 50 > 5 ? cycles() / 50 : 5, 5000);
    SetEnvironmentVariableA("HALVEN_RECORDER_TARGET", nullptr);
    SetEnvironmentVariableA("HALVEN_RECORDER_OUT", nullptr);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

#else
// A host that only looks at the library's functions: the bridge process
// starts at the first call, so these cycles leave it unstarted.
bool findAll(HMODULE m) {
    for (const char *name : {"_openSession", "_closeSession", "_getVersion", "_getFirmwareVersion", "_getAnalogicData",
                             "_changeComLine", "_changeComParam", "_bindProtocol", "_performInit", "_writeAndRead",
                             "_broadcast", "_writeAndReadMultipleFrames", "_performTransferData",
                             "_getOperationStatus", "_getOperationResult"})
        if (entry<FARPROC>(m, name) == nullptr) return false;
    return true;
}

bool useBaseline(HMODULE m) {
    auto work = entry<int (*)(int)>(m, "baselineWork");
    return work != nullptr && work(100) == 100;
}

class LoadCycles64 : public testing::Test {
protected:
    // Wine loads ADVAPI32.dll (and what it needs) with Dornak64.dll and
    // unloads it with it, which grows Wine's own heap by a few hundred bytes
    // each time (a do-nothing library that imports it grows the same); hosts
    // keep it loaded anyway.
    static void SetUpTestSuite() { LoadLibraryA("advapi32.dll"); }
};

// A library of a few lines built with the same compiler and options: what
// Wine itself keeps per load and free of a 64-bit DLL, so that growth in the
// tests below is told apart from the system's.
TEST_F(LoadCycles64, BaselineLibraryGivesBackEverything) {
    expectNoGrowth(programDirectory() + "\\LoadCyclesBaseline64.dll", useBaseline, cycles());
}

TEST_F(LoadCycles64, Dornak64WithoutACallGivesBackEverything) {
    expectNoGrowth(outDirectory() + "\\Dornak64.dll", findAll, cycles());
}

// Each cycle starts the bridge process, opens and closes a session through
// it, and the free ends the bridge; those cycles take a while, so they are
// fewer.
TEST_F(LoadCycles64, Dornak64WithASessionGivesBackEverything) {
    expectNoGrowth(outDirectory() + "\\Dornak64.dll", useDornak, cycles() / 20 > 20 ? cycles() / 20 : 20);
}
#endif

}  // namespace

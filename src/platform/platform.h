// The only interface to the operating system. Everything above src/platform/
// uses these types and functions; win32/ and posix/ implement them with
// matching file names. No platform type leaks out of this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dornak::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Recursive mutex: its owner may take it again and must release it as often.
// Win32: an unnamed kernel mutex.
class RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    bool tryLock();                  // zero wait
    bool lockFor(uint32_t timeoutMs);  // true when obtained within the time
    void unlock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits up to 500 ms for the mutex and, while it is not obtained, yields the
// processor and waits again, with no overall limit.
void lockWithYield(RecursiveMutex &mutex);

// Scoped holder of a mutex that is already locked: releases it exactly once.
class MutexRelease {
public:
    explicit MutexRelease(RecursiveMutex &mutex) : mutex_(&mutex) {}
    ~MutexRelease() { release(); }
    MutexRelease(const MutexRelease &) = delete;
    MutexRelease &operator=(const MutexRelease &) = delete;
    void release() {
        if (mutex_ != nullptr) {
            mutex_->unlock();
            mutex_ = nullptr;
        }
    }

private:
    RecursiveMutex *mutex_;
};

// lockWithYield for the scope.
class YieldLock {
public:
    explicit YieldLock(RecursiveMutex &mutex) : mutex_(mutex) { lockWithYield(mutex_); }
    ~YieldLock() { mutex_.unlock(); }
    YieldLock(const YieldLock &) = delete;
    YieldLock &operator=(const YieldLock &) = delete;

private:
    RecursiveMutex &mutex_;
};

// Manual- or automatic-reset event. Win32: an unnamed kernel event.
class Event {
public:
    explicit Event(bool manualReset);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void set();
    void reset();

    struct Impl;
    Impl *impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

enum class WaitResult { First, Second, Timeout, Failed };

// Waits until first or second is signalled; first wins when both are. An
// automatic-reset event that ends the wait is reset by it.
WaitResult waitForEither(Event &first, Event &second, uint32_t timeoutMs);

// A thread that runs a routine with one argument. Win32: CreateThread.
class Thread {
public:
    using Routine = uint32_t (*)(void *argument);

    Thread() = default;
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Starts the thread at once; false when it could not be created.
    // holdModule keeps the module that contains this code loaded while the
    // thread runs (Win32: the thread leaves through FreeLibraryAndExitThread),
    // so that unloading the library never unmaps code that a thread executes.
    bool start(Routine routine, void *argument, bool holdModule);
    bool running() const { return started_; }
    // Waits without a time limit for the thread to end, then closes it.
    void join();
    uint32_t id() const { return id_; }

    struct Impl;

private:
    Impl *impl_ = nullptr;
    bool started_ = false;
    uint32_t id_ = 0;
};

void sleepMs(uint32_t milliseconds);
void yieldProcessor();  // zero-length sleep

// Dynamic libraries.
using LibraryHandle = void *;
LibraryHandle loadLibrary(const std::string &path);
void *findSymbol(LibraryHandle library, const char *name);
void freeLibrary(LibraryHandle library);

// Platform file names of the maker libraries.
extern const char *const kHalvenLibraryName;   // "Halven.dll" / "libhalven.so"
extern const char *const kFrelmatLibraryName;  // "Frelmat.dll" / "libfrelmat.so"

// The module that contains this library's code: its handle (Win32 HMODULE,
// elsewhere an address inside the module) and its file path.
using ModuleHandle = void *;
ModuleHandle ownModuleHandle();
std::string modulePath(ModuleHandle module);
// Directory part of a path, ending with the separator ("" when none).
std::string directoryOf(const std::string &path);
extern const char kPathSeparator;

// Product version text of a file ("" when it has none): Win32 the
// ProductVersion string of its version resource, elsewhere the version
// embedded in the library's .dornak_version section.
std::string productVersion(const std::string &path);

// The system's temporary directory, ending with the separator ("" on failure).
std::string tempDirectory();
bool fileExists(const std::string &path);
bool deleteFile(const std::string &path);
// Creates the file only when no file of that name exists (atomically).
bool createFileExclusive(const std::string &path);
// The whole content of a regular file, with one open and one size query;
// empty when it cannot be opened or read whole, is empty, or cannot be held.
std::vector<uint8_t> readWholeFile(const std::string &path);

// Writes text to the debug output: Win32 OutputDebugStringA, and on both
// platforms stderr or the file that DORNAK_DEBUG_OUTPUT names (nothing more
// when it is unset).
void debugOutput(const char *text);
// Tests capture the debug output: while a sink is set, text goes only there.
using DebugSink = std::function<void(const char *)>;
void setDebugSink(DebugSink sink);

}  // namespace dornak::platform

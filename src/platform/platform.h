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
// Win32: a critical section, which stays in user space unless threads meet.
// Construction never throws; a mutex that could not be made is not valid()
// and must not be used.
class RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    bool valid() const;
    bool tryLock();                    // zero wait: refused at once when another thread holds it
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
// Construction never throws; an event that could not be made is not valid().
class Event {
public:
    explicit Event(bool manualReset);
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    bool valid() const;
    void set();
    void reset();
    // True when the event was signalled within the time; an automatic-reset
    // event that ends the wait is reset by it.
    bool wait(uint32_t timeoutMs);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A thread that runs a routine with one argument. Win32: CreateThread.
class Thread {
public:
    using Routine = uint32_t (*)(void *argument);

    Thread();
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Starts the thread at once; false when it could not be created (or, with
    // holdModule, its module reference not taken). holdModule keeps the module
    // that contains this code loaded while the thread runs (Win32: the thread
    // leaves through FreeLibraryAndExitThread), so that unloading the library
    // never unmaps code that a thread executes.
    bool start(Routine routine, void *argument, bool holdModule);
    bool running() const { return started_; }
    // Waits without a time limit for the thread to end, then closes it.
    void join();
    // Lets go of a thread whose routine has returned. Win32 closes it without
    // waiting: the thread may still be leaving through FreeLibraryAndExitThread,
    // which needs the loader lock that a caller inside DllMain holds. POSIX
    // joins it: it needs no lock to end, but runs this library's code until then.
    void release();
    uint32_t id() const { return id_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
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
// The loader's reason for the last failed loadLibrary or findSymbol of this
// thread (dlerror() / GetLastError() as text); empty when it gives none.
std::string loaderError();

// Platform file names of the maker libraries.
extern const char *const kHalvenLibraryName;   // "Halven.dll" / "libhalven.so"
extern const char *const kFrelmatLibraryName;  // "Frelmat.dll" / "libfrelmat.so"

// The module that contains this library's code: its handle (Win32 HMODULE,
// elsewhere an address inside the module) and its absolute file path, also
// when a relative path loaded it ("" when it cannot be found).
using ModuleHandle = void *;
ModuleHandle ownModuleHandle();
// Runs handler at process exit, and at this library's unload if that comes
// first (so never after its code is unmapped).
bool registerExitHandler(void (*handler)());
std::string modulePath(ModuleHandle module);
// Directory part of a path, ending with the separator ("" when none).
std::string directoryOf(const std::string &path);
extern const char kPathSeparator;

// Product version text of a file ("" when it has none): Win32 the
// ProductVersion string of its version resource, elsewhere the version
// embedded in the library's .dornak_version section, of which only the
// headers and the section itself are read.
std::string productVersion(const std::string &path);

// The system's temporary directory, ending with the separator ("" on failure).
std::string tempDirectory();
bool fileExists(const std::string &path);
bool deleteFile(const std::string &path);
// Creates the file only when no file of that name exists (atomically).
// Exists: something of that name is there already; Failed: any other
// failure (missing or unwritable directory, ...), its reason in `reason`.
enum class CreateOutcome { Created, Exists, Failed };
CreateOutcome createFileExclusive(const std::string &path, std::string *reason = nullptr);
// The whole content of a regular file of at most maxBytes, with one open and
// one size query. Anything else is never opened for reading, or not read: a
// named pipe, a device or a directory in its place, a larger file. Empty when
// the file is missing, not regular, larger than maxBytes, empty, cannot be
// read whole or cannot be held; each of these but the empty file writes a
// debug line that names the file and the reason.
std::vector<uint8_t> readWholeFile(const std::string &path, uint64_t maxBytes);

// Writes text to the debug output: Win32 OutputDebugStringA, and on both
// platforms stderr or the file that DORNAK_DEBUG_OUTPUT names (nothing more
// when it is unset).
void debugOutput(const char *text);
// Tests capture the debug output: while a sink is set, text goes only there.
using DebugSink = std::function<void(const char *)>;
void setDebugSink(DebugSink sink);

}  // namespace dornak::platform

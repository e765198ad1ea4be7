// The process-wide state of the library and the result codes it reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dornak.h"
#include "platform/platform.h"

namespace dornak {

class HalvenLoader;
class FrelmatLoader;
struct CComLine;

// Result codes of the exported functions, made from dornak.h's list.
namespace result {
constexpr int32_t kOk = 1;  // internal steps: success
#define DORNAK_RESULT_CONSTANT(name, internal, value, text) constexpr int32_t k##internal = DORNAK_##name;
DORNAK_RESULT_CODES(DORNAK_RESULT_CONSTANT)
#undef DORNAK_RESULT_CONSTANT
}  // namespace result

// Owns one object that threads reach without a lock. Several threads may
// make one at the same time: the first to publish it wins, and the others'
// objects are destroyed. take() and replace() end the ownership; their
// callers make sure no thread uses the object any more. Every access is
// sequentially consistent, as a plain std::atomic's.
template <typename T>
class AtomicOwner {
public:
    AtomicOwner() = default;
    ~AtomicOwner() { take(); }
    AtomicOwner(const AtomicOwner &) = delete;
    AtomicOwner &operator=(const AtomicOwner &) = delete;

    T *get() const { return pointer_.load(); }
    // Publishes made unless an object is there already; gives the one there.
    T *publish(std::unique_ptr<T> made) {
        T *expected = nullptr;
        if (pointer_.compare_exchange_strong(expected, made.get())) return made.release();
        return expected;
    }
    // The object, given to the caller; none is left here.
    std::unique_ptr<T> take() { return std::unique_ptr<T>(pointer_.exchange(nullptr)); }
    // Installs next (or none) and destroys the object it replaces.
    void replace(std::unique_ptr<T> next) { std::unique_ptr<T>(pointer_.exchange(next.release())).reset(); }

private:
    std::atomic<T *> pointer_{nullptr};
};

// A path kept inside the state record itself, with nothing to free: host
// threads that call the lock-free functions while the library unloads (on
// Linux the exit handlers run while they still run) never find it freed. A
// text longer than the capacity is not kept: the path is then empty.
class PathText {
public:
    static constexpr size_t kCapacity = 4096;
    PathText &operator=(const std::string &text);
    operator std::string() const { return std::string(text_, length_); }
    bool empty() const { return length_ == 0; }
    size_t size() const { return length_; }
    bool operator==(const std::string &other) const { return other.compare(0, other.size(), text_, length_) == 0; }
    friend std::string operator+(const PathText &path, const char *name) { return std::string(path) + name; }

private:
    char text_[kCapacity] = {};
    size_t length_ = 0;
};

// The one state record of the process. Fields other than the atomics and the
// progress fields are read and written only while apiMutex is held.
struct LibraryState {
    platform::ModuleHandle moduleHandle = nullptr;
    // Absolute path of the library's own file, found at attach.
    PathText modulePath;
    // Directory of the library's own file, ending with the separator.
    PathText moduleDirectory;
    // Created at process attach; every locking exported function tries it
    // with a zero wait.
    // Read without a lock by the worker while process detach clears it.
    AtomicOwner<platform::RecursiveMutex> apiMutex;
    // Guards operation status, results and the progress fields below.
    std::unique_ptr<platform::RecursiveMutex> operationsMutex;

    // Written outside apiMutex by pre-lock actions, or read before the lock.
    std::atomic<int32_t> sessionOpen{0};
    std::atomic<uint8_t> lineSelected{0};
    std::atomic<uint8_t> protocolBound{0};
    std::atomic<uint8_t> initRequested{0};

    int32_t reopenPending = 0;
    uint8_t interfaceReady = 0;

    // Replaced under apiMutex and lineMutex together. The functions that take
    // no apiMutex (start, status and result of an operation) hold lineMutex
    // while they use it, so a context is never destroyed under them.
    std::unique_ptr<CComLine> line;
    std::mutex lineMutex;
    std::unique_ptr<HalvenLoader> halvenLoader;
    AtomicOwner<FrelmatLoader> frelmatLoader;  // made by the first host thread that needs it

    // Progress of the background operation, under operationsMutex.
    int32_t progressPercent = 0;
    uint32_t transferTotalBytes = 0;
    uint32_t segmentBytes = 0;
    uint32_t bytesBeforeSegment = 0;
    uint8_t progressHold = 0;

    // Set by a detach at process exit: nothing of the state is released then.
    std::atomic<bool> processExiting{false};
    // How a shared library's teardown tells exit from unload (module_main):
    // its destructor functions have run, and an exit handler that the first
    // locking call registered ran before them.
    std::atomic<bool> destructorFunctionsRan{false};
    std::atomic<bool> exitHandlerRanFirst{false};
};

// The record is never destroyed by the static clean-up: at process exit
// threads that the system ends, or that still run, may hold or use it.
// Detach releases what it owns.
LibraryState &state();

// Process attach and detach: run by the platform's module loader (DllMain on
// Win32, constructor and destructor of the shared library elsewhere) and by
// unit tests to reset the state between tests.
//
// A detach with processTerminating (Win32: DllMain's lpReserved is not null;
// Linux: the exit handlers of exit() or a return from main, told from
// dlclose by the order in which glibc runs the teardown, see module_main)
// touches no lock, waits for nothing and frees nothing: the other threads
// may be anywhere, still running (Linux) or ended by the system (Win32)
// maybe holding a lock, and the system reclaims memory, handles and
// threads itself. Any other detach (FreeLibrary, dlclose) lets the worker
// finish what is queued, then releases everything.
void processAttach(platform::ModuleHandle module);
void processDetach(bool processTerminating);

// Installs a line context (or none) in place of the current one and gives
// the one it replaced, which nobody outside apiMutex can reach any more.
// The caller destroys it outside lineMutex: its destructor waits for the
// worker.
std::unique_ptr<CComLine> exchangeLine(std::unique_ptr<CComLine> next);

}  // namespace dornak

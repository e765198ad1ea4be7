// The recorder: loads the maker's communication library (the target), holds
// its entry points, and records every call forwarded to it.
//
// Target: HALVEN_RECORDER_TARGET when set, else Halven.real.dll /
// libhalven.real.so beside the recorder. Recording: HALVEN_RECORDER_OUT
// names the file (a folder there gets the default name), else
// halven-recording-<date>-<time>-<process id>.jsonl in the temporary
// directory. Line format in record.h.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "clock.h"
#include "host_os.h"
#include "record.h"
#include "writer.h"

namespace dornak::recorder {

class Recorder {
public:
    // The one instance, made on first use (the module's load) and not
    // destroyed with the module's static objects: see unload and exitProcess.
    static Recorder &instance();
    // The module is unloaded: stops the writer, writes what is queued, frees
    // the maker's library. When the writer's thread is still marked as
    // running, the process is exiting after all: as exitProcess.
    static void unload();
    // POSIX: the library's destructor, which runs at dlclose and at process
    // exit alike, where other threads may still be inside calls: finishes
    // the recording (everything queued written, the thread joined, the file
    // closed), then frees the recorder as unload does unless a call is
    // still running, which then finds the recorder, its target and the
    // writer's bookkeeping as they were (it records nothing more).
    static void retire();
    // POSIX process exit (the exit handlers run while other threads may
    // still be inside calls): from now on a call is refused (it returns
    // failure without reaching the target), so that the interface gets no
    // call that the recording lacks; the calls in flight are waited for
    // (within a bound), then the recording is finished as retire does.
    // Nothing is freed: a call still running finds the recorder and its
    // target whole.
    static void finishAtProcessExit();
    // Registers, once, an exit handler that notes the process's exit: the
    // first call does, after the program has started, so that exit() runs
    // it before the loader finalises the libraries (module_posix.cpp).
    static void watchForExit();
    static bool exitHandlersRan();
    // Set by finishAtProcessExit before it waits for the calls in flight.
    bool closedAtExit() const { return closedAtExit_.load(); }
    // Calls inside the recorder now (entry_points.cpp counts them).
    std::atomic<int> &callsInFlight() { return callsInFlight_; }
    // Win32 process exit: writes what is queued and frees nothing (the other
    // threads were stopped wherever they were, maybe holding the heap's
    // lock), leaving the maker's library loaded.
    void exitProcess();
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    bool targetLoaded() const { return target_ != nullptr; }
    void *slot(EntryPoint entryPoint) const { return slots_[entryPoint]; }
    // Names of the entry points that the target lacks (all when not loaded).
    std::vector<const char *> missingEntryPoints() const;

    bool recording() const { return writer_ && writer_->accepting(); }
    Writer *writer() { return writer_.get(); }
    // Ticks since the recording began (clock.h).
    int64_t now() const { return clock_.now(); }
    uint32_t threadNumber();

    // The progress routine of the host, forwarded to by the relay that the
    // target is given instead.
    void setHostNotifier(halven::NotifierFn routine) { hostNotifier_.store(routine); }
    halven::NotifierFn hostNotifier() const { return hostNotifier_.load(); }

private:
    Recorder();
    void loadTarget();
    std::string outputPath() const;
    std::string header(const std::string &outputPath) const;

    void *target_ = nullptr;
    std::string targetPath_;
    void *slots_[kEntryPointCount] = {};
    std::unique_ptr<Writer> writer_;
    // Changed by every call: a cache line that nothing else is on.
    alignas(64) std::atomic<uint32_t> threads_{0};
    std::atomic<int> callsInFlight_{0};
    std::atomic<bool> closedAtExit_{false};
    alignas(64) std::atomic<halven::NotifierFn> hostNotifier_{nullptr};
    TickClock clock_;
    int64_t startedWallUs_ = 0;
};

}  // namespace dornak::recorder

// The recorder's own contact with the operating system, beside the host-side
// layer that it shares with the other tools: platform_posix.cpp and
// platform_win32.cpp implement it with matching functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_os.h"

namespace dornak::recorder::platform {

// The maker's library under its moved name, looked for beside the recorder.
// Loading it, the recorder's own module and file, the environment and the
// process id come from the host-side layer (host_os.h).
extern const char *const kRealLibraryName;  // "Halven.real.dll" / "libhalven.real.so"

std::string tempDirectory();  // ends with the separator
bool isDirectory(const std::string &path);
// Microseconds since 1970-01-01 UTC.
int64_t wallClockMicroseconds();

// One line to the platform's debug output, as the library does: Win32
// OutputDebugStringA, and on both platforms stderr or the file named by
// DORNAK_DEBUG_OUTPUT.
void debugOutput(const std::string &text);

// Files with the system's own calls: writing takes no C runtime lock, so the
// last records can still be written at process exit on Win32, after the
// other threads were stopped wherever they were.
using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;
FileHandle openForAppend(const std::string &path, std::string &error);
// false, with the reason in error, when not every byte was written.
bool writeAll(FileHandle file, const char *data, std::size_t size, std::string &error);
void closeFile(FileHandle file);
// The file's size in bytes; -1 when it cannot be told.
int64_t fileSize(FileHandle file);

// The writer thread. Win32: the thread holds the recorder's module and ends
// through FreeLibraryAndExitThread, so an unload never unmaps the code that it
// runs; it therefore ends by itself when idle, and joining is never needed
// (nor possible under the loader lock). POSIX: the thread is joined when the
// recorder is unloaded.
bool startThread(void (*routine)(void *), void *argument);
void joinThread();
// False once the thread last started has ended, also when the process's
// exit stopped it (Win32).
bool threadAlive();
extern const bool kThreadEndsWhenIdle;

// What the writer thread sleeps on: set() wakes one wait (or the next one).
// Win32: an automatic-reset event, so that neither the writer thread nor the
// host's threads go through the C++ runtime's thread emulation, which a
// process exit may leave half changed. POSIX: a mutex and a condition.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;
    void set();
    // Waits up to ms milliseconds (negative: without a limit) for set().
    void wait(int ms);

private:
    struct Impl;
    Impl *impl_;
};

// Two values of the calling thread (Win32: TLS slots, POSIX: thread_local),
// for the same reason: 0 the command in flight, 1 the thread's number.
void *threadValue(int slot);
void setThreadValue(int slot, void *value);

// Win32: makes GetProcAddress find none of the named exports of the
// recorder, as if the library did not have them. POSIX: nothing to do, the
// exports are resolved when looked up (see entry_points.cpp).
void hideExports(const std::vector<const char *> &names);

}  // namespace dornak::recorder::platform

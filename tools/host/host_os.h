// The operating-system calls that the host-side programs (the CLI, the
// tests, the benchmarks and the recorder) make: loading a library and its
// file name, the program's and the calling module's own file and folder, the
// process id, running another program, environment variables, the console,
// files written with the system's own calls, the debug output, the clock,
// and a module's background thread. posix/ and win32/ implement it with
// matching file names; the dornak_host_os library builds the right half with
// each program's toolchain. The library itself does not use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace dornak::host {

extern const char kPathSeparator;  // '/' or '\\'

// The system's text of the calling thread's last error: Win32 GetLastError
// with its code, "The specified module could not be found. (126)"; errno
// elsewhere.
std::string lastErrorText();

// The library file at path, or null; error (when given) then says why.
void *openLibrary(const std::string &path, std::string *error = nullptr);
// The named export of library; null when library is null or lacks it.
void *librarySymbol(void *library, const char *name);
void closeLibrary(void *library);
// True while the library file at path is loaded in this process.
bool libraryLoaded(const std::string &path);

// The platform's file name of the library built as stem, spelt as on Win32:
// "Dornak" gives Dornak.dll, and libdornak.so elsewhere.
std::string libraryFile(const std::string &stem);

// The module (program or library) that this code was linked into, and its
// file: a library built with this layer gets its own. Null / "" when the
// system does not tell.
void *ownModule();
std::string ownModulePath();

// The folder part of path, ending with the separator; "" when path has none.
std::string directoryOf(const std::string &path);

// The running program's file; "" when the system does not tell.
std::string programPath();
// The folder of the running program, ending with the separator; "./" (".\")
// when the system does not tell.
std::string programDirectory();

unsigned long processId();

// Counts of what the process holds, for stability checks; -1 where the
// system does not tell.
struct ProcessResources {
    long threads = -1;      // Linux: entries of /proc/self/task
    long descriptors = -1;  // Linux: entries of /proc/self/fd
    long residentKb = -1;   // Linux: VmRSS
    long handles = -1;      // Win32: GetProcessHandleCount
};
ProcessResources processResources();

// Ends the process with code as a program's own exit does: Win32
// ExitProcess (libraries see a process detach), std::exit elsewhere.
[[noreturn]] void exitProcess(int code);
// Runs handler at process exit, and at the unload of the library that
// registers it if that comes first (so never after its code is unmapped).
bool registerExitHandler(void (*handler)());

// How a program that runProgram started ended.
struct ProgramOutcome {
    bool started = false;
    bool timedOut = false;  // killed after the limit
    int exitCode = -1;      // when it ended by itself (128 + the signal when one ended it)
};

// One argument of a Win32 command line, as the C runtime parses it back: in
// quotes, with backslashes doubled where they precede a quote. Defined in
// win32/ only: other systems pass arguments one by one.
std::string quotedArgument(const std::string &argument);

// Runs the program arguments[0] (a path, or a name looked up on the search
// path) with the rest as its arguments, in this process's environment, and
// waits for it; after limit it is killed. Without a limit the wait blocks
// until the program ends.
ProgramOutcome runProgram(const std::vector<std::string> &arguments,
                          std::chrono::milliseconds limit = std::chrono::milliseconds::max());

// Where a program that runProgram starts runs and writes: its working
// folder and the files that get its standard output and error ("" keeps
// this process's own); after limit it is killed.
struct ProgramOptions {
    std::string workingDirectory;
    std::string outputFile;
    std::string errorFile;
    std::chrono::milliseconds limit = std::chrono::milliseconds::max();
};
ProgramOutcome runProgram(const std::vector<std::string> &arguments, const ProgramOptions &options);

// Runs command through the system's shell (the user's own command line, as
// typed) and keeps up to limit bytes of what it writes to its standard
// output. status is its exit status (128 + the signal when one ended it);
// false when it could not be started.
bool runShellCommand(const std::string &command, std::string &output, int &status, std::size_t limit = 4096);

// Sets the variable for this process and the programs and libraries it
// starts. On Win32 both the process environment (which a library reads) and
// the C runtime's copy (which getenv reads) change.
void setEnvironment(const char *name, const std::string &value);
void unsetEnvironment(const char *name);
// The variable that names the temporary folder: "TMP" on Win32, "TMPDIR"
// elsewhere.
extern const char *const kTempDirectoryVariable;
// The variable's value, or "" when it is not set.
std::string environment(const char *name);
// The user's own folder: HOME, and on Win32 USERPROFILE when HOME is not
// set; "" when neither is.
std::string homeDirectory();

// ---------------------------------------------------------------- console
// True when stream is a terminal (a console on Win32).
bool isTerminal(std::FILE *stream);
// Win32: Ctrl-C and Ctrl-Break in the console call handled(); when it
// returns false the system's default handler runs, which ends the process.
// Elsewhere nothing: SIGINT reaches the C signal handler.
void setConsoleInterruptHandler(bool (*handled)());

// ---------------------------------------------------------------- clock
// Microseconds since 1970-01-01 UTC.
int64_t wallClockMicroseconds();
// The UTC calendar time of seconds since 1970-01-01.
std::tm utcCalendar(std::time_t seconds);

// ---------------------------------------------------------------- files
std::string tempDirectory();  // the system's, ending with the separator
bool isDirectory(const std::string &path);

// One line to the platform's debug output, as the library writes its own:
// Win32 OutputDebugStringA, and on both platforms stderr or the file that
// DORNAK_DEBUG_OUTPUT names.
void debugOutput(const std::string &text);

// For tests: has seen() called with the text of each debug line that this
// process writes, while watched. Win32: a vectored exception handler sees
// what OutputDebugStringA raises. Elsewhere false: the debug output is only
// the file or stderr of DORNAK_DEBUG_OUTPUT.
bool watchDebugOutput(void (*seen)(const char *text));
void unwatchDebugOutput();

// Files with the system's own calls: writing takes no C runtime lock, so the
// last lines can still be written at a Win32 process exit, after the other
// threads were stopped wherever they were.
using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;
FileHandle openForAppend(const std::string &path, std::string &error);
// false, with the reason in error, when not every byte was written.
bool writeAll(FileHandle file, const char *data, std::size_t size, std::string &error);
void closeFile(FileHandle file);
// The file's size in bytes; -1 when it cannot be told.
int64_t fileSize(FileHandle file);

// Win32: makes GetProcAddress find none of the named exports of the module
// that this code is linked into, as if it did not have them. Elsewhere
// nothing: a library's exports are resolved when looked up.
void hideExports(const std::vector<const char *> &names);

// ---------------------------------------------------------------- the module's background thread
// One background thread of the module that this code is linked into (the
// recorder's writer). Win32: the thread holds the module and ends through
// FreeLibraryAndExitThread, so an unload never unmaps the code that it
// runs; it therefore ends by itself when idle, and joining is never needed
// (nor possible under the loader lock). POSIX: the thread is joined when
// the module is unloaded.
bool startThread(void (*routine)(void *), void *argument);
void joinThread();
// False once the thread last started has ended, also when the process's
// exit stopped it (Win32; under Wine the thread may still run a little
// after that).
bool threadAlive();
extern const bool kThreadEndsWhenIdle;

// What the background thread sleeps on: set() wakes one wait (or the next
// one). Win32: an automatic-reset event, so that neither that thread nor the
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
// for the same reason.
void *threadValue(int slot);
void setThreadValue(int slot, void *value);

}  // namespace dornak::host

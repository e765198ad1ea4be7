// The console on Win32: Ctrl-C and Ctrl-Break come to a console control
// handler, on a thread of their own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>

#include <atomic>

#include "host_os.h"

namespace dornak::host {

namespace {
std::atomic<bool (*)()> interruptHandler{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    bool (*handled)() = interruptHandler.load();
    return handled != nullptr && handled() ? TRUE : FALSE;
}
}  // namespace

bool isTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

void setConsoleInterruptHandler(bool (*handled)()) {
    if (interruptHandler.exchange(handled) == nullptr) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace dornak::host

#include "interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace dornak::cli {

namespace {
std::atomic<bool> requested{false};

#if defined(_WIN32)
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second one goes to the default handler, which ends the process.
    return requested.exchange(true) ? FALSE : TRUE;
}
#endif

extern "C" void onInterrupt(int) {
    requested.store(true);
    std::signal(SIGINT, SIG_DFL);
}
}  // namespace

void installInterruptHandler() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#endif
    std::signal(SIGINT, onInterrupt);
}

bool interruptRequested() { return requested.load(); }

void resetInterrupt() {
    requested.store(false);
    std::signal(SIGINT, onInterrupt);
}

}  // namespace dornak::cli

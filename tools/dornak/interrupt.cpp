#include "interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace dornak::cli {

namespace {
std::atomic<int> count{0};
std::atomic<bool> held{false};

#if defined(_WIN32)
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // A second one goes to the default handler, which ends the process,
    // unless a transfer is being waited for.
    bool first = count.fetch_add(1) == 0;
    return first || held.load() ? TRUE : FALSE;
}
#endif

extern "C" void onInterrupt(int) {
    count.fetch_add(1);
    if (!held.load()) std::signal(SIGINT, SIG_DFL);
}
}  // namespace

void installInterruptHandler() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#endif
    std::signal(SIGINT, onInterrupt);
}

bool interruptRequested() { return count.load() > 0; }

int interruptCount() { return count.load(); }

void resetInterrupt() {
    count.store(0);
    std::signal(SIGINT, onInterrupt);
}

void holdInterrupts(bool hold) {
    held.store(hold);
    // A Ctrl-C may have come before the hold: the handler stays for the next one.
    if (hold) std::signal(SIGINT, onInterrupt);
}

}  // namespace dornak::cli

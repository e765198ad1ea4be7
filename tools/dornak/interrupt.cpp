#include "interrupt.h"

#include <atomic>
#include <csignal>

#include "host_os.h"

namespace dornak::cli {

namespace {
std::atomic<int> count{0};
std::atomic<bool> held{false};

// Win32's console: a second Ctrl-C goes to the default handler, which ends
// the process, unless a transfer is being waited for.
bool onConsoleInterrupt() {
    bool first = count.fetch_add(1) == 0;
    return first || held.load();
}

extern "C" void onInterrupt(int) {
    count.fetch_add(1);
    if (!held.load()) std::signal(SIGINT, SIG_DFL);
}
}  // namespace

void installInterruptHandler() {
    host::setConsoleInterruptHandler(onConsoleInterrupt);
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

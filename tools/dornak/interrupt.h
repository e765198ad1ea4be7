// Ctrl-C (SIGINT, or the console's Ctrl-C event on Win32): the first one only
// sets a flag that the host looks at between steps and while it polls a
// transfer, so nothing new is sent and a running transfer is waited for; a
// second one ends the process as usual.
#pragma once

namespace dornak::cli {

void installInterruptHandler();
bool interruptRequested();
// Forgets a Ctrl-C that was handled (the shell goes on with the next line).
void resetInterrupt();

}  // namespace dornak::cli

// Ctrl-C (SIGINT, or the console's Ctrl-C event on Win32): the first one only
// sets a flag that the host looks at between steps and while it polls a
// transfer, so nothing new is sent and a running transfer is waited for. A
// second one ends the process as usual, except while a transfer is waited
// for: then it is counted and the wait goes on, so that the first one's
// promise (the transfer ends, the session closes) holds. SIGQUIT (Ctrl-\)
// still ends the process at once.
#pragma once

namespace dornak::cli {

void installInterruptHandler();
bool interruptRequested();
// How many Ctrl-C came since the handler was installed or reset.
int interruptCount();
// Forgets a Ctrl-C that was handled (the shell goes on with the next line).
void resetInterrupt();
// While held, a further Ctrl-C does not end the process.
void holdInterrupts(bool held);

}  // namespace dornak::cli

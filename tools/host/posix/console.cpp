// The console on POSIX: a terminal is a tty, and Ctrl-C is SIGINT.
#include <unistd.h>

#include "host_os.h"

namespace dornak::host {

bool isTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

void setConsoleInterruptHandler(bool (*)()) {}

}  // namespace dornak::host

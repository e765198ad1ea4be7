// Runs this test program again as a child process, for scenarios that end
// the process (exit while the library works) and so cannot run in the test's
// own process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host_os.h"

namespace dornak::test {

using ChildOutcome = host::ProgramOutcome;

// Starts this program with the arguments and waits for it at most limit.
ChildOutcome runSelf(const std::vector<std::string> &arguments, std::chrono::milliseconds limit);

}  // namespace dornak::test

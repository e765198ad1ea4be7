/*
 * Puts the program's own path ahead of the arguments, because the host runner receives both in one
 * list.
 */
#include "child_process.h"

namespace dornak::test {

ChildOutcome runSelf(const std::vector<std::string> &arguments, std::chrono::milliseconds limit) {
    std::vector<std::string> all{host::programPath()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return host::runProgram(all, limit);
}

}  // namespace dornak::test

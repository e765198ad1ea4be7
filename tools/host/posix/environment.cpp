// Environment variables on POSIX: the C library's one copy.
#include <cstdlib>

#include "host_os.h"

namespace dornak::host {

const char *const kTempDirectoryVariable = "TMPDIR";

void setEnvironment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

void unsetEnvironment(const char *name) { unsetenv(name); }

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string homeDirectory() { return environment("HOME"); }

}  // namespace dornak::host

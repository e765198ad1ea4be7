// Environment variables on Win32: the process environment, which a library
// reads, and the C runtime's copy, which getenv reads.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

#include "host_os.h"

namespace dornak::host {

const char *const kTempDirectoryVariable = "TMP";

void setEnvironment(const char *name, const std::string &value) {
    SetEnvironmentVariableA(name, value.c_str());
    _putenv_s(name, value.c_str());
}

void unsetEnvironment(const char *name) {
    SetEnvironmentVariableA(name, nullptr);
    _putenv_s(name, "");
}

std::string environment(const char *name) {
    char buffer[4096];
    DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

std::string homeDirectory() {
    std::string home = environment("HOME");
    return home.empty() ? environment("USERPROFILE") : home;
}

}  // namespace dornak::host

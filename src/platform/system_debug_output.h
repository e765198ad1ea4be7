// The platform's own debug output, behind debugOutput (platform.h).
#pragma once

#include <string>

namespace dornak::platform {

// Win32: OutputDebugStringA. Elsewhere nothing: no system service listens.
void writeSystemDebugOutput(const char *text);
// The value of the environment variable DORNAK_DEBUG_OUTPUT as the process
// sees it now ("" when unset): "stderr", or the path of a file to append to.
std::string debugOutputTarget();

}  // namespace dornak::platform

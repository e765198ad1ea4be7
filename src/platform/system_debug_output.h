// The platform's own debug output, behind debugOutput (platform.h).
#pragma once

namespace dornak::platform {

// Win32: OutputDebugStringA. Elsewhere: stderr or the file that
// DORNAK_DEBUG_OUTPUT names; nothing when it is unset.
void writeSystemDebugOutput(const char *text);

}  // namespace dornak::platform

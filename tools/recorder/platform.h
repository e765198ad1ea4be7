// The recorder's contact with the operating system is the tools' host-side
// layer (host_os.h): its files, debug output, clock, writer thread, thread
// values and export table come from there, named platform:: in the
// recorder's own code.
#pragma once

#include "host_os.h"

namespace dornak::recorder {
namespace platform = host;
}  // namespace dornak::recorder

// Process attach and detach of the library state when the shared library is
// loaded and unloaded.
#include "core/library_state.h"

namespace {
struct ModuleLifetime {
    ModuleLifetime() { dornak::processAttach(dornak::platform::ownModuleHandle()); }
    ~ModuleLifetime() { dornak::processDetach(false); }
};
ModuleLifetime moduleLifetime;
}  // namespace

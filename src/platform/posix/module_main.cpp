// Process attach and detach of the library state when the shared library is
// loaded and unloaded.
//
// glibc runs a dlopened library's teardown in one of two orders. dlclose
// runs the library's destructor functions first, then (through
// __cxa_finalize) the destructors of its static objects. exit() runs the
// static objects' destructors among the exit handlers, while the host's
// other threads still run and may be inside a call, and the destructor
// functions only afterwards, when the loader finalises the libraries. So
// the static object's destructor below runs at an unload when the
// destructor function has run before it, and at the process's exit when it
// has not; at exit nothing is released, as after Win32's process detach.
#include <atomic>

#include "core/library_state.h"

namespace {
std::atomic<bool> destructorFunctionsRan{false};
__attribute__((destructor)) void markUnload() { destructorFunctionsRan = true; }

struct ModuleLifetime {
    ModuleLifetime() { dornak::processAttach(dornak::platform::ownModuleHandle()); }
    ~ModuleLifetime() { dornak::processDetach(!destructorFunctionsRan); }
};
ModuleLifetime moduleLifetime;
}  // namespace

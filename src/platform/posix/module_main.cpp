// Process attach and detach of the library state when the shared library is
// loaded and unloaded.
//
// glibc runs a dlopened library's teardown in one of two orders. dlclose
// runs the library's destructor functions first, then (through
// __cxa_finalize) the destructors of its static objects and its exit
// handlers. exit() runs the static objects' destructors among the exit
// handlers, while the host's other threads still run and may be inside a
// call, and the destructor functions only afterwards, when the loader
// finalises the libraries. A library that the program was linked with is
// finalised at exit in dlclose's order; for it an exit handler that the
// first locking call registers (entry.cpp) runs before the destructor
// functions. At exit nothing is released, as after Win32's process detach.
#include "core/library_state.h"

namespace {
__attribute__((destructor)) void markUnload() { dornak::state().destructorFunctionsRan = true; }

struct ModuleLifetime {
    ModuleLifetime() { dornak::processAttach(dornak::platform::ownModuleHandle()); }
    ~ModuleLifetime() {
        const dornak::LibraryState &s = dornak::state();
        dornak::processDetach(!s.destructorFunctionsRan || s.exitHandlerRanFirst);
    }
};
ModuleLifetime moduleLifetime;
}  // namespace

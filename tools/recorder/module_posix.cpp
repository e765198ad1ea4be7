// The recorder as a Linux shared library: the target is loaded when the
// recorder is, and each exported name is a GNU indirect function, resolved
// when the host looks it up: to the recorded entry point when the target
// has that entry point, else to nothing, so that dlsym finds no symbol, just
// as in a communication library without it (or, when the target could not
// be loaded, without any).
#include "entry_points.h"
#include "recorder.h"

namespace {

__attribute__((constructor)) void loadTargetWithTheRecorder() { dornak::recorder::Recorder::instance(); }
// glibc runs a dlopened library's teardown in one of two orders: dlclose
// runs the destructor functions first, then the library's exit handlers;
// exit() runs the exit handlers registered after the program started (as
// the first call's, Recorder::watchForExit), while other threads may still
// be inside calls, and the destructor functions afterwards. That handler
// having run therefore means process exit.
// At dlclose the recording is finished and the recorder freed (unless a
// call still runs); at process exit the recording is finished and the
// recorder, with the maker's library, stays for the threads still calling.
__attribute__((destructor)) void finishWithTheRecorder() {
    if (dornak::recorder::Recorder::exitHandlersRan()) {
        dornak::recorder::Recorder::finishAtProcessExit();
    } else {
        dornak::recorder::Recorder::retire();
    }
}

}  // namespace

#define DORNAK_RECORDER_EXPORT(name, type)                                                                         \
    extern "C" __attribute__((used, visibility("hidden"))) dornak::halven::type resolve##name() {                  \
        return dornak::recorder::Recorder::instance().slot(dornak::recorder::k##name) != nullptr ? &recorded##name \
                                                                                                 : nullptr;        \
    }                                                                                                              \
    extern "C" __attribute__((visibility("default"), ifunc("resolve" #name)))                                      \
    std::remove_pointer_t<dornak::halven::type>                                                                    \
        name;
DORNAK_HALVEN_ENTRY_POINTS(DORNAK_RECORDER_EXPORT)
#undef DORNAK_RECORDER_EXPORT

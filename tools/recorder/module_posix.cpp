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
// At dlclose and at process exit (where other threads may still be inside
// calls): the recording is finished, the recorder itself stays.
__attribute__((destructor)) void finishWithTheRecorder() { dornak::recorder::Recorder::retire(); }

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

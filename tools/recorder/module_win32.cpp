// The recorder as a Win32 DLL. At attach it loads the target; without one
// it refuses to load, so the host sees no communication library at all, as
// when the maker's library is missing. Entry points that the target lacks
// are taken out of the recorder's export table, so GetProcAddress finds
// them missing too. At detach the recording is finished: at a process exit
// without freeing anything.
#include <windows.h>

#include "recorder.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    using dornak::recorder::Recorder;
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        Recorder &recorder = Recorder::instance();
        if (!recorder.targetLoaded()) return FALSE;
        dornak::host::hideExports(recorder.missingEntryPoints());
        break;
    }
    case DLL_PROCESS_DETACH:
        if (reserved != nullptr)
            Recorder::instance().exitProcess();
        else
            Recorder::unload();
        break;
    default:
        break;
    }
    return TRUE;
}

// The DLL's entry point: process attach and detach of the library state.
#include <windows.h>

#include "core/library_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        dornak::processAttach(instance);
        break;
    case DLL_PROCESS_DETACH:
        dornak::processDetach(reserved != nullptr);
        break;
    default:
        break;
    }
    return TRUE;
}

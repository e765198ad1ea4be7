// A library that does next to nothing, built with the compiler and options of
// the shipped DLLs: the load-cycle test loads and frees it to see what the
// system itself keeps per cycle. It shares no code with the libraries under
// test; its one function makes and frees a heap block, so that the C runtime
// linked into it is used.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) int baselineWork(int length) {
    std::string text(static_cast<std::size_t>(length), 'x');
    return static_cast<int>(text.size());
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

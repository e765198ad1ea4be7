// A library that does next to nothing, built with the compiler, options and
// runtime of the shipped DLLs and importing the same system DLLs as
// Dornak64.dll: the load-cycle test loads and frees it to see what the
// system itself keeps per cycle. It shares no code with the libraries under
// test; its one function makes and frees a heap block of random bytes, so
// that the C runtime and the import are used.
#include <windows.h>
// (needs windows.h before it)
#include <ntsecapi.h>

#include <string>

extern "C" __declspec(dllexport) int baselineWork(int length) {
    std::string text(static_cast<std::size_t>(length), 'x');
    if (RtlGenRandom(text.data(), static_cast<ULONG>(text.size())) == FALSE) return -1;
    return static_cast<int>(text.size());
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

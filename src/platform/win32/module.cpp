// Dynamic libraries, the module's own path and its version resource on Win32.
#include <windows.h>

#include <cstdlib>

#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace dornak::platform {

// Wraps the Win32 loader and version calls behind the platform interface. A handle from
// loadLibrary is passed to findSymbol and finally to freeLibrary, and loaderError describes a
// failure just after it happened. The other functions find this module, its path and directory,
// and read a file's version. Those returning strings give an empty one on failure, except
// loaderError.
const char *const kHalvenLibraryName = "Halven.dll";
const char *const kFrelmatLibraryName = "Frelmat.dll";
const char kPathSeparator = '\\';

LibraryHandle loadLibrary(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *findSymbol(LibraryHandle library, const char *name) {
    return library != nullptr ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name)) : nullptr;
}
void freeLibrary(LibraryHandle library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}
std::string loaderError() {
    // Read before any other call, since later API calls can overwrite the thread's last error.
    const DWORD code = GetLastError();
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    // System messages end in a line break, which would otherwise split the one-line result.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        text[--length] = '\0';
    char line[320];
    std::snprintf(line, sizeof line, "error %lu%s%s", static_cast<unsigned long>(code), length > 0 ? ": " : "", text);
    return line;
}

ModuleHandle ownModuleHandle() {
    HMODULE module = nullptr;
    // An address inside this module identifies it whatever its file name. The reference count
    // stays unchanged, so the caller must not free the handle.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ownModuleHandle), &module);
    return module;
}

// A DLL's atexit list runs at its unload or at process exit.
bool registerExitHandler(void (*handler)()) { return std::atexit(handler) == 0; }

std::string modulePath(ModuleHandle module) {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A truncated path returns the full buffer size, so only a smaller count proves it
        // complete. The buffer doubles from 260 up to 33280 before giving up.
        if (n < buffer.size()) return std::string(buffer.data(), n);
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string directoryOf(const std::string &path) {
    size_t separator = path.find_last_of("\\/:");
    // Keeps the separator, so a file name can be appended directly: "C:\a\b.dll" gives "C:\a\",
    // "b.dll" gives an empty string.
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

// The ProductVersion string of the file's version resource, in the first
// language and code page that its translation table lists. The string query
// is repeated up to six times before it counts as failed.
std::string productVersion(const std::string &path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) return {};
    // The extra byte stays zero and terminates text that reaches the end of the resource.
    std::vector<char> block(size + 1);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return {};
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation *translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID *>(&translation),
                        &length) ||
        translation == nullptr || length < sizeof(Translation)) {
        return {};
    }
    char query[64];
    // Language 0x0409 with code page 0x04B0 gives "\StringFileInfo\040904b0\ProductVersion".
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
                  translation->codePage);
    for (int attempt = 0; attempt < 6; ++attempt) {
        char *text = nullptr;
        UINT textLength = 0;
        if (VerQueryValueA(block.data(), query, reinterpret_cast<LPVOID *>(&text), &textLength) && text != nullptr) {
            // The text points into block, so it is copied before block is destroyed.
            return std::string(text);
        }
    }
    return {};
}

}  // namespace dornak::platform

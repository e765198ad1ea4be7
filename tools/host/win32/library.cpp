// Libraries and modules on Win32: LoadLibrary and the module handles.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "host_os.h"

namespace dornak::host {

std::string lastErrorText() {
    const DWORD code = GetLastError();
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    std::string message = n > 0 ? std::string(text, n) : std::string("error");
    return message + " (" + std::to_string(code) + ")";
}

void *openLibrary(const std::string &path, std::string *error) {
    void *handle = reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
    if (handle == nullptr && error != nullptr) *error = lastErrorText();
    return handle;
}

void *librarySymbol(void *library, const char *name) {
    return library != nullptr ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name))
                              : nullptr;
}

void closeLibrary(void *library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

bool libraryLoaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }

std::string libraryFile(const std::string &stem) { return stem + ".dll"; }

void *ownModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ownModule), &module);
    return reinterpret_cast<void *>(module);
}

std::string ownModulePath() {
    char buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(static_cast<HMODULE>(ownModule()), buffer, MAX_PATH);
    return std::string(buffer, n);
}

std::string directoryOf(const std::string &path) {
    std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// GetProcAddress looks a name up by binary search in the export name table.
// Each hidden name is pointed at a copy with a 0x01 byte appended: no caller
// asks for that name, and it sorts exactly where the original did (before
// any longer name that starts with it), so the other lookups still work.
void hideExports(const std::vector<const char *> &names) {
    static char hiddenNames[32][64];
    auto *base = reinterpret_cast<uint8_t *>(static_cast<HMODULE>(ownModule()));
    if (base == nullptr) return;
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0) return;
    auto *exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY *>(base + directory.VirtualAddress);
    auto *nameRvas = reinterpret_cast<DWORD *>(base + exports->AddressOfNames);
    std::size_t used = 0;
    for (DWORD i = 0; i < exports->NumberOfNames && used < 32; ++i) {
        const char *name = reinterpret_cast<const char *>(base + nameRvas[i]);
        bool hide = false;
        for (const char *wanted : names) hide = hide || std::strcmp(wanted, name) == 0;
        if (!hide || std::strlen(name) + 2 > sizeof hiddenNames[0]) continue;
        char *copy = hiddenNames[used++];
        std::strcpy(copy, name);
        copy[std::strlen(name)] = '\x01';
        DWORD oldProtection = 0;
        if (!VirtualProtect(&nameRvas[i], sizeof(DWORD), PAGE_READWRITE, &oldProtection)) continue;
        nameRvas[i] = static_cast<DWORD>(reinterpret_cast<uint8_t *>(copy) - base);
        VirtualProtect(&nameRvas[i], sizeof(DWORD), oldProtection, &oldProtection);
    }
}

}  // namespace dornak::host

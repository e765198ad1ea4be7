// The recorder's platform functions on Win32.
#include <windows.h>

#include <cstring>
#include <new>

#include "platform.h"

namespace dornak::recorder::platform {

const char *const kRealLibraryName = "Halven.real.dll";
const bool kThreadEndsWhenIdle = true;

std::string tempDirectory() {
    char buffer[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n > MAX_PATH) return ".\\";
    std::string path(buffer, n);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path;
}

bool isDirectory(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int64_t wallClockMicroseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;  // 100 ns since 1601
    return static_cast<int64_t>((ticks - 116444736000000000ULL) / 10);
}

// As the library does: OutputDebugStringA (DebugView shows it), and stderr
// or the file that DORNAK_DEBUG_OUTPUT names, which a host such as dornak
// reads after its calls.
void debugOutput(const std::string &text) {
    OutputDebugStringA(text.c_str());
    std::string target = host::environment("DORNAK_DEBUG_OUTPUT");
    if (target.empty()) return;
    if (target == "stderr") {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    HANDLE file = CreateFileA(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

FileHandle openForAppend(const std::string &path, std::string &error) {
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = host::lastErrorText();
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

bool writeAll(FileHandle file, const char *data, std::size_t size, std::string &error) {
    while (size > 0) {
        DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size), written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), data, chunk, &written, nullptr) || written == 0) {
            error = host::lastErrorText();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void closeFile(FileHandle file) {
    if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

int64_t fileSize(FileHandle file) {
    LARGE_INTEGER size;
    if (file == kNoFile || !GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

namespace {

struct ThreadStart {
    void (*routine)(void *);
    void *argument;
    HMODULE heldModule;
};

DWORD WINAPI threadMain(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    start.routine(start.argument);
    FreeLibraryAndExitThread(start.heldModule, 0);
    return 0;
}

}  // namespace

namespace {
// The thread last started, kept open so that its end can be seen, and
// closed with the module's static objects (each load/free cycle of the
// recorder kept one thread handle before).
HANDLE writerThread = nullptr;
struct WriterThreadHandle {
    ~WriterThreadHandle() {
        if (writerThread != nullptr) CloseHandle(writerThread);
        writerThread = nullptr;
    }
} writerThreadHandle;
}  // namespace

bool startThread(void (*routine)(void *), void *argument) {
    HMODULE held = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadMain), &held))
        return false;
    auto *start = new (std::nothrow) ThreadStart{routine, argument, held};
    HANDLE thread = start != nullptr ? CreateThread(nullptr, 0, threadMain, start, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        delete start;
        FreeLibrary(held);
        return false;
    }
    if (writerThread != nullptr) CloseHandle(writerThread);
    writerThread = thread;
    return true;
}

void joinThread() {}

bool threadAlive() { return writerThread != nullptr && WaitForSingleObject(writerThread, 0) == WAIT_TIMEOUT; }

struct Signal::Impl {
    HANDLE event;
};

Signal::Signal() : impl_(new Impl{CreateEventA(nullptr, FALSE, FALSE, nullptr)}) {}
Signal::~Signal() {
    if (impl_->event != nullptr) CloseHandle(impl_->event);
    delete impl_;
}
void Signal::set() { SetEvent(impl_->event); }
void Signal::wait(int ms) { WaitForSingleObject(impl_->event, ms < 0 ? INFINITE : static_cast<DWORD>(ms)); }

namespace {
// Allocated when the recorder is loaded, before any call, and given back
// when it is unloaded.
struct ThreadSlots {
    DWORD slot[2] = {TlsAlloc(), TlsAlloc()};
    ~ThreadSlots() {
        for (DWORD s : slot)
            if (s != TLS_OUT_OF_INDEXES) TlsFree(s);
    }
} threadSlots;
}  // namespace

void *threadValue(int slot) {
    return threadSlots.slot[slot] != TLS_OUT_OF_INDEXES ? TlsGetValue(threadSlots.slot[slot]) : nullptr;
}
void setThreadValue(int slot, void *value) {
    if (threadSlots.slot[slot] != TLS_OUT_OF_INDEXES) TlsSetValue(threadSlots.slot[slot], value);
}

// GetProcAddress looks a name up by binary search in the export name table.
// Each hidden name is pointed at a copy with a 0x01 byte appended: no caller
// asks for that name, and it sorts exactly where the original did (before
// any longer name that starts with it), so the other lookups still work.
void hideExports(const std::vector<const char *> &names) {
    static char hiddenNames[32][64];
    auto *base = reinterpret_cast<uint8_t *>(static_cast<HMODULE>(host::ownModule()));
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

}  // namespace dornak::recorder::platform

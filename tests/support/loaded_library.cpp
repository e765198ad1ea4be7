#include "loaded_library.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace dornak::test {

#if defined(_WIN32)
static const char *const kLibraryFile = "Dornak.dll";
static const char *const kLibrarySuffix = ".dll";
char pathSeparator() { return '\\'; }
std::string programDirectory() {
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
}
void *openLibrary(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *librarySymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }
bool libraryLoaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }
static unsigned long processId() { return GetCurrentProcessId(); }
#else
static const char *const kLibraryFile = "libdornak.so";
static const char *const kLibrarySuffix = ".so";
char pathSeparator() { return '/'; }
std::string programDirectory() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.find_last_of('/') + 1);
}
void *openLibrary(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *librarySymbol(void *library, const char *name) { return dlsym(library, name); }
void closeLibrary(void *library) { dlclose(library); }
bool libraryLoaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}
static unsigned long processId() { return static_cast<unsigned long>(getpid()); }
#endif

std::string outDirectory() { return programDirectory() + ".." + pathSeparator() + "out" + pathSeparator(); }
std::string testbedDirectory() {
    return programDirectory() + ".." + pathSeparator() + "testbed" + pathSeparator();
}

void setEnvironment(const char *name, const char *value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);
    std::string entry = std::string(name) + "=" + (value != nullptr ? value : "");
    _putenv(entry.c_str());
#else
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
#endif
}

namespace {
// Fills in what the test bed lacks of out/, except the library itself.
void prepareTestbed() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    std::error_code ec;
    fs::create_directories(testbedDirectory(), ec);
    for (const auto &entry : fs::directory_iterator(outDirectory(), ec)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        if (name == kLibraryFile) continue;
        // The build fills the bed before any test runs (copy_testbed.cmake);
        // a file is copied here only when it is missing, never replaced, since
        // another test program may have it loaded.
        fs::path target = fs::path(testbedDirectory()) / name;
        if (!fs::exists(target, ec)) fs::copy_file(entry.path(), target, fs::copy_options::none, ec);
    }
}
}  // namespace

std::string freshLibraryCopy(const std::string &directory) {
    static std::atomic<int> counter{0};
    std::string dir = directory;
    if (dir.empty()) {
        prepareTestbed();
        dir = testbedDirectory();
    }
    std::string path = dir + "dornak_test_" + std::to_string(processId()) + "_" + std::to_string(counter++) +
                       kLibrarySuffix;
    std::error_code ec;
    fs::copy_file(outDirectory() + kLibraryFile, path, fs::copy_options::overwrite_existing, ec);
    return path;
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::fresh(const std::string &directory) {
    auto library = std::unique_ptr<LoadedLibrary>(new LoadedLibrary);
    library->path_ = freshLibraryCopy(directory);
    library->handle_ = openLibrary(library->path_);
    library->resolve();
    return library;
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::open(const std::string &path) {
    auto library = std::unique_ptr<LoadedLibrary>(new LoadedLibrary);
    library->path_ = path;
    library->ownsFile_ = false;
    library->handle_ = openLibrary(path);
    library->resolve();
    return library;
}

bool LoadedLibrary::resolve() {
    if (handle_ == nullptr) return false;
#define DORNAK_RESOLVE(member, name) member = reinterpret_cast<decltype(member)>(librarySymbol(handle_, #name));
    DORNAK_RESOLVE(openSession, _openSession)
    DORNAK_RESOLVE(closeSession, _closeSession)
    DORNAK_RESOLVE(getVersion, _getVersion)
    DORNAK_RESOLVE(getFirmwareVersion, _getFirmwareVersion)
    DORNAK_RESOLVE(getAnalogicData, _getAnalogicData)
    DORNAK_RESOLVE(changeComLine, _changeComLine)
    DORNAK_RESOLVE(changeComParam, _changeComParam)
    DORNAK_RESOLVE(bindProtocol, _bindProtocol)
    DORNAK_RESOLVE(performInit, _performInit)
    DORNAK_RESOLVE(writeAndRead, _writeAndRead)
    DORNAK_RESOLVE(broadcast, _broadcast)
    DORNAK_RESOLVE(writeAndReadMultipleFrames, _writeAndReadMultipleFrames)
    DORNAK_RESOLVE(performTransferData, _performTransferData)
    DORNAK_RESOLVE(getOperationStatus, _getOperationStatus)
    DORNAK_RESOLVE(getOperationResult, _getOperationResult)
#undef DORNAK_RESOLVE
    return true;
}

void LoadedLibrary::unload() {
    if (handle_ == nullptr) return;
    closeLibrary(handle_);
    handle_ = nullptr;
}

// A library whose worker thread still runs an operation stays mapped on
// Win32 until it ends, so its copy cannot always be deleted; the test bed is
// refreshed by each run anyway.
LoadedLibrary::~LoadedLibrary() {
    unload();
    if (!ownsFile_) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

}  // namespace dornak::test

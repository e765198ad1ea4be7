#include "loaded_library.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "host_os.h"
#include "sim_control.h"

namespace fs = std::filesystem;

namespace dornak::test {

#if defined(DORNAK_BRIDGED_TESTS)
// 64-bit tests: copies of the testing build of Dornak64.dll, in testing/.
static const std::string kLibraryFile = host::libraryFile("Dornak64");
static std::string libraryOrigin() { return programDirectory() + ".." + pathSeparator() + "testing" + pathSeparator(); }
#else
static const std::string kLibraryFile = host::libraryFile("Dornak");
static std::string libraryOrigin() { return outDirectory(); }
#endif
// The file name's ending: ".dll" or ".so".
static const std::string kLibrarySuffix = kLibraryFile.substr(kLibraryFile.rfind('.'));
char pathSeparator() { return host::kPathSeparator; }
std::string programDirectory() { return host::programDirectory(); }
void *openLibrary(const std::string &path) { return host::openLibrary(path); }
void *librarySymbol(void *library, const char *name) { return host::librarySymbol(library, name); }
void closeLibrary(void *library) { host::closeLibrary(library); }
bool libraryLoaded(const std::string &path) { return host::libraryLoaded(path); }
static unsigned long processId() { return host::processId(); }

std::string outDirectory() { return programDirectory() + ".." + pathSeparator() + "out" + pathSeparator(); }
std::string testbedDirectory() { return programDirectory() + ".." + pathSeparator() + "testbed" + pathSeparator(); }

void setEnvironment(const char *name, const char *value) {
    if (value != nullptr)
        host::setEnvironment(name, value);
    else
        host::unsetEnvironment(name);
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
    // Process ids repeat (under Wine with each new server), so a copy left by
    // an earlier run, maybe of an older build, can have the name. It is
    // removed first: overwrite_existing fails on it with mingw's library.
    // A name whose file cannot be removed (still loaded) is passed over.
    std::string path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir + "dornak_test_" + std::to_string(processId()) + "_" + std::to_string(counter++) + kLibrarySuffix;
        std::error_code ec;
        fs::remove(path, ec);
        if (fs::exists(path, ec)) continue;
        fs::copy_file(libraryOrigin() + kLibraryFile, path, fs::copy_options::none, ec);
        break;
    }
    return path;
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::fresh(const std::string &directory) {
    auto library = std::unique_ptr<LoadedLibrary>(new LoadedLibrary);
    library->path_ = freshLibraryCopy(directory);
    library->handle_ = openLibrary(library->path_);
    library->resolve();
    bridgedLibraryLoaded(library->handle_);
    return library;
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::open(const std::string &path) {
    auto library = std::unique_ptr<LoadedLibrary>(new LoadedLibrary);
    library->path_ = path;
    library->ownsFile_ = false;
    library->handle_ = openLibrary(path);
    library->resolve();
    bridgedLibraryLoaded(library->handle_);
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
    bridgedLibraryUnloaded(handle_);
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

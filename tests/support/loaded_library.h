// Loads the built library as a host does, for tests through the exported
// functions. Each LoadedLibrary is a fresh copy of the library file in the
// test bed folder (beside the simulated interface, the converter and the data
// files), so every test starts with the state of a newly loaded library.
#pragma once

#include <memory>
#include <string>

#include "dornak.h"

namespace dornak::test {

// The folder of the running test program, ending with the separator.
std::string programDirectory();
// build/<preset>/out/ and build/<preset>/testbed/.
std::string outDirectory();
std::string testbedDirectory();
char pathSeparator();
// Sets or (with nullptr) removes a variable of this process, in the process
// environment and in the C runtime's copy, so that the library sees it.
void setEnvironment(const char *name, const char *value);

void *openLibrary(const std::string &path);
// True while the library file at path is loaded in this process.
bool libraryLoaded(const std::string &path);
void *librarySymbol(void *library, const char *name);
void closeLibrary(void *library);

// A copy of the library from out/ in the test bed (or in directory, when
// given), under a name of its own; the caller removes it.
std::string freshLibraryCopy(const std::string &directory = "");

class LoadedLibrary {
public:
    // Copies the library from out/ into the test bed (or into directory, when
    // given, without the other files) and loads the copy.
    static std::unique_ptr<LoadedLibrary> fresh(const std::string &directory = "");
    // Loads the library file at path as it is (a relative path as given); the
    // file is not removed afterwards.
    static std::unique_ptr<LoadedLibrary> open(const std::string &path);
    ~LoadedLibrary();
    bool loaded() const { return handle_ != nullptr; }
    // Unloads the library; false when the platform reported a failure.
    void unload();
    const std::string &path() const { return path_; }

    decltype(&_openSession) openSession = nullptr;
    decltype(&_closeSession) closeSession = nullptr;
    decltype(&_getVersion) getVersion = nullptr;
    decltype(&_getFirmwareVersion) getFirmwareVersion = nullptr;
    decltype(&_getAnalogicData) getAnalogicData = nullptr;
    decltype(&_changeComLine) changeComLine = nullptr;
    decltype(&_changeComParam) changeComParam = nullptr;
    decltype(&_bindProtocol) bindProtocol = nullptr;
    decltype(&_performInit) performInit = nullptr;
    decltype(&_writeAndRead) writeAndRead = nullptr;
    decltype(&_broadcast) broadcast = nullptr;
    decltype(&_writeAndReadMultipleFrames) writeAndReadMultipleFrames = nullptr;
    decltype(&_performTransferData) performTransferData = nullptr;
    decltype(&_getOperationStatus) getOperationStatus = nullptr;
    decltype(&_getOperationResult) getOperationResult = nullptr;

private:
    bool resolve();
    void *handle_ = nullptr;
    std::string path_;
    bool ownsFile_ = true;
};

}  // namespace dornak::test

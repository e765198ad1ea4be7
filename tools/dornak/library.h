// Loading the Dornak library the way a host does: by file name from the
// folder of this executable, with the fifteen entry points looked up by name.
// The simulated interface's control exports are reached the same way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dornak.h"

namespace dornak::cli {

// A loaded shared library; unloaded when destroyed.
class SharedLibrary {
public:
    SharedLibrary() = default;
    explicit SharedLibrary(const std::string &path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;
    SharedLibrary(SharedLibrary &&other) noexcept;
    SharedLibrary &operator=(SharedLibrary &&other) noexcept;

    bool loaded() const { return handle_ != nullptr; }
    // Text of the platform's last loader error (empty when loaded).
    const std::string &error() const { return error_; }
    void *symbol(const char *name) const;
    // Leaves the library loaded until the process ends.
    void keepLoaded() { handle_ = nullptr; }

private:
    void *handle_ = nullptr;
    std::string error_;
};

// True in dornak64, the 64-bit host: it loads Dornak64.dll, which reaches
// Dornak.dll and the simulated interface in the 32-bit bridge process.
inline constexpr bool kThroughBridge = DORNAK_CLI_THROUGH_BRIDGE != 0;

// This process's id (for names of temporary files).
int currentProcessId();

// Folder of the running executable, ending with the path separator.
std::string executableDirectory();

// File names beside the executable.
std::string dornakLibraryPath();
std::string halvenLibraryPath();
std::string frelmatLibraryPath();
// The files that the library needs beside it and that are not there: the
// library itself, the maker's two libraries (or the stand-ins) and the data
// files, each by its file name.
std::vector<std::string> missingFilesBeside();

struct DornakApi {
    using OpenSession = int32_t(DORNAK_CALL *)(void);
    using CloseSession = int32_t(DORNAK_CALL *)(void);
    using GetVersion = int32_t(DORNAK_CALL *)(void);
    using GetFirmwareVersion = int32_t(DORNAK_CALL *)(uint8_t *, int32_t);
    using GetAnalogicData = int32_t(DORNAK_CALL *)(int32_t, void *);
    using ChangeComLine = int32_t(DORNAK_CALL *)(int32_t);
    using ChangeComParam = int32_t(DORNAK_CALL *)(int32_t, const uint8_t *, int32_t);
    using BindProtocol = int32_t(DORNAK_CALL *)(const uint8_t *, int32_t);
    using PerformInit = int32_t(DORNAK_CALL *)(const uint8_t *, int32_t, uint8_t *, int32_t);
    using WriteAndRead = int32_t(DORNAK_CALL *)(const uint8_t *, int32_t, const uint8_t *, int32_t, uint8_t *, int32_t,
                                                int32_t);
    using Broadcast = int32_t(DORNAK_CALL *)(const uint8_t *, int32_t, const uint8_t *, int32_t, int32_t);
    using WriteAndReadMultipleFrames = int32_t(DORNAK_CALL *)(const uint8_t *, int32_t, const uint8_t *, int32_t,
                                                              int32_t, uint8_t *, int32_t, int32_t);
    using PerformTransferData = DORNAK_OPERATION(DORNAK_CALL *)(const uint8_t *, int32_t, const char *);
    using GetOperationStatus = int32_t(DORNAK_CALL *)(DORNAK_OPERATION, int32_t *, int32_t *);
    using GetOperationResult = int32_t(DORNAK_CALL *)(DORNAK_OPERATION, uint8_t *, uint32_t);

    OpenSession openSession = nullptr;
    CloseSession closeSession = nullptr;
    GetVersion getVersion = nullptr;
    GetFirmwareVersion getFirmwareVersion = nullptr;
    GetAnalogicData getAnalogicData = nullptr;
    ChangeComLine changeComLine = nullptr;
    ChangeComParam changeComParam = nullptr;
    BindProtocol bindProtocol = nullptr;
    PerformInit performInit = nullptr;
    WriteAndRead writeAndRead = nullptr;
    Broadcast broadcast = nullptr;
    WriteAndReadMultipleFrames writeAndReadMultipleFrames = nullptr;
    PerformTransferData performTransferData = nullptr;
    GetOperationStatus getOperationStatus = nullptr;
    GetOperationResult getOperationResult = nullptr;
};

// The Dornak library with its fifteen entry points. load() fails when the
// file cannot be loaded or an entry point is missing; error() says which.
// Once loaded it stays loaded until the process ends: the library keeps a
// line context with a worker thread once a line was selected, and hosts do
// not unload it while that may run.
class DornakLibrary {
public:
    bool load(const std::string &path);
    const DornakApi &api() const { return api_; }
    const std::string &error() const { return error_; }

private:
    SharedLibrary library_;
    DornakApi api_;
    std::string error_;
};

// Reads flashed memory of a simulated ECU through the simulated interface's
// HvSimReadMemory export. Loading the same file as the library does gives the
// instance that the library talks to (behind the Halven recorder, the file
// that the recorder loaded).
class SimulatorMemory {
public:
    bool load(const std::string &path);
    const std::string &error() const { return error_; }
    // Copies length bytes from address into buffer; returns how many of them
    // a download wrote, or -1 for an unknown ECU.
    int32_t read(const std::string &ecuName, uint32_t address, uint8_t *buffer, int32_t length) const;
    // True while the simulated interface replays a recording: its ECUs then
    // took no part, so their memory says nothing.
    bool replaying() const;
    // The simulated interface's bus-timing model: true when commands take
    // their bus time, false in instant mode, nothing when unknown.
    std::optional<bool> realTime() const;
    // The simulated interface's state (HvSimState), null when unknown.
    nlohmann::json state() const;

private:
    // The simulated interface's exports use the C calling convention, as the library's do.
    using ReadMemory = int32_t(DORNAK_CALL *)(const char *, uint32_t, uint8_t *, int32_t);
    using State = int32_t(DORNAK_CALL *)(char *, int32_t);
    SharedLibrary library_;
    ReadMemory readMemory_ = nullptr;
    State state_ = nullptr;
    std::string error_;
};

}  // namespace dornak::cli

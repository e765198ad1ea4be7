// Helpers shared by the stress, fault, resource and unload programs: a flash
// image on disk, a private temporary directory, bounded waits, process
// resource counts and a watchdog that turns a hang into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dornak.h"
#include "host_os.h"
#include "loaded_library.h"
#include "srecord_file.h"

namespace dornak::test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline unsigned long currentProcessId() { return host::processId(); }

// A pattern that makes shifted or missing bytes visible in a memory check.
inline std::vector<ImageSegment> patternImage(size_t first = 2048, size_t second = 1024) {
    std::vector<ImageSegment> image{{0x00010000, Bytes(first)}, {0x00030000, Bytes(second)}};
    uint32_t x = 0x1234567u;
    for (ImageSegment &s : image)
        for (uint8_t &b : s.data) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 16);
        }
    return image;
}

// A file of this process in the temporary directory: "dornak_<tag>_<pid><ending>".
inline std::string temporaryPath(const std::string &tag, const std::string &ending = "") {
    return (std::filesystem::temp_directory_path() /
            ("dornak_" + tag + "_" + std::to_string(currentProcessId()) + ending))
        .string();
}

using host::setEnvironment;
using host::unsetEnvironment;

// A folder of its own that the library takes as temporary directory while
// the object lives, so that what a download leaves there can be listed.
class PrivateTempDir {
public:
    explicit PrivateTempDir(const std::string &tag) {
        path_ = temporaryPath(tag);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        for (const char *name : kNames) {
            const char *previous = std::getenv(name);
            saved_.push_back(previous != nullptr ? std::optional<std::string>(previous) : std::nullopt);
            setEnvironment(name, path_.string() + pathSeparator());
        }
    }
    ~PrivateTempDir() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                setEnvironment(kNames[i], *saved_[i]);
            else
                unsetEnvironment(kNames[i]);
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // What the library left behind. The converter's converted file stays
    // where the converter wrote it, by design: it is the converter's output,
    // not a temporary file of the library's, and is not counted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(path_, ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("Frelmat_", 0) == 0) continue;
            names.push_back(name);
        }
        return names;
    }
    void clear() const {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(path_, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }
    const std::filesystem::path &path() const { return path_; }

private:
    static constexpr const char *kNames[] = {"TMPDIR", "TMP", "TEMP"};
    std::filesystem::path path_;
    std::vector<std::optional<std::string>> saved_;
};

// Polls an operation until its status is final or the bound passes; gives
// the last return value (-999 on time-out) and the last status.
inline int32_t pollToEnd(LoadedLibrary &library, DORNAK_OPERATION operation, int32_t &status,
                         std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        int32_t progress = 0;
        status = -1;
        int32_t value = library.getOperationStatus(operation, &status, &progress);
        if (value == DORNAK_UNKNOWN_OPERATION || status != DORNAK_OPERATION_RUNNING) return value;
        if (Clock::now() > deadline) return -999;
        std::this_thread::yield();
    }
}

// Ends the process with a message when disarm() is not called within the
// bound: a deadlock then fails the test instead of hanging the run.
class Watchdog {
public:
    Watchdog(std::chrono::seconds bound, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, bound, [this] { return disarmed_; })) {
                std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock?)\n", what_.c_str(),
                             static_cast<long long>(bound.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() { disarm(); }
    void disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool disarmed_ = false;
    std::thread thread_;
};

// Counts of what the process holds, for stability checks.
using host::ProcessResources;
inline ProcessResources sampleResources() { return host::processResources(); }

// A session on the simulated interface with CAN line 17 and a protocol bound.
inline bool openCanLine(LoadedLibrary &library, uint8_t protocolType) {
    int32_t opened = library.openSession();
    if (opened != 0 && opened != 1) return false;
    if (library.changeComLine(17) != 0) return false;
    return library.bindProtocol(&protocolType, 1) == 0;
}

inline Bytes exchange(LoadedLibrary &library, const Bytes &addressing, const Bytes &request, int32_t *code = nullptr) {
    Bytes answer(256, 0);
    int32_t n = library.writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(),
                                     int32_t(request.size()), answer.data(), int32_t(answer.size()), 2000);
    if (code != nullptr) *code = n;
    answer.resize(n > 0 ? size_t(n) : 0);
    return answer;
}

// Programming session and security access on the UDS ECU at 7E0 / 7E8, as
// its download needs; false when a step was not answered positively.
inline bool unlockUdsEcu(LoadedLibrary &library) {
    const Bytes addressing{0xE0, 0x07, 0xE8, 0x07};
    if (exchange(library, addressing, {0x10, 0x02}).empty()) return false;
    Bytes seed = exchange(library, addressing, {0x27, 0x01});
    if (seed.size() != 6) return false;
    const uint8_t constant[4] = {0x5A, 0x5A, 0xA5, 0xA5};
    Bytes key{0x27, 0x02};
    for (size_t i = 0; i < 4; ++i) key.push_back(uint8_t(seed[2 + i] ^ constant[i]));
    return exchange(library, addressing, key) == Bytes{0x67, 0x02};
}

inline const char kSegmentDescriptor[] = "Target$FullUDS$DFI$00";

}  // namespace dornak::test

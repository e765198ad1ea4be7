// Temporary directory, file tests and the debug output on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/system_debug_output.h"

namespace dornak::platform {

std::string tempDirectory() {
    const char *dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

bool fileExists(const std::string &path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

bool deleteFile(const std::string &path) { return unlink(path.c_str()) == 0; }

bool createFileExclusive(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::vector<uint8_t> readWholeFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<uint8_t> bytes;
    struct stat info{};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        try {
            bytes.resize(static_cast<size_t>(info.st_size));
        } catch (const std::bad_alloc &) {
            bytes = {};
        }
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != bytes.size()) bytes = {};  // a read error, or the file shrank meanwhile
    }
    close(fd);
    return bytes;
}

// No system service listens to debug output here; DORNAK_DEBUG_OUTPUT stands
// in for a debugger listening on Windows.
void writeSystemDebugOutput(const char *) {}

std::string debugOutputTarget() {
    const char *target = std::getenv("DORNAK_DEBUG_OUTPUT");
    return target != nullptr ? target : "";
}

}  // namespace dornak::platform

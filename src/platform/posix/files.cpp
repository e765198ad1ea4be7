// Temporary directory, file tests and the debug output on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/file_checks.h"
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
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool deleteFile(const std::string &path) { return unlink(path.c_str()) == 0; }

CreateOutcome createFileExclusive(const std::string &path, std::string *reason) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) return CreateOutcome::Exists;
        if (reason != nullptr) *reason = std::strerror(error);
        return CreateOutcome::Failed;
    }
    close(fd);
    return CreateOutcome::Created;
}

namespace {
std::vector<uint8_t> refuseWithError(const std::string &path, int error) {
    char text[128];
    return refuseFile(path, strerror_r(error, text, sizeof text));
}

const char *unreadable(const struct stat &info, uint64_t maxBytes, char (&text)[64]) {
    return unreadableFile(S_ISREG(info.st_mode), info.st_size < 0 ? UINT64_MAX : uint64_t(info.st_size), maxBytes,
                          text);
}
}  // namespace

// The file is opened without blocking, so that a named pipe never makes the
// open wait for a writer, and without becoming the controlling terminal
// should it be one; the descriptor's own status then refuses anything but a
// regular file of at most maxBytes, whatever the name pointed to before.
std::vector<uint8_t> readWholeFile(const std::string &path, uint64_t maxBytes) {
    char text[64];
    struct stat info {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return refuseWithError(path, errno);
    std::vector<uint8_t> bytes;
    const char *reason = nullptr;
    if (fstat(fd, &info) != 0) {
        reason = "its size cannot be found";
    } else if ((reason = unreadable(info, maxBytes, text)) == nullptr) {
        try {
            bytes.resize(static_cast<size_t>(info.st_size));
        } catch (const std::bad_alloc &) {
            reason = "out of memory";
        }
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (reason == nullptr && done != bytes.size()) reason = "read error, or the file shrank while it was read";
    }
    close(fd);
    if (reason != nullptr) return refuseFile(path, reason);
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

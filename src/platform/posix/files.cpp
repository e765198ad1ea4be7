// Temporary directory, file tests and the debug output on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Nobody sees the lines unless they ask for them, as with a debugger
// listening to the debug output on Windows.
void writeSystemDebugOutput(const char *text) {
    const char *target = std::getenv("DORNAK_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0') return;
    if (std::string(target) == "stderr") {
        std::fputs(text, stderr);
        return;
    }
    if (FILE *file = std::fopen(target, "a")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

}  // namespace dornak::platform

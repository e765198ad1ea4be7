// Temporary directory, file tests and the debug output on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

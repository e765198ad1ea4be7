// Files, the temporary folder and the debug output on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host_os.h"

namespace dornak::host {

std::string tempDirectory() {
    std::string directory = environment("TMPDIR");
    if (directory.empty()) directory = "/tmp";
    if (directory.back() != '/') directory += '/';
    return directory;
}

bool isDirectory(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void debugOutput(const std::string &text) {
    std::string target = environment("DORNAK_DEBUG_OUTPUT");
    if (target.empty()) return;
    if (target == "stderr") {
        std::fputs(text.c_str(), stderr);
        return;
    }
    if (std::FILE *file = std::fopen(target.c_str(), "a")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

bool watchDebugOutput(void (*)(const char *)) { return false; }

void unwatchDebugOutput() {}

FileHandle openForAppend(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = lastErrorText();
        return kNoFile;
    }
    return fd;
}

bool writeAll(FileHandle file, const char *data, std::size_t size, std::string &error) {
    while (size > 0) {
        ssize_t n = write(static_cast<int>(file), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? lastErrorText() : "nothing written";
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void closeFile(FileHandle file) {
    if (file != kNoFile) close(static_cast<int>(file));
}

int64_t fileSize(FileHandle file) {
    struct stat about;
    if (file == kNoFile || fstat(static_cast<int>(file), &about) != 0) return -1;
    return static_cast<int64_t>(about.st_size);
}

}  // namespace dornak::host

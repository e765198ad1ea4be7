#include "file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "result.h"

namespace dornak::frelmat::sim {

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
int openExclusive(const char *path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long writeSome(int fd, const uint8_t *data, size_t size) {
    return _write(fd, data, static_cast<unsigned>(size > 0x40000000 ? 0x40000000 : size));
}
int closeFile(int fd) { return _close(fd); }
unsigned long processId() { return static_cast<unsigned long>(_getpid()); }
#else
constexpr char kSeparator = '/';
int openExclusive(const char *path) { return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }
long writeSome(int fd, const uint8_t *data, size_t size) { return static_cast<long>(write(fd, data, size)); }
int closeFile(int fd) { return close(fd); }
unsigned long processId() { return static_cast<unsigned long>(getpid()); }
#endif

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) closeFile(fd_);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }
    // Closes now, reporting whether the data reached the file.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return closeFile(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        long written = writeSome(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int32_t readWholeFile(const std::string &path, uint64_t limit, std::string &content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return kCannotRead;
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (size < 0) return kCannotRead;
    if (static_cast<uint64_t>(size) > limit) return kTooLarge;
    file.seekg(0, std::ios::beg);
    content.assign(static_cast<size_t>(size), '\0');
    if (size > 0 && !file.read(content.data(), static_cast<std::streamsize>(size))) return kCannotRead;
    return kOk;
}

int32_t writeWholeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return kCannotWrite;
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return file ? kOk : kCannotWrite;
}

int32_t createUniqueFile(const std::string &directory, const std::string &prefix, const std::string &extension,
                         const std::vector<uint8_t> &bytes, std::string &path) {
    static std::atomic<unsigned long> sequence{0};
    if (directory.empty()) return kBadArgument;
    std::string folder = directory;
    if (folder.back() != '/' && folder.back() != '\\') folder += kSeparator;

    // A name taken by another file (left from an earlier process with the
    // same id) is skipped; a few hundred tries cover any realistic clutter.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::string candidate = folder + prefix + std::to_string(processId()) + "_" +
                                std::to_string(++sequence) + extension;
        if (candidate.size() > kMaxPathLength) return kPathTooLong;
        FileDescriptor file(openExclusive(candidate.c_str()));
        if (file.get() < 0) {
            if (errno == EEXIST) continue;
            return kCannotWrite;
        }
        bool written = writeAll(file.get(), bytes);
        if (!file.close() || !written) {
            std::remove(candidate.c_str());
            return kCannotWrite;
        }
        path = candidate;
        return kOk;
    }
    return kCannotWrite;
}

}  // namespace dornak::frelmat::sim

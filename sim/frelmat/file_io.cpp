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
bool seekTo(int fd, uint64_t offset) { return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0; }
int closeFile(int fd) { return _close(fd); }
unsigned long processId() { return static_cast<unsigned long>(_getpid()); }
#else
constexpr char kSeparator = '/';
int openExclusive(const char *path) { return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }
long writeSome(int fd, const uint8_t *data, size_t size) { return static_cast<long>(write(fd, data, size)); }
bool seekTo(int fd, uint64_t offset) { return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }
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

bool writeAll(int fd, const uint8_t *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        long written = writeSome(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Appends through a buffer, so that many small pieces cost few writes.
class BufferedFile : public OutputFile {
public:
    explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    bool append(const uint8_t *data, size_t size) override {
        if (buffer_.size() + size > kBufferSize && !flush()) return false;
        if (size >= kBufferSize) {
            if (!writeAll(fd_, data, size)) return false;
            end_ += size;
            return true;
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }
    bool writeAt(uint64_t offset, const uint8_t *data, size_t size) override {
        if (!flush() || !seekTo(fd_, offset) || !writeAll(fd_, data, size)) return false;
        return seekTo(fd_, end_);
    }
    bool flush() {
        if (buffer_.empty()) return true;
        bool ok = writeAll(fd_, buffer_.data(), buffer_.size());
        end_ += buffer_.size();
        buffer_.clear();
        return ok;
    }

private:
    static constexpr size_t kBufferSize = 256 * 1024;
    int fd_;
    std::vector<uint8_t> buffer_;
    uint64_t end_ = 0;  // bytes written before the buffer
};

}  // namespace

bool seekFile(std::FILE *file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

int64_t fileSize(std::FILE *file) {
#if defined(_WIN32)
    if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
    const int64_t size = _ftelli64(file);
#else
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const int64_t size = ftello(file);
#endif
    return size < 0 ? -1 : size;
}

int32_t writeWholeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return kCannotWrite;
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return file ? kOk : kCannotWrite;
}

int32_t createUniqueFile(const std::string &directory, const std::string &prefix, const std::string &extension,
                         const FileContent &content, std::string &path) {
    static std::atomic<unsigned long> sequence{0};
    if (directory.empty()) return kBadArgument;
    std::string folder = directory;
    if (folder.back() != '/' && folder.back() != '\\') folder += kSeparator;

    // A name taken by another file (left from an earlier process with the
    // same id) is skipped; a few hundred tries cover any realistic clutter.
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::string candidate =
            folder + prefix + std::to_string(processId()) + "_" + std::to_string(++sequence) + extension;
        if (candidate.size() > kMaxPathLength) return kPathTooLong;
        FileDescriptor file(openExclusive(candidate.c_str()));
        if (file.get() < 0) {
            if (errno == EEXIST) continue;
            return kCannotWrite;
        }
        BufferedFile output(file.get());
        int32_t result = kInternal;
        try {
            result = content(output);
        } catch (...) {
            result = kInternal;  // out of memory: no partial file is left
        }
        if (result == kOk && !output.flush()) result = kCannotWrite;
        if (!file.close() && result == kOk) result = kCannotWrite;
        if (result != kOk) {
            std::remove(candidate.c_str());
            return result;
        }
        path = candidate;
        return kOk;
    }
    return kCannotWrite;
}

}  // namespace dornak::frelmat::sim

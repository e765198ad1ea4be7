// Dynamic libraries, the module's own path and its embedded version on POSIX.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dornak_version.h"
#include "platform/platform.h"

// The product version, embedded in a section of its own so that it can be
// read from the library's file like a version resource.
extern "C" {
__attribute__((section(".dornak_version"), used)) const char dornakEmbeddedVersion[] = DORNAK_PRODUCT_VERSION;
}

// Exit handlers tied to this library: __cxa_atexit with its own
// __dso_handle, as glibc's atexit in a shared library is, so that a dlclose
// runs them and they never run after the library is unmapped (std::atexit
// would do the same under glibc, but not under ThreadSanitizer, whose
// interceptor registers them for the program).
extern "C" int __cxa_atexit(void (*)(void *), void *, void *);
extern "C" void *__dso_handle;

namespace dornak::platform {

const char *const kHalvenLibraryName = "libhalven.so";
const char *const kFrelmatLibraryName = "libfrelmat.so";
const char kPathSeparator = '/';

LibraryHandle loadLibrary(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *findSymbol(LibraryHandle library, const char *name) {
    return library != nullptr ? dlsym(library, name) : nullptr;
}
void freeLibrary(LibraryHandle library) {
    if (library != nullptr) dlclose(library);
}
std::string loaderError() {
    const char *text = dlerror();
    return text != nullptr ? text : "";
}

ModuleHandle ownModuleHandle() { return reinterpret_cast<ModuleHandle>(&ownModuleHandle); }

namespace {
void runExitHandler(void *handler) { reinterpret_cast<void (*)()>(handler)(); }
}  // namespace

bool registerExitHandler(void (*handler)()) {
    return __cxa_atexit(runExitHandler, reinterpret_cast<void *>(handler), &__dso_handle) == 0;
}

// dladdr names a library by the path that loaded it, relative ones included,
// so the path is made absolute here; attach calls this before the host can
// change its working directory. The program itself (unit tests link the
// library's code statically) is named by its command line: /proc/self/exe.
std::string modulePath(ModuleHandle module) {
    Dl_info info{};
    link_map *map = nullptr;
    if (module == nullptr || dladdr1(module, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    const bool isProgram = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
    if (isProgram) {
        char resolved[4096];
        ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        return n > 0 ? std::string(resolved, static_cast<size_t>(n)) : std::string();
    }
    char *resolved = realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) return info.dli_fname[0] == '/' ? std::string(info.dli_fname) : std::string();
    std::string path = resolved;
    std::free(resolved);
    return path;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace {

// Reads at an offset of the file, whole; false at its end or on an error.
bool readAt(int fd, uint64_t offset, void *buffer, size_t length) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

uint64_t littleEndian(const uint8_t *bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

constexpr char kVersionSection[] = ".dornak_version";
constexpr uint64_t kMaxVersionLength = 256;

// The ELF file's section headers and name table lead to the section; only
// they and the section are read.
//   header       32-bit: section headers at 0x20 (4 bytes), entry size 0x2E,
//                count 0x30, name table index 0x32; 64-bit: 0x28 (8), 0x3A,
//                0x3C, 0x3E
//   entry        name offset at 0; 32-bit: offset 0x10 (4), size 0x14 (4);
//                64-bit: offset 0x18 (8), size 0x20 (8)
std::string readVersionSection(int fd) {
    uint8_t header[64];
    if (!readAt(fd, 0, header, sizeof header) ||
        std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        header[5] != 1)
        return {};
    const bool is64 = header[4] == 2;
    const uint64_t shoff = is64 ? littleEndian(header + 0x28, 8) : littleEndian(header + 0x20, 4);
    const uint64_t shentsize = littleEndian(header + (is64 ? 0x3A : 0x2E), 2);
    const uint64_t shnum = littleEndian(header + (is64 ? 0x3C : 0x30), 2);
    const uint64_t shstrndx = littleEndian(header + (is64 ? 0x3E : 0x32), 2);
    if (shentsize < (is64 ? 0x40u : 0x28u) || shstrndx >= shnum || shnum > 0xFFFF) return {};
    std::vector<uint8_t> table;
    try {
        table.resize(static_cast<size_t>(shnum * shentsize));
    } catch (const std::bad_alloc &) {
        return {};
    }
    if (!readAt(fd, shoff, table.data(), table.size())) return {};
    auto sectionOffset = [&](uint64_t index) {
        const uint8_t *entry = table.data() + index * shentsize;
        return is64 ? littleEndian(entry + 0x18, 8) : littleEndian(entry + 0x10, 4);
    };
    auto sectionSize = [&](uint64_t index) {
        const uint8_t *entry = table.data() + index * shentsize;
        return is64 ? littleEndian(entry + 0x20, 8) : littleEndian(entry + 0x14, 4);
    };
    // The section name table, read whole: it holds a few hundred bytes.
    constexpr uint64_t kMaxNameTable = 1u << 16;
    const uint64_t namesSize = sectionSize(shstrndx);
    if (namesSize == 0 || namesSize > kMaxNameTable) return {};
    std::vector<char> names;
    try {
        names.resize(static_cast<size_t>(namesSize) + 1);
    } catch (const std::bad_alloc &) {
        return {};
    }
    if (!readAt(fd, sectionOffset(shstrndx), names.data(), static_cast<size_t>(namesSize))) return {};
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint64_t nameOffset = littleEndian(table.data() + i * shentsize, 4);
        if (nameOffset + sizeof kVersionSection > namesSize + 1 ||
            std::memcmp(names.data() + nameOffset, kVersionSection, sizeof kVersionSection) != 0) {
            continue;
        }
        const uint64_t length = sectionSize(i);
        if (length == 0 || length > kMaxVersionLength) return {};
        char text[kMaxVersionLength + 1] = {};
        if (!readAt(fd, sectionOffset(i), text, static_cast<size_t>(length))) return {};
        return std::string(text);
    }
    return {};
}

}  // namespace

std::string productVersion(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat info {};
    std::string version;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) version = readVersionSection(fd);
    close(fd);
    return version;
}

}  // namespace dornak::platform

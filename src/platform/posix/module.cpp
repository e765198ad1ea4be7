// Dynamic libraries, the module's own path and its embedded version on POSIX.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "dornak_version.h"
#include "platform/platform.h"

// The product version, embedded in a section of its own so that it can be
// read from the library's file like a version resource.
extern "C" {
__attribute__((section(".dornak_version"), used)) const char dornakEmbeddedVersion[] = DORNAK_PRODUCT_VERSION;
}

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

ModuleHandle ownModuleHandle() { return reinterpret_cast<ModuleHandle>(&ownModuleHandle); }

std::string modulePath(ModuleHandle module) {
    Dl_info info{};
    if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    // A program (unit tests link the library's code statically) reports its
    // name as given on the command line; make it absolute.
    if (!path.empty() && path[0] != '/') {
        char resolved[4096];
        ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (n > 0) path.assign(resolved, static_cast<size_t>(n));
    }
    return path;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads the .dornak_version section of an ELF file (32- or 64-bit, little
// endian): the section name table gives the section's offset and size.
std::string productVersion(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto size = bytes.size();
    auto read = [&](size_t offset, size_t width) -> uint64_t {
        if (offset > size || width > size - offset) return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value |= uint64_t(uint8_t(bytes[offset + i])) << (8 * i);
        return value;
    };
    if (size < 64 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0 || bytes[5] != 1) return {};
    const bool is64 = bytes[4] == 2;
    const uint64_t shoff = is64 ? read(0x28, 8) : read(0x20, 4);
    const uint64_t shentsize = read(is64 ? 0x3A : 0x2E, 2);
    const uint64_t shnum = read(is64 ? 0x3C : 0x30, 2);
    const uint64_t shstrndx = read(is64 ? 0x3E : 0x32, 2);
    if (shentsize == 0 || shstrndx >= shnum || shoff >= size) return {};
    auto sectionOffset = [&](uint64_t index) { return is64 ? read(shoff + index * shentsize + 0x18, 8)
                                                             : read(shoff + index * shentsize + 0x10, 4); };
    auto sectionSize = [&](uint64_t index) { return is64 ? read(shoff + index * shentsize + 0x20, 8)
                                                           : read(shoff + index * shentsize + 0x14, 4); };
    const uint64_t names = sectionOffset(shstrndx);
    const char wanted[] = ".dornak_version";
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t nameOffset = names + read(shoff + i * shentsize, 4);
        if (nameOffset + sizeof wanted > size) continue;
        if (std::memcmp(bytes.data() + nameOffset, wanted, sizeof wanted) != 0) continue;
        uint64_t offset = sectionOffset(i), length = sectionSize(i);
        if (offset > size || length > size - offset) return {};
        std::string text(bytes.data() + offset, static_cast<size_t>(length));
        return text.substr(0, text.find('\0'));
    }
    return {};
}

}  // namespace dornak::platform

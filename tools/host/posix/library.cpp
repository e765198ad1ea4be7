// Libraries and modules on POSIX: dlopen and dladdr.
#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "host_os.h"

namespace dornak::host {

std::string lastErrorText() { return std::strerror(errno); }

void *openLibrary(const std::string &path, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr) {
        const char *text = dlerror();
        *error = text != nullptr ? text : "dlopen failed";
    }
    return handle;
}

void *librarySymbol(void *library, const char *name) { return library != nullptr ? dlsym(library, name) : nullptr; }

void closeLibrary(void *library) {
    if (library != nullptr) dlclose(library);
}

bool libraryLoaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

std::string libraryFile(const std::string &stem) {
    std::string name = stem;
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "lib" + name + ".so";
}

std::string ownModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ownModulePath), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

// dlopen of the module's own file finds the loaded object (and, as an extra
// reference, is given back at once).
void *ownModule() {
    const std::string path = ownModulePath();
    if (path.empty()) return nullptr;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle;
}

std::string directoryOf(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void hideExports(const std::vector<const char *> &) {}

}  // namespace dornak::host

#include "halven/halven_loader.h"

#include <new>
#include <string>
#include <utility>

#include "core/cause.h"
#include "core/library_state.h"

namespace dornak {

// The library's path is found once at attach, so after the first call this
// finds the value already stored and writes nothing: the converter's loader
// runs it on a host thread that holds no lock, while other threads may read
// the directory under apiMutex.
void refreshModuleDirectory() {
    LibraryState &s = state();
    std::string directory = platform::directoryOf(s.modulePath);
    if (directory != s.moduleDirectory) s.moduleDirectory = std::move(directory);
}

HalvenLoader::HalvenLoader() {
    refreshModuleDirectory();
    libraryPath = state().moduleDirectory + platform::kHalvenLibraryName;
    libraryHandle = platform::loadLibrary(libraryPath);
    if (libraryHandle == nullptr) {
        causeLine("cannot load %.500s: %.200s", libraryPath.c_str(), platform::loaderError().c_str());
        return;
    }
#define DORNAK_HALVEN_LOOKUP(name, type) \
    name = reinterpret_cast<halven::type>(platform::findSymbol(libraryHandle, #name));
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_HALVEN_LOOKUP)
#undef DORNAK_HALVEN_LOOKUP
#define DORNAK_HALVEN_MISSING(name, type) \
    if (name == nullptr) causeLine("%.500s has no entry point " #name, libraryPath.c_str());
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_HALVEN_MISSING)
#undef DORNAK_HALVEN_MISSING
}

HalvenLoader::~HalvenLoader() { unload(); }

void HalvenLoader::clearSlots() {
#define DORNAK_HALVEN_CLEAR(name, type) name = nullptr;
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_HALVEN_CLEAR)
#undef DORNAK_HALVEN_CLEAR
}

void HalvenLoader::unload() {
    if (libraryHandle == nullptr) return;
    platform::freeLibrary(libraryHandle);
    libraryHandle = nullptr;
    clearSlots();
}

// The constructor builds the library's path and may run out of memory
// there: that is a loader that cannot be made, like the object itself. It
// throws before the library is loaded or not at all, so nothing stays loaded.
HalvenLoader *getHalvenLoader() {
    LibraryState &s = state();
    if (!s.halvenLoader) {
        try {
            s.halvenLoader.reset(new (std::nothrow) HalvenLoader);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return s.halvenLoader.get();
}

}  // namespace dornak

// The converter library's loader: one instance, made on first use. Process
// detach releases the record but leaves the converter library loaded.
#include "frelmat/frelmat_loader.h"

#include <memory>
#include <new>
#include <utility>

#include "core/cause.h"
#include "core/library_state.h"
#include "halven/halven_loader.h"

namespace dornak {

// A library that does not load leaves every entry empty, with no retry; a
// missing export leaves its own entry empty. Callers check what they need.
FrelmatLoader::FrelmatLoader() {
    refreshModuleDirectory();
    libraryPath = state().moduleDirectory + platform::kFrelmatLibraryName;
    libraryHandle = platform::loadLibrary(libraryPath);
    if (libraryHandle == nullptr) {
        causeLine("cannot load %.500s: %.200s", libraryPath.c_str(), platform::loaderError().c_str());
        return;
    }
#define DORNAK_FRELMAT_LOOKUP(name, type) \
    name = reinterpret_cast<frelmat::type>(platform::findSymbol(libraryHandle, #name));
    DORNAK_FRELMAT_ENTRY_POINTS(DORNAK_FRELMAT_LOOKUP)
#undef DORNAK_FRELMAT_LOOKUP
#define DORNAK_FRELMAT_MISSING(name, type) \
    if (name == nullptr) causeLine("%.500s has no entry point " #name, libraryPath.c_str());
    DORNAK_FRELMAT_ENTRY_POINTS(DORNAK_FRELMAT_MISSING)
#undef DORNAK_FRELMAT_MISSING
}

FrelmatLoader::~FrelmatLoader() {
    if (libraryHandle != nullptr) platform::freeLibrary(libraryHandle);
    libraryHandle = nullptr;
}

// Host threads may start transfers at the same time, so the record is
// published with one exchange; a thread that made a second one drops it. An
// allocation that fails in the constructor (before the library is loaded)
// is a loader that cannot be made.
FrelmatLoader *getFrelmatLoader() {
    LibraryState &s = state();
    if (FrelmatLoader *existing = s.frelmatLoader.get()) return existing;
    std::unique_ptr<FrelmatLoader> made;
    try {
        made.reset(new (std::nothrow) FrelmatLoader);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (!made) return nullptr;
    return s.frelmatLoader.publish(std::move(made));
}

}  // namespace dornak

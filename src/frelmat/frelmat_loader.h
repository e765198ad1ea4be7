// Loads the flash-file converter library from the library's own directory
// and holds its entry points. getFrelmatLoader() is the only way to reach
// the instance. The converter library stays loaded until the process ends;
// the loader record goes when the library is unloaded.
#pragma once

#include <string>

#include "frelmat_api.h"
#include "platform/platform.h"

namespace dornak {

class FrelmatLoader {
public:
    // Refreshes moduleDirectory, loads the library and looks every entry up.
    FrelmatLoader();
    struct Empty {};
    // A loader without a library: every entry empty. Unit tests fill them.
    explicit FrelmatLoader(Empty) {}
    virtual ~FrelmatLoader();
    FrelmatLoader(const FrelmatLoader &) = delete;
    FrelmatLoader &operator=(const FrelmatLoader &) = delete;

    // Forgets the library without freeing it: the converter stays loaded
    // until the process ends.
    void release() { libraryHandle = nullptr; }

    platform::LibraryHandle libraryHandle = nullptr;
    std::string libraryPath;

#define DORNAK_FRELMAT_SLOT(name, type) frelmat::type name = nullptr;
    DORNAK_FRELMAT_ENTRY_POINTS(DORNAK_FRELMAT_SLOT)
#undef DORNAK_FRELMAT_SLOT
};

// The loader of LibraryState, created on first use; null only when it cannot
// be allocated.
FrelmatLoader *getFrelmatLoader();

}  // namespace dornak

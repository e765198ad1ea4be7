// Loads the communication library from the library's own directory and holds
// its entry points. getHalvenLoader() is the only way to reach the instance.
#pragma once

#include <cstdint>
#include <string>

#include "halven_api.h"
#include "platform/platform.h"

namespace dornak {

class HalvenLoader {
public:
    // Fills moduleDirectory, loads the library and looks every entry point up.
    HalvenLoader();
    struct Empty {};
    // A loader without a library: every slot empty. Unit tests fill slots.
    explicit HalvenLoader(Empty) {}
    virtual ~HalvenLoader();
    HalvenLoader(const HalvenLoader &) = delete;
    HalvenLoader &operator=(const HalvenLoader &) = delete;

    // Frees the library and empties every slot.
    void unload();

    platform::LibraryHandle libraryHandle = nullptr;
    uint8_t devicePrepared = 0;
    std::string libraryPath;

#define DORNAK_HALVEN_SLOT(name, type) halven::type name = nullptr;
    DORNAK_HALVEN_ENTRY_POINTS(DORNAK_HALVEN_SLOT)
#undef DORNAK_HALVEN_SLOT

private:
    void clearSlots();
};

// The loader of LibraryState, created on first use; null only when it cannot
// be allocated.
HalvenLoader *getHalvenLoader();

// Sets moduleDirectory from the library's own file name.
void refreshModuleDirectory();

}  // namespace dornak

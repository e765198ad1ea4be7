// One library state and one line context for all inputs of a target that
// calls the frame functions directly, made at the first input: process
// attach (with the fake communication library installed where the target's
// calls reach the interface) and a line. At exit the line goes first, so that
// its worker thread ends before the library state goes away.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/library_state.h"
#include "fake_halven.h"
#include "line/comline.h"
#include "platform/platform.h"

namespace dornak::fuzz {

enum class Interface { None, Fake };

inline CComLine &sharedLine(Interface communication) {
    static std::unique_ptr<CComLine> line;
    if (line == nullptr) {
        processAttach(platform::ownModuleHandle());
        if (communication == Interface::Fake) test::fake().install();
        line = std::make_unique<CComLine>();
        std::atexit([] {
            line.reset();
            processDetach(false);
        });
    }
    return *line;
}

}  // namespace dornak::fuzz

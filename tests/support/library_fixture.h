// Unit-test fixture: a fresh library state with the fake communication
// library installed, reset through the same attach and detach code that the
// platform runs.
#pragma once

#include <gtest/gtest.h>

#include "core/library_state.h"
#include "fake_halven.h"
#include "platform/platform.h"

namespace dornak::test {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        processAttach(platform::ownModuleHandle());
        fake().reset();
        fake().install();
    }
    void TearDown() override {
        processDetach(false);
        state().initRequested = 0;
        fake().reset();
    }
    // An open session on an initialised interface, as after _openSession.
    void givenOpenSession() {
        state().sessionOpen = 1;
        state().interfaceReady = 1;
        state().halvenLoader->devicePrepared = 1;
    }
};

}  // namespace dornak::test

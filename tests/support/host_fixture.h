// Fixture of the tests through the exported functions: a freshly loaded copy
// of the library on a reset simulated interface, with a session opened unless
// the test opens it itself (openSessionOnSetUp false).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "loaded_library.h"
#include "sim_control.h"

namespace dornak::test {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = &SimControl::get();
        ASSERT_NE(sim->reset, nullptr) << "simulated interface control missing";
        library = LoadedLibrary::fresh();
        ASSERT_TRUE(library->loaded());
        if (openSessionOnSetUp) ASSERT_EQ(library->openSession(), 0);
    }
    void TearDown() override {
        if (library && library->loaded()) library->closeSession();
    }
    bool openSessionOnSetUp = true;
    SimControl *sim = nullptr;
    std::unique_ptr<LoadedLibrary> library;
};

}  // namespace dornak::test

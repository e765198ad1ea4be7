// The converter library's loader.
#include <gtest/gtest.h>

#include "core/library_state.h"
#include "frelmat/frelmat_loader.h"
#include "library_fixture.h"

namespace dornak::test {
namespace {

class FrelmatLoaderTest : public LibraryTest {
protected:
    // Drops the loader record while the library state is still up, so that no record made by one
    // test reaches the next.
    void TearDown() override {
        state().frelmatLoader.replace(nullptr);
        LibraryTest::TearDown();
    }
};

TEST_F(FrelmatLoaderTest, getFrelmatLoader_withoutLibrary_keepsOneInstanceWithEmptyEntries) {
    // given: no converter library beside the test program
    state().frelmatLoader.replace(nullptr);
    // The path expected below is built from the module handle, so a loader that relied on this
    // leftover directory would fail the test.
    state().moduleDirectory = "stale";
    // when
    FrelmatLoader *first = getFrelmatLoader();
    FrelmatLoader *second = getFrelmatLoader();
    // then
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->libraryHandle, nullptr);
    EXPECT_EQ(first->libraryPath,
              platform::directoryOf(platform::modulePath(state().moduleHandle)) + platform::kFrelmatLibraryName);
    EXPECT_EQ(first->_FmSrecOpen, nullptr);
    EXPECT_EQ(first->_FmToyotaSegmentToCanOpt, nullptr);
}

TEST_F(FrelmatLoaderTest, processDetach_releasesTheRecordAndTheNextUseMakesANewOne) {
    ASSERT_NE(getFrelmatLoader(), nullptr);
    processDetach(false);
    EXPECT_EQ(state().frelmatLoader.get(), nullptr);
    // Detaching has emptied the state, so the library is attached and the fake put back before the
    // loader is asked for again.
    processAttach(platform::ownModuleHandle());
    fake().install();
    EXPECT_NE(getFrelmatLoader(), nullptr);
}

}  // namespace
}  // namespace dornak::test

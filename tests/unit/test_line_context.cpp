// The line context and the loaders under out-of-memory, and the line
// selection flag under a concurrent firmware query.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "dornak.h"
#include "frelmat/frelmat_loader.h"
#include "halven/halven_loader.h"
#include "library_fixture.h"
#include "line/comline.h"

// The unit-test program's allocation functions: they fail the one
// allocation that a test arms, counted from the arming, and count on after.
namespace {
std::atomic<long> allocationsBeforeFailure{-1};  // -1: none armed
std::atomic<bool> allocationFailed{false};

bool failThisAllocation() {
    if (allocationsBeforeFailure.load(std::memory_order_relaxed) < 0) return false;
    if (allocationsBeforeFailure.fetch_sub(1) != 0) return false;
    allocationFailed = true;
    return true;
}

void *allocate(std::size_t size) {
    if (failThisAllocation()) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}
}  // namespace

void *operator new(std::size_t size) {
    void *block = allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

namespace dornak::test {
namespace {

class LineContextTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        givenOpenSession();
    }
};

TEST_F(LineContextTest, changeComLine_eachAllocationFailing_givesMinus3WithoutContext) {
    // given no context yet; when allocation n of the selection fails, for
    // every n until the selection needs no more than n allocations
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 100) << "the selection never succeeded";
        allocationFailed = false;
        allocationsBeforeFailure = n;
        int32_t r = 1;
        bool threw = false;
        try {
            r = _changeComLine(17);
        } catch (...) {
            threw = true;
        }
        allocationsBeforeFailure = -1;
        // then no exception leaves the call, and a failure gives -3 with no
        // context installed and no line selected
        ASSERT_FALSE(threw) << "allocation " << n << " threw through _changeComLine";
        if (!allocationFailed) {
            EXPECT_EQ(r, 0);
            EXPECT_NE(state().line, nullptr);
            break;
        }
        EXPECT_EQ(r, DORNAK_LIBRARY_MISSING) << "allocation " << n;
        EXPECT_EQ(state().line, nullptr) << "allocation " << n;
        EXPECT_EQ(state().lineSelected.load(), 0) << "allocation " << n;
    }
}

TEST_F(LineContextTest, loaders_eachAllocationFailing_giveNoLoaderWithoutException) {
    // given no loaders; when allocation n of making both fails, for every n
    // until making them needs no more than n allocations
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 100) << "the loaders were never made";
        state().halvenLoader.reset();
        state().frelmatLoader.replace(nullptr);
        allocationFailed = false;
        allocationsBeforeFailure = n;
        HalvenLoader *interface = nullptr;
        FrelmatLoader *converter = nullptr;
        bool threw = false;
        try {
            interface = getHalvenLoader();
            converter = getFrelmatLoader();
        } catch (...) {
            threw = true;
        }
        allocationsBeforeFailure = -1;
        // then no exception leaves the loaders' construction, and the next
        // use makes what is missing
        ASSERT_FALSE(threw) << "allocation " << n << " threw out of the loaders";
        if (!allocationFailed) {
            EXPECT_NE(interface, nullptr);
            EXPECT_NE(converter, nullptr);
            break;
        }
        EXPECT_NE(getHalvenLoader(), nullptr) << "allocation " << n;
        EXPECT_NE(getFrelmatLoader(), nullptr) << "allocation " << n;
    }
}

TEST_F(LineContextTest, processAttach_eachAllocationFailing_throwsNothing) {
    // when allocation n of an attach fails, for every n until the attach
    // needs no more than n allocations
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 100) << "the attach never succeeded";
        processDetach(false);
        allocationFailed = false;
        allocationsBeforeFailure = n;
        bool threw = false;
        try {
            processAttach(platform::ownModuleHandle());
        } catch (...) {
            threw = true;
        }
        allocationsBeforeFailure = -1;
        // then no exception leaves the attach (the platform's loader runs it)
        ASSERT_FALSE(threw) << "allocation " << n << " threw out of the attach";
        if (!allocationFailed) break;
    }
    EXPECT_EQ(state().modulePath, platform::modulePath(platform::ownModuleHandle()));
    fake().install();
}

// Set while _changeComLine holds apiMutex, so another thread's firmware query
// can be started then.
std::atomic<bool> selectionHoldsLock{false};
halven::Bool detachWhileSelecting(int32_t) {
    selectionHoldsLock = true;
    return 1;
}

TEST_F(LineContextTest, changeComLine_firmwareQueryRightAfterIt_leavesTheLineUnselected) {
    // given a context, so that the next selection detaches the ECU while it holds the lock
    ASSERT_EQ(_changeComLine(17), 0);
    fake().loader()._HvDetachEcu = detachWhileSelecting;
    for (int i = 0; i < 300; ++i) {
        selectionHoldsLock = false;
        // when a firmware query is tried from the moment the selection holds
        // the lock until it gets the lock (after the selection)
        std::thread query([] {
            while (!selectionHoldsLock) std::this_thread::yield();
            uint8_t version[6];
            while (_getFirmwareVersion(version, sizeof version) != 6) {}
        });
        ASSERT_EQ(_changeComLine(17), 0);
        query.join();
        // then the query, which ran after the selection, has invalidated it
        ASSERT_EQ(state().lineSelected.load(), 0) << "iteration " << i;
    }
}

}  // namespace
}  // namespace dornak::test

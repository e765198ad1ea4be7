// The built library exports the 22 entry points under their exact names, and
// a call through them reaches the converter.
#include <gtest/gtest.h>

#include <string>

#include "frelmat/frelmat_api.h"
#include "host_os.h"

namespace dornak::frelmat {
namespace {

// Loads the library by path as the library does, and frees it at the end.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string &path) : handle_(host::openLibrary(path)) {}
    ~LoadedLibrary() { host::closeLibrary(handle_); }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    void *symbol(const char *name) const { return host::librarySymbol(handle_, name); }

private:
    void *handle_ = nullptr;
};

TEST(Exports, loadLibrary_everyEntryPoint_isFoundByItsName) {
    // given
    LoadedLibrary library(FRELMAT_LIBRARY_PATH);
    ASSERT_TRUE(library.loaded()) << FRELMAT_LIBRARY_PATH;

    // when / then
#define FM_EXPECT_ENTRY(name, type) EXPECT_NE(library.symbol(#name), nullptr) << #name;
    DORNAK_FRELMAT_ENTRY_POINTS(FM_EXPECT_ENTRY)
#undef FM_EXPECT_ENTRY
}

TEST(Exports, srecEntryPoints_throughTheLibrary_readTheFile) {
    // given
    LoadedLibrary library(FRELMAT_LIBRARY_PATH);
    ASSERT_TRUE(library.loaded());
    auto open = reinterpret_cast<FmSrecOpenFn>(library.symbol("_FmSrecOpen"));
    auto blockCount = reinterpret_cast<FmBlockCountFn>(library.symbol("_FmSrecBlockCount"));
    auto segmentAddress = reinterpret_cast<FmSegmentAddressFn>(library.symbol("_FmSrecSegmentAddress"));
    auto close = reinterpret_cast<FmCloseFn>(library.symbol("_FmSrecClose"));
    ASSERT_TRUE(open && blockCount && segmentAddress && close);

    // when
    int32_t result = open("multi.s19", "", "", 2);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(blockCount(), 3);
    uint32_t address = 0;
    int32_t length = 4;
    EXPECT_EQ(segmentAddress(2, 0, &address, &length), 0);
    EXPECT_EQ(address, 0x30000u);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(close(), 0);
    EXPECT_LT(blockCount(), 0);
}

}  // namespace
}  // namespace dornak::frelmat

// The built library exports the 22 entry points under their exact names, and
// a call through them reaches the converter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frelmat_api.h"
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

// The stand-in's own error text names the line of a bad record and its fault;
// the result code, with the line in its high bits, stays as it was.
TEST(Exports, errorText_namesTheLineAndTheFault) {
    LoadedLibrary library(FRELMAT_LIBRARY_PATH);
    ASSERT_TRUE(library.loaded());
    auto open = reinterpret_cast<FmSrecOpenFn>(library.symbol("_FmSrecOpen"));
    auto close = reinterpret_cast<FmCloseFn>(library.symbol("_FmSrecClose"));
    using ErrorTextFn = int32_t(FM_CALL *)(char *, int32_t);
    auto errorText = reinterpret_cast<ErrorTextFn>(library.symbol("FmSimErrorText"));
    ASSERT_TRUE(open && close && errorText);
    const struct {
        const char *name;
        const char *text;
        int32_t result;
        const char *reason;
    } cases[] = {
        {"checksum.s19", "S00600004844521B\nS1051000AABB00\nS9030000FC\n", 9 | 2 << 16, "line 2: bad checksum"},
        {"odd.s19", "S00600004844521B\nS1051000AABB8\n", 7 | 2 << 16, "line 2: not a record"},
        {"type.s19", "S00600004844521B\nS4051000AABB85\n", 7 | 2 << 16, "unknown record type"},
        {"overlap.s19", "S1051000AABB85\nS1051000AABB85\nS9030000FC\n", 11 | 2 << 16, "line 2: overlap"},
        {"count.s19", "S1051000AABB85\nS5030002FA\nS9030000FC\n", 10 | 2 << 16, "line 2: count record does not match"},
        {"empty.s19", "", 6, "empty.s19: neither an S-record nor an Intel HEX file, or empty"},
    };
    for (const auto &c : cases) {
        std::FILE *file = std::fopen(c.name, "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        std::fclose(file);
        EXPECT_EQ(open(c.name, "", "", 2), c.result) << c.name;
        char text[512] = {};
        EXPECT_GT(errorText(text, sizeof text), 0);
        EXPECT_NE(std::string(text).find(c.reason), std::string::npos) << c.name << ": " << text;
        std::remove(c.name);
    }
    // a file read without fault clears the text
    ASSERT_EQ(open("multi.s19", "", "", 2), 0);
    char text[8] = "x";
    EXPECT_EQ(errorText(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(close(), 0);
}

}  // namespace
}  // namespace dornak::frelmat

// The protocol-type table's list of protocol files against the files shipped
// beside the library. The table's own rules are checked when it compiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "loaded_library.h"
#include "protocol_types.h"

namespace dornak::test {
namespace {

TEST(ProtocolTypeTable, protocolFileNames_areExactlyTheProtocolFilesShippedBesideTheLibrary) {
    // given: the ready-to-run folder, filled from data/
    std::set<std::string> shipped;
    for (const auto &entry : std::filesystem::directory_iterator(outDirectory())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("P_", 0) == 0) shipped.insert(name);
    }
    // when
    const std::set<std::string> listed(std::begin(kProtocolFileNames), std::end(kProtocolFileNames));
    // then
    EXPECT_EQ(listed.size(), std::size(kProtocolFileNames)) << "a name is listed twice";
    EXPECT_EQ(listed, shipped);
}

}  // namespace
}  // namespace dornak::test

#include <gtest/gtest.h>

#include "catalog.h"

using namespace dornak::cli;

TEST(lineTable, canAndKLineNumbers_withTheirInterfaceNames) {
    const std::vector<int> can = {17, 18, 47, 48, 57, 58};
    const std::vector<int> kline = {2, 6, 7, 9, 10, 11, 12, 13, 14, 31, 33, 37, 38, 39, 41, 42, 43};
    const std::vector<int> unknown = {-1, 0, 1, 3, 5, 8, 15, 16, 19, 30, 32, 36, 40, 44, 46, 49, 56, 59, 100};
    for (int line : can) EXPECT_TRUE(isCanLine(line)) << line;
    for (int line : kline) EXPECT_TRUE(isKnownLine(line) && !isCanLine(line)) << line;
    for (int line : unknown) EXPECT_FALSE(isKnownLine(line)) << line;
    EXPECT_EQ(findLine(48)->interfaceName, "C01");
    EXPECT_EQ(findLine(7)->interfaceName, findLine(37)->interfaceName);  // both K-line code 10
}

TEST(bindingRecord, optionsByName_earlierFieldsFilledWithTheDefaultsOfTheInitKind) {
    struct Case {
        int type;
        bool fiveBaud;
        std::map<std::string, int64_t> fields;
        Bytes record;
    };
    const std::vector<Case> cases = {
        {1, false, {}, {0x01, 0x00}},
        {1, true, {}, {0x01, 0x01}},
        // p2max is the third field of type 1: w5min 300 and p3min 1 (fast) / 0 (five-baud) first
        {1, false, {{"p2max", 400}}, {0x01, 0x00, 0x2C, 0x01, 0x01, 0x00, 0x90, 0x01}},
        {1, true, {{"p2max", 400}}, {0x01, 0x01, 0x2C, 0x01, 0x00, 0x00, 0x90, 0x01}},
        // type 4 five-baud: baud 9600 is the default before w5min
        {4, true, {{"w5min", 310}}, {0x04, 0x01, 0x80, 0x25, 0x36, 0x01}},
        {3, false, {}, {0x03}},
        {3, false, {{"p2max", 500}}, {0x03, 0xF4, 0x01}},
        {9, false, {{"p3min", 10}}, {0x09, 0x5E, 0x01, 0x0A, 0x00}},  // p2max default 350
        {2, false, {}, {0x02}},
    };
    for (const Case &c : cases) {
        BindingOptions options{c.fiveBaud, c.fields};
        EXPECT_EQ(bindingRecord(c.type, options), c.record) << "type " << c.type;
    }
}

TEST(bindingRecord, optionsTheTypeDoesNotHave_areUsageErrors) {
    auto refused = [](int type, BindingOptions options) {
        EXPECT_THROW(bindingRecord(type, options), UsageError) << "type " << type;
    };
    refused(3, {false, {{"w5min", 300}}});    // CAN types have no W5
    refused(6, {false, {{"p2max", 100}}});    // type 6 takes no timing
    refused(2, {true, {}});                   // type 2 has no init kind byte
    refused(4, {false, {{"baud", 8000}}});    // only 10400 and 9600
    refused(1, {false, {{"p2max", 40000}}});  // beyond a signed 16-bit number
    refused(15, {false, {}});
}

namespace {

AddressOptions identifiers(uint32_t tx, uint32_t rx) {
    AddressOptions options;
    options.tx = tx;
    options.rx = rx;
    return options;
}

const AddressOptions kCan11 = identifiers(0x7E0, 0x7E8);
const AddressOptions kCan29 = identifiers(0x18DA10F1, 0x18DAF110);

AddressOptions with(AddressOptions options, std::optional<uint8_t> extension, bool alternativeLine = false) {
    options.extension = extension;
    options.alternativeLine = alternativeLine;
    return options;
}

AddressOptions rawRecord(Bytes raw) {
    AddressOptions options;
    options.raw = std::move(raw);
    return options;
}

// One protocol type's addressing record built from the options; an empty
// record: the options are refused (UsageError).
struct AddressingCase {
    const char *name;
    int type;
    AddressOptions options;
    Bytes record;
};

class AddressingByType : public ::testing::TestWithParam<AddressingCase> {};

}  // namespace

TEST_P(AddressingByType, identifiersLowByteFirst_widthAndExtraBytes) {
    const AddressingCase &c = GetParam();
    if (c.record.empty()) {
        EXPECT_THROW(addressingRecord(c.type, c.options), UsageError);
        return;
    }
    EXPECT_EQ(addressingRecord(c.type, c.options), c.record);
}

INSTANTIATE_TEST_SUITE_P(
    ByType, AddressingByType,
    ::testing::Values(
        AddressingCase{"type3", 3, kCan11, {0xE0, 0x07, 0xE8, 0x07}},
        AddressingCase{"type8NormalLine", 8, kCan11, {0xE0, 0x07, 0xE8, 0x07, 0x00}},
        AddressingCase{"type9Identifiers29Bit", 9, kCan29, {0xF1, 0x10, 0xDA, 0x18, 0x10, 0xF1, 0xDA, 0x18}},
        AddressingCase{"type12ExtendedAddress", 12, with(kCan11, 0x40), {0xE0, 0x07, 0xE8, 0x07, 0x40}},
        AddressingCase{"type7ExtensionAndMode", 7, with(kCan11, 0x40), {0xE0, 0x07, 0xE8, 0x07, 0x40, 0x00}},
        AddressingCase{"type8AlternativeLine", 8, with(kCan11, std::nullopt, true), {0xE0, 0x07, 0xE8, 0x07, 0x01}},
        AddressingCase{"type3Only11Bits", 3, identifiers(0x800, 0x7E8), {}},
        AddressingCase{"type3NoExtraByte", 3, with(kCan11, 0x40), {}},
        AddressingCase{"type1KLineTakesTheAddressAlone", 1, kCan11, {}},
        AddressingCase{"type10Needs8Bytes", 10, rawRecord({0xE0, 0x07, 0xE8, 0x07}), {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(addressingRecord, describedBack) {
    EXPECT_EQ(describeAddressing(9, addressingRecord(9, kCan29)), "request 0x18DA10F1, response 0x18DAF110");
}

TEST(protocolTable, everyTypeWithItsLineKindFilesAndFlashMethods) {
    for (int type = 1; type <= 14; ++type) {
        const ProtocolInfo *p = findProtocol(type);
        ASSERT_NE(p, nullptr) << type;
        EXPECT_EQ(p->can, type == 3 || type >= 7) << type;
        EXPECT_FALSE(p->files.empty()) << type;
    }
    EXPECT_EQ(defaultFlashMethod(3), FlashMethod::Segment);
    EXPECT_EQ(defaultFlashMethod(1), FlashMethod::Converted);
    EXPECT_EQ(defaultFlashMethod(14), FlashMethod::Block);
    EXPECT_FALSE(defaultFlashMethod(5).has_value());
    EXPECT_EQ(dataFileNames().size(), 17u);  // the configuration and sixteen protocol files
    EXPECT_THROW(checkLineCarriesProtocol(17, 1), UsageError);
    EXPECT_THROW(checkLineCarriesProtocol(7, 3), UsageError);
    EXPECT_NO_THROW(checkLineCarriesProtocol(57, 14));
    EXPECT_THROW(checkLineParameter(11, 1), UsageError);
    EXPECT_NO_THROW(checkLineParameter(6, 5));
}

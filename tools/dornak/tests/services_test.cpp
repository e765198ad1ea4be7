#include <gtest/gtest.h>

#include "diagnostic_names.h"
#include "keys.h"
#include "services.h"

using namespace dornak::cli;

TEST(serviceRequests, udsAndKwp2000Forms) {
    EXPECT_EQ(readDidRequest({0xF190, 0x0100}), (Bytes{0x22, 0xF1, 0x90, 0x01, 0x00}));
    EXPECT_EQ(writeDidRequest(0x0100, {0xCA, 0xFE}), (Bytes{0x2E, 0x01, 0x00, 0xCA, 0xFE}));
    EXPECT_EQ(readDtcRequest(ServiceFamily::Uds, 0xFF), (Bytes{0x19, 0x02, 0xFF}));
    EXPECT_EQ(readDtcRequest(ServiceFamily::Kwp2000, 0xFF), (Bytes{0x18, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(clearDtcRequest(ServiceFamily::Uds, std::nullopt), (Bytes{0x14, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(clearDtcRequest(ServiceFamily::Kwp2000, std::nullopt), (Bytes{0x14, 0xFF, 0x00}));
    EXPECT_EQ(resetRequest("soft"), (Bytes{0x11, 0x03}));
    EXPECT_EQ(sessionRequest(ServiceFamily::Uds, "programming"), (Bytes{0x10, 0x02}));
    EXPECT_EQ(sessionRequest(ServiceFamily::Kwp2000, "default"), (Bytes{0x10, 0x81}));
    EXPECT_EQ(sessionRequest(ServiceFamily::Uds, "60"), (Bytes{0x10, 0x60}));
    EXPECT_EQ(routineRequest("result", 0xFF00, {}), (Bytes{0x31, 0x03, 0xFF, 0x00}));
    EXPECT_EQ(readIdRequest(ServiceFamily::Kwp2000, 0x80), (Bytes{0x1A, 0x80}));
    EXPECT_THROW(readIdRequest(ServiceFamily::Uds, 0x80), UsageError);
    EXPECT_THROW(resetRequest("warm"), UsageError);
    EXPECT_THROW(routineRequest("begin", 1, {}), UsageError);
}

TEST(decodeDids, valuesSplitAtTheNextRequestedIdentifier_textWhenPrintable) {
    Bytes answer{0x62, 0xF1, 0x90, 'W', 'D', 'O', 0x01, 0x00, 0x12, 0x34};
    Decoded d = decodeDids({0xF190, 0x0100}, answer);
    ASSERT_EQ(d.fields["dids"].size(), 2u);
    EXPECT_EQ(d.fields["dids"][0]["text"], "WDO");
    EXPECT_EQ(d.fields["dids"][1]["value"], "12 34");
    EXPECT_FALSE(d.fields["dids"][1].contains("text"));
    // an answer for other identifiers, or a negative one, decodes to nothing
    EXPECT_TRUE(decodeDids({0xF187}, answer).lines.empty());
    EXPECT_TRUE(decodeDids({0xF190}, {0x7F, 0x22, 0x31}).lines.empty());
}

TEST(decodeDtcs, codesAndNamedStatusBits) {
    Decoded uds = decodeDtcs(ServiceFamily::Uds, {0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x09, 0xC0, 0x10, 0x00, 0x80});
    ASSERT_EQ(uds.fields["count"], 2);
    EXPECT_EQ(uds.fields["dtcs"][0]["code"], "P0123-45");
    EXPECT_EQ(uds.fields["dtcs"][0]["statusBits"], (std::vector<std::string>{"testFailed", "confirmedDTC"}));
    EXPECT_EQ(uds.fields["dtcs"][1]["code"], "U0010-00");
    EXPECT_EQ(uds.fields["dtcs"][1]["statusBits"], (std::vector<std::string>{"warningIndicatorRequested"}));
    Decoded kwp = decodeDtcs(ServiceFamily::Kwp2000, {0x58, 0x02, 0x01, 0x30, 0xE0, 0x44, 0x20, 0x34});
    EXPECT_EQ(kwp.fields["dtcs"][0]["code"], "P0130");
    EXPECT_EQ(kwp.fields["dtcs"][0]["statusBits"], (std::vector<std::string>{"warningLamp", "presentAtRequest"}));
    EXPECT_EQ(kwp.fields["dtcs"][1]["code"], "C0420");
    EXPECT_EQ(kwp.fields["dtcs"][1]["statusBits"],
              (std::vector<std::string>{"notPresentAtRequest", "testNotComplete", "symptom 4"}));
    // a count that does not match the bytes decodes to nothing
    EXPECT_TRUE(decodeDtcs(ServiceFamily::Kwp2000, {0x58, 0x02, 0x01, 0x30, 0xE0}).lines.empty());
    EXPECT_TRUE(decodeDtcs(ServiceFamily::Uds, {0x59, 0x02, 0xFF, 0x01}).lines.empty());
}

TEST(decodeOthers, sessionTimingRoutineStatusAndIdentification) {
    Decoded session = decodeSession({0x50, 0x03, 0x00, 0x19, 0x01, 0xF4});
    EXPECT_EQ(session.fields["p2Ms"], 25);
    EXPECT_EQ(session.fields["p2StarMs"], 5000);
    Decoded routine = decodeRoutine({0x71, 0x01, 0xFF, 0x00, 0x00});
    EXPECT_EQ(routine.lines[0], "routine FF00 start: status 00");
    Decoded id = decodeIdentification({0x5A, 0x91, 'H', 'W'});
    EXPECT_EQ(id.fields["text"], "HW");
}

TEST(keys, xorAndAddAtTheSeedsWidth_constantCutToItsLowBytes) {
    EXPECT_EQ(xorKey({0x11, 0x22, 0x33, 0x44}, 0x5A5AA5A5), (Bytes{0x4B, 0x78, 0x96, 0xE1}));
    EXPECT_EQ(xorKey({0x12, 0x34}, 0x5A5AA5A5), (Bytes{0xB7, 0x91}));
    EXPECT_EQ(addKey({0xA1, 0xB2, 0xC3, 0xD4}, 0x01020304), (Bytes{0xA2, 0xB4, 0xC6, 0xD8}));
    EXPECT_EQ(addKey({0xFF, 0xFF, 0xFF, 0xFF}, 0x00000002), (Bytes{0x00, 0x00, 0x00, 0x01}));  // wraps
    EXPECT_EQ(addKey({0xFF, 0xF0}, 0x01020304), (Bytes{0x02, 0xF4}));  // 0xFFF0 + 0x0304 modulo 2^16
    KeyMethod add{KeyAlgorithm::Add, 0x01020304, 2, ""};
    EXPECT_THROW(computeKey(add, {0x11, 0x22, 0x33, 0x44}, 1), std::runtime_error);  // width 2, seed of 4
    KeyMethod xorMethod{KeyAlgorithm::Xor, 1, 0, ""};
    EXPECT_THROW(computeKey(xorMethod, Bytes(5, 0x11), 1), std::runtime_error);
}

TEST(diagnosticNames, servicesAndNegativeResponseCodes) {
    EXPECT_EQ(serviceName(0x2E), "WriteDataByIdentifier");
    EXPECT_EQ(serviceName(0x1A), "ReadEcuIdentification");
    EXPECT_EQ(serviceName(0xBA), "");
    EXPECT_EQ(nrcName(0x35), "invalidKey");
    EXPECT_EQ(dtcText(0x4130, 2), "C0130");
    EXPECT_EQ(dtcText(0x8A0100, 3), "B0A01-00");
}

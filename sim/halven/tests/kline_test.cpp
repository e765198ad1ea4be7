// K-line ECUs behind the interface: they answer only when the configuration,
// the protocol file and the frames are right.
#include <gtest/gtest.h>

#include "ecu/kwp_ecu.h"
#include "harness.h"

namespace dornak::sim::test {
namespace {

class KLine : public Harness {
protected:
    // Line code 7, protocol type 1 with fast initialisation at address 0x10.
    void prepareAmber(uint8_t fileAddress = 0x10, const char *code = "K1") {
        Bytes amber = readDataFile("P_Amber.68K");
        patchAddress(amber, fileAddress);
        prepare("K07", code, amber, 2);
    }
};

TEST_F(KLine, fastInit_answersC1WithKeyBytes_thenRequestsAreServed) {
    prepareAmber();
    // when: fast initialisation A F1
    Reply init = post(221, 1, 5000, hex("10 F1"));
    // then: header (1 frame, sender 10, 0, offset 5) and C1 EF 8F
    EXPECT_EQ(init.result, hex("01 10 00 00 05 C1 EF 8F"));
    // ReadDataByLocalIdentifier 21 01 in the frame 10 F1 21 01
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 21 01")).data(), hex("61 01 0A 1B 2C 3D 4E 5F"));
    // ReadEcuIdentification and an unsupported service
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 1A 91")).data(), hex("5A 91 48 57 20 31 2E 30") /* "HW 1.0" */);
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 31 01")).data(), hex("7F 31 11"));
}

TEST_F(KLine, ecuStaysSilent_whenSomethingIsWrong) {
    struct Case {
        const char *what;
        uint8_t fileAddress;
        const char *protocolCode;
        const char *init;
        const char *request;
    } cases[] = {
        {"request to another address", 0x10, "K1", "10 F1", "11 F1 21 01"},
        {"init address differs from the file's", 0x11, "K1", "10 F1", "10 F1 21 01"},
        {"configuration names another protocol", 0x10, "K4", "10 F1", "10 F1 21 01"},
        {"no initialisation", 0x10, "K1", nullptr, "10 F1 21 01"},
        {"frame not from the tester", 0x10, "K1", "10 F1", "10 F2 21 01"},
    };
    for (const Case &c : cases) {
        sim().reset();
        prepareAmber(c.fileAddress, c.protocolCode);
        if (c.init != nullptr) post(221, 1, 5000, hex(c.init));
        Reply r = post(221, 2, 1000, hex(c.request));
        EXPECT_EQ(r.errorPresent, 1) << c.what;
        EXPECT_EQ(r.errorCode, kErrNoAnswer) << c.what;
        EXPECT_TRUE(r.result.empty()) << c.what;
    }
}

TEST_F(KLine, baudRateAndResponseTime_decideWhetherTheAnswerIsHeard) {
    // given an ECU that speaks only 10400 baud and answers after 60 ms
    ASSERT_TRUE(
        sim().loadProfile(R"({"ecus":[{"name":"e","type":"kwp","address":"0x10","baud":10400,"responseDelayMs":60,
                                     "localIds":{"01":"AA"}}]})"));
    Bytes amber = readDataFile("P_Amber.68K");
    patchAddress(amber, 0x10);
    Bytes at9600 = amber;
    patchBaud(at9600, 9600);
    prepare("K07", "K1", at9600, 2);
    EXPECT_EQ(post(221, 1, 5000, hex("10 F1")).errorCode, kErrNoAnswer);  // wrong baud rate
    // at 10400 baud with the file's P2 of 50 ms the answer comes too late
    ASSERT_TRUE(loadFile(4, amber));
    ASSERT_TRUE(post(221, 1, 5000, hex("10 F1")).answered());
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 21 01")).errorCode, kErrNoAnswer);
    // with P2 patched to 100 ms it is heard, but not within a 40 ms time-out
    patchTiming(amber, 'P', '2', 100);
    ASSERT_TRUE(loadFile(4, amber));
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 21 01")).data(), hex("61 01 AA"));
    EXPECT_EQ(post(221, 2, 40, hex("10 F1 21 01")).errorCode, kErrNoAnswer);
}

TEST_F(KLine, fiveBaudInit_givesKeyBytesAndOnlyTheFilesAddressWakes) {
    Bytes birch = readDataFile("P_Birch.68k");
    patchAddress(birch, 0x10);
    prepare("K07", "K1", birch, 2);
    EXPECT_EQ(post(221, 1, 12000, hex("10")).result, hex("01 10 00 00 05 EF 8F"));
    EXPECT_EQ(post(221, 1, 1000, hex("10")).errorCode, kErrNoAnswer);  // 5 baud needs about 2.6 s
    EXPECT_TRUE(post(221, 2, 1000, hex("10 F1 3E")).answered());
}

TEST_F(KLine, securityAccess_keyOfTheProfileAlgorithmUnlocks) {
    prepareAmber();
    post(221, 1, 5000, hex("10 F1"));
    // seed 12 34, key = seed XOR 0xA5A5 (low bytes of the constant 0x5A5AA5A5)
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 27 01")).data(), hex("67 01 12 34"));
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 27 02 00 00")).data(), hex("7F 27 35"));
    post(221, 2, 1000, hex("10 F1 27 01"));
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 27 02 B7 91")).data(), hex("67 02 34"));
}

TEST_F(KLine, frameCount_joinsTheNextAnswerFramesOnce) {
    prepareAmber();
    post(221, 1, 5000, hex("10 F1"));
    ASSERT_TRUE(post(221, 255, 1000, hex("07 02")).answered());
    Reply joined = post(221, 2, 1000, hex("10 F1 21 02"));
    EXPECT_EQ(joined.result, hex("02 10 00 00 05 61 02 01 11 12 13 61 02 02 21 22 23"));
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 21 02")).result, hex("01 10 00 00 05 61 02 01 11 12 13"));
}

TEST_F(KLine, severalEcus_answerTheFunctionalRequestInBlocks) {
    // given type 5, five-baud at the functional address 0x33
    Bytes heath = readDataFile("P_Heath.68k");
    patchAddress(heath, 0x33);
    prepare("K07", "O2", heath, 2);
    // the five-baud initialisation (no data) is answered by sender 0x33
    EXPECT_EQ(post(221, 1, 12000, {}).result, hex("01 33 02 00 05 EF 8F"));
    // when: OBD 01 0D to everybody
    Reply r = post(221, 2, 1000, hex("01 0D"));
    // then: two blocks (sender, length, offset) from 0x10 and 0x18
    EXPECT_EQ(r.result, hex("02  10 03 00 09  18 03 00 0C  41 0D 32  41 0D 31"));
}

TEST_F(KLine, rawProtocol_needsAValidFrameAndAnswersWithFrames) {
    Bytes cedar = readDataFile("P_Cedar.68K");
    patchAddress(cedar, 0x10);
    prepare("K07", "PS", cedar, 2);
    // five-baud: sync, key bytes and the inverted address as they came
    EXPECT_EQ(post(221, 1, 12000, hex("10")).result, hex("55 EF 8F EF"));
    // 82 10 F1 21 01 checksum A5
    EXPECT_EQ(post(221, 2, 1000, hex("82 10 F1 21 01 A5")).result, hex("88 F1 10 61 01 0A 1B 2C 3D 4E 5F 26"));
    EXPECT_EQ(post(221, 2, 1000, hex("82 10 F1 21 01 A6")).errorCode, kErrNoAnswer);  // bad checksum
}

TEST_F(KLine, broadcast_isSentWithoutAnswerAndReachesTheEcus) {
    prepareAmber();
    post(221, 1, 5000, hex("10 F1"));
    // StopCommunication as a broadcast ends the ECU's communication
    Reply r = post(221, 5, 250, hex("10 F1 82"));
    EXPECT_TRUE(r.answered());
    EXPECT_TRUE(r.result.empty());
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 3E")).errorCode, kErrNoAnswer);
}

TEST_F(KLine, detach_endsTheCommunication) {
    prepareAmber();
    post(221, 1, 5000, hex("10 F1"));
    ASSERT_TRUE(sim().detachEcu(1));
    uint8_t record[12];
    ASSERT_TRUE(sim().attachEcu(1, 1, record));
    EXPECT_EQ(post(221, 2, 1000, hex("10 F1 3E")).errorCode, kErrNoAnswer);
}

}  // namespace
}  // namespace dornak::sim::test

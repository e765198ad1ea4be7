// CAN ECUs behind the interface: UDS services, addressing by identifiers,
// timing, broadcasts and the line switch.
#include <gtest/gtest.h>

#include "harness.h"

namespace dornak::sim::test {
namespace {

// Each test patches a copy of a protocol file, hands it over with prepare and then talks to the
// simulated ECU through uds. The patching has to come first, because the identifiers the interface
// uses are taken from the file.
class Can : public Harness {
protected:
    // The default identifiers and line are the ones the simulated ECU answers on, so a test that
    // expects silence passes exactly the value it wants wrong.
    void prepareDelta(uint32_t request = 0x7E0, uint32_t response = 0x7E8, const char *line = "C01") {
        Bytes delta = readDataFile("P_Delta.pro");
        patchCanIds(delta, request, response);
        prepare(line, "C2", delta);
    }
    // Reply::result keeps the five header bytes 01 00 00 00 05 in front of the answer, while
    // data() gives the UDS bytes alone, which is why the tests mostly compare data().
    Reply uds(const char *request, int32_t timeoutMs = 1000) { return post(221, 1, timeoutMs, hex(request)); }
    // Programming session and security access with the default profile's key.
    void unlock() {
        // A failing ASSERT leaves only this helper, not the test that called it, so the test goes
        // on with a locked ECU and its later checks fail as well.
        ASSERT_EQ(uds("10 02").data(), hex("50 02 00 19 01 F4"));
        ASSERT_EQ(uds("27 01").data(), hex("67 01 11 22 33 44"));
        ASSERT_EQ(uds("27 02 4B 78 96 E1").data(), hex("67 02"));  // 11223344 XOR 5A5AA5A5
    }
};

TEST_F(Can, readDataByIdentifier_vinWithHeader) {
    prepareDelta();
    Reply r = uds("22 F1 90");
    Bytes expected = hex("01 00 00 00 05 62 F1 90");
    std::string vin = "WDORNAKSIM0000001";
    expected.insert(expected.end(), vin.begin(), vin.end());
    EXPECT_EQ(r.result, expected);
    // An identifier the ECU does not serve still gets an answer, the negative response 31 (request
    // out of range). Silence is kept for wrong addressing.
    EXPECT_EQ(uds("22 12 34").data(), hex("7F 22 31"));
}

TEST_F(Can, ecuStaysSilent_whenAddressingOrConfigurationIsWrong) {
    struct Case {
        const char *what;
        uint32_t request, response;
        const char *line;
        const char *code;
    } cases[] = {
        {"request identifier of nobody", 0x7E1, 0x7E8, "C01", "C2"},
        {"answer on another identifier", 0x7E0, 0x7E9, "C01", "C2"},
        {"line without the ECU", 0x7E0, 0x7E8, "C04", "C2"},
        {"protocol code not served by the file", 0x7E0, 0x7E8, "C01", "C4"},
    };
    for (const Case &c : cases) {
        // The simulator starts afresh for each case, so a case cannot pass on a file or line left
        // by the one before. Each row differs from the working setting in one value only.
        sim().reset();
        Bytes delta = readDataFile("P_Delta.pro");
        patchCanIds(delta, c.request, c.response);
        prepare(c.line, c.code, delta);
        Reply r = uds("3E 00");
        EXPECT_EQ(r.errorCode, kErrNoAnswer) << c.what;
        EXPECT_TRUE(r.result.empty()) << c.what;
    }
}

TEST_F(Can, extendedIdentifiers_reachThe29BitEcu) {
    Bytes maple = readDataFile("P_Maple.pro");
    patchCanIds(maple, 0x18DA10F1, 0x18DAF110);
    prepare("C01", "C6", maple);
    Bytes vin = uds("22 F1 90").data();
    // The first three bytes are the echo 62 F1 90; the identification starts behind them. The
    // ending 29 tells this ECU from the 11-bit one, whose text ends in 01.
    EXPECT_EQ(std::string(vin.begin() + 3, vin.end()), "WDORNAKSIM0000029");
    // The same identifiers as 11-bit values (P_Delta) reach nobody.
    sim().reset();
    // Masking leaves the low 11 bits, 0x10F1 & 0x7FF = 0x0F1, a request identifier no ECU listens
    // to.
    prepareDelta(0x10F1 & 0x7FF, 0x7E8);
    EXPECT_EQ(uds("22 F1 90").errorCode, kErrNoAnswer);
}

TEST_F(Can, extendedAddressing_reachesTheEcuWithThatTargetAddress) {
    Bytes nettle = readDataFile("P_Nettle.pro");
    patchCanIds(nettle, 0x6F1, 0x640);
    patchCanRecord(nettle, 'f', 6, 0x40);
    patchCanRecord(nettle, 'f', 1, 3);
    prepare("C01", "C2", nettle);
    EXPECT_EQ(uds("3E 00").data(), hex("7E 00"));
    // Only the target address changes, from 0x40 to 0x41, with both identifiers kept. The silence
    // that follows therefore comes from the address byte. Loading the file again is enough; the
    // session and the line stay as prepared.
    patchCanRecord(nettle, 'f', 6, 0x41);
    ASSERT_TRUE(loadFile(22, nettle));
    EXPECT_EQ(uds("3E 00").errorCode, kErrNoAnswer);
}

TEST_F(Can, responsePending_isWaitedOutWithinTheTimeOut) {
    // given routine control answering after two response-pending answers 100 ms apart
    ASSERT_TRUE(sim().loadProfile(R"({"ecus":[{"name":"e","type":"uds","routines":{"0202":{"result":"00"}},
                                     "responsePending":{"31":{"count":2,"intervalMs":100}}}]})"));
    prepareDelta();
    EXPECT_EQ(uds("31 01 02 02", 1000).data(), hex("71 01 02 02 00"));
    // 150 ms run out before the second pending gap is over, so the final answer comes too late.
    // Pending answers do not extend the command's own time-out.
    EXPECT_EQ(uds("31 01 02 02", 150).errorCode, kErrNoAnswer);
    // a P2* (timing record 2) shorter than the gap makes the interface give up
    Bytes delta = readDataFile("P_Delta.pro");
    patchCanIds(delta, 0x7E0, 0x7E8);
    // 50 ms is less than the 100 ms between the pending answers, so the command fails although its
    // time-out of 1000 ms would be ample.
    patchCanRecord(delta, 'T', 2, 50);
    ASSERT_TRUE(loadFile(22, delta));
    EXPECT_EQ(uds("31 01 02 02", 1000).errorCode, kErrNoAnswer);
}

TEST_F(Can, responseDelayBeyondP2_isNotHeard) {
    ASSERT_TRUE(sim().loadProfile(R"({"ecus":[{"name":"e","type":"uds","responseDelayMs":150}]})"));
    Bytes delta = readDataFile("P_Delta.pro");
    patchCanIds(delta, 0x7E0, 0x7E8);
    prepare("C01", "C2", delta);  // file P2 (timing record 5) 100 ms
    // The ECU answers after 150 ms, past the file's 100 ms. The command's time-out of 1000 ms does
    // not help, since P2 is judged separately.
    EXPECT_EQ(uds("3E 00").errorCode, kErrNoAnswer);
    patchCanRecord(delta, 'T', 5, 400);  // as the library writes p2Max 400
    ASSERT_TRUE(loadFile(22, delta));
    EXPECT_EQ(uds("3E 00").data(), hex("7E 00"));
}

TEST_F(Can, services_sessionsSecurityDtcsAndRoutines) {
    prepareDelta();
    // The last request byte is a status mask. 08 matches both codes, as 2F & 08 and 08 & 08 are
    // not zero; 20 in the next request matches only the one with status 2F.
    EXPECT_EQ(uds("19 02 08").data(), hex("59 02 FF 01 23 45 2F C0 10 00 08"));
    EXPECT_EQ(uds("19 02 20").data(), hex("59 02 FF 01 23 45 2F"));
    EXPECT_EQ(uds("2E 01 00 AB CD").data(), hex("7F 2E 7F"));  // default session
    EXPECT_EQ(uds("31 01 FF 00").data(), hex("7F 31 33"));     // secured routine
    EXPECT_EQ(uds("34 00 44 00 00 00 00 00 00 00 10").data(), hex("7F 34 7F"));
    // The refusals above need the default session and a locked ECU, so nothing before this line
    // may change the session. The same write and routine succeed afterwards.
    unlock();
    EXPECT_EQ(uds("2E 01 00 AB CD").data(), hex("6E 01 00"));
    EXPECT_EQ(uds("22 01 00").data(), hex("62 01 00 AB CD"));
    EXPECT_EQ(uds("31 01 FF 00").data(), hex("71 01 FF 00 00"));
    EXPECT_EQ(uds("14 FF FF FF").data(), hex("54"));
    // Mask FF would match a code with any status bit set, so the bare header shows that the clear
    // emptied the list.
    EXPECT_EQ(uds("19 02 FF").data(), hex("59 02 FF"));
    EXPECT_EQ(uds("11 01").data(), hex("51 01"));
    EXPECT_EQ(uds("22 F1 86").data(), hex("62 F1 86 01"));  // back in the default session
    EXPECT_EQ(uds("3E 80").errorCode, kErrNoAnswer);        // positive answer suppressed
}

TEST_F(Can, wrongKey_countsAttemptsUntilLocked) {
    prepareDelta();
    uds("10 03");
    // Each try asks for a seed before sending the key. The first two wrong keys give 35 (invalid
    // key), the third gives 36 (too many attempts), and from then on even the seed request is
    // refused with 36.
    for (int i = 0; i < 2; ++i) {
        uds("27 01");
        EXPECT_EQ(uds("27 02 00 00 00 00").data(), hex("7F 27 35"));
    }
    uds("27 01");
    EXPECT_EQ(uds("27 02 00 00 00 00").data(), hex("7F 27 36"));
    EXPECT_EQ(uds("27 01").data(), hex("7F 27 36"));
}

TEST_F(Can, broadcast_goesToTheFunctionalIdentifierWithoutAnswer) {
    prepareDelta();
    // Leaving the default session first makes the reset visible: F1 86 can read 01 at the end only
    // if the broadcast reached the ECU.
    uds("10 03");
    // ECUReset to everybody on 0x7DF: no answer data, the ECU resets
    Reply r = post(221, 5, 250, hex("11 01"));
    EXPECT_TRUE(r.answered());
    EXPECT_TRUE(r.result.empty());
    EXPECT_EQ(uds("22 F1 86").data(), hex("62 F1 86 01"));
}

TEST_F(Can, lineParameterAndFrameCount_areKeptByTheInterface) {
    prepareDelta();
    EXPECT_TRUE(post(221, 255, 1000, hex("0A FF 02")).answered());
    // The byte FF is kept as 255 in the parameter that the last byte, 02, selects.
    EXPECT_EQ(config()["lineParameter2"], 255);
    EXPECT_EQ(post(221, 255, 1000, hex("0B 00")).errorCode, kErrRefused);
}

TEST_F(Can, lineSwitch_movesToTheAlternativeSetting) {
    // The ECU is connected to the alternative setting of C01 only, so it is silent until the
    // switch below and answers after it.
    ASSERT_TRUE(sim().loadProfile(R"({"ecus":[{"name":"alt","type":"uds","lines":["C01/alt"]}]})"));
    prepareDelta();
    EXPECT_EQ(uds("3E 00").errorCode, kErrNoAnswer);
    EXPECT_EQ(post(0, 0x40, 16500, hex("01 A8 02 02 03 01")).errorCode, kErrRefused);  // C02's bytes on C01
    ASSERT_TRUE(post(0, 0x40, 16500, hex("01 68 02 06 03 01")).answered());
    EXPECT_EQ(uds("3E 00").data(), hex("7E 00"));
    // The last byte 03 in place of 01 takes the switch back, and the configuration reports the
    // normal setting again.
    ASSERT_TRUE(post(0, 0x40, 16500, hex("01 68 02 06 03 03")).answered());
    EXPECT_EQ(config()["lineSwitched"], false);
}

TEST_F(Can, commandsBeforeDownloads_areRefused) {
    openSession();
    EXPECT_EQ(uds("3E 00").errorCode, kErrWrongState);
    ErrorInfo e{};
    Bytes pine = readDataFile("P_Pine.pro");
    EXPECT_FALSE(loadFile(4, pine, &e));  // a CAN file given as a K-line file
    EXPECT_EQ(e.errorCode, 40);
    // The same bytes under kind 9 fail with another error than under kind 4: here the kind itself
    // is refused, above it was the content that did not suit the kind.
    EXPECT_FALSE(loadFile(9, pine, &e));
    EXPECT_EQ(e.errorCode, kErrBadArgument);
}

}  // namespace
}  // namespace dornak::sim::test

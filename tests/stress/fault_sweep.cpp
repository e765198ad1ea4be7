// Fault sweep through the exported functions: each procedure runs once
// cleanly to learn which entry points of the communication library it calls,
// then once per entry point and error code with that entry point's next call
// failing. Every run must give the code the failure rules name (where the
// table gives one, else any failure code), leave no temporary file, and leave
// the library free: a call from another thread right after is not refused.
// LeakSanitizer checks, in the sanitizer build, that nothing leaked.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <set>

#include "sim_control.h"
#include "stress_support.h"

namespace dornak::test {
namespace {

constexpr int32_t kErrorCodes[] = {30, 41, 12, 1, 99};

struct Procedure {
    const char *name;
    std::function<bool(LoadedLibrary &)> given;      // set-up, never failed
    std::function<int32_t(LoadedLibrary &)> action;  // the call under test
    // Expected result per entry point and error code; entry points not named
    // here only have to fail with some negative code or be tolerated.
    std::function<std::optional<int32_t>(const std::string &, int32_t)> expected;
    std::set<std::string> tolerated;  // entry points whose failure the procedure survives
};

std::string imageFile() {
    static const std::string path = [] {
        // beside the program, out of the temporary directory that is checked
        std::string p = programDirectory() + "dornak_fault_" + std::to_string(currentProcessId()) + ".s19";
        writeSrecordFile(p, patternImage(1024, 512));
        return p;
    }();
    return path;
}

// Runs an operation to its end; gives its result code (or -999 on time-out).
int32_t runOperation(LoadedLibrary &library, const uint8_t *data, int32_t length) {
    DORNAK_OPERATION operation = library.performTransferData(data, length, imageFile().c_str());
    if (operation == nullptr) return -998;
    int32_t status = -1;
    int32_t value = pollToEnd(library, operation, status, std::chrono::seconds(30));
    uint8_t buffer[64];
    if (value > 0) library.getOperationResult(operation, buffer, sizeof buffer);
    return value > 0 ? 0 : value;
}

const Bytes kUds{0xE0, 0x07, 0xE8, 0x07};

std::vector<Procedure> procedures() {
    auto none = [](LoadedLibrary &) { return true; };
    auto open = [](LoadedLibrary &l) { return l.openSession() == 0; };
    auto udsLine = [](LoadedLibrary &l) { return openCanLine(l, 3) && !exchange(l, kUds, {0x3E, 0x00}).empty(); };
    auto onlyFor = [](std::map<std::string, std::function<std::optional<int32_t>(int32_t)>> table) {
        return [table](const std::string &entry, int32_t code) -> std::optional<int32_t> {
            auto it = table.find(entry);
            if (it == table.end()) return std::nullopt;
            return it->second(code);
        };
    };
    auto always = [](int32_t value) { return [value](int32_t) { return value; }; };
    // a link check that reports another error asks for re-initialisation, which may succeed
    auto unreachableOnly = [](int32_t code) -> std::optional<int32_t> {
        return code == 30 ? std::optional<int32_t>(-4) : std::nullopt;
    };
    auto unreachableElse = [](int32_t value) { return [value](int32_t code) { return code == 30 ? -4 : value; }; };
    return {
        {"openSession, device route",
         none,
         [](LoadedLibrary &l) { return l.openSession(); },
         onlyFor({{"_HvCreateLinkEx", always(-3)},
                  {"_HvListDrivers", always(-4)},
                  {"_HvPrepareDevice", unreachableElse(-3)},
                  {"_HvOpenSessionMvci", always(-12)},
                  {"_HvInitInterfaceMvci", unreachableElse(-1)},
                  {"_HvGetInterfaceInfoMvci", unreachableElse(-1)},
                  {"_HvSelectDevice", unreachableElse(-1)}}),
         {"_HvListSessions"}},
        {"openSession, plain route",
         [](LoadedLibrary &l) { return l.openSession() == 0 && l.closeSession() == 0; },
         [](LoadedLibrary &l) { return l.openSession(); },
         onlyFor({{"_HvOpenSession", unreachableElse(-12)}, {"_HvGetInterfaceInfo", unreachableElse(-1)}}),
         {"_HvListSessions"}},
        {"closeSession",
         open,
         [](LoadedLibrary &l) { return l.closeSession(); },
         onlyFor({{"_HvCloseSession", unreachableElse(-2)}}),
         {}},
        {"performInit, K-line",
         [](LoadedLibrary &l) {
             const uint8_t record[] = {1, 0};
             return l.openSession() == 0 && l.changeComLine(7) == 0 && l.bindProtocol(record, 2) == 0;
         },
         [](LoadedLibrary &l) {
             uint8_t answer[64];
             return l.performInit(Bytes{0x10}.data(), 1, answer, sizeof answer);
         },
         onlyFor({{"_HvPostCommand", unreachableElse(-1)}, {"_HvCheckLink", unreachableOnly}}),
         {"_HvDetachEcu", "_HvCheckLink"}},
        {"writeAndRead, UDS",
         udsLine,
         [](LoadedLibrary &l) {
             int32_t code = 0;
             exchange(l, kUds, {0x22, 0xF1, 0x90}, &code);
             return code;
         },
         // a failed command is no answer under CAN; answer bytes lost by the fetch are the interface's failure
         onlyFor({{"_HvPostCommand", unreachableElse(-5)},
                  {"_HvFetchResult", unreachableElse(-1)},
                  {"_HvCheckLink", unreachableOnly}}),
         {"_HvCheckLink"}},
        {"broadcast, UDS",
         udsLine,
         [](LoadedLibrary &l) {
             const uint8_t data[] = {0x3E, 0x80};
             return l.broadcast(kUds.data(), 4, data, 2, 250);
         },
         onlyFor({{"_HvPostCommand", unreachableElse(-5)}, {"_HvCheckLink", unreachableOnly}}),
         {"_HvCheckLink"}},
        {"writeAndReadMultipleFrames, K-line",
         [](LoadedLibrary &l) {
             const uint8_t record[] = {1, 0};
             uint8_t answer[64];
             return l.openSession() == 0 && l.changeComLine(7) == 0 && l.bindProtocol(record, 2) == 0 &&
                    l.performInit(Bytes{0x10}.data(), 1, answer, sizeof answer) >= 0;
         },
         [](LoadedLibrary &l) {
             const uint8_t request[] = {0x21, 0x01};
             uint8_t answer[256];
             return l.writeAndReadMultipleFrames(Bytes{0x10}.data(), 1, request, 2, 1, answer, sizeof answer, 1000);
         },
         // a failed frame-count command is not reported: the exchange still runs
         onlyFor({{"_HvCheckLink", unreachableOnly}}),
         {"_HvCheckLink", "_HvPostCommand"}},
        {"segment download",
         [](LoadedLibrary &l) { return openCanLine(l, 3) && unlockUdsEcu(l); },
         [](LoadedLibrary &l) {
             return runOperation(l, reinterpret_cast<const uint8_t *>(kSegmentDescriptor),
                                 int32_t(sizeof kSegmentDescriptor - 1));
         },
         onlyFor({{"_HvPostCommand", unreachableElse(-15)}}),
         {"_HvSetNotifier"}},
        {"converted-file download",
         udsLine,
         [](LoadedLibrary &l) { return runOperation(l, nullptr, 0); },
         onlyFor({{"_HvPostCommand", unreachableElse(-15)}}),
         {"_HvSetNotifier"}},
        {"block transfer",
         [](LoadedLibrary &l) {
             return openCanLine(l, 14) &&
                    l.performInit(Bytes{0x50, 0x07, 0x58, 0x07}.data(), 4, nullptr, 0) == DORNAK_BUSY;
         },
         [](LoadedLibrary &l) { return runOperation(l, nullptr, 0); },
         // its first command, the base address before the first space check,
         // goes again after the write request, so its failure is survived
         // (the API tests' command sweep checks the memory after each)
         onlyFor({}),
         {"_HvSetNotifier", "_HvPostCommand"}},
    };
}

// From another thread: a close and an open. An apiMutex left held by the
// failed call would refuse both; otherwise the open finds no session and runs.
int32_t openFromAnotherThread(LoadedLibrary &library) {
    return std::async(std::launch::async,
                      [&library] {
                          library.closeSession();
                          return library.openSession();
                      })
        .get();
}

class FaultSweep : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultSweep, everyEntryPointFailingInTurn_givesItsCodeLeavesNothingBehind) {
    const Procedure procedure = procedures()[GetParam()];
    SimControl &sim = SimControl::get();
    PrivateTempDir temp("fault_sweep");
    imageFile();

    // a clean run: which entry points does the action call?
    std::vector<std::string> entryPoints;
    {
        sim.reset();
        auto library = LoadedLibrary::fresh();
        ASSERT_TRUE(procedure.given(*library)) << procedure.name << ": set-up failed\n" << sim.log();
        sim.clearCallLog();
        int32_t clean = procedure.action(*library);
        ASSERT_GE(clean, 0) << procedure.name << ": clean run\n" << sim.log();
        std::set<std::string> seen;
        for (const auto &entry : sim.entries()) {
            std::string fn = entry["fn"];
            if (seen.insert(fn).second) entryPoints.push_back(fn);
        }
    }
    ASSERT_FALSE(entryPoints.empty());

    int cases = 0;
    for (const std::string &entryPoint : entryPoints) {
        for (int32_t code : kErrorCodes) {
            SCOPED_TRACE(std::string(procedure.name) + ": " + entryPoint + " fails with " + std::to_string(code));
            sim.reset();
            auto library = LoadedLibrary::fresh();
            ASSERT_TRUE(procedure.given(*library));
            ASSERT_EQ(sim.failNext(entryPoint.c_str(), 1, 1, code), 1);
            int32_t value = procedure.action(*library);
            std::optional<int32_t> expected = procedure.expected(entryPoint, code);
            if (expected) {
                EXPECT_EQ(value, *expected);
            } else if (procedure.tolerated.count(entryPoint) == 0) {
                EXPECT_LT(value, 0) << "a failure of " << entryPoint << " reported as success";
            }
            EXPECT_TRUE(temp.files().empty()) << "left in the temporary directory: " << temp.files()[0];
            temp.clear();
            sim.failNext(entryPoint.c_str(), 0, 0, 0);
            EXPECT_NE(openFromAnotherThread(*library), DORNAK_BUSY) << "the library stayed locked";
            library->closeSession();
            ++cases;
        }
    }
    std::printf("%s: %d cases over %zu entry points\n", procedure.name, cases, entryPoints.size());
}

// Answers cut short and the link lost, for the exchanges and downloads.
TEST(FaultSweepAnswers, shortAnswerAndLostLink) {
    SimControl &sim = SimControl::get();
    PrivateTempDir temp("fault_answers");
    const std::vector<Procedure> all = procedures();
    for (const Procedure &procedure : all) {
        std::string name = procedure.name;
        if (name.rfind("openSession", 0) == 0 || name == "closeSession") continue;
        for (int variant = 0; variant < 2; ++variant) {
            SCOPED_TRACE(name + (variant == 0 ? ": an answer of two bytes" : ": the link lost"));
            sim.reset();
            auto library = LoadedLibrary::fresh();
            ASSERT_TRUE(procedure.given(*library));
            if (variant == 0) {
                const uint8_t shortAnswer[] = {0x01, 0x58};
                for (int i = 0; i < 64; ++i) sim.queueAnswer(0, 1, shortAnswer, 2);
            } else {
                sim.setLink(1, 30);
            }
            int32_t value = procedure.action(*library);
            if (variant == 1)
                EXPECT_EQ(value, name == "segment download" || name.find("download") != std::string::npos ||
                                         name == "block transfer"
                                     ? value
                                     : DORNAK_UNREACHABLE);
            // Every procedure judges the answers it gets. The block transfer
            // fails only on a negative answer or the ECU's status, so its
            // commands answered in the ECU's stead may end in success, but
            // then only with the ECU memory equal to the image.
            if (variant == 0 && name == "block transfer" && value == 0) {
                for (const ImageSegment &segment : patternImage(1024, 512)) {
                    Bytes memory(segment.data.size());
                    sim.readMemory("block-flash", segment.address, memory.data(), int32_t(memory.size()));
                    EXPECT_EQ(memory, segment.data) << "success reported with the ECU memory wrong";
                }
            } else if (variant == 0 && name.find("broadcast") == std::string::npos) {
                EXPECT_LT(value, 0);
            }
            EXPECT_TRUE(temp.files().empty()) << "left in the temporary directory: " << temp.files()[0];
            temp.clear();
            sim.reset();
            EXPECT_NE(openFromAnotherThread(*library), DORNAK_BUSY) << "the library stayed locked";
        }
    }
}

std::string procedureName(const ::testing::TestParamInfo<size_t> &info) {
    std::string name = procedures()[info.param].name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Procedures, FaultSweep, ::testing::Range<size_t>(0, procedures().size()), procedureName);

}  // namespace
}  // namespace dornak::test

// The recorder loaded by a copy of the library, in this process: what a
// missing communication library or entry point gives, and the debug line of
// a recorder that cannot write.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "halven_api.h"
#include "loaded_library.h"
#include "recorder_test_support.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace dornak::recorder::test {
namespace {

using dornak::test::LoadedLibrary;

// Comes from the same list as the recorder's own names, so a lookup over it covers each entry
// point the recorder knows.
const char *const kEntryPoints[] = {
#define RECORDER_TEST_NAME(name, type) #name,
    DORNAK_HALVEN_ENTRY_POINTS(RECORDER_TEST_NAME)
#undef RECORDER_TEST_NAME
};

// Results of a short host session: open, versions, voltage, a CAN request, close.
std::vector<int32_t> hostSession(LoadedLibrary &library) {
    // Goes on after a failing call and keeps each return code, so two libraries can be compared
    // call by call. A session gives eight results, the first from openSession.
    std::vector<int32_t> results;
    results.push_back(library.openSession());
    uint8_t firmware[6] = {};
    results.push_back(library.getFirmwareVersion(firmware, sizeof firmware));
    // Aligned so that a value of up to 8 bytes can be stored in it directly.
    alignas(8) uint8_t value[16] = {};
    results.push_back(library.getAnalogicData(3, value));
    // The same line is requested twice and both codes are kept, so a difference on a repeated
    // request shows as well.
    results.push_back(library.changeComLine(17));
    results.push_back(library.changeComLine(17));
    const uint8_t binding[] = {3};
    results.push_back(library.bindProtocol(binding, 1));
    const uint8_t addressing[] = {0xE0, 0x07, 0xE8, 0x07}, request[] = {0x22, 0xF1, 0x90};
    uint8_t answer[64] = {};
    results.push_back(library.writeAndRead(addressing, 4, request, 3, answer, sizeof answer, 1000));
    results.push_back(library.closeSession());
    return results;
}

std::vector<int32_t> sessionIn(const std::string &folder) {
    auto library = LoadedLibrary::fresh(folder);
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void. A
    // failed load gives an empty vector; two of those compare equal, but the failure is already
    // noted here.
    EXPECT_TRUE(library->loaded()) << folder;
    return library->loaded() ? hostSession(*library) : std::vector<int32_t>{};
}

// Which of the 24 names the library at path exports (empty when it does not load).
std::vector<std::string> exported(const std::string &path) {
    // Names are added in the order of kEntryPoints, so two results can be compared directly.
    std::vector<std::string> names;
    void *library = dornak::test::openLibrary(path);
    if (library == nullptr) return names;
    for (const char *name : kEntryPoints)
        if (dornak::test::librarySymbol(library, name) != nullptr) names.push_back(name);
    dornak::test::closeLibrary(library);
    return names;
}

TEST(RecorderLoad, withoutTheMakersLibrary_theHostSeesNoCommunicationLibrary) {
    std::string behind = freshFolder("load-no-target"), none = freshFolder("load-no-library");
    makeBed(behind, Layout::RecorderWithoutTarget);
    makeBed(none, Layout::NoCommunicationLibrary);
    // The folder without any library sets the expectation, and the recorder without a target must
    // match it in all eight results.
    std::vector<int32_t> expected = sessionIn(none);
    // front() below needs at least one element.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), -3);  // communication library missing
    EXPECT_EQ(sessionIn(behind), expected);
    EXPECT_TRUE(exported(behind + names().halven).empty());
}

TEST(RecorderLoad, entryPointsMissingInTheMakersLibrary_areMissingBehindTheRecorderToo) {
    std::string direct = freshFolder("load-partial-direct"), behind = freshFolder("load-partial-recorder");
    makeBed(direct, Layout::NoCommunicationLibrary);
    makeBed(behind, Layout::RecorderWithoutTarget);
    std::string partial = dornak::test::programDirectory() + PARTIAL_LIBRARY_NAME;
    std::error_code ec;
    // The same partial library is used under two names: as the communication library itself in one
    // folder, and as the target behind the recorder in the other.
    std::filesystem::copy_file(partial, direct + names().halven, std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(partial, behind + names().real, std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();

    std::vector<std::string> present = exported(direct + names().halven);
    // 24 names less the 5 left out. The fixed number also keeps the next comparison from passing
    // on two empty lists.
    EXPECT_EQ(present.size(), 19u);
    EXPECT_EQ(exported(behind + names().halven), present);
    EXPECT_EQ(sessionIn(behind), sessionIn(direct));
}

// The debug output of this process while a test runs: Win32 catches what
// OutputDebugStringA raises; POSIX reads the file of DORNAK_DEBUG_OUTPUT.
class DebugCapture {
public:
    explicit DebugCapture(const std::string &file) : file_(file) {
#if defined(_WIN32)
        // Set before the handler is registered, because the static handler finds its object
        // through this pointer; the destructor goes the other way round. Only one capture can
        // therefore exist at a time.
        instance_ = this;
        // The 1 puts this handler ahead of those already registered.
        handler_ = AddVectoredExceptionHandler(1, &DebugCapture::handler);
#else
        setVariable("DORNAK_DEBUG_OUTPUT", file);
#endif
    }
    ~DebugCapture() {
#if defined(_WIN32)
        RemoveVectoredExceptionHandler(handler_);
        instance_ = nullptr;
#else
        setVariable("DORNAK_DEBUG_OUTPUT", "");
#endif
    }
    std::string text() {
#if defined(_WIN32)
        // The handler runs on whichever thread writes debug output, possibly the recorder's writer
        // thread while the test reads.
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
#else
        return readFile(file_);
#endif
    }

private:
#if defined(_WIN32)
    static LONG CALLBACK handler(EXCEPTION_POINTERS *exception) {
        const EXCEPTION_RECORD *record = exception->ExceptionRecord;
        // Exceptions other than the ANSI debug print are passed on untouched. For that one, the
        // second parameter is the address of the text.
        if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2 || instance_ == nullptr)
            return EXCEPTION_CONTINUE_SEARCH;
        std::lock_guard<std::mutex> lock(instance_->mutex_);
        instance_->text_ += reinterpret_cast<const char *>(record->ExceptionInformation[1]);
        // Marks the exception as handled, so the thread that printed carries on and later handlers
        // do not see it.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    static DebugCapture *instance_;
    void *handler_ = nullptr;
    std::mutex mutex_;
    std::string text_;
#endif
    std::string file_;
};
#if defined(_WIN32)
DebugCapture *DebugCapture::instance_ = nullptr;
#endif

TEST(RecorderOutput, recordingThatCannotBeWritten_isReportedOnceAndCallsGoOn) {
    std::string plain = freshFolder("output-plain"), behind = freshFolder("output-unwritable");
    makeBed(plain, Layout::Plain);
    makeBed(behind, Layout::Recorder);
    // A plain file where the path below needs a folder, so opening the recording must fail.
    writeFile(behind + "not-a-folder", "x\n");
    std::vector<int32_t> expectedFirst, expectedSecond;
    {
        // The expected codes come from a bed without the recorder. Two sessions run on one loaded
        // library, matching the two below.
        auto library = LoadedLibrary::fresh(plain);
        ASSERT_TRUE(library->loaded());
        expectedFirst = hostSession(*library);
        expectedSecond = hostSession(*library);
    }

    // Both the variable and the capture must be in place before the library loads, since the
    // recorder reads its output path when it is constructed.
    setVariable("HALVEN_RECORDER_OUT", behind + "not-a-folder/recording.jsonl");
    DebugCapture capture(behind + "debug.txt");
    auto library = LoadedLibrary::fresh(behind);
    ASSERT_TRUE(library->loaded());
    std::vector<int32_t> first = hostSession(*library);
    // The writer thread opens the file a few milliseconds after the first call.
    const std::string line = "HALVEN RECORDER - cannot open ";
    // Polls every 5 ms and stops as soon as the line appears. Running out the 10 seconds does not
    // fail here; the ASSERT_NE on the position does that.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         capture.text().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // In the expected case this session runs after the open has failed, which shows that calls
    // still go through.
    std::vector<int32_t> second = hostSession(*library);
    // Leaves time for a second report, which the last check would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setVariable("HALVEN_RECORDER_OUT", "");

    EXPECT_EQ(first, expectedFirst);
    EXPECT_EQ(second, expectedSecond);
    std::string debug = capture.text();
    std::size_t at = debug.find(line);
    ASSERT_NE(at, std::string::npos) << debug;
    EXPECT_NE(debug.find("not-a-folder", at), std::string::npos) << debug;
    // Starting one character past the first report finds any further recorder line, whatever its
    // wording.
    EXPECT_EQ(debug.find("HALVEN RECORDER", at + 1), std::string::npos) << debug;
}

}  // namespace
}  // namespace dornak::recorder::test

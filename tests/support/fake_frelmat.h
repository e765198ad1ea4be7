// A fake converter library for unit tests: a loader whose slots serve an
// image of blocks and segments that a test describes, and record every call.
//
//   frelmat().blocks = {{{{0x00012345, 4, bytes(0x100)}}}};
//   frelmat().failNext("_FmSrecSegmentData", 1);
//   frelmat().removeSlot("_FmToyotaClose");
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frelmat/frelmat_loader.h"
#include "library_fixture.h"
#include "line/comline.h"

namespace dornak::test {

struct FakeSegment {
    uint32_t address = 0;
    int32_t addressLength = 4;  // what _FmSrecSegmentAddress reports
    std::vector<uint8_t> data;
};

struct FakeBlock {
    std::vector<FakeSegment> segments;
};

class FakeFrelmat {
public:
    void reset();
    // Puts a loader with every slot filled into LibraryState, replacing the
    // one there. Process detach keeps it, so the fixture calls uninstall().
    FrelmatLoader &install();
    void uninstall();
    void removeSlot(const std::string &name);
    // The next count calls of the entry point give the converter error code.
    void failNext(const std::string &name, int count, int32_t code = 7);
    bool shouldFail(const char *name, int32_t &code);
    int callCount(const std::string &name) const;

    std::vector<std::string> calls;  // entry-point names in call order
    std::vector<FakeBlock> blocks;
    int32_t blockCountOverride = -1;  // reported block count when 0 or above

    // Conversions: the file written into the temporary directory.
    std::vector<uint8_t> convertedFile;
    std::string convertedPath;                // where the last conversion wrote it
    std::vector<std::string> convertSources;  // source paths, in call order
    int32_t convertMode = -1;
    int32_t convertExtra = -1;

    // Segment data: every path _FmSrecSegmentData was given, with the
    // maximum block length, and whether the file existed then.
    struct SegmentDataCall {
        std::string path;
        int32_t maxBlockLength;
        bool existed;
    };
    std::vector<SegmentDataCall> segmentDataCalls;

    // Toyota frames: the frame data size prepared per block and segment.
    std::map<std::pair<int32_t, int32_t>, int32_t> frameSize;

private:
    std::map<std::string, std::pair<int, int32_t>> failures_;
};

FakeFrelmat &frelmat();

// A fresh library state with both fakes installed, a private temporary
// directory (so that temporary files can be counted) and the debug output
// captured.
class FlashTest : public LibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // An open session, a line context bound to the protocol type.
    CComLine &givenLine(int32_t protocolType);
    // Waits, bounded, until the operation's status is final; gives it.
    int32_t waitEnded(const void *handle, int timeoutMs = 10000);
    bool debugged(const std::string &text);
    // Some debug line begins with the text.
    bool debuggedStartingWith(const std::string &text);
    std::vector<std::string> filesInTemp();

    std::string tempDir;  // ends with the separator
private:
    std::string savedTemp_;
    bool hadTemp_ = false;
    std::mutex debugMutex_;
    std::vector<std::string> debugLines_;
};

// The Toyota frame layout: 32-bit address, 16-bit length n, n data bytes.
std::vector<uint8_t> toyotaFrame(uint32_t address, const uint8_t *data, size_t n);

}  // namespace dornak::test

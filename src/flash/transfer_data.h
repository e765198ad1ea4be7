// The generic flash download: a converted-file download when the host gives
// no data bytes, a segment-by-segment UDS download when it gives a download
// descriptor. Runs on the line's worker thread and holds apiMutex throughout.
#pragma once

#include <cstdint>
#include <memory>

#include "halven_api.h"
#include "operations/ccmde.h"

namespace dornak {

class CCmde_PerformTransferData : public CCmde {
public:
    // Copies the data bytes (when given, with a zero byte behind them) and the
    // text, and resets every progress value.
    CCmde_PerformTransferData(const uint8_t *data, int32_t length, const char *text);

    bool Execute() override;

    const char *descriptor = nullptr;  // host's data bytes + one zero byte, or null
    int32_t descriptorLength = 0;
    const char *sourcePath = nullptr;  // host's text, or null when none or empty
    // Set when the host gave data bytes or a text whose copy could not be
    // allocated: the operation then fails with -3 rather than run another
    // procedure, or the same one without its file.
    bool copyFailed = false;

protected:
    // The host's text, or "" so that the converter never sees a null path.
    const char *sourceText() const { return sourcePath != nullptr ? sourcePath : ""; }

private:
    // The copies that descriptor and sourcePath show.
    std::unique_ptr<char[]> descriptorCopy_;
    std::unique_ptr<char[]> sourcePathCopy_;

    int32_t convertedFileDownload(ByteBuffer &resultBuffer);
    int32_t segmentDownload();
    int32_t downloadSegment(int32_t block, int32_t segment, uint8_t formatIdentifier, uint32_t totalBytes,
                            uint32_t &bytesSent);
};

// Allocates the zeroed room of an operation's copy of the host's bytes, or
// gives null. Tests replace it to make a copy fail.
using CopyAllocator = std::unique_ptr<char[]> (*)(size_t bytes);
extern CopyAllocator allocateHostCopy;

// Progress routines registered with the communication library; value 0..255.
int32_t HV_CALL fileProgressNotifier(int32_t value, int32_t unused);
int32_t HV_CALL segmentProgressNotifier(int32_t value, int32_t unused);
// Progress scaling of the segment download, each under operationsMutex.
void beginSegmentProgress(uint32_t segmentBytes, uint32_t bytesBeforeSegment, uint32_t totalBytes);
void holdProgress();

// The download descriptor "Target$FullUDS$DFI$<hex>" (case-insensitive,
// runs of "$" count as one). Gives -14 when the form is wrong.
struct DescriptorTokens {
    bool targetFullUds = false;  // tokens 1 and 2
    bool hasFormat = false;      // token 3 "DFI" and a token 4 with a hex digit
    uint8_t formatIdentifier = 0;
};
DescriptorTokens parseDescriptor(const char *descriptor);

}  // namespace dornak

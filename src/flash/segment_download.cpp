// The segment download: every segment of an S-record file goes to the ECU
// as RequestDownload (0x34), the converter's transfer data in one command
// whose time-out grows with its bytes (flash::transferTimeoutMs), and
// RequestTransferExit (0x37).
#include <cstdio>
#include <cstring>
#include <string>
#include "core/cause.h"

#include "core/library_state.h"
#include "flash/file_bytes.h"
#include "flash/transfer_data.h"
#include "flash/transfer_rules.h"
#include "frames/transport.h"
#include "frelmat/frelmat_loader.h"
#include "platform/platform.h"
#include "wire.h"

namespace dornak {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const std::string &token, const char *word) {
    if (token.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < token.size(); ++i) {
        if (lowerAscii(token[i]) != lowerAscii(word[i])) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr int kMaxTemporaryFileAttempts = 100000;

// The segment's temporary file, created exclusively so that no other process
// can take the name between the search and the converter's write, and
// deleted when the segment ends, on every path.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() {
        if (!path_.empty()) platform::deleteFile(path_);
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    // Creates "<temp>GenericDownload_<n>.JXF" with the smallest free n. Only
    // a name that is taken moves the search on: any other failure (a missing
    // or unwritable directory) would fail for every n, so it ends the search
    // at once, with a debug line naming the file and the reason.
    bool create() {
        std::string directory = platform::tempDirectory();
        if (directory.empty()) {
            platform::debugOutput("DORNAK - segmentDownload : no temporary directory\n");
            return false;
        }
        if (directory.back() != '\\' && directory.back() != '/') directory += platform::kPathSeparator;
        const std::string stem = directory + "GenericDownload_";
        for (int n = 1; n <= kMaxTemporaryFileAttempts; ++n) {
            std::string candidate = stem + std::to_string(n) + ".JXF";
            if (candidate.size() >= 512) return false;
            std::string reason;
            switch (platform::createFileExclusive(candidate, &reason)) {
            case platform::CreateOutcome::Created:
                path_ = candidate;
                return true;
            case platform::CreateOutcome::Exists:
                continue;
            case platform::CreateOutcome::Failed:
                platform::debugOutput(
                    ("DORNAK - segmentDownload : cannot create " + candidate + " : " + reason + "\n").c_str());
                return false;
            }
        }
        return false;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// Descriptor: tokens separated by "$", a run of separators counting as one
// and leading ones skipped; tokens after the fourth are ignored.
//   Target$FullUDS$DFI$1A  -> format identifier 0x1A
//   target$$fulluds$dfi$0  -> format identifier 0x00
// Token 4 is read as at most two leading hexadecimal digits; a token 4
// without a leading hexadecimal digit is refused.
DescriptorTokens parseDescriptor(const char *descriptor) {
    DescriptorTokens parsed;
    if (descriptor == nullptr) return parsed;
    std::string tokens[4];
    int count = 0;
    for (const char *p = descriptor; *p != '\0' && count < 4;) {
        while (*p == '$') ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && *p != '$') ++p;
        tokens[count++].assign(start, size_t(p - start));
    }
    parsed.targetFullUds =
        count >= 2 && equalsIgnoringCase(tokens[0], "Target") && equalsIgnoringCase(tokens[1], "FullUDS");
    if (count < 4 || !equalsIgnoringCase(tokens[2], "DFI")) return parsed;
    int value = 0;
    int digits = 0;
    for (; digits < 2 && digits < int(tokens[3].size()); ++digits) {
        int d = hexDigit(tokens[3][size_t(digits)]);
        if (d < 0) break;
        value = value * 16 + d;
    }
    if (digits == 0) return parsed;
    parsed.hasFormat = true;
    parsed.formatIdentifier = uint8_t(value);
    return parsed;
}

namespace {
// Calls visit(block, segment) for each segment of each of the file's blocks,
// in order, and stops at the first negative value it gives, which it returns.
// -15 when the converter cannot count a block's segments, else 0.
template <typename Visit>
int32_t forEachSegment(FrelmatLoader &converter, int32_t blockCount, Visit visit) {
    for (int32_t b = 0; b < blockCount; ++b) {
        int32_t segments = 0;
        if (converter._FmSrecSegmentCount(b, &segments) != 0) return result::kTransferFailed;
        for (int32_t s = 0; s < segments; ++s) {
            const int32_t r = visit(b, s);
            if (r < 0) return r;
        }
    }
    return result::kOk;
}
}  // namespace

// Gives 0 when every segment was downloaded, else the first failure's code:
// -14 descriptor refused or a file without segments, -9 converter entry
// missing, -3 no owner line / no notifier entry / temporary file or buffer
// trouble, -15 converter or command failure, -4 a command found the
// interface unreachable, -5 no reply bytes, -10 reply too short.
int32_t CCmde_PerformTransferData::segmentDownload() {
    int32_t code = result::kUnknownOperation;
    const DescriptorTokens tokens = parseDescriptor(descriptor);
    if (!tokens.targetFullUds) return code;
    FrelmatLoader *converter = getFrelmatLoader();
    if (converter == nullptr || converter->_FmSrecOpen == nullptr || converter->_FmSrecBlockCount == nullptr ||
        converter->_FmSrecSegmentCount == nullptr || converter->_FmSrecSegmentAddress == nullptr ||
        converter->_FmSrecSegmentSize == nullptr || converter->_FmSrecSegmentData == nullptr ||
        converter->_FmSrecClose == nullptr) {
        return result::kNotSetUp;
    }
    if (ownerLine == nullptr) return result::kLibraryMissing;
    if (!tokens.hasFormat) return result::kUnknownOperation;

    if (const uint32_t opened = uint32_t(converter->_FmSrecOpen(sourceText(), "", "", 2)); (opened & 0xFFFFu) != 0) {
        causeLine("converter error %u at line %u of %.500s", unsigned(opened & 0xFFFFu),
                  unsigned((opened >> 16) & 0x7FFFu), sourceText());
        return result::kTransferFailed;
    }

    const int32_t blockCount = converter->_FmSrecBlockCount();
    if (blockCount > 0) {
        uint32_t totalBytes = 0;
        uint32_t bytesSent = 0;
        holdProgress();
        flash::ScopedProgressNotifier notifier(&segmentProgressNotifier);
        if (!notifier.registered()) {
            code = result::kLibraryMissing;
        } else {
            // The file's size first, for the progress, then the downloads.
            const auto addSize = [&](int32_t b, int32_t s) {
                uint32_t size = 0;
                if (converter->_FmSrecSegmentSize(b, s, &size, 4) != 0) return result::kTransferFailed;
                totalBytes += size;
                return result::kOk;
            };
            // code keeps the last segment's value; with no segment at all it
            // stays -14.
            const auto download = [&](int32_t b, int32_t s) {
                code = downloadSegment(b, s, tokens.formatIdentifier, totalBytes, bytesSent);
                return code;
            };
            int32_t failure = forEachSegment(*converter, blockCount, addSize);
            if (failure >= 0) failure = forEachSegment(*converter, blockCount, download);
            if (failure < 0) code = failure;
        }
    }
    converter->_FmSrecClose();
    return code;
}

// RequestDownload, 7 + L bytes (L = address length reported by the
// converter), per ISO 14229-1:
//   34                     service id
//   dfi                    data format identifier (descriptor token 4)
//   4L                     address-and-length format: size length 4 in the
//                          high nibble, address length L in the low one
//   a(L-1) .. a0           low L bytes of the start address, MSB first
//   s3 s2 s1 s0            segment size, MSB first
// e.g. address 0x00012345, size 0x100, dfi 00:
//   34 00 44 00 01 23 45 00 00 01 00
int32_t CCmde_PerformTransferData::downloadSegment(int32_t block, int32_t segment, uint8_t formatIdentifier,
                                                   uint32_t totalBytes, uint32_t &bytesSent) {
    FrelmatLoader *converter = getFrelmatLoader();
    TemporaryFile temporary;
    if (!temporary.create()) return result::kLibraryMissing;

    uint32_t address = 0;
    int32_t addressLength = 4;
    if (converter->_FmSrecSegmentAddress(block, segment, &address, &addressLength) != 0) {
        return result::kTransferFailed;
    }
    uint32_t size = 0;
    if (converter->_FmSrecSegmentSize(block, segment, &size, 4) != 0) return result::kTransferFailed;
    if (addressLength < 2 || addressLength > 4) return result::kTransferFailed;

    uint8_t request[11] = {};
    int32_t length = 0;
    request[length++] = wire::kSidRequestDownload;
    request[length++] = formatIdentifier;
    // Address-and-length format: the size's length (4) in the high nibble,
    // the address's in the low one.
    request[length++] = uint8_t(4 << 4 | addressLength);
    for (int32_t i = addressLength - 1; i >= 0; --i) request[length++] = uint8_t(address >> (8 * i));
    for (int i = 3; i >= 0; --i) request[length++] = uint8_t(size >> (8 * i));

    Reply reply;
    const int32_t requested = postCommand(wire::kEcuRequest, wire::kDownloadControlTimeoutMs, request, length, reply);
    if (requested != result::kOk) return flash::transferFailure(requested);
    const uint8_t kDownloadAccepted = wire::positiveResponse(wire::kSidRequestDownload);
    if (int32_t judged = flash::judgeReply(reply, kDownloadAccepted); judged != result::kOk) return judged;
    // The maximum block length sits in bytes 7 and 8; a shorter positive
    // reply cannot be read.
    if (reply.length < 9) return result::kBufferTooSmall;
    const int32_t maxBlockLength = int32_t(reply.data[7]) << 8 | reply.data[8];

    if (converter->_FmSrecSegmentData(block, segment, maxBlockLength, temporary.path().c_str(), 1, 1) != 0) {
        return result::kTransferFailed;
    }
    flash::FileBytes transfer;
    if (int32_t read = flash::readFileBytes(temporary.path(), 0, transfer); read != result::kOk) return read;

    beginSegmentProgress(size, bytesSent, totalBytes);
    reply.clear();
    const int32_t timeoutMs = flash::transferTimeoutMs(transfer.length);
    const int32_t sent = postCommand(wire::kTransferBody, timeoutMs, transfer.data.get(), transfer.length, reply);
    holdProgress();
    if (sent != result::kOk) return flash::transferFailure(sent);
    const uint8_t kDataAccepted = wire::positiveResponse(wire::kSidTransferData);
    if (int32_t judged = flash::judgeReply(reply, kDataAccepted); judged != result::kOk) return judged;
    bytesSent += size;

    reply.clear();
    const uint8_t exitRequest = wire::kSidRequestTransferExit;
    const int32_t exited = postCommand(wire::kEcuRequest, wire::kDownloadControlTimeoutMs, &exitRequest, 1, reply);
    if (exited != result::kOk) return flash::transferFailure(exited);
    const uint8_t kExitAccepted = wire::positiveResponse(wire::kSidRequestTransferExit);
    if (int32_t judged = flash::judgeReply(reply, kExitAccepted); judged != result::kOk) return judged;
    return 0;
}

// percent = ((value * 100 / 255) * segmentBytes / 100 + bytesBeforeSegment)
//           * 100 / transferTotalBytes, truncating; computed in 64 bits so
// that images beyond 42 MB do not wrap. Unchanged while progressHold is set
// or when the total is 0.
int32_t HV_CALL segmentProgressNotifier(int32_t value, int32_t /*unused*/) {
    platform::YieldLock lock(*state().operationsMutex);
    LibraryState &s = state();
    if (s.progressHold == 0 && s.transferTotalBytes != 0) {
        const uint64_t segmentPercent = uint32_t(value * 100 / 255);
        const uint64_t done = segmentPercent * s.segmentBytes / 100 + s.bytesBeforeSegment;
        s.progressPercent = int32_t(done * 100 / s.transferTotalBytes);
    }
    return 0;
}

void beginSegmentProgress(uint32_t segmentBytes, uint32_t bytesBeforeSegment, uint32_t totalBytes) {
    platform::YieldLock lock(*state().operationsMutex);
    LibraryState &s = state();
    s.segmentBytes = segmentBytes;
    s.bytesBeforeSegment = bytesBeforeSegment;
    s.transferTotalBytes = totalBytes;
    s.progressHold = 0;
}

void holdProgress() {
    platform::YieldLock lock(*state().operationsMutex);
    state().progressHold = 1;
}

}  // namespace dornak

// The generic transfer-data operation: construction, Execute with its entry
// discipline, and the converted-file download.
#include "flash/transfer_data.h"
#include "core/cause.h"

#include <cstring>
#include <new>
#include <string>

#include "core/entry.h"
#include "core/library_state.h"
#include "flash/file_bytes.h"
#include "flash/transfer_rules.h"
#include "frames/transport.h"
#include "frelmat/frelmat_loader.h"
#include "line/comline.h"
#include "platform/platform.h"
#include "wire.h"

namespace dornak {

namespace {
// Gives null instead of throwing when memory runs out, which the constructor turns into
// copyFailed. The trailing parentheses zero the array, and the descriptor copy relies on that for
// its terminator.
std::unique_ptr<char[]> allocateZeroed(size_t bytes) {
    return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]());
}
}  // namespace

CopyAllocator allocateHostCopy = &allocateZeroed;

CCmde_PerformTransferData::CCmde_PerformTransferData(const uint8_t *data, int32_t length, const char *text) {
    if (data != nullptr && length > 0) {
        // The host's bytes carry a length and need no terminator, but parseDescriptor reads up to
        // a zero byte. Three bytes get four of room: memcpy fills the first three and the zeroed
        // fourth ends the string.
        descriptorCopy_ = allocateHostCopy(size_t(length) + 1);
        if (descriptorCopy_) {
            std::memcpy(descriptorCopy_.get(), data, size_t(length));
            descriptor = descriptorCopy_.get();
            descriptorLength = length;
        } else {
            copyFailed = true;
        }
    }
    if (text != nullptr && text[0] != '\0') {
        const size_t n = std::strlen(text);
        sourcePathCopy_ = allocateHostCopy(n + 1);
        if (sourcePathCopy_) {
            // Copies n + 1 bytes, so the text's own terminator comes along.
            std::memcpy(sourcePathCopy_.get(), text, n + 1);
            sourcePath = sourcePathCopy_.get();
        } else {
            copyFailed = true;
        }
    }
    // Resets the progress read for any operation, even one that runs now.
    platform::YieldLock lock(*state().operationsMutex);
    LibraryState &s = state();
    // With the hold off, it is the zero total that makes segmentProgressNotifier leave the
    // percentage alone, until beginSegmentProgress supplies a real one.
    s.progressHold = 0;
    s.segmentBytes = 0;
    s.bytesBeforeSegment = 0;
    s.transferTotalBytes = 0;
}

bool CCmde_PerformTransferData::Execute() {
    ByteBuffer local;
    int32_t code = 0;
    {
        ApiGuard guard;
        if (!guard.acquire()) {
            setResult(result::kBusy, local);
            return false;
        }
        // Without its copy a segment download would turn into a
        // converted-file download, or run without its path: refused before
        // anything is sent.
        if (copyFailed) {
            causeLine("refused (-3): the copy of the host's data or text could not be allocated");
            setResult(result::kLibraryMissing, local);
            return false;
        }
        if (auto refusal = guard.runSteps({.reopen = true, .sessionTest = true, .interfaceReady = true})) {
            setResult(*refusal, local);
            return false;
        }
        if (state().interfaceReady == 0) {
            guard.release();
            setResult(result::kInterfaceFailure, local);
            return false;
        }
        if (state().protocolBound == 0) {
            causeLine("refused (-9): no protocol bound");
            code = result::kNotSetUp;
        } else if (descriptor != nullptr) {
            code = segmentDownload();
        } else {
            code = convertedFileDownload(local);
        }
    }
    setResult(code, local);
    return code >= 0;
}

namespace {

// Sends one command whose data is a single byte; gives the transport result.
int32_t postByte(wire::Command command, int32_t timeoutMs, uint8_t byte) {
    // The reply is dropped, so callers learn whether the command went through but not what was
    // answered.
    Reply reply;
    return postCommand(command, timeoutMs, &byte, 1, reply);
}

}  // namespace

// Converts the host's flash file with the converter library and sends the
// converted file's body to the interface in one command (wire::kTransferBody),
// whose time-out grows with the body (flash::transferTimeoutMs). Under
// protocol type 1 the download is bracketed by the parameter commands
// (wire::kParameter) kDownloadOpen and kDownloadClose.
// Gives the number of payload bytes placed in resultBuffer, or a negative
// code.
int32_t CCmde_PerformTransferData::convertedFileDownload(ByteBuffer &resultBuffer) {
    FrelmatLoader *converter = getFrelmatLoader();
    if (converter == nullptr || converter->_FmSetConvertInfo == nullptr || converter->_FmConvertToCan == nullptr ||
        converter->_FmConvertToBin == nullptr) {
        causeLine("no converter: %s or its conversion entry points are missing", platform::kFrelmatLibraryName);
        return result::kNotSetUp;
    }
    if (ownerLine == nullptr) return result::kLibraryMissing;
    const CComLine &line = *ownerLine;

    char outPath[frelmat::kPathCapacity] = {};
    std::string tempDirectory = platform::tempDirectory();
    if (tempDirectory.size() > size_t(frelmat::kPathCapacity)) tempDirectory.resize(size_t(frelmat::kPathCapacity));

    const ProtocolTraits &traits = protocolTraits(line.protocolType);
    const Conversion &conversion = traits.conversion;
    // An unsupported protocol type is refused here, before the converter is called or anything is
    // sent.
    if (!conversion.supported) return result::kUnknownOperation;
    int32_t converted;
    if (conversion.toCan) {
        const uint8_t extra = traits.addressingExtra == AddressingExtra::Extra ? line.type12ExtraByte : 0;
        converter->_FmSetConvertInfo(conversion.mode, extra);
        converted = converter->_FmConvertToCan(0, sourceText(), tempDirectory.c_str(), outPath, 0, 0);
    } else {
        converted = converter->_FmConvertToBin(0, sourceText(), tempDirectory.c_str(), outPath, 0, 0);
    }
    if ((uint32_t(converted) & 0xFFFFu) != 0) {
        // The converter puts the line of a bad record into bits 16-30.
        causeLine("converter error %u at line %u of %.500s", unsigned(uint32_t(converted) & 0xFFFFu),
                  unsigned((uint32_t(converted) >> 16) & 0x7FFFu), sourceText());
        return result::kTransferFailed;
    }
    // Guarantees a terminator whatever the converter wrote, because the path is next read as a C
    // string.
    outPath[frelmat::kPathCapacity - 1] = '\0';

    flash::FileBytes body;
    // The file is read before the open command, so a failure here can return without a close being
    // owed.
    if (int32_t read = flash::readFileBytes(outPath, conversion.headerBytes, body); read != result::kOk) return read;

    const bool bracketed = conversion.bracketed;
    if (bracketed) {
        const int32_t opened = postByte(wire::kParameter, wire::kDownloadControlTimeoutMs, wire::kDownloadOpen);
        // A failed open returns without sending the close. Past this point failures only set code,
        // so that the closing command below is always reached.
        if (opened != result::kOk) return flash::transferFailure(opened);
    }

    int32_t code = 0;
    flash::ScopedProgressNotifier notifier(&fileProgressNotifier);
    if (!notifier.registered()) {
        code = result::kLibraryMissing;
    } else {
        Reply reply;
        const int32_t timeoutMs = flash::transferTimeoutMs(body.length);
        const int32_t sent = postCommand(wire::kTransferBody, timeoutMs, body.data.get(), body.length, reply);
        if (sent != result::kOk) {
            code = flash::transferFailure(sent);
        } else if (reply.length <= 0) {
            // A command that succeeds but brings no reply bytes still fails, with -3.
            code = result::kLibraryMissing;
        } else {
            auto payload = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size_t(reply.length)]());
            if (!payload) {
                code = result::kLibraryMissing;
            } else {
                int32_t n = extractResponse(conversion.extractionKind, reply.data.get(), reply.length, line,
                                            payload.get(), reply.length);
                // Zero extracted bytes is a success with an empty result; a negative value from
                // extractResponse becomes the operation's code.
                if (n > 0) {
                    code = resultBuffer.append(payload.get(), n) ? n : result::kLibraryMissing;
                } else {
                    code = n;
                }
            }
        }
    }
    // The image is no longer needed once its command has returned, so its memory is freed before
    // waiting on the close.
    body.data.reset();

    if (bracketed) {
        const int32_t closed = postByte(wire::kParameter, wire::kDownloadControlTimeoutMs, wire::kDownloadClose);
        // A failed close replaces even a positive byte count, though resultBuffer keeps what was
        // appended. A successful close leaves an earlier failure in place.
        if (closed != result::kOk) code = flash::transferFailure(closed);
    }
    return code;
}

int32_t HV_CALL fileProgressNotifier(int32_t value, int32_t /*unused*/) {
    platform::YieldLock lock(*state().operationsMutex);
    // Scales 0..255 to percent, truncating: 128 gives 12800 / 255 = 50, and 255 gives 100. Unlike
    // segmentProgressNotifier, it ignores progressHold and the byte totals, as one command carries
    // the whole body.
    state().progressPercent = value * 100 / 255;
    return 0;
}

}  // namespace dornak

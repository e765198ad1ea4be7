// The command transport: every command to the interface goes through
// postCommand; answers are judged by evaluateStatus and their data taken out
// by extractResponse.
#include "frames/transport.h"

#include <cstring>
#include <new>

#include "core/cause.h"
#include "core/library_state.h"
#include "halven/halven_loader.h"
#include "line/comline.h"

namespace dornak {

int32_t postCommand(uint8_t commandCode, uint8_t subCode, int32_t timeoutMs, const uint8_t *payload,
                    int32_t payloadLength, Reply &reply) {
    halven::CommandRecord record{commandCode, subCode, halven::kCommandMarker, 0, timeoutMs, payloadLength};
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr) return result::kLibraryMissing;
    if (loader->_HvPostCommand == nullptr) return result::kBusy;
    halven::CommandStatus status{0, 3, 0};
    loader->_HvPostCommand(1, &record, &status, payload);
    halven::ErrorInfo error{status.errorPresent, status.errorCode, 0.0f};
    if (status.resultLength != 0) {
        // A length beyond what a signed count can carry is no answer we can hold.
        if (status.resultLength > 0x7FFFFFFEu) return result::kInterfaceFailure;
        if (!reply.data.allocate(status.resultLength)) return result::kInterfaceFailure;
        reply.length = int32_t(status.resultLength);
        if (loader->_HvFetchResult == nullptr) return result::kBusy;
        if (loader->_HvFetchResult(1, reply.length, reply.data.get(), &error) == 0) {
            // The bytes never came: hand none on, whether or not the fetch
            // wrote an error record.
            reply.clear();
            reply.fetchFailed = true;
            return error.errorCode == halven::kErrorUnreachable ? result::kUnreachable : result::kInterfaceFailure;
        }
    }
    const int32_t judged = evaluateStatus(error.errorPresent, error.errorCode);
    if (judged != result::kOk)
        causeLine("command %u/%u failed: interface error %d, time-out %d ms (result %d)", unsigned(commandCode),
                  unsigned(subCode), int(error.errorCode), int(timeoutMs), int(judged));
    return judged;
}

int32_t evaluateStatus(int32_t errorFlag, int32_t statusCode) {
    if (errorFlag == 0 && (statusCode == 1 || statusCode == 3)) return result::kOk;
    if (statusCode == halven::kErrorUnreachable) return result::kUnreachable;
    for (int32_t noAnswer : halven::kNoAnswerErrors)
        if (statusCode == noAnswer) return result::kNoAnswer;
    return result::kInterfaceFailure;
}

bool isCanFamily(const CComLine &line) { return isCanType(line.protocolType); }

bool noAnswerInBuffer(const CComLine &line, const uint8_t *buffer, int32_t capacity) {
    return answersWithHeader(line.protocolType) && buffer != nullptr && capacity >= 3 &&
           buffer[0] == wire::kNegativeResponse && buffer[2] == wire::kNoAnswerCode;
}

// Answer layouts (bytes from 0):
//   header kinds, types 1, 4, 6 and CAN: kind 3 data from byte 3; kind 5 data
//     from the big-endian offset in bytes 3-4. 00 00 00 00 05 41 42 -> 41 42.
//   type 5: byte 0 block count, then per block sender, length, offset (16-bit
//     big-endian from the answer's start); blocks of the expected sender are
//     concatenated. A block that does not fit the buffer gives -10 unless a
//     later block of the same sender was copied; blocks only from other
//     senders give -5 (no usable answer); a null buffer counts the bytes.
//   type 2: the whole answer.
// An offset or block that lies beyond the answer is malformed (-1); nothing
// is read outside the answer.
int32_t extractResponse(int32_t kind, const uint8_t *answer, int32_t answerLength, const CComLine &line,
                        uint8_t *buffer, int32_t capacity) {
    if (answer == nullptr || answerLength <= 0)
        return protocolTraits(line.protocolType).senderBlocks ? 0 : result::kBusy;
    const int32_t type = line.protocolType;
    if (answersWithHeader(type)) {
        if (answerLength < kind) return result::kInterfaceFailure;
        int32_t offset;
        if (kind == kExtractAfterHeader) {
            offset = 3;
        } else if (kind == kExtractAtOffset) {
            offset = int32_t(answer[3]) << 8 | answer[4];
        } else {
            return result::kInterfaceFailure;
        }
        if (offset > answerLength) return buffer != nullptr ? result::kBufferTooSmall : result::kInterfaceFailure;
        int32_t n = answerLength - offset;
        if (buffer == nullptr || n == 0) return n;
        if (n > capacity) return result::kBufferTooSmall;
        std::memcpy(buffer, answer + offset, size_t(n));
        return n;
    }
    if (protocolTraits(type).senderBlocks) {
        if (answerLength < kind || kind != kExtractAtOffset) return result::kInterfaceFailure;
        const int32_t blocks = answer[0];
        if (1 + 4 * blocks > answerLength) return result::kInterfaceFailure;
        // While a five-baud initialisation runs, its answer comes from the
        // functional address.
        const bool waking = line.initRunning == 1 && line.initKind == kInitKindFiveBaud;
        const uint8_t expected = waking ? wire::kFunctionalAddress : line.ecuAddress;
        int32_t pos = 0;
        bool fromExpected = false;
        bool lost = false;  // a block of the expected sender did not fit
        for (int32_t b = 0; b < blocks; ++b) {
            const uint8_t *entry = answer + 1 + 4 * b;
            const int32_t length = entry[1];
            const int32_t offset = int32_t(entry[2]) << 8 | entry[3];
            if (entry[0] != expected) continue;
            if (offset > answerLength || length > answerLength - offset) return result::kInterfaceFailure;
            fromExpected = true;
            if (buffer == nullptr) {
                pos += length;
                continue;
            }
            if (pos + length > capacity) {
                lost = true;
                continue;
            }
            std::memcpy(buffer + pos, answer + offset, size_t(length));
            pos += length;
            if (length > 0) lost = false;
        }
        if (blocks > 0 && !fromExpected) return result::kNoAnswer;
        return lost ? result::kBufferTooSmall : pos;
    }
    if (buffer == nullptr) return answerLength;
    if (answerLength > capacity) return result::kBufferTooSmall;
    std::memcpy(buffer, answer, size_t(answerLength));
    return answerLength;
}

}  // namespace dornak

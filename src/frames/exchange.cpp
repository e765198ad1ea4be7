// Request and response, broadcast and multi-frame exchange.
#include <cstring>
#include <vector>

#include "core/cause.h"
#include "core/entry.h"
#include "core/library_state.h"
#include "dornak.h"
#include "frames/exchange.h"
#include "frames/transport.h"
#include "line/comline.h"
#include "platform/platform.h"
#include "protocol/addressing.h"
#include "protocol/preparation.h"
#include "wire.h"

namespace dornak {

namespace {

// Under the types framed with the address the frame starts with the ECU
// address and the tester address; under the others it is the request data
// alone, sent from the host's buffer as it is. A framed request of up to
// kInlineBytes bytes is put together in the object itself, a longer one on
// the heap: the exchange of a short request takes nothing from the heap.
class Frame {
public:
    Frame(const CComLine &line, const uint8_t *data, int32_t length) {
        const bool withData = data != nullptr && length > 0;
        if (!protocolTraits(line.protocolType).framedWithAddress) {
            if (withData) {
                bytes_ = data;
                size_ = length;
            }
            return;
        }
        const std::size_t n = 2 + (withData ? std::size_t(length) : 0);
        uint8_t *out = inline_;
        if (n > kInlineBytes) {
            heap_.assign(n, 0);
            out = heap_.data();
        }
        out[0] = line.ecuAddress;
        out[1] = wire::kTesterAddress;
        if (withData) std::memcpy(out + 2, data, std::size_t(length));
        bytes_ = out;
        size_ = int32_t(n);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    const uint8_t *data() const { return bytes_; }
    int32_t size() const { return size_; }

private:
    static constexpr std::size_t kInlineBytes = 256;
    const uint8_t *bytes_ = nullptr;
    int32_t size_ = 0;
    uint8_t inline_[kInlineBytes];
    std::vector<uint8_t> heap_;
};

// The checks common to the three exchanges after their entry discipline. A
// record too short to name the ECU under the bound type, and request data
// that is not there, are refused before anything is sent: the exchange would
// otherwise go to whichever ECU the last record named.
std::optional<int32_t> exchangePreconditions(const uint8_t *addressing, int32_t addressingLength, const uint8_t *data,
                                             int32_t dataLength) {
    LibraryState &s = state();
    if (s.line == nullptr) return result::kNotSetUp;
    if (s.interfaceReady == 0) return result::kLibraryMissing;
    if (s.protocolBound == 0) return result::kNotSetUp;
    if (addressing == nullptr || addressingLength <= 0) return result::kBadRequest;
    if (addressingLength < identifierBytes(s.line->protocolType)) return result::kBadRequest;
    if (dataLength < 0 || (data == nullptr && dataLength > 0)) return result::kBadRequest;
    int32_t prepared = prepareExchange(*s.line, addressing, addressingLength);
    if (prepared != result::kOk) return prepared;
    return std::nullopt;
}

}  // namespace

int32_t sendPendingParameter2(CComLine &line) {
    if (line.param2Pending == 0 || !protocolTraits(line.protocolType).takesParameters123) return result::kOk;
    const uint8_t payload[3] = {wire::kParamLineValue, line.param2Data[0], wire::kParamLineValueEnd};
    Reply reply;
    int32_t r = postCommand(wire::kParameter, wire::kLineParameterTimeoutMs, payload, 3, reply);
    std::memset(line.param2Data, 0, sizeof line.param2Data);
    line.param2Pending = 0;
    return r;
}

int32_t exchangeFrame(CComLine &line, const uint8_t *addressing, const uint8_t *data, int32_t length, uint8_t *buffer,
                      int32_t capacity, int32_t timeoutMs) {
    int32_t r = result::kOk;
    uint8_t subCode = wire::kSubKLineRequest;
    switch (protocolTraits(line.protocolType).exchangeSub) {
    case ExchangeSub::CanRequest:
        subCode = wire::kSubRequest;
        break;
    case ExchangeSub::ModeByte:
        if (line.type7ModeByte == 0) {
            subCode = wire::kSubRequest;
        } else if (line.type7ModeByte == 1) {
            subCode = wire::kSubKLineRequest;
        } else {
            r = result::kBadRequest;
        }
        break;
    case ExchangeSub::Parameter5:
        subCode = line.param5Data[0];
        break;
    case ExchangeSub::KLineHeader:
        subCode = wire::kSubKLineRequest;
        line.ecuAddress = addressing[0];
        break;
    }
    if (r != result::kOk) return r;
    const Frame frame(line, data, length);
    Reply reply;
    r = postCommand(wire::kCodeDiagnostic, subCode, timeoutMs, frame.data(), frame.size(), reply);
    if (r == result::kOk) {
        r = extractResponse(kExtractAtOffset, reply.data.get(), reply.length, line, buffer, capacity);
        if (noAnswerInBuffer(line, buffer, capacity)) r = result::kNoAnswer;
    } else if (isCanFamily(line) && r == result::kInterfaceFailure && !reply.fetchFailed) {
        // A failed CAN exchange counts as no answer; answer bytes that the
        // interface held and lost stay an interface failure.
        r = result::kNoAnswer;
    }
    return r;
}

int32_t broadcastFrame(CComLine &line, const uint8_t *addressing, const uint8_t *data, int32_t length,
                       int32_t timeoutMs) {
    // The frame goes to the ECU that the host named, as an exchange's does.
    if (addressedByRecord(line.protocolType)) line.ecuAddress = addressing[0];
    const Frame frame(line, data, length);
    Reply reply;
    int32_t r = postCommand(wire::kBroadcast, timeoutMs, frame.data(), frame.size(), reply);
    if (isCanFamily(line) && r == result::kInterfaceFailure && !reply.fetchFailed) r = result::kNoAnswer;
    return r;
}

}  // namespace dornak

using namespace dornak;

extern "C" DORNAK_API int32_t DORNAK_CALL _writeAndRead(const uint8_t *addressing, int32_t addressingLength,
                                                        const uint8_t *request, int32_t requestLength,
                                                        uint8_t *response, int32_t capacity, int32_t timeoutMs) {
    ApiGuard guard;
    if (auto refusal = guard.enter({.interfaceReady = true})) return *refusal;
    if (auto stop = exchangePreconditions(addressing, addressingLength, request, requestLength)) return *stop;
    CComLine &line = *state().line;
    (void)sendPendingParameter2(line);  // its failure does not stop the exchange
    return exchangeFrame(line, addressing, request, requestLength, response, capacity, timeoutMs);
}

extern "C" DORNAK_API int32_t DORNAK_CALL _broadcast(const uint8_t *addressing, int32_t addressingLength,
                                                     const uint8_t *data, int32_t dataLength, int32_t timeoutMs) {
    if (timeoutMs < wire::kBroadcastMinTimeoutMs) {
        platform::debugOutput("DORNAK - Min Timeout for broadcast is set to 250 msec let some time for the VCI \n");
        timeoutMs = wire::kBroadcastMinTimeoutMs;
    }
    ApiGuard guard;
    if (auto refusal = guard.enter({.interfaceReady = true})) return *refusal;
    if (auto stop = exchangePreconditions(addressing, addressingLength, data, dataLength)) return *stop;
    CComLine &line = *state().line;
    (void)sendPendingParameter2(line);  // its failure does not stop the exchange
    return broadcastFrame(line, addressing, data, dataLength, timeoutMs);
}

extern "C" DORNAK_API int32_t DORNAK_CALL _writeAndReadMultipleFrames(const uint8_t *addressing,
                                                                      int32_t addressingLength, const uint8_t *request,
                                                                      int32_t requestLength, int32_t frameCount,
                                                                      uint8_t *response, int32_t capacity,
                                                                      int32_t timeoutMs) {
    ApiGuard guard;
    if (!guard.acquire()) return result::kBusy;
    CComLine *current = state().line.get();
    if (current != nullptr && !protocolTraits(current->protocolType).multiFrame) {
        causeLine("refused (-2): a multi-frame exchange needs protocol type 1 or 4, not %d",
                  static_cast<int>(current->protocolType));
        return result::kBusy;
    }
    if (auto refusal = guard.runSteps({.interfaceReady = true})) return *refusal;
    if (auto stop = exchangePreconditions(addressing, addressingLength, request, requestLength)) return *stop;
    CComLine &line = *state().line;
    // The interface gathers this many answer frames for the request that
    // follows; a failure here is not reported, the request goes out anyway.
    const uint8_t announce[2] = {wire::kParamFrameCount, uint8_t(frameCount & 0xFF)};
    Reply ignored;
    (void)postCommand(wire::kParameter, timeoutMs, announce, 2, ignored);
    return exchangeFrame(line, addressing, request, requestLength, response, capacity, timeoutMs);
}

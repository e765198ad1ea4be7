// ECU initialisation: prepares the interface completely for the bound
// protocol and, on a K-line, wakes the ECU with a fast or five-baud
// initialisation and hands its answer to the host.
#include "core/entry.h"
#include "core/library_state.h"
#include "dornak.h"
#include "frames/transport.h"
#include "line/comline.h"
#include "protocol/addressing.h"
#include "protocol/preparation.h"
#include "session/link.h"
#include "wire.h"

namespace dornak {

namespace {

// The initialisation command by protocol type and initialisation kind;
// the command is wire::kInitialise.
InitCommand initCommandFor(const CComLine &line) {
    const ProtocolTraits &traits = protocolTraits(line.protocolType);
    return line.initKind == kInitKindFast ? traits.fastInit : traits.fiveBaudInit;
}

int32_t sendInitRequest(CComLine &line, int32_t r, const uint8_t *request, uint8_t *response, int32_t capacity) {
    line.ecuAddress = request[0];
    const uint8_t data[2] = {line.ecuAddress, wire::kTesterAddress};
    line.initRunning = 1;
    Reply reply;
    InitCommand command = initCommandFor(line);
    if (command.send) r = postCommand(wire::kInitialise, command.timeoutMs, data, command.length, reply);
    if (r == result::kOk) {
        r = extractResponse(kExtractAtOffset, reply.data.get(), reply.length, line, response, capacity);
        if (noAnswerInBuffer(line, response, capacity)) r = result::kNoAnswer;
    }
    line.initRunning = 0;
    return r;
}

}  // namespace

}  // namespace dornak

using namespace dornak;

extern "C" DORNAK_API int32_t DORNAK_CALL _performInit(const uint8_t *request, int32_t requestLength, uint8_t *response,
                                                       int32_t capacity) {
    LibraryState &s = state();
    s.initRequested = 1;
    ApiGuard guard;
    if (auto refusal = guard.enter({.interfaceReady = true})) return *refusal;
    if (s.line == nullptr || s.interfaceReady == 0 || s.protocolBound == 0) return result::kNotSetUp;
    CComLine &line = *s.line;
    // On a K-line the first byte is the ECU address. Under a CAN type a
    // request as long as an addressing record names the ECU's identifiers:
    // they are stored first, so that the protocol file goes out with them and
    // an exchange with the same record needs no new download. A shorter one
    // keeps the line's identifiers.
    if (request == nullptr || requestLength < 1) return result::kBadRequest;
    int32_t r = result::kOk;
    if (isCanType(line.protocolType) && requestLength >= identifierBytes(line.protocolType))
        storeAddressing(line, r, request, requestLength);
    detachEcu(r);
    attachEcu(r, 2);
    r = checkLinkAndRecover();
    if (r != result::kOk) return r;
    line.ecuAddress = request[0];
    if (!downloadLineConfiguration(line, r)) return r;
    if (!downloadProtocolFile(line, r)) return r;
    line.resetParam5();
    return sendInitRequest(line, r, request, response, capacity);
}

// The named services of the host: each builds the request of a common
// diagnostic job (UDS or KWP2000, by the protocol type's family) and decodes
// the ECU's answer into readable fields. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog.h"
#include "helpers.h"

namespace dornak::cli {

// Requests; throw UsageError when the family has no such service or the
// arguments do not fit it.
Bytes readDidRequest(const std::vector<uint16_t> &dids);
Bytes writeDidRequest(uint16_t did, const Bytes &data);
Bytes readDtcRequest(ServiceFamily family, uint8_t statusMask);
Bytes clearDtcRequest(ServiceFamily family, std::optional<uint32_t> group);
Bytes resetRequest(const std::string &kind);  // hard, soft
// default, programming, extended, or a session byte in hex
Bytes sessionRequest(ServiceFamily family, const std::string &kind);
Bytes routineRequest(const std::string &action, uint16_t id, const Bytes &data);  // start, stop, result
Bytes readIdRequest(ServiceFamily family, uint8_t id);

// Parses a 16-bit identifier of exactly four hex digits ("F190", "0x0100").
std::optional<uint16_t> parseIdentifier(const std::string &text);

// A UDS request of a service with a sub-function whose suppress-positive-
// response bit (bit 7 of the sub-function byte) is set: the ECU sends no
// positive answer, so none is waited for.
bool suppressesPositiveResponse(ServiceFamily family, const Bytes &request);

// ReadMemoryByAddress 23 44, 4-byte address, 4-byte size.
Bytes readMemoryRequest(uint32_t address, uint32_t length);

// What the user can likely do about a negative answer to the service, or "".
std::string negativeAnswerHint(uint8_t sid, uint8_t nrc);

// A decoded answer: fields for JSON and lines for the text output. Empty
// when the answer is not the positive answer of that service.
struct Decoded {
    nlohmann::json fields = nlohmann::json::object();
    std::vector<std::string> lines;
};

// 62 did value [did value ...]: each value runs up to the next requested
// identifier, shown as text when printable.
Decoded decodeDids(const std::vector<uint16_t> &dids, const Bytes &answer);
// UDS 59 02 mask (code3 status)*; KWP2000 58 n (code2 status)*.
Decoded decodeDtcs(ServiceFamily family, const Bytes &answer);
// 71 type id id [status...]
Decoded decodeRoutine(const Bytes &answer);
// UDS 50 type P2(2) P2*(2, 10 ms units); KWP2000 50 mode.
Decoded decodeSession(const Bytes &answer);
// 5A id value
Decoded decodeIdentification(const Bytes &answer);
// 63 data, read from address
Decoded decodeReadMemory(uint32_t address, const Bytes &answer);

}  // namespace dornak::cli

#include "services.h"

#include <algorithm>
#include <cstdio>

#include "diagnostic_names.h"
#include "wire.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

void appendBe(Bytes &bytes, uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string hex8(uint8_t value) { return toHex(&value, 1); }

}  // namespace

std::optional<uint16_t> parseIdentifier(const std::string &text) {
    // Exactly four digits: "F19" or "F1 90" split in two is a typing error,
    // not the identifier 0F19 or 00F1 and 0090.
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (digits.size() != 4) return std::nullopt;
    auto value = parseHexNumber(digits);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

bool suppressesPositiveResponse(ServiceFamily family, const Bytes &request) {
    if (family != ServiceFamily::Uds || request.size() < 2 || (request[1] & wire::kSuppressPositiveResponse) == 0)
        return false;
    // The UDS services with a sub-function parameter (ISO 14229-1).
    static constexpr uint8_t kWithSubFunction[] = {wire::kSidDiagnosticSessionControl,
                                                   wire::kSidEcuReset,
                                                   wire::kSidReadDtcInformation,
                                                   wire::kSidSecurityAccess,
                                                   wire::kSidCommunicationControl,
                                                   wire::kSidAuthentication,
                                                   wire::kSidRoutineControl,
                                                   wire::kSidTesterPresent,
                                                   wire::kSidAccessTimingParameters,
                                                   wire::kSidSecuredDataTransmission,
                                                   wire::kSidControlDtcSetting,
                                                   wire::kSidResponseOnEvent,
                                                   wire::kSidLinkControl};
    return std::find(std::begin(kWithSubFunction), std::end(kWithSubFunction), request[0]) !=
           std::end(kWithSubFunction);
}

Bytes readMemoryRequest(uint32_t address, uint32_t length) {
    Bytes request{wire::kSidReadMemoryByAddress, 0x44};  // 4-byte size, 4-byte address
    appendBe(request, address, 4);
    appendBe(request, length, 4);
    return request;
}

std::string negativeAnswerHint(uint8_t sid, uint8_t nrc) {
    bool download =
        sid == wire::kSidRequestDownload || sid == wire::kSidTransferData || sid == wire::kSidRequestTransferExit;
    switch (nrc) {
    case wire::kNrcServiceNotSupportedInActiveSession:
    case wire::kNrcSubFunctionNotSupportedInActiveSession:
        return download ? "the ECU wants the programming session and security access first: "
                          "--pre \"session programming; unlock 1 ...\""
                        : "the service needs another session first, e.g. --pre \"session extended\"";
    case wire::kNrcSecurityAccessDenied:
        return "the ECU wants security access first: --pre \"unlock 1 ...\" after the session";
    case wire::kNrcRequestOutOfRange:
        return download ? "the ECU does not take this address range or data format (see the file's segments, --dfi)"
                        : "the ECU does not know this identifier or value";
    case wire::kNrcConditionsNotCorrect:
    case wire::kNrcRequestSequenceError:
        return download ? "a download may already be open, or the steps before it are missing (erase routine?)" : "";
    default:
        return "";
    }
}

Bytes readDidRequest(const std::vector<uint16_t> &dids) {
    if (dids.empty()) throw UsageError("read-did needs at least one identifier, e.g. F190");
    Bytes request{wire::kSidReadDataByIdentifier};
    for (uint16_t did : dids) appendBe(request, did, 2);
    return request;
}

Bytes writeDidRequest(uint16_t did, const Bytes &data) {
    if (data.empty()) throw UsageError("write-did needs the value in hex after the identifier");
    Bytes request{wire::kSidWriteDataByIdentifier};
    appendBe(request, did, 2);
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

Bytes readDtcRequest(ServiceFamily family, uint8_t statusMask) {
    if (family == ServiceFamily::Uds) return {wire::kSidReadDtcInformation, wire::kReportDtcByStatusMask, statusMask};
    if (family == ServiceFamily::Kwp2000)
        return {wire::kSidReadDtcsByStatus, wire::kKwpDtcStatusStored, uint8_t(wire::kKwpDtcGroupAll >> 8),
                uint8_t(wire::kKwpDtcGroupAll & 0xFF)};
    throw UsageError("read-dtc needs a UDS or KWP2000 protocol type");
}

Bytes clearDtcRequest(ServiceFamily family, std::optional<uint32_t> group) {
    if (family == ServiceFamily::Uds) {
        Bytes request{wire::kSidClearDiagnosticInformation};
        appendBe(request, group.value_or(wire::kDtcGroupAll), 3);
        return request;
    }
    if (family == ServiceFamily::Kwp2000) {
        Bytes request{wire::kSidClearDiagnosticInformation};
        appendBe(request, group.value_or(wire::kKwpDtcGroupAll), 2);
        return request;
    }
    throw UsageError("clear-dtc needs a UDS or KWP2000 protocol type");
}

Bytes resetRequest(const std::string &kind) {
    if (kind == "hard") return {wire::kSidEcuReset, wire::kResetHard};
    if (kind == "soft") return {wire::kSidEcuReset, wire::kResetSoft};
    throw UsageError("reset takes hard or soft, not " + quoteInput(kind));
}

Bytes sessionRequest(ServiceFamily family, const std::string &kind) {
    bool kwp = family == ServiceFamily::Kwp2000;
    if (family == ServiceFamily::BlockFlash) throw UsageError("session needs a UDS or KWP2000 protocol type");
    constexpr uint8_t sid = wire::kSidDiagnosticSessionControl;
    if (kind == "default") return {sid, kwp ? wire::kKwpSessionStandard : wire::kSessionDefault};
    if (kind == "programming") return {sid, kwp ? wire::kKwpSessionProgramming : wire::kSessionProgramming};
    if (kind == "extended") return {sid, kwp ? wire::kKwpSessionExtended : wire::kSessionExtended};
    auto value = parseHex(kind);
    if (value && value->size() == 1) return {sid, (*value)[0]};
    throw UsageError("session takes default, programming, extended or a session byte in hex, not " + quoteInput(kind));
}

Bytes routineRequest(const std::string &action, uint16_t id, const Bytes &data) {
    uint8_t type = 0;
    if (action == "start")
        type = wire::kRoutineStart;
    else if (action == "stop")
        type = wire::kRoutineStop;
    else if (action == "result")
        type = wire::kRoutineResults;
    else
        throw UsageError("routine takes start, stop or result, not " + quoteInput(action));
    // Sized first: growing a vector made from a two-byte list makes GCC 12 at
    // -O3 warn of a read out of bounds that cannot happen.
    Bytes request(4 + data.size());
    request[0] = wire::kSidRoutineControl;
    request[1] = type;
    request[2] = static_cast<uint8_t>(id >> 8);
    request[3] = static_cast<uint8_t>(id);
    std::copy(data.begin(), data.end(), request.begin() + 4);
    return request;
}

Bytes readIdRequest(ServiceFamily family, uint8_t id) {
    if (family != ServiceFamily::Kwp2000)
        throw UsageError("read-id is the K-line identification (KWP2000); under UDS use read-did F190 ...");
    return {wire::kSidReadEcuIdentification, id};
}

Decoded decodeDids(const std::vector<uint16_t> &dids, const Bytes &answer) {
    Decoded out;
    if (answer.size() < 3 || answer[0] != wire::positiveResponse(wire::kSidReadDataByIdentifier) || dids.empty())
        return out;
    json values = json::array();
    std::size_t pos = 1;
    for (std::size_t k = 0; k < dids.size(); ++k) {
        if (pos + 2 > answer.size() || (answer[pos] << 8 | answer[pos + 1]) != dids[k]) return Decoded{};
        pos += 2;
        // The value ends where the next requested identifier follows.
        std::size_t end = answer.size();
        if (k + 1 < dids.size()) {
            for (end = pos; end + 1 < answer.size(); ++end)
                if ((answer[end] << 8 | answer[end + 1]) == dids[k + 1]) break;
            if (end + 1 >= answer.size()) return Decoded{};
        }
        Bytes value(answer.begin() + static_cast<std::ptrdiff_t>(pos),
                    answer.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end;
        json entry = {{"did", hex16(dids[k])}, {"value", toHex(value)}};
        std::string line = "DID " + hex16(dids[k]) + " = " + (value.empty() ? "(empty)" : toHex(value));
        if (auto text = printableText(value)) {
            entry["text"] = *text;
            line += "  \"" + *text + "\"";
        }
        values.push_back(entry);
        out.lines.push_back(line);
    }
    out.fields["dids"] = values;
    return out;
}

Decoded decodeDtcs(ServiceFamily family, const Bytes &answer) {
    Decoded out;
    json dtcs = json::array();
    auto add = [&](uint32_t code, int width, uint8_t status) {
        std::vector<std::string> bits = width == 3 ? udsDtcStatusNames(status) : kwpDtcStatusNames(status);
        std::string text = dtcText(code, width);
        dtcs.push_back({{"code", text},
                        {"raw", width == 3 ? hex16(static_cast<uint16_t>(code >> 8)) + hex8(code & 0xFF)
                                           : hex16(static_cast<uint16_t>(code))},
                        {"status", hex8(status)},
                        {"statusBits", bits}});
        std::string joined;
        for (const std::string &b : bits) joined += (joined.empty() ? "" : ", ") + b;
        out.lines.push_back(text + "  status " + hex8(status) + (joined.empty() ? "" : " (" + joined + ")"));
    };
    if (family == ServiceFamily::Uds) {
        if (answer.size() < 3 || answer[0] != wire::positiveResponse(wire::kSidReadDtcInformation) ||
            answer[1] != wire::kReportDtcByStatusMask || (answer.size() - 3) % 4 != 0)
            return out;
        for (std::size_t i = 3; i + 3 < answer.size(); i += 4)
            add(static_cast<uint32_t>(answer[i] << 16 | answer[i + 1] << 8 | answer[i + 2]), 3, answer[i + 3]);
        out.fields["availabilityMask"] = hex8(answer[2]);
    } else {
        if (answer.size() < 2 || answer[0] != wire::positiveResponse(wire::kSidReadDtcsByStatus) ||
            answer.size() != 2 + 3u * answer[1])
            return out;
        for (std::size_t i = 2; i + 2 < answer.size(); i += 3)
            add(static_cast<uint32_t>(answer[i] << 8 | answer[i + 1]), 2, answer[i + 2]);
    }
    out.fields["dtcs"] = dtcs;
    out.fields["count"] = dtcs.size();
    out.lines.insert(out.lines.begin(), std::to_string(dtcs.size()) + " DTC(s)");
    return out;
}

Decoded decodeRoutine(const Bytes &answer) {
    Decoded out;
    if (answer.size() < 4 || answer[0] != wire::positiveResponse(wire::kSidRoutineControl)) return out;
    static const char *kActions[] = {"", "start", "stop", "result"};
    static_assert(wire::kRoutineStart == 1 && wire::kRoutineStop == 2 && wire::kRoutineResults == 3);
    uint8_t type = answer[1] & wire::kSubFunctionMask;
    uint16_t id = static_cast<uint16_t>(answer[2] << 8 | answer[3]);
    Bytes status(answer.begin() + 4, answer.end());
    out.fields = {{"routine", hex16(id)},
                  {"action", type <= wire::kRoutineResults ? kActions[type] : hex8(type)},
                  {"status", toHex(status)}};
    out.lines.push_back("routine " + hex16(id) + " " + (type <= wire::kRoutineResults ? kActions[type] : hex8(type)) +
                        ": " + (status.empty() ? "no status bytes" : "status " + toHex(status)));
    return out;
}

Decoded decodeSession(const Bytes &answer) {
    Decoded out;
    if (answer.size() < 2 || answer[0] != wire::positiveResponse(wire::kSidDiagnosticSessionControl)) return out;
    out.fields["session"] = hex8(answer[1]);
    std::string line = "session " + hex8(answer[1]);
    if (answer.size() >= 6) {
        int p2 = answer[2] << 8 | answer[3];
        int p2star = (answer[4] << 8 | answer[5]) * 10;
        out.fields["p2Ms"] = p2;
        out.fields["p2StarMs"] = p2star;
        line += ", P2 " + std::to_string(p2) + " ms, P2* " + std::to_string(p2star) + " ms";
    }
    out.lines.push_back(line);
    return out;
}

Decoded decodeReadMemory(uint32_t address, const Bytes &answer) {
    Decoded out;
    if (answer.empty() || answer[0] != wire::positiveResponse(wire::kSidReadMemoryByAddress)) return out;
    Bytes value(answer.begin() + 1, answer.end());
    char from[16];
    std::snprintf(from, sizeof from, "%08X", address);
    out.fields = {{"address", from}, {"bytes", value.size()}, {"data", toHex(value)}};
    out.lines.push_back(std::to_string(value.size()) + " bytes from 0x" + from + ": " + shortHex(value, 32));
    return out;
}

Decoded decodeIdentification(const Bytes &answer) {
    Decoded out;
    if (answer.size() < 2 || answer[0] != wire::positiveResponse(wire::kSidReadEcuIdentification)) return out;
    Bytes value(answer.begin() + 2, answer.end());
    out.fields = {{"id", hex8(answer[1])}, {"value", toHex(value)}};
    std::string line = "identification " + hex8(answer[1]) + " = " + (value.empty() ? "(empty)" : toHex(value));
    if (auto text = printableText(value)) {
        out.fields["text"] = *text;
        line += "  \"" + *text + "\"";
    }
    out.lines.push_back(line);
    return out;
}

}  // namespace dornak::cli

// dornak trace: decoding of one call record into its kind, its text and
// whether it failed.
#include <algorithm>
#include <cstdio>

#include "diagnostic_names.h"
#include "interface_errors.h"
#include "trace_internal.h"
#include "wire.h"

namespace dornak::cli::trace_detail {

using nlohmann::json;

namespace {

// The block-flash ECU's commands (protocol type 14), by their first byte.
struct BlockFlashCommand {
    uint8_t first;
    std::string_view name;
};
constexpr BlockFlashCommand kBlockFlashCommands[] = {
    {wire::kBlockCheckSpace, "CheckSpace"},       {wire::kBlockErase, "EraseBlock"},
    {wire::kBlockAskWrite, "AskFastWrite"},       {wire::kBlockNextWrite, "NextFastWrite"},
    {wire::kBlockInternalCheck, "InternalCheck"}, {wire::kBlockCheckWritten, "RequestCheckDataWritten"},
};

std::string_view blockFlashCommand(uint8_t first) {
    for (const BlockFlashCommand &command : kBlockFlashCommands)
        if (command.first == first) return command.name;
    return {};
}

// Two hex digits.
std::string hexByte(uint8_t b) { return toHex(&b, 1); }

std::string errorText(int64_t code) {
    std::string_view meaning = halven::interfaceErrorText(code);
    return "error " + std::to_string(code) + (meaning.empty() ? "" : " (" + std::string(meaning) + ")");
}

// The ECU's message in a command's result bytes: after the header whose
// bytes 3-4 give the data offset, or the bytes themselves.
Bytes answerMessage(const Bytes &result, const LineContext &context) {
    if (context.line == LineContext::Line::KLine && context.mode == LineContext::Mode::Raw) return result;
    if (result.size() >= 5) {
        std::size_t offset = std::size_t(result[3]) << 8 | result[4];
        if (offset >= 5 && offset <= result.size())
            return Bytes(result.begin() + static_cast<long>(offset), result.end());
    }
    return result;
}

std::string serviceLabel(uint8_t sid, const LineContext &context) {
    std::string_view name = context.line == LineContext::Line::KLine ? kwpServiceName(sid) : serviceName(sid);
    return name.empty() ? "service " + hexByte(sid) : std::string(name);
}

// "ReadDataByIdentifier F1 90", "negative: SecurityAccess invalidKey (35)".
std::string describeMessage(const Bytes &message, const LineContext &context, bool answer, std::string *failure) {
    if (message.empty()) return "(no data)";
    std::string rest = message.size() > 1
                           ? " " + toHex(message.data() + 1, std::min<std::size_t>(message.size() - 1, 24)) +
                                 (message.size() > 25 ? " ..." : "")
                           : "";
    if (context.blockFlash) {
        std::string_view name = blockFlashCommand(
            answer && message[0] >= wire::kPositiveOffset ? uint8_t(message[0] - wire::kPositiveOffset) : message[0]);
        if (!name.empty()) return std::string(name) + (answer ? " done" : "") + rest;
    }
    if (!answer) return serviceLabel(message[0], context) + rest;
    if (message[0] == wire::kNegativeResponse && message.size() >= 3) {
        std::string_view nrc = context.line == LineContext::Line::KLine ? kwpNrcName(message[2]) : nrcName(message[2]);
        std::string text = "negative: " + serviceLabel(message[1], context) + " " +
                           (nrc.empty() ? std::string("code") : std::string(nrc)) + " (" + hexByte(message[2]) + ")";
        if (failure != nullptr && message[2] != wire::kNrcResponsePending)
            *failure = "negative response, " + text.substr(10);
        return text;
    }
    if (message[0] >= wire::kPositiveOffset)
        return "positive: " + serviceLabel(uint8_t(message[0] - wire::kPositiveOffset), context) + rest;
    return toHex(message);
}

// The request message of a command's payload under the line's framing.
Bytes requestMessage(const Bytes &payload, const LineContext &context) {
    if (context.line != LineContext::Line::KLine) return payload;
    if (context.mode == LineContext::Mode::Raw) {
        // A complete ISO 14230-2 frame: format byte with the length, target, source, data, checksum.
        if (payload.size() >= 5 && (payload[0] & 0x80) != 0) {
            std::size_t length = payload[0] & 0x3F, header = 3;
            if (length == 0 && payload.size() >= 4) length = payload[3], header = 4;
            if (header + length + 1 == payload.size())
                return Bytes(payload.begin() + static_cast<long>(header), payload.end() - 1);
        }
        return payload;
    }
    if (context.mode == LineContext::Mode::Multi) return payload;
    return payload.size() >= 2 ? Bytes(payload.begin() + 2, payload.end()) : Bytes{};
}

// TransferData records of a transfer-data file: 16-bit big-endian length,
// then 36 counter data. Returns the data bytes and the record count, or
// nothing when the payload is not such a file.
bool transferRecords(const Bytes &payload, uint64_t &dataBytes, std::size_t &records) {
    dataBytes = 0;
    records = 0;
    for (std::size_t at = 0; at < payload.size();) {
        if (at + 2 > payload.size()) return false;
        std::size_t length = std::size_t(payload[at]) << 8 | payload[at + 1];
        if (length < 2 || at + 2 + length > payload.size() || payload[at + 2] != wire::kSidTransferData) return false;
        dataBytes += length - 2;
        ++records;
        at += 2 + length;
    }
    return records > 0;
}

}  // namespace

Bytes bytesOf(const json &record, const char *key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return parseHex(it->get<std::string>()).value_or(Bytes{});
}

int64_t intOf(const json &record, const char *key, int64_t fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

std::string formatMicroseconds(int64_t us) {
    char text[32];
    if (us < 1000)
        std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(us));
    else if (us < 1000000)
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    return text;
}

void decodeCommand(TraceCall &call, const json &record, const Bytes &result, const LineContext &context) {
    int64_t code = intOf(record, "code", -1), sub = intOf(record, "sub", -1);
    Bytes payload = bytesOf(record, "payload");
    std::string head = std::to_string(code) + "/" + std::to_string(sub);
    std::string what;       // kind of command, for the summary
    std::string request;    // decoded request
    bool ecuAnswer = true;  // the result is an ECU answer
    if (code == wire::kCodeLineSwitch && sub == wire::kSubLineSwitch) {
        what = "line switch";
        request = "line switch " + toHex(payload);
        ecuAnswer = false;
    } else if (code == wire::kCodeBlock) {
        ecuAnswer = false;
        if (sub == wire::kSubBlockParameter)
            what = "status request prepared", request = what;
        else if (sub == wire::kSubBlockAddress && payload.size() >= 3)
            what = "write address", request = "write address " + toHex(payload.data(), 3);
        else if (sub == wire::kSubBlockFrame && payload.size() >= 6) {
            what = "block frame";
            uint32_t address =
                uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 | uint32_t(payload[2]) << 8 | payload[3];
            std::size_t n = std::size_t(payload[4]) << 8 | payload[5];
            char text[64];
            std::snprintf(text, sizeof text, "block frame at %08X, %zu bytes", address, n);
            request = text;
            call.transferBytes = n;
        } else {
            what = "command", request = toHex(payload);
        }
    } else if (code == wire::kCodeDiagnostic && sub == wire::kSubParameter) {
        ecuAnswer = false;
        if (payload.size() == 3 && payload[0] == wire::kParamLineValue && payload[2] == wire::kParamLineValueEnd)
            what = "line parameter 2", request = "line parameter 2 = " + hexByte(payload[1]);
        else if (payload.size() == 2 && payload[0] == wire::kParamFrameCount)
            what = "join answer frames", request = "join the next " + std::to_string(payload[1]) + " answer frames";
        else if (payload.size() == 1 && (payload[0] == wire::kDownloadOpen || payload[0] == wire::kDownloadClose))
            what = "converted download",
            request = payload[0] == wire::kDownloadOpen ? "converted download opens" : "converted download closes";
        else if (payload.size() == 3 && payload[0] == wire::kParamLineValue)
            what = "status request prepared", request = what;
        else
            what = "setting", request = "setting " + toHex(payload);
    } else if (code == wire::kCodeDiagnostic && sub == wire::kSubBlockStatus && payload.size() == 1 &&
               payload[0] == wire::kBlockStatusRequest) {
        what = "status request";
        request = "status request";
        ecuAnswer = false;
        if (result.size() == wire::kBlockStatusReplyLength) {
            // 01 node 03 00 05 3C status 3C; a status below 0x10 ends the operation.
            uint8_t status = result[wire::kBlockStatusAt];
            auto reply = wire::blockStatusReply(result[1], status);
            bool ended =
                std::equal(reply.begin(), reply.end(), result.begin()) && status < wire::kBlockStatusEndedBelow;
            request += " -> status " + hexByte(status) + (ended ? " (ended)" : " (busy)");
        }
    } else if (code == wire::kCodeDiagnostic && sub == wire::kSubTransferBody) {
        uint64_t data = 0;
        std::size_t records = 0;
        if (transferRecords(payload, data, records)) {
            what = "TransferData";
            request = "TransferData x" + std::to_string(records) + ", " + std::to_string(data) + " data bytes";
            call.transferBytes = data;
        } else {
            what = "converted image";
            request = "converted image, " + std::to_string(payload.size()) + " bytes";
            call.transferBytes = payload.size();
        }
    } else if (code == wire::kCodeDiagnostic) {
        Bytes message = requestMessage(payload, context);
        // On a K-line, sub-code 1 is the ECU initialisation (requests use 2 and up).
        bool init = context.line == LineContext::Line::KLine && sub == wire::kSubRequest;
        if (init) {
            what = "initialisation";
            request = payload.size() >= 2   ? "fast initialisation of " + hexByte(payload[0])
                      : payload.size() == 1 ? "five-baud initialisation of " + hexByte(payload[0])
                                            : "five-baud initialisation";
        } else {
            what = message.empty() ? "request" : describeMessage({message[0]}, context, false, nullptr);
            request = describeMessage(message, context, false, nullptr);
            if (sub == wire::kSubBroadcast) what = "broadcast " + what, request = "broadcast " + request;
        }
        std::string family = context.line == LineContext::Line::KLine ? "KWP "
                             : context.line == LineContext::Line::Can ? (context.blockFlash ? "" : "UDS ")
                                                                      : "";
        if (!init) request = family + request;
    } else {
        what = "command";
        request = toHex(payload);
    }
    call.kind = "_HvPostCommand " + head + " " + what;
    call.detail = head + "  " + request;
    if (intOf(record, "errorPresent") != 0) {
        call.failed = true;
        call.failure = errorText(intOf(record, "errorCode"));
        call.detail += "  -> " + call.failure;
    } else if (!result.empty() && ecuAnswer) {
        Bytes message = answerMessage(result, context);
        std::string failure;
        call.detail += "  -> " + describeMessage(message, context, true, &failure);
        if (!failure.empty()) {
            call.failed = true;
            call.failure = failure;
        }
    }
    if (record.contains("notifications")) {
        int64_t n = intOf(record, "notifications");
        call.detail += "  [" + std::to_string(n) + " progress notification" + (n == 1 ? "" : "s") + "]";
    }
}

void decodeOther(TraceCall &call, const json &record) {
    call.kind = call.fn;
    std::string detail;
    if (record.contains("kind")) detail += "kind " + std::to_string(intOf(record, "kind")) + " ";
    if (record.contains("device")) detail += "device " + std::to_string(intOf(record, "device")) + " ";
    if (call.fn == "_HvLoadProtocolFile") {
        Bytes data = bytesOf(record, "data");
        int64_t kind = intOf(record, "kind");
        std::string name = kind == halven::kFileKindConfiguration   ? "configuration"
                           : kind == halven::kFileKindKLineProtocol ? "K-line protocol file"
                           : kind == halven::kFileKindCanProtocol   ? "CAN protocol file"
                                                                    : "file";
        detail = name + ", " + std::to_string(intOf(record, "length", int64_t(data.size()))) + " bytes ";
        if (record.contains("file")) detail += record["file"].get<std::string>() + " ";
        if (kind == halven::kFileKindConfiguration && data.size() >= 15)
            detail += "\"" + std::string(data.begin(), data.begin() + 15) + "\" ";
    }
    if (call.fn == "_HvReadVoltage" && record.contains("value") && record["value"].is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f V ", record["value"].get<double>());
        detail += text;
    }
    if (call.fn == "_HvFetchResult") detail += std::to_string(bytesOf(record, "data").size()) + " bytes ";
    if (record.contains("count")) detail += "count " + std::to_string(intOf(record, "count")) + " ";
    if (record.contains("openFlag")) detail += intOf(record, "openFlag") ? "already open " : "opened ";
    if (call.fn == "_HvGetInterfaceInfo" || call.fn == "_HvGetInterfaceInfoMvci") {
        Bytes data = bytesOf(record, "data");
        if (intOf(record, "kind") == halven::kInfoFirmware)
            detail += "firmware " + toHex(data) + " ";
        else if (!data.empty()) {
            std::string text;
            for (uint8_t b : data)
                if (b >= 0x20 && b < 0x7F) text += static_cast<char>(b);
            detail += "\"" + text + "\" ";
        }
    }
    bool ok = record.value("ok", true);
    int64_t errorPresent =
        record.contains("errorInfo") ? intOf(record["errorInfo"], "errorPresent") : intOf(record, "errorPresent");
    if (!ok || errorPresent != 0) {
        call.failed = true;
        int64_t code = record.contains("error")       ? intOf(record, "error")
                       : record.contains("errorInfo") ? intOf(record["errorInfo"], "errorCode")
                                                      : intOf(record, "errorCode", -1);
        call.failure = code >= 0 ? errorText(code) : "failed";
    }
    detail += call.failed ? "-> " + call.failure : "ok";
    call.detail = detail;
}

}  // namespace dornak::cli::trace_detail

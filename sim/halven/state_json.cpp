// The interface's configuration as JSON, for tests and the control interface.
#include "commands.h"
#include "simulator_call.h"

namespace dornak::sim {

// Takes a snapshot of config_, the attach state and the download counters, changing none of them.
// Line and protocol are written independently, as either may be unset; "consistent" then tells
// whether the two fit together.
std::string Simulator::configJson() {
    // Held until the return, so that all values belong to the same moment even when a worker
    // thread posts commands meanwhile.
    std::lock_guard lock(mutex_);
    json c;
    if (config_.line) {
        const LineConfiguration &l = *config_.line;
        c["line"] =
            l.canLine ? json{{"kind", "can"}, {"name", l.canLineName}} : json{{"kind", "kline"}, {"code", l.klineCode}};
        // This key and "options" exist only when a line is configured; a reader has to test "line"
        // for null first.
        c["protocolCode"] = l.protocolCode;
        c["options"] = l.options;
    } else {
        c["line"] = nullptr;
    }
    // The K-line protocol is looked at first: if both were set, the CAN one would not show.
    if (config_.kline) {
        const KLineProtocol &p = *config_.kline;
        c["protocol"] = {{"file", config_.protocolFile},
                         {"kind", "kline"},
                         {"id", p.fileId},
                         {"protocolCode", p.protocolCode},
                         {"mode", p.mode == KLineMode::Kwp   ? "kwp"
                                  : p.mode == KLineMode::Raw ? "raw"
                                                             : "multi"},
                         {"init", p.init == KLineInit::Fast ? "fast" : "fiveBaud"},
                         {"w5", p.w5},
                         {"p1", p.p1},
                         {"p2", p.p2},
                         {"p3", p.p3},
                         {"p4", p.p4},
                         {"baud", p.baud},
                         {"ecuAddress", p.ecuAddress ? json(*p.ecuAddress) : json(nullptr)},
                         {"testerAddress", p.testerAddress}};
        // A K-line protocol fits only a K-line with the same code: line code 3 with protocol code
        // 3 gives true, a CAN line or no line gives false.
        c["consistent"] = config_.line && !config_.line->canLine && config_.line->protocolCode == p.protocolCode;
    } else if (config_.can) {
        const CanProtocol &p = *config_.can;
        // Made objects explicitly, because a default json is null and an empty map would then
        // print as null instead of {}.
        json timings = json::object(), options = json::object();
        // JSON keys are strings, so an entry 2 -> 50 becomes "2": 50.
        for (auto [k, v] : p.timings) timings[std::to_string(k)] = v;
        for (auto [k, v] : p.options) options[std::to_string(k)] = v;
        c["protocol"] = {{"file", config_.protocolFile},
                         {"kind", "can"},
                         {"id", std::string(1, p.fileId)},
                         {"protocolCodes", p.protocolCodes},
                         {"application", p.application == can_records::kApplicationBlockFlash ? "blockflash" : "uds"},
                         {"requestId", *p.requestId},
                         {"responseId", *p.responseId},
                         {"functionalId", p.functionalId ? json(*p.functionalId) : json(nullptr)},
                         {"extendedIds", p.extendedIds},
                         {"bitrate", canBitrate()},
                         {"padding", p.padding},
                         {"timings", timings},
                         {"options", options}};
        // With an ECU attached, canConfigured() alone decides. Without one, a CAN line whose code
        // is among the protocol's codes is enough: line code 2 with codes {1, 2} gives true.
        c["consistent"] = canConfigured() || (!ecuAttached_ && config_.line && config_.line->canLine &&
                                              std::find(p.protocolCodes.begin(), p.protocolCodes.end(),
                                                        config_.line->protocolCode) != p.protocolCodes.end());
    } else {
        c["protocol"] = nullptr;
        c["consistent"] = false;
    }
    c["lineSwitched"] = config_.lineSwitched;
    c["lineParameter2"] = config_.lineParameter2;
    c["pendingFrameCount"] = config_.pendingFrameCount;
    c["convertedDownloadOpen"] = config_.convertedDownloadOpen;
    // Null means no target is set, which keeps it apart from address 0.
    c["klineTarget"] = config_.klineTarget ? json(*config_.klineTarget) : json(nullptr);
    c["ecuAttached"] = ecuAttached_;
    c["attachKind"] = attachKind_;
    c["downloads"] = {{"configuration", configurationDownloads_}, {"protocol", protocolDownloads_}};
    return c.dump();
}

}  // namespace dornak::sim

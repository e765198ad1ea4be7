// The simulated interface's side of the bus model: the bus clock, the two
// ends of a CAN connection as the protocol file and the ECU's profile set
// them, an ECU's answer on the timeline, and the captures.
#include <algorithm>
#include <cstdlib>

#include "ecu/ecu.h"
#include "simulator.h"

namespace dornak::sim {

namespace {

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

void Simulator::resetBus() {
    busEpoch_ = std::chrono::steady_clock::now();
    commandStartUs_ = 0;
    busFreeUs_ = 0;
    klineQuietSinceUs_ = -1e18;
    capture_.open(environment("HALVEN_SIM_PCAP"), environment("HALVEN_SIM_CANDUMP"),
                  environment("HALVEN_SIM_KLINE_LOG"));
}

double Simulator::busNowUs() const {
    double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - busEpoch_).count();
    return wall > busFreeUs_ ? wall : busFreeUs_;
}

// ---------------------------------------------------------------- CAN

bool Simulator::busTimeWanted() const {
    return realTime_ || capture_.canActive() || capture_.klineActive() || log_.wantsWholeRecords() ||
           klineQuietSinceUs_ > -1e17;
}

CanTimeline Simulator::canTimeline() const {
    return CanTimeline(config_.can ? canBitrate() : 500000, capture_.canActive(), busTimeWanted(), &canHeaders_);
}

// The interface's end: request (or functional) identifier, addressing byte
// and padding of the protocol file, and the flow control it gives an ECU's
// long answer (block size and STmin of the file's R record).
IsoTpEnd Simulator::canTesterEnd(bool functional) const {
    const CanProtocol &c = *config_.can;
    IsoTpEnd end;
    end.id = functional && c.functionalId ? *c.functionalId : c.requestId.value_or(0);
    end.extended = c.extendedIds;
    using namespace can_records;
    if (c.option(kOptionAddressing) == kExtendedAddressing)
        end.addressByte = c.option(kOptionTargetAddress);
    else if (c.option(kOptionAddressExtension) != 0)
        end.addressByte = c.option(kOptionAddressExtension);
    end.padded = c.option(kOptionPadding) == 1;
    end.padByte = c.padding;
    end.blockSize = c.blockSize;
    end.stMin = c.stMin;
    end.frameLatencyUs = profile_.adapterLatencyUs;
    return end;
}

// The ECU's end: its response identifier; under extended addressing its
// frames carry the tester's address, the low byte of its request identifier
// (0x6F1: F1); under mixed addressing its address extension.
IsoTpEnd Simulator::canEcuEnd(const Ecu &ecu) const {
    const EcuProfile &e = ecu.profile();
    IsoTpEnd end;
    end.id = e.responseId;
    end.extended = e.extendedIds;
    if (e.extendedAddress)
        end.addressByte = static_cast<uint8_t>(e.requestId & 0xFF);
    else if (e.addressExtension)
        end.addressByte = *e.addressExtension;
    if (config_.can) {
        end.padded = config_.can->option(can_records::kOptionPadding) == 1;
        end.padByte = config_.can->padding;
    }
    end.blockSize = e.isoTpBlockSize;
    end.stMin = e.isoTpStMin;
    end.flowControlUs = e.flowControlUs;
    return end;
}

void Simulator::canAnswer(CanTimeline &line, const Ecu &ecu, const EcuResponse &response,
                          const std::vector<Bytes> &frames) {
    const IsoTpEnd from = canEcuEnd(ecu), to = canTesterEnd();
    line.wait(ecu.profile().responseDelayMs * 1000.0);
    const double first = line.nowUs(), intervalUs = response.pendingIntervalMs * 1000.0;
    std::size_t pending = 0;
    for (; pending < response.messages.size() && isResponsePending(response.messages[pending]); ++pending) {
        line.waitUntil(first + static_cast<double>(pending) * intervalUs);
        line.message(response.messages[pending], from, to, false);
    }
    line.waitUntil(first + static_cast<double>(pending) * intervalUs);
    for (const Bytes &f : frames) line.message(f, from, to, false);
}

void Simulator::imageTransferData(CanTimeline &line, const Ecu &ecu, const uint8_t *data, std::size_t length) {
    const IsoTpEnd tester = canTesterEnd(), ecuEnd = canEcuEnd(ecu);
    const std::size_t block = std::min<std::size_t>(ecu.profile().maxBlockLength, kIsoTpMaximum) - 2;
    uint8_t counter = 1;
    for (std::size_t at = 0; at < length; at += block, ++counter) {
        std::size_t n = std::min(block, length - at);
        line.later(MessageBytes({wire::kSidTransferData, counter}, data + at, n), tester, ecuEnd, true);
        EcuResponse answer{{Bytes{wire::positiveResponse(wire::kSidTransferData), counter}}};
        canAnswer(line, ecu, answer, answer.messages);
    }
}

void Simulator::commitCan(const CanTimeline &line) {
    if (!capture_.canActive()) return;
    for (const TimedCanFrame &f : line.frames()) capture_.can(commandStartUs_ + f.atUs, f.frame);
    capture_.flush();
}

// ---------------------------------------------------------------- K-line

KLineTiming Simulator::klineTiming() const {
    const KLineProtocol &p = *config_.kline;
    return KLineTiming{p.baud, p.p1, p.p2, p.p3, p.p4};
}

KLineTimeline Simulator::klineTimeline() const {
    return KLineTimeline(config_.kline ? config_.kline->baud : 10400, capture_.klineActive());
}

void Simulator::klineIdle(KLineTimeline &line, int32_t ms) const {
    line.waitUntil(klineQuietSinceUs_ + ms * 1000.0 - commandStartUs_);
}

void Simulator::commitKLine(const KLineTimeline &line) {
    if (auto quiet = line.quietFromUs()) klineQuietSinceUs_ = commandStartUs_ + *quiet;
    if (!capture_.klineActive()) return;
    for (const TimedKLineEntry &e : line.entries()) capture_.kline(commandStartUs_ + e.atUs, e);
    capture_.flush();
}

}  // namespace dornak::sim

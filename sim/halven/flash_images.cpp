// Flash images: converted images written into an ECU on either bus, the
// block-flash commands, and the memory dump after a completed download.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "ecu/block_flash_ecu.h"
#include "ecu/kwp_ecu.h"

namespace dornak::sim {

// A converted image body: "FMI1", then records of a 32-bit address, a 32-bit
// length and the data, all big-endian. The interface writes them into the
// addressed ECU and answers with the lowest address, the byte count and the
// CRC-32 of the bytes written (in record order).
Simulator::Outcome Simulator::convertedImage(int32_t timeoutMs, Payload payload, bool kline) {
    if (payload.size() < 4 || std::memcmp(payload.data(), "FMI1", 4) != 0)
        return Outcome::refused("converted image does not start with FMI1");
    struct Record {
        uint32_t address;
        std::size_t offset, length;
    };
    std::vector<Record> records;
    for (std::size_t pos = 4; pos < payload.size();) {
        if (pos + 8 > payload.size()) return Outcome::refused("converted image record header cut off");
        uint32_t address = readBe(payload.data() + pos, 4);
        uint32_t length = readBe(payload.data() + pos + 4, 4);
        pos += 8;
        if (length > payload.size() - pos) return Outcome::refused("converted image record runs past the end");
        records.push_back({address, pos, length});
        pos += length;
    }
    Ecu *ecu = nullptr;
    if (kline) {
        if (config_.klineTarget) ecu = klineEcuAt(*config_.klineTarget);
    } else {
        ecu = canTarget();
        if (ecu != nullptr &&
            (ecu->profile().responseId != *config_.can->responseId || ecu->profile().type != EcuType::Uds))
            ecu = nullptr;
    }
    if (ecu == nullptr) return Outcome::noAnswer("no ECU to write the image into", timeoutMs);
    Outcome outcome;
    outcome.notifications.push_back(0);
    uint32_t lowest = records.empty() ? 0 : records[0].address, count = 0, crc = 0;
    std::size_t total = payload.size() - 4, done = 0;
    // Bus time of the image, and the first record that ends after the
    // command's time-out. The K-line carries the image as one message at an
    // even byte rate; on CAN it is the TransferData requests and answers that
    // it stands for, segment by segment.
    const double limitUs = timeoutMs * 1000.0;
    double busUs = 0;
    bool busExact = true, overTime = false;
    std::size_t late = records.size();
    if (kline) {
        KLineTimeline line = klineTimeline();
        klineIdle(line, config_.kline->p3);
        busUs = line.send(payload.copy(), 0, 'T');
        for (std::size_t i = 0; i < records.size() && late == records.size(); ++i) {
            const Record &r = records[i];
            if (busUs * static_cast<double>(r.offset + r.length) / static_cast<double>(payload.size()) > limitUs)
                late = i;
        }
        commitKLine(line);
        overTime = busUs > limitUs;
    } else {
        CanTimeline line = canTimeline();
        for (std::size_t i = 0; i < records.size(); ++i) {
            imageTransferData(line, *ecu, payload.data() + records[i].offset, records[i].length);
            if (late == records.size() && line.endsAfter(limitUs)) late = i;
        }
        commitCan(line);
        overTime = line.endsAfter(limitUs);
        busUs = line.nowUs();
        busExact = line.exact();
    }
    // The rule of both kinds of data command: the interface works through the
    // records in order and gives up, without an answer, at the first one that
    // would end after the command's time-out; the records before it have
    // reached the ECU.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        if (i == late) {
            Outcome none = Outcome::noAnswer("image too large for the time-out", timeoutMs);
            none.notifications = outcome.notifications;
            return none;
        }
        ecu->memory().write(r.address, payload.data() + r.offset, r.length);
        crc = crc32(payload.data() + r.offset, r.length, crc);
        lowest = std::min(lowest, r.address);
        count += static_cast<uint32_t>(r.length);
        done += r.length + 8;
        outcome.notifications.push_back(total == 0 ? 255 : static_cast<int32_t>(done * 255 / total));
    }
    if (overTime) return Outcome::noAnswer("image too large for the time-out", timeoutMs);
    outcome.result = kline ? Bytes{1, ecu->profile().address, 0} : header(1, 0);
    appendBe(outcome.result, lowest, 4);
    appendBe(outcome.result, count, 4);
    appendBe(outcome.result, crc, 4);
    outcome.elapsedUs = busUs;
    outcome.elapsedExact = busExact;
    writeMemoryOut(*ecu);
    return outcome;
}

// ---------------------------------------------------------------- block flash

// On the bus: wire::kEcuRequest commands, the base address and frames go to
// the ECU as ISO-TP messages, a kEcuRequest command is answered by one; the
// status request is a single frame answered by the 8-byte status frame;
// kBlockParameter is a setting of the interface alone.
Simulator::Outcome Simulator::blockFlashCommand(uint8_t code, uint8_t sub, Payload payload) {
    auto *ecu = dynamic_cast<BlockFlashEcu *>(canTarget());
    if (ecu == nullptr || ecu->profile().responseId != *config_.can->responseId)
        return Outcome::noAnswer("no block-flash ECU on the identifiers");
    if (payload.size() > kIsoTpMaximum) return Outcome::refused("block-flash command too long for ISO-TP");
    CanTimeline line = canTimeline();
    const IsoTpEnd tester = canTesterEnd(), ecuEnd = canEcuEnd(*ecu);
    // The command is read where the caller holds it: a frame is a kilobyte
    // and comes thousands of times a transfer.
    auto sent = [&]() {
        line.later(MessageBytes({}, payload.data(), payload.size()), tester, ecuEnd, true);
        return line.nowUs();
    };
    auto is = [&](std::initializer_list<uint8_t> bytes) {
        return payload.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), payload.data());
    };
    const wire::Command command{code, sub};
    auto done = [&](Outcome o) {
        commitCan(line);
        o.elapsedUs = line.nowUs();
        o.elapsedExact = line.exact();
        return o;
    };
    if (command == wire::kEcuRequest) {
        if (payload.empty()) return Outcome::refused("empty block-flash command");
        EcuResponse response = ecu->handle(payload.copy(), false);
        noteDownload(*ecu);
        sent();
        // The last message is the answer (after any "response pending").
        if (response.messages.size() == 1)
            canAnswer(line, *ecu, response, response.messages);
        else
            canAnswer(line, *ecu, response, {response.messages.back()});
        const Bytes &last = response.messages.back();
        Bytes r = header(1, 0);
        r.insert(r.end(), last.begin(), last.end());
        return done(Outcome::answer(std::move(r), 0));
    }
    if (command == wire::kBlockStatus) {
        if (!is({wire::kBlockStatusRequest})) return Outcome::refused("status request is 50");
        Bytes reply = ecu->statusReply();
        sent();
        line.wait(ecu->profile().responseDelayMs * 1000.0);
        line.frame(CanFrame{ecuEnd.id, ecuEnd.extended, reply}, 0, false);
        return done(Outcome::answer(std::move(reply), 0));
    }
    if (command == wire::kBlockParameter) {
        if (!is({wire::kParamLineValue, wire::kBlockStatusMode, 0x00}))
            return Outcome::refused("unknown block-flash preparation");
        return Outcome::acknowledged();
    }
    if (command == wire::kBlockAddress) {
        if (!ecu->setBaseAddress(payload.data(), payload.size())) return Outcome::refused("base address is a2 a1 a0 FF");
        sent();
        return done(Outcome::acknowledged());
    }
    if (command == wire::kBlockFrame) {
        if (!ecu->frame(payload.data(), payload.size()))
            return Outcome::refused("frame broken or no write or check requested");
        sent();
        return done(Outcome::acknowledged());
    }
    return Outcome::refused("unknown block-flash command");
}

// ---------------------------------------------------------------- memory dump

void Simulator::noteDownload(Ecu &ecu) {
    if (ecu.takeDownloadCompleted()) writeMemoryOut(ecu);
}

void Simulator::writeMemoryOut(Ecu &ecu) {
    if (memoryOutPath_.empty()) return;
    std::ofstream file(memoryOutPath_, std::ios::binary | std::ios::trunc);
    file << ecu.memory().toSrecord(ecu.name());
}

}  // namespace dornak::sim

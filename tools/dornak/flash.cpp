// The flash step: the file summary, the transfer with its progress, and what
// the host can check of the result afterwards.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "interrupt.h"
#include "progress.h"
#include "runner.h"
#include "services.h"
#include "wire.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

// Pads to eight digits and adds no 0x prefix; the callers that want one put it in front.
std::string hex32(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The end shown is the last byte's address, not the one after it: 16 bytes at 0x1000 read
// 0x00001000-0x0000100F. The segment must hold data, since a size of 0 would give an end below the
// start.
std::string range(const Segment &s) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X-0x%08X", s.address, static_cast<uint32_t>(s.address + s.data.size() - 1));
    return text;
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Reads without a bounds check, so the caller must make sure that offset + 3 lies inside the
// bytes.
uint32_t readBe32(const Bytes &bytes, std::size_t offset) {
    return static_cast<uint32_t>(bytes[offset] << 24 | bytes[offset + 1] << 16 | bytes[offset + 2] << 8 |
                                 bytes[offset + 3]);
}

}  // namespace

void Runner::prepareInterface(const Step &step) {
    // Under CAN the first exchange stores the identifiers and downloads the
    // protocol file into the interface; the transfer itself does not. The
    // ECU's answer does not matter, not even its absence.
    if (prepared_ || !findProtocol(protocol_)->can) return;
    int32_t result = 0;
    Bytes answer = rawExchange(step, Bytes{wire::kSidTesterPresent, wire::kTesterPresentZero}, defaultTimeoutMs, true,
                               &result, false);
    if (result < 0 && result != -5) throw CallFailed("_writeAndRead 3E 00", result, host_.lastDebug());
    json object = base(step);
    object.update({{"event", "prepare"}, {"request", "3E 00"}, {"answer", toHex(answer)}});
    out_.record(object, "prepared the interface with TesterPresent 3E 00");
}

void Runner::flash(const Step &step) {
    const FlashImage *image = step.image.get();
    std::error_code error;
    std::string path = std::filesystem::absolute(step.flash.file, error).string();
    if (error) path = step.flash.file;

    // Before the transfer: what the file holds.
    json summary = base(step);
    summary.update({{"event", "file"}, {"file", path}, {"method", flashMethodName(step.method)}});
    std::string text = "file     " + path;
    if (image != nullptr) {
        json segments = json::array();
        for (const Segment &s : image->segments)
            segments.push_back({{"start", hex32(s.address)},
                                {"end", hex32(static_cast<uint32_t>(s.address + s.data.size() - 1))},
                                {"bytes", s.data.size()}});
        summary.update({{"format", image->format},
                        {"segments", segments},
                        {"blocks", image->blocks},
                        {"bytes", image->bytes},
                        {"crc32", hex32(image->crc)}});
        text += "\n         " + image->format + ", " + std::to_string(image->segments.size()) + " segment(s) in " +
                std::to_string(image->blocks) + " 64 KiB block(s), " + std::to_string(image->bytes) +
                " bytes, CRC-32 " + hex32(image->crc);
        std::size_t shown = 0;
        for (const Segment &s : image->segments) {
            if (++shown > 8) {
                text += "\n         ... " + std::to_string(image->segments.size() - 8) + " more";
                break;
            }
            text += "\n         " + range(s) + "  " + std::to_string(s.data.size()) + " bytes";
        }
    } else {
        summary["format"] = "unknown";
        text += "\n         not an S-record or Intel HEX file: no summary, the converter reads it";
    }
    text += "\n         method " + flashMethodName(step.method);
    out_.record(summary, text);

    // The library takes addresses from the file: a raw binary image goes to
    // it as an S-record file of the same bytes, removed afterwards.
    struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove(path, ignored);
        }
    } converted;
    if (step.flash.loadAddress && image != nullptr) {
        converted.path = (std::filesystem::temp_directory_path(error) /
                          ("dornak-" + std::to_string(currentProcessId()) + "-image.s19"))
                             .string();
        std::ofstream out(converted.path, std::ios::binary | std::ios::trunc);
        out << toSrecordText(*image);
        out.close();
        if (error || !out) throw Failure(kExitFailure, "cannot write the S-record copy " + converted.path);
        out_.note("         raw binary at 0x" + hex32(*step.flash.loadAddress) + ", handed to the library as " +
                  converted.path);
        path = converted.path;
    }

    prepareInterface(step);
    std::string descriptor;
    if (step.method == FlashMethod::Segment)
        descriptor = step.flash.descriptor.empty() ? "Target$FullUDS$DFI$" + step.flash.dfi : step.flash.descriptor;
    if (!descriptor.empty()) out_.note("         descriptor " + descriptor);

    // The transfer, polled every 50 ms.
    const DornakApi &api = host_.api();
    host_.pumpDebug();
    const auto *data = reinterpret_cast<const uint8_t *>(descriptor.data());
    DORNAK_OPERATION operation = api.performTransferData(descriptor.empty() ? nullptr : data,
                                                         static_cast<int32_t>(descriptor.size()), path.c_str());
    std::vector<std::string> causes = host_.pumpDebug();
    if (operation == nullptr) throw CallFailed("_performTransferData", DORNAK_NOT_SET_UP, causes);

    ProgressDisplay display(stdout, out_, image != nullptr ? image->bytes : 0);
    int32_t status = 0, progress = 0, value = 0;
    std::optional<int> stoppedAt;
    // Until the transfer has ended, a further Ctrl-C does not end dornak.
    struct Hold {
        Hold() { holdInterrupts(true); }
        ~Hold() { holdInterrupts(false); }
    } hold;
    int interruptsSeen = 0;
    for (;;) {
        value = api.getOperationStatus(operation, &status, &progress);
        display.update(progress);
        std::vector<std::string> lines = host_.pumpDebug();
        causes.insert(causes.end(), lines.begin(), lines.end());
        if (interruptRequested() && !stoppedAt) {
            stoppedAt = progress;
            interruptsSeen = 1;
            display.finish();
            out_.note("interrupted at " + std::to_string(progress) +
                      "%: waiting for the running transfer to end (nothing new is sent)");
        }
        if (stoppedAt && interruptCount() > interruptsSeen) {
            interruptsSeen = interruptCount();
            out_.warning(json{{"step", "flash"}, {"event", "interrupt-again"}, {"progress", progress}},
                         "Ctrl-C again: the transfer cannot be stopped from outside; dornak still waits for it to "
                         "end and closes the session (Ctrl-\\ ends dornak at once, leaving the ECU mid-download)");
        }
        if (status != DORNAK_OPERATION_RUNNING) break;
        if (value == DORNAK_UNKNOWN_OPERATION || value == DORNAK_NOT_SET_UP) break;  // handle lost
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    display.finish();
    double seconds = display.elapsedSeconds();
    Bytes resultBytes;
    if (value > 0) {
        Bytes bytes(static_cast<std::size_t>(value));
        int32_t r = api.getOperationResult(operation, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (r == 0)
            resultBytes = std::move(bytes);
        else
            throw CallFailed("_getOperationResult", r, host_.pumpDebug());
    }
    bool done = status == DORNAK_OPERATION_DONE && value >= 0;

    json outcome = base(step);
    outcome.update({{"event", "transfer"},
                    {"ok", done},
                    {"status", status},
                    {"result", value},
                    {"progress", progress},
                    {"seconds", std::round(seconds * 1000) / 1000},
                    {"resultBytes", toHex(resultBytes)}});
    std::string outcomeText;
    if (done) {
        outcomeText = "transfer done in " + fixed(seconds, 2) + " s";
        if (image != nullptr && seconds > 0) {
            double rate = static_cast<double>(image->bytes) / seconds;
            outcome["bytesPerSecond"] = std::round(rate);
            outcomeText += ", " + std::to_string(image->bytes) + " bytes, " + fixed(rate / 1024.0, 1) + " KiB/s";
            // In instant mode the simulated interface takes no bus time: the
            // rate is the host's and the library's, not a bus's.
            SimulatorMemory simulator;
            if (simulator.load(halvenLibraryPath())) {
                std::optional<bool> realTime = simulator.realTime();
                if (realTime) {
                    outcome["timing"] = *realTime ? "simulated-bus" : "simulated-instant";
                    outcomeText += *realTime ? " (simulated interface, bus time modelled)"
                                             : " (simulated-instant: no bus time, not a bus throughput; "
                                               "HALVEN_SIM_REALTIME=1 models it)";
                }
            }
        }
        if (!resultBytes.empty()) outcomeText += "\n         result bytes " + toHex(resultBytes);
    } else {
        outcome["meaning"] = std::string(resultCodeMeaning(value));
        outcomeText = "transfer failed after " + fixed(seconds, 2) + " s at " + std::to_string(progress) +
                      "%: " + describeResultCode(value);
    }
    if (stoppedAt) {
        json interrupted = base(step);
        interrupted.update({{"event", "interrupted"},
                            {"ok", false},
                            {"stoppedAt", *stoppedAt},
                            {"transferEnded", done ? "done" : "failed"},
                            {"result", value},
                            {"progress", progress}});
        if (image != nullptr) interrupted["bytesAt"] = display.bytesAt(*stoppedAt);
        out_.record(outcome, outcomeText);
        throw Failure(kExitInterrupted,
                      "interrupted at " + std::to_string(*stoppedAt) +
                          "% of the transfer; it could not be stopped and " +
                          (done ? "ended done" : "ended with " + describeResultCode(value)) +
                          "; no verification or later step was run",
                      interrupted, causes);
    }
    if (!done) {
        json detail = outcome;
        detail.erase("ok");
        // A refusal by the ECU reaches the host only in the library's cause
        // lines: name it, as every other negative answer is.
        static const std::regex kRefusal("7F ([0-9A-F]{2}) ([0-9A-F]{2})");
        for (const std::string &line : causes) {
            std::smatch match;
            if (!std::regex_search(line, match, kRefusal)) continue;
            Bytes answer{wire::kNegativeResponse, static_cast<uint8_t>(std::stoi(match[1].str(), nullptr, 16)),
                         static_cast<uint8_t>(std::stoi(match[2].str(), nullptr, 16))};
            if (answer[2] == wire::kNrcResponsePending) continue;
            detail.update({{"answer", toHex(answer)}, {"decoded", describeAnswer(answer)}, {"negative", true}});
            std::string message = outcomeText + "\nthe ECU refused it: " + describeAnswer(answer);
            std::string hint = negativeAnswerHint(answer[1], answer[2]);
            if (!hint.empty()) {
                detail["hint"] = hint;
                message += "\n  hint: " + hint;
            }
            throw Failure(kExitNegative, message, detail, causes);
        }
        throw Failure(kExitFailure, outcomeText, detail, causes);
    }
    out_.record(outcome, outcomeText);

    // After the transfer: what can be checked.
    json verification = base(step);
    verification.update({{"event", "verification"}, {"method", flashMethodName(step.method)}});
    std::string verificationText;
    bool verified = true;
    if (step.method == FlashMethod::Converted) {
        if (resultBytes.size() < 12) {
            verified = false;
            verificationText = "the converted download gave " + std::to_string(resultBytes.size()) +
                               " result bytes, not the 12 of address, byte count and CRC-32";
        } else {
            std::size_t at = resultBytes.size() - 12;
            uint32_t address = readBe32(resultBytes, at), count = readBe32(resultBytes, at + 4),
                     crc = readBe32(resultBytes, at + 8);
            verification.update({{"ecuAddress", hex32(address)}, {"ecuBytes", count}, {"ecuCrc32", hex32(crc)}});
            verificationText = "the ECU reports " + std::to_string(count) + " bytes from 0x" + hex32(address) +
                               ", CRC-32 " + hex32(crc);
            if (image != nullptr) {
                verification.update({{"fileAddress", hex32(image->lowest())},
                                     {"fileBytes", image->bytes},
                                     {"fileCrc32", hex32(image->crc)}});
                verified = address == image->lowest() && count == image->bytes && crc == image->crc;
                verificationText += verified ? "; equal to the file's"
                                             : "; the file has " + std::to_string(image->bytes) + " bytes from 0x" +
                                                   hex32(image->lowest()) + ", CRC-32 " + hex32(image->crc);
            } else {
                verificationText += "; the file's format is unknown to dornak, so it is not compared";
            }
        }
    } else if (step.method == FlashMethod::Segment) {
        // Positive answers say the ECU took the bytes, not that they are right:
        // the download has no checksum of its own.
        verified = false;
        verificationText =
            "the ECU answered every segment's RequestDownload, TransferData and "
            "RequestTransferExit positively";
        if (image != nullptr) verificationText += " (" + std::to_string(image->segments.size()) + " segment(s))";
        verificationText += "; that does not check the data written";
    } else {
        // The library fails the block transfer unless the ECU ends its
        // internal check and its byte-by-byte check pass with status 00, so a
        // success is the ECU's own word on every block.
        verified = true;
        verificationText =
            "by the ECU: its internal check and its byte-by-byte check pass ended with status 00 for every block";
    }
    bool checkFollows = step.flash.readback || step.flash.verifyRoutine.has_value();
    if (!verified && !checkFollows && step.method == FlashMethod::Segment)
        verificationText += " (--verify-routine ID or --verify readback has the ECU's memory checked)";
    verification["ok"] = verified || step.method != FlashMethod::Converted;
    verification["verified"] = verified;
    if (step.method == FlashMethod::Converted && !verified)
        throw Failure(kExitFailure, "verification failed: " + verificationText, verification);
    const char *checked = "nothing";
    if (verified)
        checked = step.method == FlashMethod::Block ? "the ECU's internal check and check pass of every block"
                                                    : "the ECU's reported address, byte count and CRC-32";
    verification["checked"] = checked;
    out_.record(verification, (verified ? "verified " : "not verified: ") + verificationText);

    if (step.flash.verifyRoutine) verifyByRoutine(step);
    if (step.flash.readback) verifyByReadback(step);
}

void Runner::verifyByRoutine(const Step &step) {
    const Bytes &routineBytes = *step.flash.verifyRoutine;
    const Bytes id(routineBytes.begin(), routineBytes.begin() + 2);
    char idText[8];
    std::snprintf(idText, sizeof idText, "%02X%02X", id[0], id[1]);
    const int timeout = step.timeoutMs.value_or(defaultTimeoutMs);
    Step routine = step;
    routine.kind = StepKind::Routine;
    routine.expect.reset();
    auto send = [&](const Bytes &record) {
        // Sized first: appending to a vector made from a short list makes GCC
        // 12 at -O3 warn of a copy out of bounds that cannot happen.
        Bytes request(4 + record.size());
        request[0] = wire::kSidRoutineControl;
        request[1] = wire::kRoutineStart;
        request[2] = id[0];
        request[3] = id[1];
        std::copy(record.begin(), record.end(), request.begin() + 4);
        Bytes answer = rawExchange(routine, request, timeout, false, nullptr);
        return std::make_pair(request, answer);
    };
    auto positive = [&](const Bytes &answer) {
        return answer.size() >= 4 && answer[0] == wire::positiveResponse(wire::kSidRoutineControl) &&
               answer[1] == wire::kRoutineStart && answer[2] == id[0] && answer[3] == id[1];
    };
    if (routineBytes.size() > 2) {
        // The user's own record: the ECU judged it, dornak does not know what it says.
        auto [request, answer] = send(Bytes(routineBytes.begin() + 2, routineBytes.end()));
        json object = base(step);
        object.update({{"event", "verify-routine"}, {"request", toHex(request)}, {"answer", toHex(answer)}});
        if (!positive(answer)) {
            object["ok"] = false;
            checkAnswer(routine, request, answer);
            throw Failure(kExitFailure,
                          "the check routine " + std::string(idText) + " answered " + shortHex(answer, 16), object);
        }
        object["status"] = toHex(Bytes(answer.begin() + 4, answer.end()));
        out_.record(object,
                    "routine " + std::string(idText) + " with the given record answered positively: " + toHex(answer));
        return;
    }
    // Each segment: format 44, address, size and the CRC-32 of its bytes, as
    // a check-memory routine takes them; the ECU computes it over its memory.
    for (const Segment &s : step.image->segments) {
        uint32_t crc = crc32(s.data.data(), s.data.size());
        Bytes record{0x44};
        for (uint32_t value : {s.address, static_cast<uint32_t>(s.data.size()), crc})
            for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(value >> shift));
        auto [request, answer] = send(record);
        json object = base(step);
        object.update({{"event", "verify-routine"},
                       {"routine", std::string(idText)},
                       {"range", range(s)},
                       {"crc32", hex32(crc)},
                       {"request", toHex(request)},
                       {"answer", toHex(answer)}});
        std::string what = "CRC-32 " + hex32(crc) + " over " + range(s);
        if (!positive(answer)) {
            object.update({{"ok", false}, {"verified", false}});
            std::string message = "the ECU's check routine " + std::string(idText) + " refused " + what + ": " +
                                  (answer.empty() ? std::string("no data bytes") : describeAnswer(answer));
            throw Failure(isNegativeAnswer(answer) ? kExitNegative : kExitFailure, message, object);
        }
        object.update({{"verified", true}, {"status", toHex(Bytes(answer.begin() + 4, answer.end()))}});
        out_.record(object, "verified: the ECU's check routine " + std::string(idText) + " confirmed " + what);
    }
}

void Runner::verifyByReadback(const Step &step) {
    const int timeout = step.timeoutMs.value_or(defaultTimeoutMs);
    constexpr uint32_t kChunk = 4064;  // one ISO-TP message with room to spare
    Step read = step;
    read.kind = StepKind::ReadMemory;
    read.expect.reset();
    std::size_t total = 0;
    for (const Segment &s : step.image->segments) {
        for (std::size_t at = 0; at < s.data.size(); at += kChunk) {
            auto n = static_cast<uint32_t>(std::min<std::size_t>(kChunk, s.data.size() - at));
            auto address = static_cast<uint32_t>(s.address + at);
            Bytes request = readMemoryRequest(address, n);
            Bytes answer = rawExchange(read, request, timeout, false, nullptr);
            checkAnswer(read, request, answer);
            json object = base(step);
            object.update({{"event", "readback"}, {"ok", false}, {"verified", false}, {"address", hex32(address)}});
            if (answer.size() != 1 + n || answer[0] != wire::positiveResponse(wire::kSidReadMemoryByAddress))
                throw Failure(kExitFailure,
                              "read back 0x" + hex32(address) + ": the answer holds " +
                                  std::to_string(answer.empty() ? 0 : answer.size() - 1) + " bytes, not " +
                                  std::to_string(n) + ": " + shortHex(answer, 16),
                              object);
            for (uint32_t i = 0; i < n; ++i) {
                if (answer[1 + i] == s.data[at + i]) continue;
                char text[160];
                std::snprintf(text, sizeof text,
                              "read back: the ECU's memory differs from the file at 0x%08X (file %02X, ECU %02X)",
                              static_cast<uint32_t>(address + i), s.data[at + i], answer[1 + i]);
                object["differsAt"] = hex32(address + i);
                throw Failure(kExitFailure, text, object);
            }
            total += n;
        }
    }
    json object = base(step);
    object.update({{"event", "readback"}, {"verified", true}, {"bytes", total}});
    out_.record(object, "verified: read back " + std::to_string(total) + " bytes (" +
                            fixed(static_cast<double>(total) / 1024.0, 1) +
                            " KiB) with ReadMemoryByAddress, equal to the file");
}

}  // namespace dornak::cli

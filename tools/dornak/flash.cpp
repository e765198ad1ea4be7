// The flash step: the file summary, the transfer with its progress, and what
// the host can check of the result afterwards.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "interrupt.h"
#include "progress.h"
#include "runner.h"
#include "wire.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

// Whether one command of the interface can carry its bytes within the
// time-out that the library gives a converted download and each segment's
// transfer data: 30 000 ms + ceil(bytes * 10 000 / 9600) ms. On the bus the
// bytes take CAN frames of 7 data bytes at about 0.25 ms each (500 kbit/s),
// or K-line bytes of 10 bits at 10400 baud.
double commandTimeOutSeconds(std::size_t bytes) {
    // For 96 000 bytes the part that grows with size is 100 000 ms, so the result is 130 s.
    return (30000.0 + std::ceil(static_cast<double>(bytes) * 10000.0 / 9600.0)) / 1000.0;
}
// An estimate of pure transmission time, with no allowance for answers or pauses: 7000 bytes are
// 1000 CAN frames and 0.25 s, while 10 400 bytes on a K-line take 10 s.
double busSeconds(bool can, std::size_t bytes) {
    return can ? static_cast<double>(bytes) / 7.0 * 0.25 / 1000.0 : static_cast<double>(bytes) * 10.0 / 10400.0;
}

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

// Does nothing for a protocol that is not CAN, or once prepared_ is set. The protocol must be one
// that findProtocol knows, as its result is used without a null check.
void Runner::prepareInterface(const Step &step) {
    // Under CAN the first exchange stores the identifiers and downloads the
    // protocol file into the interface; the transfer itself does not. The
    // ECU's answer does not matter, not even its absence.
    if (prepared_ || !findProtocol(protocol_)->can) return;
    int32_t result = 0;
    Bytes answer = rawExchange(step, Bytes{wire::kSidTesterPresent, 0x00}, defaultTimeoutMs, true, &result);
    // Of the negative results just -5 is let through; another one ends the step here, before the
    // transfer is started.
    if (result < 0 && result != -5) throw CallFailed("_writeAndRead 3E 00", result, host_.lastDebug());
    json object = base(step);
    object.update({{"event", "prepare"}, {"request", "3E 00"}, {"answer", toHex(answer)}});
    out_.record(object, "prepared the interface with TesterPresent 3E 00");
}

// Runs the step in a fixed order: file summary, interface preparation, transfer, result check and,
// if asked for, a verify routine. Trouble leaves by exception, so a later stage runs only when
// those before it succeeded. Each exception carries what a report needs: the event as JSON and,
// from the transfer on, the debug lines gathered so far.
void Runner::flash(const Step &step) {
    // Null when the file is not a format that dornak parses. The transfer still runs then, because
    // the library gets the path and not the image; whatever needs sizes or the CRC must test for
    // null first.
    const FlashImage *image = step.image.get();
    bool can = findProtocol(protocol_)->can;
    // With an error code, absolute() does not throw; if it fails, the path is used as it was
    // given. This same text is later handed to the library as the file to send.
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
            // The text stops after eight segments while the JSON above lists them all: with 10
            // segments it shows 8 lines and then "... 2 more".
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

    // One command carries the whole image (converted) or a whole segment.
    if (image != nullptr && step.method != FlashMethod::Block) {
        // The converter cuts segments at 64 KiB windows.
        std::size_t largest = 0;
        for (const Segment &s : image->segments) {
            // 64 bits are needed because the exclusive end of a segment that reaches the top of
            // the address space is 0x100000000, which would become 0 in 32 bits and end the loop
            // at once.
            uint64_t start = s.address, end = start + s.data.size();
            while (start < end) {
                // Setting the low 16 bits and adding 1 gives the next 64 KiB boundary. A segment
                // from 0x1FF00 to 0x20100 is cut at 0x20000 into two pieces of 256 bytes, so
                // largest becomes 256 and not 512.
                uint64_t windowEnd = std::min<uint64_t>((start | 0xFFFF) + 1, end);
                largest = std::max<std::size_t>(largest, static_cast<std::size_t>(windowEnd - start));
                start = windowEnd;
            }
        }
        std::size_t oneCommand = step.method == FlashMethod::Converted ? image->bytes : largest;
        double seconds = busSeconds(can, oneCommand);
        const double timeOut = commandTimeOutSeconds(oneCommand);
        if (seconds > timeOut)
            out_.warning(
                json{{"step", "flash"}, {"event", "too-large"}, {"bytes", oneCommand}, {"busSeconds", seconds}},
                std::string(step.method == FlashMethod::Converted ? "the image" : "a segment") + " of " +
                    std::to_string(oneCommand) + " bytes needs about " + fixed(seconds, 0) +
                    " s on the bus in one command, more than its " + fixed(timeOut, 0) + " s time-out" +
                    (step.method == FlashMethod::Converted ? "; --method segment sends it segment by segment" : ""));
    }

    prepareInterface(step);
    std::string descriptor;
    // Just the segment method builds a descriptor, and one given in full wins over the DFI. For
    // the other methods it stays empty, and the call below then passes a null pointer with length
    // 0.
    if (step.method == FlashMethod::Segment)
        descriptor = step.flash.descriptor.empty() ? "Target$FullUDS$DFI$" + step.flash.dfi : step.flash.descriptor;
    if (!descriptor.empty()) out_.note("         descriptor " + descriptor);

    // The transfer, polled every 50 ms.
    const DornakApi &api = host_.api();
    // What this returns is dropped, whereas the same call after the start fills causes, so lines
    // from earlier work are not reported as causes of this transfer.
    host_.pumpDebug();
    // Points into descriptor, which therefore must not change from here on. Like path it lives
    // until the function ends, so both outlast the polling loop.
    const auto *data = reinterpret_cast<const uint8_t *>(descriptor.data());
    DORNAK_OPERATION operation = api.performTransferData(descriptor.empty() ? nullptr : data,
                                                         static_cast<int32_t>(descriptor.size()), path.c_str());
    std::vector<std::string> causes = host_.pumpDebug();
    if (operation == nullptr) throw CallFailed("_performTransferData", DORNAK_NOT_SET_UP, causes);

    // A total of 0 stands for a size that is not known, as there is no image to take it from.
    ProgressDisplay display(stdout, out_, image != nullptr ? image->bytes : 0);
    int32_t status = 0, progress = 0, value = 0;
    // Holds the progress at the first interrupt. Having a value does not end the loop; it makes
    // the step fail later, once the transfer is over.
    std::optional<int> stoppedAt;
    for (;;) {
        // The return value has two uses: above 0 it is the number of result bytes to fetch, below
        // 0 it is an error code. It is kept after the loop for both.
        value = api.getOperationStatus(operation, &status, &progress);
        display.update(progress);
        std::vector<std::string> lines = host_.pumpDebug();
        causes.insert(causes.end(), lines.begin(), lines.end());
        // The test of stoppedAt makes this run once; without it the note would be repeated at each
        // poll until the transfer ends.
        if (interruptRequested() && !stoppedAt) {
            stoppedAt = progress;
            display.finish();
            out_.note("interrupted at " + std::to_string(progress) +
                      "%: waiting for the running transfer to end (nothing new is sent)");
        }
        if (status != DORNAK_OPERATION_RUNNING) break;
        // A lost handle may leave status at its running value, and the loop would then never end.
        // Leaving this way counts as a failed transfer below, since status is not
        // DORNAK_OPERATION_DONE.
        if (value == DORNAK_UNKNOWN_OPERATION || value == DORNAK_NOT_SET_UP) break;  // handle lost
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    display.finish();
    double seconds = display.elapsedSeconds();
    Bytes resultBytes;
    // The buffer is sized by value, so the result has to be fetched with the value of the last
    // poll. If fetching fails, the step ends here, before an outcome is recorded.
    if (value > 0) {
        Bytes bytes(static_cast<std::size_t>(value));
        int32_t r = api.getOperationResult(operation, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (r == 0)
            resultBytes = std::move(bytes);
        else
            throw CallFailed("_getOperationResult", r, host_.pumpDebug());
    }
    // Both are needed: an operation can have ended and still carry a negative result code.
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
        // The time must be above 0 because it is the divisor. 1 048 576 bytes in 8 s are 131 072
        // bytes per second, shown as 128.0 KiB/s.
        if (image != nullptr && seconds > 0) {
            double rate = static_cast<double>(image->bytes) / seconds;
            outcome["bytesPerSecond"] = std::round(rate);
            outcomeText += ", " + std::to_string(image->bytes) + " bytes, " + fixed(rate / 1024.0, 1) + " KiB/s";
        }
        if (!resultBytes.empty()) outcomeText += "\n         result bytes " + toHex(resultBytes);
    } else {
        outcome["meaning"] = std::string(resultCodeMeaning(value));
        outcomeText = "transfer failed after " + fixed(seconds, 2) + " s at " + std::to_string(progress) +
                      "%: " + describeResultCode(value);
    }
    // Tested before success or failure, so an interrupted step ends with kExitInterrupted even if
    // the transfer completed. The outcome is recorded first, because the exception carries the
    // interruption and not the full transfer event.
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
        // The outcome is not recorded on this path; it travels in the exception, without its "ok"
        // entry.
        json detail = outcome;
        detail.erase("ok");
        throw Failure(kExitFailure, outcomeText, detail, causes);
    }
    out_.record(outcome, outcomeText);

    // After the transfer: what can be checked.
    json verification = base(step);
    verification.update({{"event", "verification"}, {"method", flashMethodName(step.method)}});
    std::string verificationText;
    // Changed only in the converted method's branch, where the ECU returns figures to compare. For
    // the other two methods the texts below rest on the transfer having ended without an error.
    bool verified = true;
    if (step.method == FlashMethod::Converted) {
        if (resultBytes.size() < 12) {
            verified = false;
            verificationText = "the converted download gave " + std::to_string(resultBytes.size()) +
                               " result bytes, not the 12 of address, byte count and CRC-32";
        } else {
            // Counted from the end, so bytes in front of the three values are skipped: with 16
            // result bytes the address is at 4, the count at 8 and the CRC at 12.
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
                // All three must agree. The file's byte count and CRC cover its data in address
                // order without the gaps between segments, so the ECU's figures match only if they
                // are formed the same way.
                verified = address == image->lowest() && count == image->bytes && crc == image->crc;
                verificationText += verified ? "; equal to the file's"
                                             : "; the file has " + std::to_string(image->bytes) + " bytes from 0x" +
                                                   hex32(image->lowest()) + ", CRC-32 " + hex32(image->crc);
            } else {
                verificationText += "; the file's format is unknown to dornak, so it is not compared";
            }
        }
    } else if (step.method == FlashMethod::Segment) {
        verificationText =
            "every segment's RequestDownload, TransferData and RequestTransferExit was answered positively";
        if (image != nullptr) verificationText += " (" + std::to_string(image->segments.size()) + " segment(s))";
    } else {
        verificationText = "every block was written, checked internally and compared by the ECU";
    }
    verification["ok"] = verified;
    verification["verified"] = verified;
    // Thrown before the verify routine, which is therefore not started on a mismatch.
    if (!verified) throw Failure(kExitFailure, "verification failed: " + verificationText, verification);
    out_.record(verification, "verified " + verificationText);

    if (step.flash.verifyRoutine) {
        // A copy, because step is const and still supplies the timeout and the base of the report.
        // The copy is dressed as a routine step for the exchange and the answer check, which both
        // take it.
        Step routine = step;
        routine.kind = StepKind::Routine;
        const Bytes &routineBytes = *step.flash.verifyRoutine;
        // The first two bytes are the routine id, high byte first, so there must be at least two;
        // FF 01 gives 0xFF01. Further bytes are sent along as the routine's option data.
        routine.ids = {static_cast<uint16_t>(routineBytes[0] << 8 | routineBytes[1])};
        routine.word = "start";
        // Sized first: appending to a vector made from a two-byte list makes
        // GCC 12 at -O3 warn of a copy out of bounds that cannot happen.
        Bytes request(2 + routineBytes.size());
        request[0] = wire::kSidRoutineControl;
        request[1] = 0x01;
        std::copy(routineBytes.begin(), routineBytes.end(), request.begin() + 2);
        routine.requests = {request};
        // The answer should repeat the sub-function and the id: for routine bytes 02 02 AA the
        // request is 31 01 02 02 AA and the expected start is 71 01 02 02. The option data is not
        // part of it.
        routine.expect =
            Bytes{wire::positiveResponse(wire::kSidRoutineControl), 0x01, routineBytes[0], routineBytes[1]};
        Bytes answer = rawExchange(routine, request, step.timeoutMs.value_or(5000), false, nullptr);
        json object = base(step);
        object.update({{"event", "verify-routine"}, {"request", toHex(request)}, {"answer", toHex(answer)}});
        // No answer and a negative one are handled here with their own exit code, so checkAnswer
        // below sees just a positive answer.
        if (answer.empty() || isNegativeAnswer(answer)) {
            object.update({{"ok", false}});
            throw Failure(
                kExitNegative,
                "the verify routine answered " + (answer.empty() ? std::string("nothing") : describeAnswer(answer)),
                object);
        }
        checkAnswer(routine, request, answer);
        // Skips the four expected bytes, so the answer must be at least that long: 71 01 02 02 00
        // leaves the status 00, and an answer of exactly four bytes leaves it empty.
        Bytes statusBytes(answer.begin() + 4, answer.end());
        object["status"] = toHex(statusBytes);
        out_.record(object, "verified by routine " + toHex(Bytes(routineBytes.begin(), routineBytes.begin() + 2)) +
                                ": answer " + toHex(answer));
    }
}

}  // namespace dornak::cli

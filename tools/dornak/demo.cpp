// dornak demo: a tour of the library against the simulated interface. Every
// step checks what it got; the tour passes only when all of them did, and the
// flash steps compare the simulated ECUs' memory with the file afterwards.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "commands.h"
#include "progress.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace dornak::cli {

using nlohmann::json;

namespace {

// ECU names of the simulated interface's built-in profile.
constexpr const char *kUdsEcuName = "engine-can";
constexpr const char *kBlockFlashEcuName = "block-flash";

// An expectation of the demo that was not met.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void expect(bool condition, const std::string &what) {
    if (!condition) throw StepFailed(what);
}

void expectAnswer(const Bytes &answer, const Bytes &prefix, const std::string &what) {
    bool ok = answer.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), answer.begin());
    expect(ok, what + ": expected an answer starting " + toHex(prefix) + ", got " +
                   (answer.empty() ? std::string("no data") : toHex(answer)));
}

// KWP2000 DTC code as the usual five characters: the two top bits pick the
// system letter, the rest are hex digits (0x0130 -> P0130).
std::string kwpDtcName(uint16_t code) {
    static constexpr char kLetters[] = {'P', 'C', 'B', 'U'};
    char text[8];
    std::snprintf(text, sizeof text, "%c%04X", kLetters[code >> 14], code & 0x3FFF);
    return text;
}

// Flash image of the demo: two segments in different 64 KiB windows, so both
// downloads see two blocks, with a pattern that makes shifted or missing
// bytes show.
std::vector<Segment> demoImage() {
    std::vector<Segment> segments{{0x00010000, Bytes(2560)}, {0x00030000, Bytes(1536)}};
    uint32_t state = 0x2468ACE1u;
    for (Segment &segment : segments)
        for (uint8_t &b : segment.data) {
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 16);
        }
    return segments;
}

int processId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

class Demo {
public:
    Demo(const Output &out, const DemoOptions &options) : out_(out), options_(options), host_(out, "demo") {}

    int run() {
        bool sessionOpen = step("session", [&] { host_.openSession(); });
        if (sessionOpen) {
            step("versions", [&] { versions(); });
            step("voltage", [&] { voltage(); });
            step("K-line session", [&] { klineSession(); });
            step("CAN UDS session", [&] { canSession(); });
            bool fileWritten = step("S-record file", [&] { writeFlashFile(); });
            if (fileWritten) {
                step("segment download", [&] { segmentDownload(); });
                step("block transfer", [&] { blockTransfer(); });
            }
            step("close", [&] { host_.closeSession(); });
        }
        removeFlashFile();
        if (failed_.empty()) {
            out_.result({{"command", "demo"}, {"ok", true}, {"steps", passed_}}, "demo: all steps passed");
            return kExitSuccess;
        }
        std::string list;
        for (const std::string &name : failed_) list += (list.empty() ? "" : ", ") + name;
        out_.result({{"command", "demo"}, {"ok", false}, {"failed", failed_}}, "demo: failed steps: " + list);
        return kExitFailure;
    }

private:
    // Runs one step; a failure is reported and the tour goes on.
    bool step(const std::string &name, const std::function<void()> &body) {
        out_.note("\n== " + name + " ==");
        try {
            body();
            ++passed_;
            if (out_.jsonMode()) out_.result({{"command", "demo"}, {"step", name}, {"ok", true}}, "");
            return true;
        } catch (const std::exception &e) {
            failed_.push_back(name);
            json object = {{"command", "demo"}, {"step", name}, {"ok", false}, {"error", e.what()}};
            if (const auto *call = dynamic_cast<const CallFailed *>(&e)) {
                object["result"] = call->code;
                object["meaning"] = std::string(resultCodeMeaning(call->code));
            }
            out_.result(object, "demo: step '" + name + "' failed: " + e.what());
            return false;
        }
    }

    void versions() {
        int32_t version = host_.api().getVersion();
        expect(version > 0, "_getVersion returned " + std::to_string(version));
        uint8_t firmware[6] = {};
        int32_t n = host_.check("_getFirmwareVersion", host_.api().getFirmwareVersion(firmware, sizeof firmware));
        expect(n == 6, "_getFirmwareVersion returned " + std::to_string(n) + " instead of 6");
        out_.result({{"command", "demo"}, {"step", "versions"}, {"version", version},
                     {"firmware", toHex(firmware, sizeof firmware)}},
                    "library version  " + std::to_string(version) + "\nfirmware version " + toHex(firmware, 6));
    }

    void voltage() {
        alignas(8) unsigned char value[16] = {};
        host_.check("_getAnalogicData 3", host_.api().getAnalogicData(3, value));
        float volts = 0;
        std::memcpy(&volts, value, sizeof volts);
        expect(volts > 0.0f && volts < 60.0f, "supply voltage " + std::to_string(volts) + " V is not plausible");
        char text[32];
        std::snprintf(text, sizeof text, "%.2f V", static_cast<double>(volts));
        out_.result({{"command", "demo"}, {"step", "voltage"}, {"voltage", roundedVolts(volts)}}, std::string("supply voltage   ") + text);
    }

    void klineSession() {
        LinkSetup setup;
        setup.line = 7;
        setup.protocol = 1;
        setup.addressing = {0x10};
        host_.setUpLine(setup);
        Bytes local = host_.exchange(setup, {0x21, 0x01}, "ReadDataByLocalIdentifier 01");
        expectAnswer(local, {0x61, 0x01}, "21 01");
        Bytes dtcs = host_.exchange(setup, {0x18, 0x00, 0xFF, 0x00}, "ReadDTCByStatus, all groups");
        expectAnswer(dtcs, {0x58}, "18 00 FF 00");
        expect(dtcs.size() >= 2 && dtcs.size() == 2 + 3u * dtcs[1], "18 00 FF 00: answer length does not match its DTC count");
        std::string list;
        json codes = json::array();
        for (std::size_t i = 2; i + 2 < dtcs.size(); i += 3) {
            std::string name = kwpDtcName(static_cast<uint16_t>(dtcs[i] << 8 | dtcs[i + 1]));
            char status[8];
            std::snprintf(status, sizeof status, "%02X", dtcs[i + 2]);
            list += (list.empty() ? "" : ", ") + name + " (status " + status + ")";
            codes.push_back({{"code", name}, {"status", status}});
        }
        out_.result({{"command", "demo"}, {"step", "dtcs"}, {"dtcs", codes}},
                    "         " + std::to_string(dtcs[1]) + " DTC(s): " + list);
    }

    LinkSetup canSetup(int protocol, Bytes addressing) const {
        LinkSetup setup;
        setup.line = 17;
        setup.protocol = protocol;
        setup.addressing = std::move(addressing);
        return setup;
    }

    void canSession() {
        LinkSetup setup = canSetup(3, {0xE0, 0x07, 0xE8, 0x07});
        host_.setUpLine(setup);
        expectAnswer(host_.exchange(setup, {0x10, 0x03}, "extended session"), {0x50, 0x03}, "10 03");
        Bytes vin = host_.exchange(setup, {0x22, 0xF1, 0x90}, "VIN");
        expectAnswer(vin, {0x62, 0xF1, 0x90}, "22 F1 90");
        auto text = printableText(Bytes(vin.begin() + 3, vin.end()));
        expect(text.has_value() && text->size() == 17, "22 F1 90: the VIN is not 17 printable characters");
        out_.result({{"command", "demo"}, {"step", "vin"}, {"vin", *text}}, "         VIN " + *text);
        Bytes dtcs = host_.exchange(setup, {0x19, 0x02, 0xFF}, "DTCs by status mask");
        expectAnswer(dtcs, {0x59, 0x02}, "19 02 FF");
        expect(dtcs.size() >= 3 && (dtcs.size() - 3) % 4 == 0, "19 02 FF: answer length is not 3 + 4n");
        std::string list;
        for (std::size_t i = 3; i + 3 < dtcs.size(); i += 4) {
            char entry[40];
            std::snprintf(entry, sizeof entry, "%02X%02X%02X (status %02X)", dtcs[i], dtcs[i + 1], dtcs[i + 2],
                          dtcs[i + 3]);
            list += (list.empty() ? "" : ", ") + std::string(entry);
        }
        out_.note("         " + std::to_string((dtcs.size() - 3) / 4) + " DTC(s): " + list);
    }

    void writeFlashFile() {
        image_ = demoImage();
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("dornak_demo_" + std::to_string(processId()) + ".s19");
        std::FILE *file = std::fopen(path.string().c_str(), "wb");
        expect(file != nullptr, "cannot create " + path.string());
        std::string text = makeSrecord(image_, "dornak demo");
        bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        written = std::fclose(file) == 0 && written;
        flashFile_ = path.string();
        expect(written, "cannot write " + flashFile_);
        std::size_t total = 0;
        for (const Segment &s : image_) total += s.data.size();
        out_.result({{"command", "demo"}, {"step", "srecord"}, {"file", flashFile_}, {"bytes", total}},
                    "wrote " + flashFile_ + ": " + std::to_string(total) + " bytes at 0x00010000 and 0x00030000");
    }

    void removeFlashFile() {
        if (flashFile_.empty()) return;
        std::error_code error;
        std::filesystem::remove(flashFile_, error);
    }

    // Compares the ECU's memory with the image through the simulated
    // interface's HvSimReadMemory.
    void checkMemory(const std::string &ecuName) {
        if (!memory_) {
            memory_ = std::make_unique<SimulatorMemory>();
            if (!memory_->load(halvenLibraryPath())) {
                std::string error = memory_->error();
                memory_.reset();
                throw StepFailed("memory check: " + error);
            }
        }
        if (memory_->replaying()) {
            out_.result({{"command", "demo"}, {"step", "memory"}, {"ecu", ecuName}, {"checked", false}},
                        "memory of " + ecuName + " not checked: the simulated interface replays a recording");
            return;
        }
        for (const Segment &segment : image_) {
            Bytes read(segment.data.size());
            int32_t written = memory_->read(ecuName, segment.address, read.data(), static_cast<int32_t>(read.size()));
            char where[64];
            std::snprintf(where, sizeof where, "%s at 0x%08X", ecuName.c_str(), segment.address);
            expect(written >= 0, std::string("memory check: the simulated interface knows no ECU ") + ecuName);
            expect(written == static_cast<int32_t>(read.size()),
                   std::string("memory check: ") + where + ": " + std::to_string(written) + " of " +
                       std::to_string(read.size()) + " bytes written");
            auto mismatch = std::mismatch(read.begin(), read.end(), segment.data.begin());
            if (mismatch.first != read.end()) {
                std::size_t offset = static_cast<std::size_t>(mismatch.first - read.begin());
                throw StepFailed(std::string("memory check: ") + where + ": byte " + std::to_string(offset) +
                                 " differs from the file");
            }
        }
        out_.result({{"command", "demo"}, {"step", "memory"}, {"ecu", ecuName}, {"equal", true}},
                    "memory of " + ecuName + " equals the file");
    }

    void expectTransferDone(const TransferOutcome &outcome) {
        reportTransferOutcome(host_, outcome);
        expect(outcome.status == DORNAK_OPERATION_DONE && outcome.value >= 0,
               "the transfer ended with status " + std::to_string(outcome.status) + " and result " +
                   describeResultCode(outcome.value));
        expect(outcome.progress == 100, "the progress ended at " + std::to_string(outcome.progress) + "%");
    }

    void segmentDownload() {
        LinkSetup setup = canSetup(3, {0xE0, 0x07, 0xE8, 0x07});
        host_.setUpLine(setup);
        expectAnswer(host_.exchange(setup, {0x10, 0x02}, "programming session"), {0x50, 0x02}, "10 02");
        Bytes seed = host_.exchange(setup, {0x27, 0x01}, "security access: seed");
        expectAnswer(seed, {0x67, 0x01}, "27 01");
        Bytes key{0x27, 0x02};
        Bytes keyBytes = xorKey(Bytes(seed.begin() + 2, seed.end()), options_.keyConstant);
        key.insert(key.end(), keyBytes.begin(), keyBytes.end());
        expectAnswer(host_.exchange(setup, key, "security access: key"), {0x67, 0x02}, "27 02");
        out_.note("segment download of " + flashFile_ + " with descriptor Target$FullUDS$DFI$00");
        expectTransferDone(runTransfer(host_, "Target$FullUDS$DFI$00", flashFile_));
        checkMemory(kUdsEcuName);
    }

    void blockTransfer() {
        LinkSetup setup = canSetup(14, {0x50, 0x07, 0x58, 0x07});
        host_.setUpLine(setup);
        // Any answer will do: the exchange stores the identifiers and loads
        // the protocol file into the interface before the transfer.
        Bytes answer = host_.exchange(setup, {0x3E, 0x00}, "prepares the interface");
        expect(!answer.empty(), "the block-flash ECU did not answer");
        out_.note("block transfer of " + flashFile_);
        expectTransferDone(runTransfer(host_, "", flashFile_));
        checkMemory(kBlockFlashEcuName);
    }

    const Output &out_;
    DemoOptions options_;
    Host host_;
    std::vector<Segment> image_;
    std::string flashFile_;
    std::unique_ptr<SimulatorMemory> memory_;
    std::vector<std::string> failed_;
    int passed_ = 0;
};

}  // namespace

int runDemo(const Output &out, const DemoOptions &options) {
    Demo demo(out, options);
    return demo.run();
}

}  // namespace dornak::cli

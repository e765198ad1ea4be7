// dornak demo: a tour of the library against the simulated interface, told
// as steps of a script. Every part checks what it got; the tour passes only
// when all of them did, and the flash parts compare the simulated ECUs'
// memory with the file afterwards.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "commands.h"
#include "host.h"
#include "runner.h"

namespace dornak::cli {

using nlohmann::json;

namespace {

// ECU names of the simulated interface's built-in profile.
constexpr const char *kUdsEcuName = "engine-can";
constexpr const char *kBlockFlashEcuName = "block-flash";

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

class Demo {
public:
    Demo(const Output &out, const DemoOptions &options, bool verbose)
        : out_(out), options_(options), host_(out, verbose), runner_(host_) {}

    int run() {
        bool sessionOpen = part("session", [&] { runner_.begin(); });
        if (sessionOpen) {
            part("versions", [&] { versions(); });
            part("K-line session", [&] {
                steps(
                    "line 7\nprotocol 1 init=fast\naddress 10\ninit\n"
                    "send 21 01 expect 61 01\nread-dtc expect 58\nread-id 80 expect 5A 80");
            });
            part("CAN UDS session", [&] {
                steps(
                    "line 17\nprotocol 3\naddress tx=7E0 rx=7E8\nsession extended expect 50 03\n"
                    "read-did F190 F195 expect 62 F1 90\nread-dtc expect 59 02");
            });
            bool fileWritten = part("S-record file", [&] { writeFlashFile(); });
            if (fileWritten) {
                part("segment download", [&] {
                    char key[16];
                    std::snprintf(key, sizeof key, "%08X", options_.keyConstant);
                    steps("session programming expect 50 02\nunlock 1 xor " + std::string(key) + "\nflash \"" +
                          flashFile_ + "\"");
                    checkMemory(kUdsEcuName);
                    steps("reset hard expect 51 01");
                });
                part("block transfer", [&] {
                    steps("line 17\nprotocol 14\naddress tx=750 rx=758\nflash \"" + flashFile_ + "\"");
                    checkMemory(kBlockFlashEcuName);
                });
            }
            part("close", [&] { runner_.end(false); });
        }
        removeFlashFile();
        if (failed_.empty()) {
            out_.record({{"step", "demo"}, {"steps", passed_}}, "\ndemo: all steps passed");
            return kExitSuccess;
        }
        std::string list;
        for (const std::string &name : failed_) list += (list.empty() ? "" : ", ") + name;
        out_.record({{"step", "demo"}, {"ok", false}, {"failed", failed_}}, "\ndemo: failed steps: " + list);
        return kExitFailure;
    }

private:
    // Runs one part; a failure is reported and the tour goes on.
    bool part(const std::string &name, const std::function<void()> &body) {
        out_.note("\n== " + name + " ==");
        try {
            body();
            ++passed_;
            out_.record({{"step", "part"}, {"part", name}}, "");
            return true;
        } catch (const std::exception &e) {
            failed_.push_back(name);
            json detail = {{"step", "part"}, {"part", name}};
            std::vector<std::string> causes;
            if (const auto *f = dynamic_cast<const Failure *>(&e)) {
                detail.update(f->detail);
                causes = f->causes;
            }
            out_.failure(detail, "demo: part '" + name + "' failed: " + e.what(), causes);
            return false;
        }
    }

    // Script text checked against what the parts before set up, then run.
    void steps(const std::string &text) {
        std::vector<Step> list = parseScript(text);
        checkSteps(list, state_);
        runner_.run(list);
    }

    void versions() {
        int32_t version = host_.api().getVersion();
        if (version <= 0) throw Failure(kExitFailure, "_getVersion returned " + std::to_string(version));
        DeviceInfo info = host_.readDeviceInfo(version);
        if (!(info.volts > 0.0f && info.volts < 60.0f))
            throw Failure(kExitFailure, "supply voltage " + std::to_string(info.volts) + " V is not plausible");
        nlohmann::json object = info.fields();
        object["step"] = "versions";
        out_.record(object, info.text());
        // _getFirmwareVersion clears the line selection: the parts after it select one again.
        state_ = SetupState{};
    }

    void writeFlashFile() {
        image_ = demoImage();
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("dornak_demo_" + std::to_string(currentProcessId()) + ".s19");
        std::FILE *file = std::fopen(path.string().c_str(), "wb");
        if (file == nullptr) throw Failure(kExitFailure, "cannot create " + path.string());
        std::string text = makeSrecord(image_, "dornak demo");
        bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        written = std::fclose(file) == 0 && written;
        flashFile_ = path.string();
        if (!written) throw Failure(kExitFailure, "cannot write " + flashFile_);
        out_.record({{"step", "srecord"}, {"file", flashFile_}},
                    "wrote " + flashFile_ + ": 4096 bytes at 0x00010000 and 0x00030000");
    }

    void removeFlashFile() {
        if (flashFile_.empty()) return;
        std::error_code error;
        std::filesystem::remove(flashFile_, error);
    }

    // Compares the ECU's memory with the image through the simulated
    // interface's HvSimReadMemory.
    void checkMemory(const std::string &ecuName) {
        if (kThroughBridge) {
            // The simulated interface runs in the 32-bit bridge process, out
            // of this 64-bit program's reach.
            out_.record({{"step", "memory"}, {"ecu", ecuName}, {"checked", false}},
                        "memory of " + ecuName + " not checked: the simulated interface runs in the bridge process");
            return;
        }
        if (!memory_) {
            memory_ = std::make_unique<SimulatorMemory>();
            if (!memory_->load(halvenLibraryPath())) {
                std::string error = memory_->error();
                memory_.reset();
                throw Failure(kExitFailure, "memory check: " + error);
            }
        }
        if (memory_->replaying()) {
            out_.record({{"step", "memory"}, {"ecu", ecuName}, {"checked", false}},
                        "memory of " + ecuName + " not checked: the simulated interface replays a recording");
            return;
        }
        for (const Segment &segment : image_) {
            Bytes read(segment.data.size());
            int32_t written = memory_->read(ecuName, segment.address, read.data(), static_cast<int32_t>(read.size()));
            char where[64];
            std::snprintf(where, sizeof where, "%s at 0x%08X", ecuName.c_str(), segment.address);
            if (written != static_cast<int32_t>(read.size()))
                throw Failure(kExitFailure, std::string("memory check: ") + where + ": " + std::to_string(written) +
                                                " of " + std::to_string(read.size()) + " bytes written");
            if (read != segment.data)
                throw Failure(kExitFailure, std::string("memory check: ") + where + " differs from the file");
        }
        out_.record({{"step", "memory"}, {"ecu", ecuName}, {"equal", true}},
                    "memory of " + ecuName + " equals the file");
    }

    const Output &out_;
    DemoOptions options_;
    Host host_;
    Runner runner_;
    SetupState state_;
    std::vector<Segment> image_;
    std::string flashFile_;
    std::unique_ptr<SimulatorMemory> memory_;
    std::vector<std::string> failed_;
    int passed_ = 0;
};

}  // namespace

int runDemo(const Output &out, const DemoOptions &options, bool verbose) {
    Demo demo(out, options, verbose);
    return demo.run();
}

}  // namespace dornak::cli

#include "recorder.h"

#include <cstdio>
#include <ctime>

namespace dornak::recorder {

namespace {

std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// UTC date and time of wall-clock microseconds, in the given strftime format.
std::string utcText(int64_t wallUs, const char *format) {
    std::time_t seconds = static_cast<std::time_t>(wallUs / 1000000);
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

}  // namespace

Recorder &Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

Recorder::Recorder() : startedWallUs_(platform::wallClockMicroseconds()) {
    loadTarget();
    if (!targetLoaded()) return;
    std::string path = outputPath();
    writer_ = std::make_unique<Writer>(path, header(path), clock_);
}

Recorder::~Recorder() {
    writer_.reset();
    if (!processExiting_) platform::freeLibrary(target_);
}

void Recorder::loadTarget() {
    targetPath_ = platform::environment("HALVEN_RECORDER_TARGET");
    if (targetPath_.empty()) targetPath_ = platform::directoryOf(platform::ownPath()) + platform::kRealLibraryName;
    std::string error;
    platform::LibraryHandle library = platform::loadLibrary(targetPath_, error);
    if (library == nullptr) {
        platform::debugOutput("HALVEN RECORDER - cannot load the communication library " + targetPath_ + ": " +
                              error + "\n");
        return;
    }
    // A target that is the recorder itself would call itself for ever.
    if (library == platform::ownModule()) {
        platform::freeLibrary(library);
        platform::debugOutput("HALVEN RECORDER - the communication library " + targetPath_ +
                              " is the recorder itself\n");
        return;
    }
    target_ = library;
    for (int i = 0; i < kEntryPointCount; ++i)
        slots_[i] = platform::findSymbol(target_, entryPointName(static_cast<EntryPoint>(i)));
}

std::vector<const char *> Recorder::missingEntryPoints() const {
    std::vector<const char *> missing;
    for (int i = 0; i < kEntryPointCount; ++i)
        if (slots_[i] == nullptr) missing.push_back(entryPointName(static_cast<EntryPoint>(i)));
    return missing;
}

std::string Recorder::outputPath() const {
    std::string path = platform::environment("HALVEN_RECORDER_OUT");
    std::string name = "halven-recording-" + utcText(startedWallUs_, "%Y%m%d-%H%M%S") + "-" +
                       std::to_string(platform::processId()) + ".jsonl";
    if (path.empty()) return platform::tempDirectory() + name;
    char last = path.back();
    if (last == '/' || last == '\\') return path + name;
    if (platform::isDirectory(path)) return path + platform::kPathSeparator + name;
    return path;
}

std::string Recorder::header(const std::string &outputPath) const {
    return "{\"recording\":\"Halven recorder\",\"version\":1,\"started\":" +
           jsonText(utcText(startedWallUs_, "%Y-%m-%dT%H:%M:%SZ")) +
           ",\"startedUs\":" + std::to_string(startedWallUs_) +
           ",\"process\":" + std::to_string(platform::processId()) + ",\"target\":" + jsonText(targetPath_) +
           ",\"recorder\":" + jsonText(platform::ownPath()) + ",\"file\":" + jsonText(outputPath) + "}\n";
}

uint32_t Recorder::threadNumber() {
    thread_local uint32_t number = 0;
    if (number == 0) number = threads_.fetch_add(1, std::memory_order_relaxed) + 1;
    return number;
}

}  // namespace dornak::recorder

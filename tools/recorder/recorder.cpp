#include "recorder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <ctime>

namespace dornak::recorder {

namespace {

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass unchanged, so the line is
// valid JSON only if the text is already UTF-8.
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
    const std::tm parts = host::utcCalendar(static_cast<std::time_t>(wallUs / 1000000));
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

}  // namespace

namespace {
// Lets unload see whether an instance was ever made without making one.
Recorder *theRecorder = nullptr;
}  // namespace

Recorder &Recorder::instance() {
    // The static's initialiser runs once even when several threads arrive together. It keeps its
    // pointer after unload, so instance must not be called after that.
    static Recorder *made = theRecorder = new Recorder;
    return *made;
}

void Recorder::unload() {
    if (theRecorder == nullptr) return;
    Writer *writer = theRecorder->writer_.get();
    if (writer != nullptr && host::kThreadEndsWhenIdle && writer->threadMarkedRunning()) {
        theRecorder->exitProcess();
        return;
    }
    delete theRecorder;
    theRecorder = nullptr;
}

void Recorder::retire() {
    if (theRecorder == nullptr) return;
    if (theRecorder->writer_) theRecorder->writer_->retire();
    if (theRecorder->callsInFlight_.load() != 0) return;
    delete theRecorder;
    theRecorder = nullptr;
}

namespace {
std::atomic<bool> exitHandlersNoted{false};
void noteExitHandlers() { exitHandlersNoted = true; }
}  // namespace

void Recorder::watchForExit() {
    static const bool registered = host::registerExitHandler(noteExitHandlers);
    (void)registered;
}

bool Recorder::exitHandlersRan() { return exitHandlersNoted; }

void Recorder::finishAtProcessExit() {
    if (theRecorder == nullptr) return;
    // A call counts itself before it reads the flag (entry_points.cpp), so
    // every call either sees it and is refused, or is counted here.
    theRecorder->closedAtExit_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (theRecorder->callsInFlight_.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (theRecorder->writer_) theRecorder->writer_->retire();
}

void Recorder::exitProcess() {
    if (writer_) writer_->finishAtExit();
}

Recorder::Recorder() : startedWallUs_(host::wallClockMicroseconds()) {
    loadTarget();
    if (!targetLoaded()) return;
    std::string path = outputPath();
    Writer::Limits limits;
    // A full queue makes calls wait for the disk, unless the user would
    // rather lose records than time.
    limits.dropWhenFull = host::environment("HALVEN_RECORDER_DROP") == "1";
    writer_ = std::make_unique<Writer>(path, header(path), clock_, limits);
    if (host::kThreadEndsWhenIdle) writer_->setThreadHoldsModule();
}

Recorder::~Recorder() {
    writer_.reset();
    host::closeLibrary(target_);
}

void Recorder::loadTarget() {
    targetPath_ = host::environment("HALVEN_RECORDER_TARGET");
    // By default the maker's library under its moved name, beside the
    // recorder: Halven.real.dll, libhalven.real.so.
    if (targetPath_.empty()) targetPath_ = host::directoryOf(host::ownModulePath()) + host::libraryFile("Halven.real");
    std::string error;
    void *library = host::openLibrary(targetPath_, &error);
    if (library == nullptr) {
        host::debugOutput("HALVEN RECORDER - cannot load the communication library " + targetPath_ + ": " + error +
                              "\n");
        return;
    }
    // A target that is the recorder itself would call itself for ever.
    if (library == host::ownModule()) {
        host::closeLibrary(library);
        host::debugOutput("HALVEN RECORDER - the communication library " + targetPath_ +
                              " is the recorder itself\n");
        return;
    }
    target_ = library;
    for (int i = 0; i < kEntryPointCount; ++i)
        slots_[i] = host::librarySymbol(target_, entryPointName(static_cast<EntryPoint>(i)));
}

std::vector<const char *> Recorder::missingEntryPoints() const {
    std::vector<const char *> missing;
    for (int i = 0; i < kEntryPointCount; ++i)
        if (slots_[i] == nullptr) missing.push_back(entryPointName(static_cast<EntryPoint>(i)));
    return missing;
}

std::string Recorder::outputPath() const {
    std::string path = host::environment("HALVEN_RECORDER_OUT");
    std::string name = "halven-recording-" + utcText(startedWallUs_, "%Y%m%d-%H%M%S") + "-" +
                       std::to_string(host::processId()) + ".jsonl";
    if (path.empty()) return host::tempDirectory() + name;
    char last = path.back();
    if (last == '/' || last == '\\') return path + name;
    if (host::isDirectory(path)) return path + host::kPathSeparator + name;
    return path;
}

std::string Recorder::header(const std::string &outputPath) const {
    return "{\"recording\":\"Halven recorder\",\"version\":2,\"started\":" +
           jsonText(utcText(startedWallUs_, "%Y-%m-%dT%H:%M:%SZ")) +
           ",\"startedUs\":" + std::to_string(startedWallUs_) +
           ",\"process\":" + std::to_string(host::processId()) + ",\"target\":" + jsonText(targetPath_) +
           ",\"recorder\":" + jsonText(host::ownModulePath()) + ",\"file\":" + jsonText(outputPath) + "}\n";
}

uint32_t Recorder::threadNumber() {
    constexpr int kNumberSlot = 1;
    auto number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host::threadValue(kNumberSlot)));
    if (number == 0) {
        number = threads_.fetch_add(1, std::memory_order_relaxed) + 1;
        host::setThreadValue(kNumberSlot, reinterpret_cast<void *>(static_cast<uintptr_t>(number)));
    }
    return number;
}

}  // namespace dornak::recorder

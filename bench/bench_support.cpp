#include "bench_support.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "host_os.h"

namespace dornak::bench {

namespace {

// Sets the variable, or removes it when value is null.
void setEnvironment(const char *name, const char *value) {
    if (value != nullptr) {
        host::setEnvironment(name, value);
    } else {
        host::unsetEnvironment(name);
    }
}

}  // namespace

unsigned long processId() { return host::processId(); }
std::string programPath() { return host::programPath(); }
std::string programDirectory() { return host::programDirectory(); }

std::string outDirectory() { return programDirectory() + "../out/"; }

std::string tempDirectory() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

namespace {

template <typename T>
bool resolve(void *handle, const char *name, T &slot, std::string &error) {
    slot = reinterpret_cast<T>(host::librarySymbol(handle, name));
    if (slot == nullptr) error += std::string(error.empty() ? "" : ", ") + "no " + name;
    return slot != nullptr;
}

// A function that only some beds have: null when absent.
template <typename T>
void resolveIfThere(void *handle, const char *name, T &slot) {
    slot = handle != nullptr ? reinterpret_cast<T>(host::librarySymbol(handle, name)) : nullptr;
}

bool copyInto(const std::string &from, const std::string &to, std::string &error) {
    std::error_code ec;
    // Removed first: the Win32 build's copy_file refuses to overwrite
    // ("File exists") even when asked to.
    std::filesystem::remove(to, ec);
    std::filesystem::copy_file(from, to, ec);
    if (ec) error = "cannot copy " + from + " to " + to + ": " + ec.message();
    return !ec;
}

// The data files beside the library: configuration and protocol files.
bool isDataFile(const std::filesystem::path &path) {
    std::string extension = path.extension().string();
    for (char &c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".68k" || extension == ".pro";
}

}  // namespace

std::string prepareBed(Bed bed, std::string &error) {
    const std::string out = outDirectory();
    if (bed == Bed::Simulated) return out;
    const std::string folder = programDirectory() + (bed == Bed::NullInterface ? "beds/null/" : "beds/timed/");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot make " + folder + ": " + ec.message();
        return "";
    }
    bool ok = copyInto(out + host::libraryFile("Dornak"), folder + host::libraryFile("Dornak"), error);
    for (const auto &entry : std::filesystem::directory_iterator(out, ec))
        if (ok && entry.is_regular_file() && isDataFile(entry.path()))
            ok = copyInto(entry.path().string(), folder + entry.path().filename().string(), error);
    const std::string doubles = programDirectory();
    if (bed == Bed::NullInterface) {
        ok = ok && copyInto(doubles + host::libraryFile("halven_null"), folder + host::libraryFile("Halven"), error);
    } else {
        ok = ok && copyInto(out + host::libraryFile("Halven"), folder + host::libraryFile("Halven_inner"), error) &&
             copyInto(out + host::libraryFile("Frelmat"), folder + host::libraryFile("Frelmat_inner"), error) &&
             copyInto(doubles + host::libraryFile("halven_timing"), folder + host::libraryFile("Halven"), error) &&
             copyInto(doubles + host::libraryFile("frelmat_timing"), folder + host::libraryFile("Frelmat"), error);
    }
    return ok ? folder : "";
}

std::string interfaceFile(Bed bed) { return host::libraryFile(bed == Bed::Timed ? "Halven_inner" : "Halven"); }

bool loadApi(Api &api, const std::string &profileJson, bool realTime, const std::string &pcapPath) {
    return loadApi(api, Bed::Simulated, profileJson, realTime, pcapPath);
}

bool loadApi(Api &api, Bed bed, const std::string &profileJson, bool realTime, const std::string &pcapPath) {
    // The trace would append a line per call to a file: off, as are the
    // memory dump, the bus captures and the library's debug output.
    for (const char *name : {"HALVEN_SIM_TRACE", "HALVEN_SIM_MEMORY_OUT", "HALVEN_SIM_CANDUMP", "HALVEN_SIM_KLINE_LOG",
                             "DORNAK_DEBUG_OUTPUT"})
        setEnvironment(name, nullptr);
    setEnvironment("HALVEN_SIM_PCAP", pcapPath.empty() ? nullptr : pcapPath.c_str());
    setEnvironment("HALVEN_SIM_REALTIME", realTime ? "1" : nullptr);
    std::string profilePath = tempDirectory() + "dornak_bench_profile_" + std::to_string(processId()) + ".json";
    {
        std::ofstream out(profilePath, std::ios::binary | std::ios::trunc);
        out << profileJson;
        if (!out) {
            api.error = "cannot write " + profilePath;
            return false;
        }
    }
    setEnvironment("HALVEN_SIM_PROFILE", profilePath.c_str());

    api.folder = bed == Bed::Simulated ? outDirectory() : prepareBed(bed, api.error);
    if (api.folder.empty()) return false;
    const std::string dornakPath = api.folder + host::libraryFile("Dornak");
    std::string loadError;
    void *dornak = host::openLibrary(dornakPath, &loadError);
    if (dornak == nullptr) {
        api.error = "cannot load " + dornakPath + ": " + loadError;
        return false;
    }
    // The same file as the library (or its timing shim) loads from its own
    // folder, so the same loaded object and the same simulated device.
    const std::string halvenPath = api.folder + interfaceFile(bed);
    void *halven = host::openLibrary(halvenPath, &loadError);
    if (halven == nullptr) {
        api.error = "cannot load " + halvenPath + ": " + loadError;
        return false;
    }
    std::string &e = api.error;
    bool ok =
        resolve(dornak, "_openSession", api.openSession, e) & resolve(dornak, "_closeSession", api.closeSession, e) &
        resolve(dornak, "_getVersion", api.getVersion, e) &
        resolve(dornak, "_getAnalogicData", api.getAnalogicData, e) &
        resolve(dornak, "_changeComLine", api.changeComLine, e) &
        resolve(dornak, "_bindProtocol", api.bindProtocol, e) & resolve(dornak, "_performInit", api.performInit, e) &
        resolve(dornak, "_writeAndRead", api.writeAndRead, e) &
        resolve(dornak, "_performTransferData", api.performTransferData, e) &
        resolve(dornak, "_getOperationStatus", api.getOperationStatus, e) &
        resolve(dornak, "_getOperationResult", api.getOperationResult, e) &
        resolve(halven, "_HvCheckLink", api.hvCheckLink, e) & resolve(halven, "_HvPostCommand", api.hvPostCommand, e) &
        resolve(halven, "_HvFetchResult", api.hvFetchResult, e) & resolve(halven, "_HvDetachEcu", api.hvDetachEcu, e) &
        resolve(halven, "_HvAttachEcu", api.hvAttachEcu, e) &
        resolve(halven, "_HvLoadProtocolFile", api.hvLoadProtocolFile, e);
    resolveIfThere(halven, "HvSimCallLog", api.simCallLog);
    resolveIfThere(halven, "HvSimClearCallLog", api.simClearCallLog);
    resolveIfThere(halven, "HvSimKeepCallLog", api.simKeepCallLog);
    resolveIfThere(halven, "HvSimState", api.simState);
    resolveIfThere(halven, "HvSimReadMemory", api.simReadMemory);
    resolveIfThere(halven, "HvNullSetAnswer", api.nullSetAnswer);
    resolveIfThere(halven, "HvNullLastDownload", api.nullLastDownload);
    if (bed == Bed::Simulated) {
        ok = ok && api.simCallLog && api.simClearCallLog && api.simKeepCallLog && api.simState && api.simReadMemory;
        if (!ok && e.empty()) e = halvenPath + " lacks the simulated interface's control functions";
    }
    if (bed == Bed::Timed) {
        void *halvenShim = host::openLibrary(api.folder + host::libraryFile("Halven"));
        void *frelmatShim = host::openLibrary(api.folder + host::libraryFile("Frelmat"));
        resolveIfThere(halvenShim, "BenchShimTime", api.halvenTime);
        resolveIfThere(frelmatShim, "BenchShimTime", api.frelmatTime);
        resolveIfThere(halvenShim, "BenchShimClockReadNs", api.shimClockReadNs);
        resolveIfThere(halvenShim, "BenchShimProcessorNs", api.halvenProcessorNs);
        resolveIfThere(frelmatShim, "BenchShimProcessorNs", api.frelmatProcessorNs);
        ok = ok && api.halvenTime && api.frelmatTime && api.shimClockReadNs && api.halvenProcessorNs &&
             api.frelmatProcessorNs && api.simReadMemory;
        if (!ok && e.empty()) e = "the timing shims or the simulated interface behind them did not load";
    }
    if (bed == Bed::NullInterface) {
        ok = ok && api.nullSetAnswer && api.nullLastDownload;
        if (!ok && e.empty()) e = halvenPath + " is not the do-nothing interface";
    }
    return ok;
}

std::vector<std::string> callLogLines(const Api &api) {
    int32_t n = api.simCallLog(nullptr, 0);
    std::string text(size_t(n) + 1, '\0');
    api.simCallLog(text.data(), n + 1);
    text.resize(size_t(n));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return lines;
}

std::string benchProfile(int busyMs, int eraseBusyMs, bool realTime) {
    return std::string(R"({
  "drivers": [{"name": "USB", "deviceId": 1}],
  "realTime": )") +
           (realTime ? "true" : "false") + R"(,
  "ecus": [
    {
      "name": "engine-can", "type": "uds", "requestId": "0x7E0", "responseId": "0x7E8",
      "lines": ["C01", "C02"],
      "dids": {"F190": "ascii:WDORNAKSIM0000001"},
      "security": {"seed": "11 22 33 44", "algorithm": "xor", "constant": "0x5A5AA5A5"},
      "download": {"maxBlockLength": 1026, "requireProgrammingSession": true, "requireSecurity": true, "dataFormats": [0]}
    },
    {
      "name": "block-flash", "type": "blockflash", "requestId": "0x750", "responseId": "0x758",
      "lines": ["C01", "C02"], "flashBase": "0x00A04000", "busyMs": )" +
           std::to_string(busyMs) + R"(, "eraseBusyMs": )" + std::to_string(eraseBusyMs) + R"(
    }
  ]
})";
}

Bytes randomBytes(std::size_t count, uint32_t seed) {
    Bytes bytes(count);
    uint64_t state = seed | 1u;
    for (std::size_t i = 0; i < count; ++i) {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        bytes[i] = uint8_t((state * 0x2545F4914F6CDD1DULL) >> 56);
    }
    return bytes;
}

namespace {

void appendRecord(std::string &out, char type, uint32_t address, int addressBytes, const uint8_t *data,
                  std::size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    auto put = [&out](uint8_t b) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    const uint8_t count = uint8_t(addressBytes + length + 1);
    unsigned sum = count;
    out += 'S';
    out += type;
    put(count);
    for (int i = addressBytes - 1; i >= 0; --i) {
        uint8_t b = uint8_t(address >> (8 * i));
        sum += b;
        put(b);
    }
    for (std::size_t i = 0; i < length; ++i) {
        sum += data[i];
        put(data[i]);
    }
    put(uint8_t(~sum & 0xFF));
    out += '\n';
}

}  // namespace

bool writeS3File(const std::string &path, uint32_t address, const Bytes &image) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::string text;
    const char header[] = "dornak bench";
    appendRecord(text, '0', 0, 2, reinterpret_cast<const uint8_t *>(header), sizeof header - 1);
    constexpr std::size_t kRecordData = 32;
    bool ok = true;
    for (std::size_t offset = 0; offset < image.size(); offset += kRecordData) {
        std::size_t n = std::min(kRecordData, image.size() - offset);
        appendRecord(text, '3', uint32_t(address + offset), 4, image.data() + offset, n);
        if (text.size() > (1u << 20)) {
            ok = ok && std::fwrite(text.data(), 1, text.size(), file) == text.size();
            text.clear();
        }
    }
    appendRecord(text, '7', address, 4, nullptr, 0);
    ok = ok && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

int runProgram(const std::vector<std::string> &argv) {
    const host::ProgramOutcome outcome = host::runProgram(argv);
    return outcome.started && !outcome.timedOut ? outcome.exitCode : -1;
}

long statusKiB(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return 0;
}

bool resetPeakMemory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    // The peak now stands close to the memory in use.
    return out.good() && statusKiB("VmHWM") <= statusKiB("VmRSS") + 1024;
}

void appendFigures(const std::string &summaryPath, const std::vector<Figure> &figures) {
    if (summaryPath.empty()) return;
    std::ofstream out(summaryPath, std::ios::app);
    for (const Figure &f : figures) out << f.name << '\t' << f.measured << '\t' << f.goal << '\t' << f.met << '\n';
}

std::string formatNumber(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool selectLine(const Api &api, int32_t line, uint8_t protocolType) {
    int32_t r = api.changeComLine(line);
    if (r == 1) r = api.changeComLine(line);
    if (r != 0) {
        std::cerr << "_changeComLine(" << line << ") returned " << r << "\n";
        return false;
    }
    r = api.bindProtocol(&protocolType, 1);
    if (r != 0) {
        std::cerr << "_bindProtocol(" << int(protocolType) << ") returned " << r << "\n";
        return false;
    }
    return true;
}

bool exchange(const Api &api, const Bytes &addressing, const Bytes &request, Bytes *answer, bool anyAnswer) {
    Bytes buffer(4096);
    int32_t n = api.writeAndRead(addressing.data(), int32_t(addressing.size()), request.data(), int32_t(request.size()),
                                 buffer.data(), int32_t(buffer.size()), 1000);
    if (n <= 0 || (buffer[0] == 0x7F && !anyAnswer)) {
        char first[8];
        std::snprintf(first, sizeof first, "%02X", request[0]);
        std::cerr << "_writeAndRead of a " << request.size() << "-byte request starting " << first << " returned " << n
                  << (n > 0 ? " (a negative answer)" : "") << "\n";
        return false;
    }
    buffer.resize(size_t(n));
    if (answer != nullptr) *answer = std::move(buffer);
    return true;
}

bool unlockForDownload(const Api &api, const Bytes &addressing) {
    Bytes seed;
    if (!exchange(api, addressing, {0x10, 0x02}) || !exchange(api, addressing, {0x27, 0x01}, &seed)) return false;
    if (seed.size() != 6) {
        std::cerr << "security access: a seed of " << seed.size() - 2 << " bytes\n";
        return false;
    }
    const uint8_t constant[4] = {0x5A, 0x5A, 0xA5, 0xA5};
    Bytes key{0x27, 0x02};
    for (int i = 0; i < 4; ++i) key.push_back(uint8_t(seed[size_t(2 + i)] ^ constant[i]));
    return exchange(api, addressing, key);
}

}  // namespace dornak::bench

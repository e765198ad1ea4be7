#include "bench_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#if !defined(_WIN32)
extern char **environ;
#endif

namespace dornak::bench {

namespace {

#if defined(_WIN32)
const char *const kDornakFile = "Dornak.dll";
const char *const kHalvenFile = "Halven.dll";
void *openLibrary(const std::string &path) { return LoadLibraryA(path.c_str()); }
void *librarySymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
std::string loadError() { return "error " + std::to_string(GetLastError()); }
void setEnvironment(const char *name, const char *value) { _putenv_s(name, value != nullptr ? value : ""); }
#else
const char *const kDornakFile = "libdornak.so";
const char *const kHalvenFile = "libhalven.so";
void *openLibrary(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void *librarySymbol(void *library, const char *name) { return dlsym(library, name); }
std::string loadError() { return dlerror(); }
void setEnvironment(const char *name, const char *value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}
#endif

template <typename T>
bool resolve(void *handle, const char *name, T &slot, std::string &error) {
    slot = reinterpret_cast<T>(librarySymbol(handle, name));
    if (slot == nullptr) error += std::string(error.empty() ? "" : ", ") + "no " + name;
    return slot != nullptr;
}

}  // namespace

unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

std::string programDirectory() {
#if defined(_WIN32)
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
#else
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? size_t(n) : 0);
    return path.substr(0, path.find_last_of('/') + 1);
#endif
}

std::string outDirectory() { return programDirectory() + "../out/"; }

std::string tempDirectory() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

bool loadApi(Api &api, const std::string &profileJson, bool realTime) {
    // The trace would append a line per call to a file: off, as are the
    // memory dump and the library's debug output.
    setEnvironment("HALVEN_SIM_TRACE", nullptr);
    setEnvironment("HALVEN_SIM_MEMORY_OUT", nullptr);
    setEnvironment("DORNAK_DEBUG_OUTPUT", nullptr);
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

    const std::string dornakPath = outDirectory() + kDornakFile;
    void *dornak = openLibrary(dornakPath);
    if (dornak == nullptr) {
        api.error = std::string("cannot load ") + dornakPath + ": " + loadError();
        return false;
    }
    // The same file as the library loads from its own folder, so the same
    // loaded object and the same simulated device.
    const std::string halvenPath = outDirectory() + kHalvenFile;
    void *halven = openLibrary(halvenPath);
    if (halven == nullptr) {
        api.error = std::string("cannot load ") + halvenPath + ": " + loadError();
        return false;
    }
    std::string &e = api.error;
    bool ok = resolve(dornak, "_openSession", api.openSession, e) & resolve(dornak, "_closeSession", api.closeSession, e) &
              resolve(dornak, "_getVersion", api.getVersion, e) &
              resolve(dornak, "_getAnalogicData", api.getAnalogicData, e) &
              resolve(dornak, "_changeComLine", api.changeComLine, e) &
              resolve(dornak, "_bindProtocol", api.bindProtocol, e) &
              resolve(dornak, "_performInit", api.performInit, e) &
              resolve(dornak, "_writeAndRead", api.writeAndRead, e) &
              resolve(dornak, "_performTransferData", api.performTransferData, e) &
              resolve(dornak, "_getOperationStatus", api.getOperationStatus, e) &
              resolve(dornak, "_getOperationResult", api.getOperationResult, e) &
              resolve(halven, "_HvCheckLink", api.hvCheckLink, e) & resolve(halven, "_HvPostCommand", api.hvPostCommand, e) &
              resolve(halven, "_HvFetchResult", api.hvFetchResult, e) &
              resolve(halven, "_HvDetachEcu", api.hvDetachEcu, e) & resolve(halven, "_HvAttachEcu", api.hvAttachEcu, e) &
              resolve(halven, "_HvLoadProtocolFile", api.hvLoadProtocolFile, e) &
              resolve(halven, "HvSimCallLog", api.simCallLog, e) &
              resolve(halven, "HvSimClearCallLog", api.simClearCallLog, e) &
              resolve(halven, "HvSimState", api.simState, e) & resolve(halven, "HvSimReadMemory", api.simReadMemory, e);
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
  "realTime": )") + (realTime ? "true" : "false") + R"(,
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

#if !defined(_WIN32)
int runProgram(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
#endif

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
        std::cerr << "_writeAndRead of a " << request.size() << "-byte request starting " << first << " returned "
                  << n << (n > 0 ? " (a negative answer)" : "") << "\n";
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

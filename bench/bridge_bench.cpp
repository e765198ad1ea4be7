// The bridge's costs, measured by one program built twice: as a 32-bit host
// on Dornak.dll in-process and as a 64-bit host on Dornak64.dll through the
// bridge. bridge/bench.sh runs both side by side under Wine and compares.
//
//   bridge_bench --library=PATH calls N     N _writeAndRead calls on line 17,
//                                           type 3: "calls <µs per call> <result>"
//   bridge_bench --library=PATH flash IMAGE the converted-file download of IMAGE,
//                                           polled each millisecond, as a host
//                                           does: "flash <s> <µs per poll> <polls> <result>"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dornak.h"
#include "host_os.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Api {
    decltype(&_openSession) openSession;
    decltype(&_closeSession) closeSession;
    decltype(&_changeComLine) changeComLine;
    decltype(&_bindProtocol) bindProtocol;
    decltype(&_writeAndRead) writeAndRead;
    decltype(&_performTransferData) performTransferData;
    decltype(&_getOperationStatus) getOperationStatus;
};

bool load(const std::string &path, Api &api) {
    std::string error;
    void *library = dornak::host::openLibrary(path, &error);
    if (library == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return false;
    }
#define DORNAK_BENCH_SYMBOL(member, name) \
    api.member = reinterpret_cast<decltype(api.member)>(dornak::host::librarySymbol(library, #name));
    DORNAK_BENCH_SYMBOL(openSession, _openSession)
    DORNAK_BENCH_SYMBOL(closeSession, _closeSession)
    DORNAK_BENCH_SYMBOL(changeComLine, _changeComLine)
    DORNAK_BENCH_SYMBOL(bindProtocol, _bindProtocol)
    DORNAK_BENCH_SYMBOL(writeAndRead, _writeAndRead)
    DORNAK_BENCH_SYMBOL(performTransferData, _performTransferData)
    DORNAK_BENCH_SYMBOL(getOperationStatus, _getOperationStatus)
#undef DORNAK_BENCH_SYMBOL
    return api.openSession != nullptr && api.getOperationStatus != nullptr;
}

const uint8_t kAddressing[] = {0xE0, 0x07, 0xE8, 0x07};  // 0x7E0 / 0x7E8, low byte first
const uint8_t kTesterPresent[] = {0x3E, 0x00};

int32_t exchange(const Api &api) {
    uint8_t answer[64];
    return api.writeAndRead(kAddressing, 4, kTesterPresent, 2, answer, sizeof answer, 1000);
}

bool openLine(const Api &api) {
    const uint8_t type3 = 3;
    return api.openSession() >= 0 && api.changeComLine(17) == 0 && api.bindProtocol(&type3, 1) == 0;
}

int calls(const Api &api, int count) {
    if (!openLine(api)) return 2;
    int32_t result = 0;
    for (int i = 0; i < 200; ++i) result = exchange(api);  // warm-up: connections, caches
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) result = exchange(api);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / count;
    std::printf("calls %.3f %d\n", us, int(result));
    api.closeSession();
    return 0;
}

int flash(const Api &api, const std::string &image) {
    if (!openLine(api) || exchange(api) <= 0) return 2;
    const auto started = Clock::now();
    DORNAK_OPERATION operation = api.performTransferData(nullptr, 0, image.c_str());
    if (operation == nullptr) return 3;
    int32_t status = DORNAK_OPERATION_RUNNING, progress = 0, value = 0;
    long polls = 0;
    double pollUs = 0;
    while (status == DORNAK_OPERATION_RUNNING) {
        const auto before = Clock::now();
        value = api.getOperationStatus(operation, &status, &progress);
        pollUs += std::chrono::duration<double, std::micro>(Clock::now() - before).count();
        ++polls;
        if (status == DORNAK_OPERATION_RUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("flash %.4f %.3f %ld %d\n", seconds, pollUs / double(polls), polls, int(value));
    api.closeSession();
    return value == 12 && status == DORNAK_OPERATION_DONE ? 0 : 4;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || std::strncmp(argv[1], "--library=", 10) != 0) {
        std::fprintf(stderr, "usage: bridge_bench --library=PATH calls N | flash IMAGE\n");
        return 1;
    }
    Api api{};
    if (!load(argv[1] + 10, api)) return 1;
    if (std::strcmp(argv[2], "calls") == 0) return calls(api, std::atoi(argv[3]));
    if (std::strcmp(argv[2], "flash") == 0) return flash(api, argv[3]);
    return 1;
}

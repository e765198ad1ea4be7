#include "scenarios.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <iostream>
#include <thread>

namespace dornak::bench {

const Bytes kUdsAddressing{0xE0, 0x07, 0xE8, 0x07};
const Bytes kBlockAddressing{0x50, 0x07, 0x58, 0x07};
const uint8_t kVinRequest[3] = {0x22, 0xF1, 0x90};

Api api;
std::string smallImage;
Mode mode = Mode::None;
DORNAK_OPERATION operation = nullptr;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string imagePath(const char *what) {
    return tempDirectory() + "dornak_bench_" + std::to_string(processId()) + "_" + what + ".s19";
}

bool setUpPollingHost() {
    if (!loadApi(api, benchProfile(20, 40, false), false)) {
        std::cerr << "loading: " << api.error << "\n";
        return false;
    }
    int32_t r = api.openSession();
    if (r < 0) {
        std::cerr << "_openSession returned " << r << "\n";
        return false;
    }
    // 8 KiB: a block transfer of it lasts about a second with the
    // block-flash ECU busy 20 ms for each frame.
    smallImage = imagePath("8k");
    if (!writeS3File(smallImage, 0x00010000, randomBytes(8192, 7))) {
        std::cerr << "cannot write " << smallImage << "\n";
        return false;
    }
    return true;
}

namespace {
// The answer of 22 F1 90 as an interface gives it: a 5-byte header (one
// frame, sender, 0, data at offset 00 05) and 62 F1 90 with the VIN.
Bytes vinAnswer() {
    Bytes answer{0x01, 0xE8, 0x00, 0x00, 0x05, 0x62, 0xF1, 0x90};
    for (char c : std::string("WDORNAKSIM0000001")) answer.push_back(uint8_t(c));
    return answer;
}
}  // namespace

bool setUpNullHost(Api &a) {
    if (!loadApi(a, Bed::NullInterface, benchProfile(0, 0, false), false)) {
        std::cerr << "loading: " << a.error << "\n";
        return false;
    }
    const Bytes answer = vinAnswer();
    a.nullSetAnswer(221, 1, kVinRequest, 3, answer.data(), int32_t(answer.size()));
    if (a.openSession() < 0 || !selectLine(a, 17, 3) ||
        !exchange(a, kUdsAddressing, Bytes(kVinRequest, kVinRequest + 3))) {
        std::cerr << "the library did not get the VIN through the do-nothing interface\n";
        return false;
    }
    return true;
}

bool apiMutexHeld() {
    alignas(8) uint8_t value[16];
    return api.getAnalogicData(3, value) == DORNAK_BUSY;
}

namespace {
int32_t pollStatus(DORNAK_OPERATION handle, int32_t &status) {
    int32_t progress = 0;
    status = 0;
    return api.getOperationStatus(handle, &status, &progress);
}
}  // namespace

int32_t pollOnce(int32_t *value) {
    int32_t status = 0, progress = 0;
    int32_t v = api.getOperationStatus(operation, &status, &progress);
    if (value != nullptr) *value = v;
    return status;
}

bool waitTransferEnd() {
    if (mode != Mode::BlockRunning || operation == nullptr) return true;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int32_t status = 1;
    int32_t value = 0;
    while ((value = pollStatus(operation, status)) >= 0 && status == 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    operation = nullptr;
    mode = Mode::None;
    if (status == 1)
        std::cerr << "the block transfer did not end within a minute\n";
    else if (status != 2)
        std::cerr << "the block transfer ended with status " << status << ", value " << value << "\n";
    return status != 1;
}

bool startBlockTransfer() {
    operation = api.performTransferData(nullptr, 0, smallImage.c_str());
    if (operation == nullptr) {
        std::cerr << "_performTransferData gave no handle\n";
        return false;
    }
    // Progress shows that the worker is inside the transfer, which holds the
    // API mutex throughout; probing the mutex before that (with a locking
    // call) could take it just when the transfer tries it, and make it fail.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int32_t status = 0, progress = 0;
        int32_t value = api.getOperationStatus(operation, &status, &progress);
        if (status == 1 && progress > 0 && apiMutexHeld()) return true;
        if (status != 1 || Clock::now() > deadline) {
            std::cerr << "the block transfer never held the API mutex (status " << status << ", value " << value
                      << ")\n";
            operation = nullptr;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

bool enterMode(Mode wanted) {
    if (mode == wanted) return true;
    if (!waitTransferEnd()) return false;
    mode = Mode::None;
    operation = nullptr;
    switch (wanted) {
    case Mode::Uds:
        if (!selectLine(api, 17, 3) || !exchange(api, kUdsAddressing, Bytes(kVinRequest, kVinRequest + 3)))
            return false;
        break;
    case Mode::IdleEnded: {
        // A converted-file download: it ends with result bytes waiting, so
        // polling keeps it.
        if (!selectLine(api, 17, 3) || !exchange(api, kUdsAddressing, {0x3E, 0x00})) return false;
        operation = api.performTransferData(nullptr, 0, smallImage.c_str());
        int32_t status = 1, value = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (operation != nullptr && (value = pollStatus(operation, status)) >= 0 && status == 1 &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (operation == nullptr || status != 2 || value <= 0) {
            std::cerr << "the converted-file download ended with status " << status << ", value " << value << "\n";
            return false;
        }
        break;
    }
    case Mode::BlockRunning:
        if (!selectLine(api, 17, 14) || !exchange(api, kBlockAddressing, {0x3E, 0x00}, nullptr, true) ||
            !startBlockTransfer())
            return false;
        break;
    case Mode::None:
        break;
    }
    mode = wanted;
    return true;
}

bool writeAndReadOnce(const Api &a) {
    uint8_t answer[256];
    return a.writeAndRead(kUdsAddressing.data(), 4, kVinRequest, 3, answer, sizeof answer, kTimeoutMs) ==
           kVinAnswerLength;
}

bool entryPointsOnce(const Api &a) {
    static const halven::CommandRecord record{221, 1, halven::kCommandMarker, 0, kTimeoutMs, 3};
    uint8_t answer[256];
    halven::ErrorInfo error{};
    a.hvCheckLink(&error);
    halven::CommandStatus status{0, 3, 0};
    a.hvPostCommand(1, &record, &status, kVinRequest);
    if (status.resultLength != 5 + kVinAnswerLength || status.resultLength > sizeof answer) return false;
    return a.hvFetchResult(1, int32_t(status.resultLength), answer, &error) != 0;
}

Bytes readFilePlain(const std::string &path) {
    Bytes bytes;
#if defined(_WIN32)
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size{};
    DWORD n = 0;
    if (GetFileSizeEx(file, &size) != 0 && size.QuadPart > 0) {
        bytes.resize(size_t(size.QuadPart));
        if (ReadFile(file, bytes.data(), DWORD(bytes.size()), &n, nullptr) == 0 || n != bytes.size()) bytes.clear();
    }
    CloseHandle(file);
#else
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.resize(size_t(info.st_size));
        if (read(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) bytes.clear();
    }
    close(fd);
#endif
    return bytes;
}

bool performInitOnce(const Api &a) {
    return a.performInit(kUdsAddressing.data(), int32_t(kUdsAddressing.size()), nullptr, 0) == DORNAK_BUSY;
}

bool initEntryPointsOnce(const Api &a) {
    const Bytes configuration = readFilePlain(a.folder + "C_Lodge.68k");
    const Bytes protocol = readFilePlain(a.folder + "P_Delta.pro");
    uint8_t attachRecord[12] = {};
    halven::ErrorInfo error{};
    a.hvDetachEcu(1);
    a.hvAttachEcu(2, 1, attachRecord);
    a.hvCheckLink(&error);
    bool ok = a.hvLoadProtocolFile(1, 5, configuration.data(), int32_t(configuration.size()), &error) != 0;
    ok = a.hvLoadProtocolFile(1, 22, protocol.data(), int32_t(protocol.size()), &error) != 0 && ok;
    return ok && !configuration.empty() && !protocol.empty();
}

bool getVersionOnce(const Api &a) { return a.getVersion() == 322; }

bool checkInitDownloads(const Api &a) {
    const bool init = performInitOnce(a);
    if (!init || a.nullLastDownload(5) != int32_t(readFilePlain(a.folder + "C_Lodge.68k").size()) ||
        a.nullLastDownload(22) != int32_t(readFilePlain(a.folder + "P_Delta.pro").size())) {
        std::cerr << "_performInit under type 3 did not end in -2 or did not download C_Lodge.68k and P_Delta.pro\n";
        return false;
    }
    return true;
}

}  // namespace dornak::bench

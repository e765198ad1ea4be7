// The simulated interface's parsers of downloaded files: the interface
// configuration, the K-line protocol file and the CAN protocol file, each
// over the same arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "protocol_files.h"

using namespace dornak::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    const uint8_t *bytes = file.empty() ? nullptr : file.data();
    auto line = parseLineConfiguration(bytes, file.size());
    if (auto *error = std::get_if<FileError>(&line); error != nullptr && error->code != 40 && error->code != 41)
        std::abort();
    auto kline = parseKLineProtocol(bytes, file.size());
    if (auto *error = std::get_if<FileError>(&kline); error != nullptr && error->code != 40) std::abort();
    auto can = parseCanProtocol(bytes, file.size());
    if (auto *error = std::get_if<FileError>(&can); error != nullptr && error->code != 40) std::abort();
    return 0;
}

#include "keys.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "host_os.h"

namespace dornak::cli {

namespace {

uint32_t seedValue(const Bytes &seed) {
    uint32_t value = 0;
    for (uint8_t b : seed) value = value << 8 | b;
    return value;
}

Bytes keyBytes(uint32_t value, std::size_t width) {
    Bytes key(width);
    for (std::size_t i = 0; i < width; ++i) key[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    return key;
}

void checkSeed(const Bytes &seed) {
    if (seed.empty() || seed.size() > 4)
        throw std::runtime_error("the seed has " + std::to_string(seed.size()) +
                                 " bytes; the built-in algorithms take 1 to 4 (use --key-command for others)");
}

void setLevelVariable(int level) { host::setEnvironment("DORNAK_SECURITY_LEVEL", std::to_string(level)); }

Bytes runKeyCommand(const std::string &command, const Bytes &seed, int level) {
    const std::string seedHex = toHex(seed.data(), seed.size(), "");
    // The seed is formatted here as hex digits only, so it cannot change
    // what the user's command line does.
    std::string line = command + " " + seedHex;
    setLevelVariable(level);
    std::fflush(nullptr);
    std::string output;
    int status = -1;
    if (!host::runShellCommand(line, output, status))
        throw std::runtime_error("cannot start the key command \"" + command + "\"");
    if (status != 0)
        throw std::runtime_error("the key command \"" + command + "\" exited with status " + std::to_string(status));
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
        output.pop_back();
    auto key = parseHex(output);
    if (!key)
        throw std::runtime_error("the key command \"" + command + "\" printed \"" + output.substr(0, 80) +
                                 "\", not a key in hex");
    return *key;
}

}  // namespace

Bytes xorKey(const Bytes &seed, uint32_t constant) {
    std::size_t n = std::min<std::size_t>(seed.size(), 4);
    uint32_t mask = n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
    return keyBytes((seedValue(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n))) ^ constant) & mask,
                    n);
}

Bytes addKey(const Bytes &seed, uint32_t constant) {
    std::size_t n = std::min<std::size_t>(seed.size(), 4);
    uint32_t mask = n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
    uint32_t value = seedValue(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    return keyBytes((value + (constant & mask)) & mask, n);
}

Bytes computeKey(const KeyMethod &method, const Bytes &seed, int level) {
    switch (method.algorithm) {
    case KeyAlgorithm::Xor:
        checkSeed(seed);
        return xorKey(seed, method.constant);
    case KeyAlgorithm::Add:
        checkSeed(seed);
        if (method.seedWidth != 0 && static_cast<std::size_t>(method.seedWidth) != seed.size())
            throw std::runtime_error("the ECU's seed has " + std::to_string(seed.size()) +
                                     " bytes, the add algorithm was given a width of " +
                                     std::to_string(method.seedWidth));
        return addKey(seed, method.constant);
    case KeyAlgorithm::Command:
        return runKeyCommand(method.command, seed, level);
    }
    return {};
}

std::string describeKey(const KeyMethod &method) {
    char constant[16];
    std::snprintf(constant, sizeof constant, "%08X", method.constant);
    switch (method.algorithm) {
    case KeyAlgorithm::Xor:
        return std::string("xor ") + constant;
    case KeyAlgorithm::Add:
        return std::string("add ") + constant +
               (method.seedWidth != 0 ? " width " + std::to_string(method.seedWidth) : std::string());
    case KeyAlgorithm::Command:
        return "command \"" + method.command + "\"";
    }
    return "";
}

}  // namespace dornak::cli

// Security-access keys: the built-in algorithms and a key from the user's own
// program, so a seed-and-key routine plugs in without code.
#pragma once

#include <cstdint>
#include <string>

#include "helpers.h"

namespace dornak::cli {

enum class KeyAlgorithm { Xor, Add, Command };

struct KeyMethod {
    KeyAlgorithm algorithm = KeyAlgorithm::Xor;
    uint32_t constant = 0;
    int seedWidth = 0;    // add: bytes of the seed; 0 takes the seed's own length
    std::string command;  // Command: run with the seed in hex as its last argument
};

// key = seed XOR constant, the constant cut to the seed's width keeping its
// low bytes; most significant byte first. Seeds of up to 4 bytes.
Bytes xorKey(const Bytes &seed, uint32_t constant);
// key = (seed + constant) modulo 2^(8 * width), same byte order and cut.
Bytes addKey(const Bytes &seed, uint32_t constant);

// The key for the seed. The command form runs `COMMAND SEED` through the
// shell (SEED as upper-case hex without blanks, the level in the environment
// variable DORNAK_SECURITY_LEVEL) and reads the key as hex from its standard
// output. Throws std::runtime_error naming what went wrong.
Bytes computeKey(const KeyMethod &method, const Bytes &seed, int level);

// The method for messages: "xor 5A5AA5A5", "add 01020304", "command \"...\"".
std::string describeKey(const KeyMethod &method);

}  // namespace dornak::cli

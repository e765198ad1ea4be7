#include "ecu/ecu.h"

namespace dornak::sim {

// "xor": key = seed XOR constant; "add": key = seed + constant (modulo the
// seed width); "none": key = seed. The constant is cut to the seed width,
// keeping its low bytes.
Bytes Ecu::expectedKey(const Bytes &seed) const {
    std::size_t n = seed.size();
    uint32_t value = readBe(seed.data(), n);
    uint32_t mask = n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
    uint32_t constant = profile_.keyConstant & mask;
    uint32_t key = value;
    if (profile_.keyAlgorithm == "xor")
        key = value ^ constant;
    else if (profile_.keyAlgorithm == "add")
        key = (value + constant) & mask;
    Bytes out;
    appendBe(out, key, n);
    return out;
}

bool Ecu::acceptKey(uint8_t sid, const Bytes &request, Bytes &refusal) {
    Bytes key(request.begin() + 2, request.end());
    Bytes expected = expectedKey(*seedSent_);
    seedSent_.reset();
    if (key != expected) {
        ++failedAttempts_;
        refusal = negative(
            sid, failedAttempts_ >= profile_.maxKeyAttempts ? wire::kNrcExceedNumberOfAttempts : wire::kNrcInvalidKey);
        return false;
    }
    unlocked_ = true;
    failedAttempts_ = 0;
    return true;
}

}  // namespace dornak::sim

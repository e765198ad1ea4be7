// The simulated interface's profile parser (HALVEN_SIM_PROFILE, HvSimLoadProfile):
// a JSON text of ECUs, their services and timings. A text it refuses must
// come with a reason.
//
// Input: a profile (JSON text).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    auto profile = dornak::sim::parseProfile(std::string(reinterpret_cast<const char *>(data), size), error);
    if (!profile && error.empty()) std::abort();
    return 0;
}

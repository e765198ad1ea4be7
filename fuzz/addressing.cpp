// Addressing records of _writeAndRead (the preparation with its downloads and
// storeAddressing, the line switch of type 8) and of the exchanges that
// follow, under every protocol type; the fake's answer is fuzzed too.
//
// Input: type selector; the addressing record (length byte, bytes); the
// request (length byte, bytes); a second addressing record; the rest is the
// answer of every command.
#include <cstdint>
#include <vector>

#include "api_session.h"
#include "fuzz_input.h"

using namespace dornak;
using namespace dornak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    ApiSession session;
    const int32_t type = 1 + input.byte() % 14;
    if (!bindDefault(type)) return 0;
    const std::vector<uint8_t> addressing = input.sizedBytes();
    const std::vector<uint8_t> request = input.sizedBytes();
    const std::vector<uint8_t> second = input.sizedBytes();
    test::fake().defaultAnswer = {0, 1, input.rest()};

    if (!isCanType(type) && !addressing.empty()) initKLine(addressing[0]);
    uint8_t answer[255];
    _writeAndRead(orNull(addressing), lengthOf(addressing), orNull(request), lengthOf(request), answer, sizeof answer,
                  500);
    // Another record on the same line: a changed addressing prepares again.
    _writeAndRead(orNull(second), lengthOf(second), orNull(request), lengthOf(request), nullptr, 0, 500);
    _broadcast(orNull(second), lengthOf(second), orNull(request), lengthOf(request), 500);
    return 0;
}

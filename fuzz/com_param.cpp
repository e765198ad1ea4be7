// Line-parameter values of _changeComParam under the protocol types that take
// parameters, then an exchange that applies them (parameter 1, 3 and 4 into
// the CAN protocol file, parameter 2 as its one-shot command, parameter 5 as
// the exchange mode).
//
// Input: type selector; then up to eight parameters, each a number byte, a
// length byte (as the host gives it, at most the bytes that follow) and the
// value bytes; the rest is the exchange's answer.
#include <cstdint>
#include <vector>

#include "api_session.h"
#include "fuzz_input.h"

using namespace dornak;
using namespace dornak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    ApiSession session;
    static const int32_t types[] = {3, 12, 6, 1, 7, 14};
    const int32_t type = types[input.byte() % (sizeof types / sizeof types[0])];
    if (!bindDefault(type)) return 0;

    const int count = input.byte() % 9;
    for (int i = 0; i < count && input.remaining() > 0; ++i) {
        const int32_t number = int32_t(int8_t(input.byte()));
        const std::vector<uint8_t> value = input.sizedBytes();
        _changeComParam(number, orNull(value), lengthOf(value));
    }
    test::fake().defaultAnswer = {0, 1, input.rest()};

    const uint8_t address = 0x10;
    const uint8_t canAddressing[] = {0xE0, 0x07, 0xE8, 0x07, 0x00, 0x00};
    const uint8_t request[] = {0x22, 0xF1, 0x90};
    uint8_t answer[255];
    if (isCanType(type)) {
        _writeAndRead(canAddressing, sizeof canAddressing, request, sizeof request, answer, sizeof answer, 500);
    } else {
        initKLine(address);
        _writeAndRead(&address, 1, request, sizeof request, answer, sizeof answer, 500);
    }
    return 0;
}

// exchangeFrame under every protocol type with the fake's scripted answer as
// the fuzz input: status pair, result bytes, buffer capacity, exchange mode.
//
// Input: protocol type, type7ModeByte, exchange mode (param5Data[0]),
// addressing byte, status selector, capacity (signed 16-bit), request (length
// byte, bytes), then the answer's result bytes (the rest).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fake_halven.h"
#include "frames/exchange.h"
#include "fuzz_input.h"
#include "line/comline.h"
#include "shared_line.h"

using namespace dornak;
using namespace dornak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    CComLine *line = &sharedLine(Interface::Fake);
    test::FakeHalven &fake = test::fake();
    fake.answers.clear();
    fake.posted.clear();
    fake.calls.clear();
    line->protocolType = input.byte() % 16;
    line->type7ModeByte = input.byte() % 4;
    line->param5Data[0] = input.byte();
    const uint8_t addressing = input.byte();
    const uint8_t status = input.byte();
    // Success, the no-answer codes and others, with or without the flag.
    static const uint16_t codes[] = {1, 3, 4, 129, 130, 209, 212, 216, 2, 30};
    const uint16_t errorPresent = status & 0x80 ? 1 : 0;
    const uint16_t errorCode = codes[(status & 0x7F) % (sizeof codes / sizeof codes[0])];
    const int32_t capacity = input.int16();
    const std::vector<uint8_t> request = input.sizedBytes();
    fake.answers.push_back({errorPresent, errorCode, input.rest()});

    const size_t bytes = capacity > 0 ? size_t(capacity) : 0;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]());
    const bool noBuffer = (status & 0x40) != 0;
    const int32_t r = exchangeFrame(*line, &addressing, orNull(request), lengthOf(request),
                                    noBuffer ? nullptr : buffer.get(), capacity, 500);
    if (!noBuffer && r > 0 && r > capacity) std::abort();
    return 0;
}

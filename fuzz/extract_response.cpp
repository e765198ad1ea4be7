// extractResponse over arbitrary answers under every protocol type, both
// extraction kinds (and others), a buffer of any capacity or none. Beyond the
// sanitizers it checks that a count never exceeds the capacity and that no
// byte past the count is written.
//
// Input: protocol type, kind selector, ecuAddress, flags (bit 0 initRunning,
// bit 1 five-baud, bit 2 no buffer, bit 3 no answer pointer), capacity
// (signed 16-bit), then the answer (the rest).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "frames/transport.h"
#include "fuzz_input.h"
#include "line/comline.h"
#include "shared_line.h"

using namespace dornak;
using namespace dornak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    CComLine *line = &sharedLine(Interface::None);
    line->protocolType = input.byte() % 16;
    const uint8_t kindSelector = input.byte();
    const int32_t kind = kindSelector < 0xF0 ? (kindSelector & 1 ? 5 : 3) : int32_t(kindSelector & 0x0F);
    line->ecuAddress = input.byte();
    const uint8_t flags = input.byte();
    line->initRunning = flags & 1;
    line->initKind = flags & 2 ? 2 : 1;
    const bool noBuffer = (flags & 4) != 0;
    const bool noAnswer = (flags & 8) != 0;
    const int32_t capacity = input.int16();
    const std::vector<uint8_t> answer = input.rest();

    constexpr uint8_t kUntouched = 0xA5;
    // A buffer of exactly the capacity; of no bytes at all for a capacity of
    // 0 or less, so that any write into it is caught.
    const size_t bytes = capacity > 0 ? size_t(capacity) : 0;
    std::unique_ptr<uint8_t[]> storage(new uint8_t[bytes]);
    std::vector<uint8_t> buffer(bytes, kUntouched);
    std::copy(buffer.begin(), buffer.end(), storage.get());
    uint8_t *target = noBuffer ? nullptr : storage.get();
    const int32_t r =
        extractResponse(kind, noAnswer ? nullptr : orNull(answer), lengthOf(answer), *line, target, capacity);
    std::copy(storage.get(), storage.get() + bytes, buffer.begin());
    if (r < -10) std::abort();
    if (target != nullptr && r > 0) {
        if (r > capacity) std::abort();
        for (size_t i = size_t(r); i < buffer.size(); ++i)
            if (buffer[i] != kUntouched) std::abort();
    }
    // Under type 5 blocks that fitted are kept when a later one did not.
    if (target != nullptr && r < 0 && line->protocolType != 5)
        for (uint8_t b : buffer)
            if (b != kUntouched) std::abort();
    return 0;
}

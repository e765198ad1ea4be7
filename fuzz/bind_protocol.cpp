// The binding record of _bindProtocol on every kind of line, then an
// initialisation and an exchange, so that the bound timing values and baud
// rate go into the protocol files that are prepared and downloaded.
//
// Input: line selector, then the binding record (the rest).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api_session.h"
#include "fuzz_input.h"
#include "line/comline.h"

using namespace dornak;
using namespace dornak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    ApiSession session;
    const int32_t line = lineNumber(input.byte());
    const std::vector<uint8_t> record = input.rest();

    _changeComLine(line);
    const int32_t bound = _bindProtocol(orNull(record), lengthOf(record));
    if (bound != 0) return 0;
    const CComLine *context = state().line.get();
    if (context == nullptr || context->protocolType < 1 || context->protocolType > 14) std::abort();

    const uint8_t address = 0x10;
    initKLine(address);
    const uint8_t canAddressing[] = {0xE0, 0x07, 0xE8, 0x07, 0x00, 0x00, 0x00, 0x00};
    const uint8_t request[] = {0x3E, 0x00};
    uint8_t answer[64];
    if (isCanType(context->protocolType))
        _writeAndRead(canAddressing, sizeof canAddressing, request, sizeof request, answer, sizeof answer, 500);
    else
        _writeAndRead(&address, 1, request, sizeof request, answer, sizeof answer, 500);
    return 0;
}

// A fresh library state for each fuzz input: process attach, the fake
// communication library installed and an open session on a ready interface;
// process detach at the end. The same reset as the unit-test fixture.
#pragma once

#include <cstdint>
#include <vector>

#include "core/library_state.h"
#include "dornak.h"
#include "fake_halven.h"
#include "halven/halven_loader.h"
#include "line/comline.h"
#include "platform/platform.h"

namespace dornak::fuzz {

class ApiSession {
public:
    ApiSession() {
        processAttach(platform::ownModuleHandle());
        test::fake().reset();
        test::fake().install();
        state().sessionOpen = 1;
        state().interfaceReady = 1;
        state().halvenLoader->devicePrepared = 1;
    }
    ~ApiSession() {
        processDetach(false);
        state().initRequested = 0;
        test::fake().reset();
    }
    ApiSession(const ApiSession &) = delete;
    ApiSession &operator=(const ApiSession &) = delete;
};

// Line numbers worth selecting: every CAN and K-line number of the tables and
// two that are in neither.
inline int32_t lineNumber(uint8_t selector) {
    static const int32_t lines[] = {17, 57, 18, 58, 47, 48, 2,  6,  7,  9,  10, 11, 12,
                                    13, 14, 31, 33, 37, 38, 39, 41, 42, 43, 0,  5};
    return lines[selector % (sizeof lines / sizeof lines[0])];
}

// A CAN line for the CAN types, a K-line for the others.
inline int32_t lineFor(int32_t protocolType) {
    return protocolType == 3 || (protocolType >= 7 && protocolType <= 14) ? 17 : 7;
}

// A valid binding record of the type with default timing (fast
// initialisation on a K-line).
inline std::vector<uint8_t> bindingFor(int32_t protocolType) {
    if (protocolType == 1 || protocolType == 4 || protocolType == 5 || protocolType == 6)
        return {uint8_t(protocolType), 0};
    return {uint8_t(protocolType)};
}

// Selects the line and binds the type; true when both worked.
inline bool bindDefault(int32_t protocolType) {
    if (_changeComLine(lineFor(protocolType)) != 0) return false;
    const std::vector<uint8_t> record = bindingFor(protocolType);
    return _bindProtocol(record.data(), int32_t(record.size())) == 0;
}

// Initialises a K-line ECU at the address so that exchanges may follow.
inline void initKLine(uint8_t address) {
    const uint8_t request[] = {address};
    uint8_t answer[64];
    _performInit(request, 1, answer, sizeof answer);
}

}  // namespace dornak::fuzz

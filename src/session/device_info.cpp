// The library's version, the interface's firmware version and the analogue
// measurement.
#include <cstring>

#include "core/cause.h"
#include "core/entry.h"
#include "core/library_state.h"
#include "dornak.h"
#include "frames/transport.h"
#include "halven/halven_loader.h"
#include "session/device_info.h"
#include "session/link.h"

namespace dornak {

// The decimal value of the first three characters, stopping at the first
// non-digit: "322.0.0.0" gives 322, "7.1.0" 7, "1234.5" 123, "" 0.
int32_t versionNumber(const char *text) {
    int32_t value = 0;
    for (int i = 0; i < 3 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Fills the 50-byte buffer with the product version text of the file, cut
// to 49 characters and zero-terminated; leaves it untouched when the file
// has none.
void readProductVersion(const std::string &path, char (&buffer)[50]) {
    std::string text = platform::productVersion(path);
    if (text.empty()) return;
    size_t n = text.size() < sizeof buffer - 1 ? text.size() : sizeof buffer - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

int32_t readAnalogValue(void *destination, int32_t kind) {
    LibraryState &s = state();
    HalvenLoader *loader = getHalvenLoader();
    if (s.interfaceReady == 0 && loader != nullptr && loader->_HvInitInterface != nullptr) {
        halven::ErrorInfo error{};
        s.interfaceReady = loader->_HvInitInterface(&error) != 0 ? 1 : 0;
    }
    int32_t r = checkLinkAndRecover();
    if (r != result::kOk) return r;
    loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvReadVoltage == nullptr) return result::kBusy;
    halven::ErrorInfo error{};
    (void)loader->_HvReadVoltage(kind, destination, &error);  // judged by the error record
    int32_t e = evaluateStatus(error.errorPresent, error.errorCode);
    return e == result::kOk ? 0 : e;
}

}  // namespace dornak

using namespace dornak;

extern "C" DORNAK_API int32_t DORNAK_CALL _getVersion(void) {
    char version[50] = {};
    std::string path = state().modulePath;  // absolute, found at attach
    if (path.size() > 255) path.resize(255);
    readProductVersion(path, version);
    return versionNumber(version);
}

extern "C" DORNAK_API int32_t DORNAK_CALL _getFirmwareVersion(uint8_t *buffer, int32_t capacity) {
    LibraryState &s = state();
    s.lineSelected = 0;
    s.protocolBound = 0;
    ApiGuard guard;
    if (auto refusal = guard.enter({})) return *refusal;
    // Again under the lock: a line selection that set the flags after the
    // clearing above, before this call got the lock, is invalidated too.
    s.lineSelected = 0;
    s.protocolBound = 0;
    HalvenLoader *loader = getHalvenLoader();
    if (loader == nullptr || loader->_HvGetInterfaceInfo == nullptr) return result::kLibraryMissing;
    uint8_t answer[7] = {};
    halven::ErrorInfo error{};
    if (loader->_HvGetInterfaceInfo(0, halven::kInfoFirmware, answer, sizeof answer, &error) == 0) {
        return error.errorCode == halven::kErrorUnreachable ? result::kUnreachable : result::kInterfaceFailure;
    }
    // A null buffer has no room at all: the same answer as a small one.
    if (capacity < 6 || buffer == nullptr) return result::kBufferTooSmall;
    std::memcpy(buffer, answer, 6);
    return 6;
}

extern "C" DORNAK_API int32_t DORNAK_CALL _getAnalogicData(int32_t kind, void *destination) {
    // The communication library writes the value there: refused before
    // anything else, the re-open step's calls included.
    if (destination == nullptr) {
        causeLine("refused (-8): no destination for the measured value");
        return result::kBadRequest;
    }
    ApiGuard guard;
    if (auto refusal = guard.enter({})) return *refusal;
    if (kind != 3 && kind != 4 && kind != 6) return result::kUnknownMeasurement;
    return readAnalogValue(destination, kind);
}

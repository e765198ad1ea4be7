// Not built yet: starts no operation. Delete this file when the function is
// implemented.
#include "dornak.h"

extern "C" DORNAK_API DORNAK_OPERATION DORNAK_CALL _performTransferData(const uint8_t *, int32_t, const char *) {
    return nullptr;
}

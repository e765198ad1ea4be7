// Not built yet: answers "communication library or needed object missing".
// Delete this file when the function is implemented.
#include "dornak.h"

extern "C" DORNAK_API int32_t DORNAK_CALL _getOperationResult(DORNAK_OPERATION, uint8_t *, uint32_t) { return -3; }

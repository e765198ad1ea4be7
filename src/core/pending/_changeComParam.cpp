// Not built yet: answers "communication library or needed object missing".
// Delete this file when the function is implemented.
#include "dornak.h"

extern "C" DORNAK_API int32_t DORNAK_CALL _changeComParam(int32_t, const uint8_t *, int32_t) { return -3; }

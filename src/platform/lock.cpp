#include "platform/platform.h"

namespace dornak::platform {

void lockWithYield(RecursiveMutex &mutex) {
    while (!mutex.lockFor(500)) yieldProcessor();
}

}  // namespace dornak::platform

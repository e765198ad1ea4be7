// The wall clock on POSIX.
#include <time.h>

#include "host_os.h"

namespace dornak::host {

int64_t wallClockMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm utcCalendar(std::time_t seconds) {
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

}  // namespace dornak::host

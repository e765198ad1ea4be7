// The wall clock on Win32.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <time.h>

#include "host_os.h"

namespace dornak::host {

int64_t wallClockMicroseconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;  // 100 ns since 1601
    return static_cast<int64_t>((ticks - 116444736000000000ULL) / 10);
}

std::tm utcCalendar(std::time_t seconds) {
    std::tm parts{};
    gmtime_s(&parts, &seconds);
    return parts;
}

}  // namespace dornak::host

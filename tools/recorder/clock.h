// Time stamps of the calls. Reading the clock twice per call is most of what
// recording costs a fast call, so on x86 the time-stamp counter is read
// (a few nanoseconds) when the processor says that it runs at a constant
// rate; elsewhere steady_clock nanoseconds. The writer turns ticks into
// nanoseconds with a rate measured against steady_clock over the time since
// the recording began, so the error of a time stays within the error of
// two clock readings.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace dornak::recorder {

class TickClock {
public:
    TickClock() : usesCounter_(invariantCounter()), startTicks_(read()), startSteady_(Clock::now()) {}

    int64_t now() const { return read() - startTicks_; }
    bool usesCounter() const { return usesCounter_; }

    // Nanoseconds per tick, measured now.
    double nanosecondsPerTick() const {
        if (!usesCounter_) return 1.0;
        int64_t ticks = now();
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startSteady_).count();
        return ticks > 0 && ns > 0 ? static_cast<double>(ns) / static_cast<double>(ticks) : 1.0;
    }
    // Steady-clock nanoseconds since the start.
    int64_t steadyNs() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startSteady_).count();
    }

private:
    using Clock = std::chrono::steady_clock;

    static bool invariantCounter() {
#if defined(__i386__) || defined(__x86_64__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
        if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
        return (d & (1u << 8)) != 0;
#else
        return false;
#endif
    }

    int64_t read() const {
#if defined(__i386__) || defined(__x86_64__)
        if (usesCounter_) return static_cast<int64_t>(__rdtsc());
#endif
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    const bool usesCounter_;
    const int64_t startTicks_;
    const Clock::time_point startSteady_;
};

}  // namespace dornak::recorder

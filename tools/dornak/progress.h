// Progress of a flash download: a bar with percent, elapsed and remaining
// time that redraws itself on a terminal, "progress N%" lines when the output
// goes to a file or a pipe, and {"event":"progress",...} records with --json.
// The remaining time comes from the bytes per second over the last seconds,
// so a slow start or a pause does not distort it for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "output.h"

namespace dornak::cli {

// True when the stream is a terminal.
bool isTerminal(std::FILE *stream);

// Bytes per second over a sliding window of samples (time in seconds, bytes done).
class RateEstimator {
public:
    explicit RateEstimator(double windowSeconds = 5.0) : window_(windowSeconds) {}
    void add(double seconds, uint64_t bytes);
    // Nothing until two samples at least a tenth of a second apart show progress.
    std::optional<double> bytesPerSecond() const;
    std::optional<double> remainingSeconds(uint64_t totalBytes) const;

private:
    double window_;
    std::deque<std::pair<double, uint64_t>> samples_;
};

class ProgressDisplay {
public:
    // totalBytes 0: only the percent is known.
    ProgressDisplay(std::FILE *stream, const Output &out, uint64_t totalBytes);
    void update(int percent);
    // Ends the bar's line on a terminal.
    void finish();
    double elapsedSeconds() const;
    int lastPercent() const { return lastPercent_; }
    uint64_t bytesAt(int percent) const { return totalBytes_ * static_cast<uint64_t>(percent < 0 ? 0 : percent) / 100; }

private:
    std::FILE *stream_;
    const Output &out_;
    uint64_t totalBytes_;
    bool terminal_;
    bool drawn_ = false;
    int lastPercent_ = -1;
    std::string lastBar_;
    RateEstimator rate_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace dornak::cli

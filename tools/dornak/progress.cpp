#include "progress.h"

#include <algorithm>
#include <cmath>

#include "helpers.h"

#include "host_os.h"

namespace dornak::cli {

bool isTerminal(std::FILE *stream) { return host::isTerminal(stream); }

void RateEstimator::add(double seconds, uint64_t bytes) {
    samples_.emplace_back(seconds, bytes);
    while (samples_.size() > 2 && samples_.front().first < seconds - window_) samples_.pop_front();
}

std::optional<double> RateEstimator::bytesPerSecond() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto &[t0, b0] = samples_.front();
    const auto &[t1, b1] = samples_.back();
    if (t1 - t0 < 0.1 || b1 <= b0) return std::nullopt;
    return static_cast<double>(b1 - b0) / (t1 - t0);
}

std::optional<double> RateEstimator::remainingSeconds(uint64_t totalBytes) const {
    auto rate = bytesPerSecond();
    if (!rate || samples_.empty()) return std::nullopt;
    uint64_t done = samples_.back().second;
    return done >= totalBytes ? 0.0 : static_cast<double>(totalBytes - done) / *rate;
}

ProgressDisplay::ProgressDisplay(std::FILE *stream, const Output &out, uint64_t totalBytes)
    : stream_(stream),
      out_(out),
      totalBytes_(totalBytes),
      terminal_(!out.jsonMode() && isTerminal(stream)),
      start_(std::chrono::steady_clock::now()) {}

double ProgressDisplay::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressDisplay::update(int percent) {
    percent = std::clamp(percent, 0, 100);
    double elapsed = elapsedSeconds();
    // Without a byte count the percent stands in for it.
    uint64_t total = totalBytes_ > 0 ? totalBytes_ : 100;
    uint64_t done = total * static_cast<uint64_t>(percent) / 100;
    rate_.add(elapsed, done);
    std::optional<double> remaining = rate_.remainingSeconds(total);
    if (out_.jsonMode()) {
        if (percent == lastPercent_) return;
        nlohmann::json event = {
            {"event", "progress"}, {"percent", percent}, {"elapsed", std::round(elapsed * 1000) / 1000}};
        if (totalBytes_ > 0) {
            event["bytes"] = done;
            event["total"] = totalBytes_;
        }
        if (auto rate = rate_.bytesPerSecond(); rate && totalBytes_ > 0) event["bytesPerSecond"] = std::round(*rate);
        if (remaining) event["remaining"] = std::round(*remaining * 10) / 10;
        out_.record(event, "");
    } else if (terminal_) {
        // Redraw only when the text changes (the clock ticks in seconds).
        std::string bar = formatProgressBar(percent, elapsed, remaining);
        if (bar != lastBar_) {
            // Blanks wipe what a longer previous text left at the end.
            std::string padding(lastBar_.size() > bar.size() ? lastBar_.size() - bar.size() : 0, ' ');
            std::fprintf(stream_, "\r%s%s", bar.c_str(), padding.c_str());
            std::fflush(stream_);
            lastBar_ = bar;
            drawn_ = true;
        }
    } else if (percent != lastPercent_) {
        std::fprintf(stream_, "progress %d%%\n", percent);
        std::fflush(stream_);
    }
    lastPercent_ = percent;
}

void ProgressDisplay::finish() {
    if (!drawn_) return;
    std::fprintf(stream_, "\n");
    std::fflush(stream_);
    drawn_ = false;
}

}  // namespace dornak::cli

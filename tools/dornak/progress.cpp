#include "progress.h"

#include "helpers.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace dornak::cli {

bool isTerminal(std::FILE *stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

ProgressDisplay::ProgressDisplay(std::FILE *stream, bool quiet)
    : stream_(stream), quiet_(quiet), terminal_(isTerminal(stream)), start_(std::chrono::steady_clock::now()) {}

double ProgressDisplay::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressDisplay::update(int percent) {
    if (quiet_) return;
    if (terminal_) {
        // Redraw only when the text changes (the clock ticks in seconds).
        std::string bar = formatProgressBar(percent, elapsedSeconds());
        if (bar == lastBar_) return;
        // Blanks wipe what a longer previous text left at the end.
        std::string padding(lastBar_.size() > bar.size() ? lastBar_.size() - bar.size() : 0, ' ');
        std::fprintf(stream_, "\r%s%s", bar.c_str(), padding.c_str());
        std::fflush(stream_);
        lastBar_ = bar;
        drawn_ = true;
    } else if (percent != lastPercent_) {
        std::fprintf(stream_, "progress %d%%\n", percent);
        std::fflush(stream_);
    }
    lastPercent_ = percent;
}

void ProgressDisplay::finish() {
    if (quiet_ || !drawn_) return;
    std::fprintf(stream_, "\n");
    std::fflush(stream_);
    drawn_ = false;
}

}  // namespace dornak::cli

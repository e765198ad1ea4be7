// Progress display of a flash download: a bar with percent, elapsed and
// remaining time that redraws itself on a terminal, or plain "progress N%"
// lines (one per change) when the output goes to a file or a pipe.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace dornak::cli {

// True when the stream is a terminal.
bool isTerminal(std::FILE *stream);

class ProgressDisplay {
public:
    // A display that writes nothing (JSON output) when quiet is true.
    ProgressDisplay(std::FILE *stream, bool quiet);
    void update(int percent);
    // Ends the bar's line on a terminal.
    void finish();
    double elapsedSeconds() const;

private:
    std::FILE *stream_;
    bool quiet_;
    bool terminal_;
    bool drawn_ = false;
    int lastPercent_ = -1;
    std::string lastBar_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace dornak::cli

// The library's debug lines, read by the host without a debugger: before the
// library is loaded, DORNAK_DEBUG_OUTPUT is pointed at a file of this process
// in the temporary directory (or left at the user's own file), and after each
// call the host reads the lines that were added. The host uses the fifteen
// exported functions only; this is the library's documented debug channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dornak::cli {

class DebugCapture {
public:
    // Sets DORNAK_DEBUG_OUTPUT for this process. A file path that the user
    // set is kept (and read from its end); "stderr" or nothing gives a file
    // of our own, removed at the end, and with "stderr" every line is also
    // echoed (echoAll).
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    // The complete lines written since the last call, without line ends and
    // trailing blanks.
    std::vector<std::string> take();
    bool echoAll() const { return echoAll_; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool own_ = false;
    bool echoAll_ = false;
    uint64_t offset_ = 0;
    std::string partial_;
};

// Lines that name a cause: the library's own "DORNAK - " lines (it also writes
// bare column markers while it patches K-line files).
bool isCauseLine(const std::string &line);

}  // namespace dornak::cli

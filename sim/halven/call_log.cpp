#include "call_log.h"

#include <cstdio>

namespace dornak::sim {

void CallLog::append(nlohmann::json record) {
    record["seq"] = ++sequence_;
    std::string line = record.dump();
    if (!tracePath_.empty()) {
        if (std::FILE *file = std::fopen(tracePath_.c_str(), "ab")) {
            std::fputs(line.c_str(), file);
            std::fputc('\n', file);
            std::fclose(file);
        }
    }
    lines_.push_back(std::move(line));
}

std::string CallLog::text() const {
    std::string text;
    for (const std::string &line : lines_) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace dornak::sim

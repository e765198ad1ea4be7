#include "platform/file_checks.h"

#include <cstdio>

#include "platform/platform.h"

namespace dornak::platform {

std::vector<uint8_t> refuseFile(const std::string &path, const char *reason) {
    char line[640];
    std::snprintf(line, sizeof line, "DORNAK - cannot read %.500s: %s\n", path.c_str(), reason);
    debugOutput(line);
    return {};
}

const char *unreadableFile(bool regular, uint64_t size, uint64_t maxBytes, char (&text)[64]) {
    if (!regular) return "not a regular file";
    if (size > maxBytes) {
        std::snprintf(text, sizeof text, "larger than %llu bytes", static_cast<unsigned long long>(maxBytes));
        return text;
    }
    if (size == 0) return "empty";
    return nullptr;
}

}  // namespace dornak::platform

// Shared by both platforms' readWholeFile: what a refused file reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dornak::platform {

// Writes "DORNAK - cannot read <path>: <reason>" to the debug output and
// gives no bytes.
std::vector<uint8_t> refuseFile(const std::string &path, const char *reason);

// The reason why a file is not read (not regular, larger than maxBytes,
// empty), written into text where it needs a number; null when it is read.
const char *unreadableFile(bool regular, uint64_t size, uint64_t maxBytes, char (&text)[64]);

}  // namespace dornak::platform

// One debug line that names why a call fails, in the library's own format:
// "DORNAK - " followed by the formatted text and a line feed.
#pragma once

namespace dornak {

void causeLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dornak

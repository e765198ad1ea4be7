#include "core/cause.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace dornak {

void causeLine(const char *format, ...) {
    char line[768] = "DORNAK - ";
    const size_t prefix = sizeof "DORNAK - " - 1;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    size_t length = 0;
    while (line[length] != '\0') ++length;
    line[length] = '\n';
    line[length + 1] = '\0';
    platform::debugOutput(line);
}

}  // namespace dornak

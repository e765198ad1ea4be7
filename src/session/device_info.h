/*
 * Helpers behind the exported version and measurement calls.
 */
#pragma once

#include <cstdint>
#include <string>

namespace dornak {

int32_t versionNumber(const char *text);
void readProductVersion(const std::string &path, char (&buffer)[50]);
// Success gives 0, not kOk.
int32_t readAnalogValue(void *destination, int32_t kind);

}  // namespace dornak

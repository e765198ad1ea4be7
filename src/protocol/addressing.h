// ECU addressing and the line switch: copy the host's addressing record into
// the line context, attach and detach the ECU, apply or restore the
// alternative line setting of protocol type 8.
#pragma once

#include <cstdint>

namespace dornak {

struct CComLine;

// Writes -2 to result when the record is null or too short.
void storeAddressing(CComLine &line, int32_t &result, const uint8_t *record, int32_t length);
// Each writes -2 to result on failure and leaves it unchanged on success.
void detachEcu(int32_t &result);
void attachEcu(int32_t &result, int32_t kind);

enum class LineSwitch { Apply, Restore };
// 1 on success or when there is nothing to do, else postCommand's code.
int32_t switchLineSetting(CComLine &line, LineSwitch direction);

}  // namespace dornak

// ECU addressing and the line switch: copy the host's addressing record into
// the line context, attach and detach the ECU, apply or restore the
// alternative line setting of protocol type 8.
#pragma once

#include <cstdint>

namespace dornak {

struct CComLine;

// The bytes at the start of an addressing record that name the ECU under
// the protocol type: 1 (the ECU address) on a K-line, 8 (two 4-byte
// identifiers) under types 9 and 10, 4 under the other CAN types. A shorter
// record names no ECU.
int32_t identifierBytes(int32_t protocolType);

// Under the K-line types 1, 2, 4 and 5 every frame goes to the ECU address
// in byte 0 of the host's record; under type 6 it goes to the initialised one.
bool addressedByRecord(int32_t protocolType);

// Writes -2 to result when the record is null or too short.
void storeAddressing(CComLine &line, int32_t &result, const uint8_t *record, int32_t length);
// Each writes -2 to result on failure and leaves it unchanged on success.
void detachEcu(int32_t &result);
void attachEcu(int32_t &result, int32_t kind);

enum class LineSwitch { Apply, Restore };
// 1 on success or when there is nothing to do, else postCommand's code.
int32_t switchLineSetting(CComLine &line, LineSwitch direction);

}  // namespace dornak

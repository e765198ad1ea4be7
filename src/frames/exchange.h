// Steps of the frame exchanges, shared by request and response, broadcast
// and the multi-frame exchange. Each runs while the caller holds apiMutex.
#pragma once

#include <cstdint>

namespace dornak {

struct CComLine;

// Sends line parameter 2 once before the next exchange under types 3 and 12.
int32_t sendPendingParameter2(CComLine &line);
// One request and its answer: the number of data bytes copied, or a code.
int32_t exchangeFrame(CComLine &line, const uint8_t *addressing, const uint8_t *data, int32_t length, uint8_t *buffer,
                      int32_t capacity, int32_t timeoutMs);
// Sends a frame without waiting for an answer; under types 1, 2, 4 and 5 it
// goes to the address in byte 0 of the record, which becomes ecuAddress.
int32_t broadcastFrame(CComLine &line, const uint8_t *addressing, const uint8_t *data, int32_t length,
                       int32_t timeoutMs);

}  // namespace dornak

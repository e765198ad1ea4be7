// Transfer-data file: a segment's data as ISO 14229-1 TransferData requests.
//
// Layout: records, each a 16-bit big-endian length L and L bytes of one
// request: 0x36, the block sequence counter (01 for the first request,
// counting up and wrapping from FF to 00), then the data. L counts the
// service id and the counter, as the maximum block length of a
// RequestDownload response does, so L <= maxBlockLength and each request
// carries at most maxBlockLength - 2 data bytes (and at most 0xFFFD, the
// most that a 16-bit L allows). Only the last request may be shorter.
//
//   5 data bytes 11 22 33 44 55, maxBlockLength 5:
//   00 05  36 01  11 22 33      record 1: L = 5, counter 01, 3 data bytes
//   00 04  36 02  44 55         record 2: L = 4, counter 02, the rest
#pragma once

#include <cstdint>
#include <vector>

namespace dornak::frelmat::sim {

// 0 with out filled, or kBadArgument when maxBlockLength is below 3 (no room
// for a data byte).
int32_t buildTransferData(const std::vector<uint8_t> &data, int32_t maxBlockLength, std::vector<uint8_t> &out);

}  // namespace dornak::frelmat::sim

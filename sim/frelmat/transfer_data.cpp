#include "transfer_data.h"

#include <algorithm>

#include "byte_order.h"
#include "result.h"

namespace dornak::frelmat::sim {

int32_t buildTransferData(const std::vector<uint8_t> &data, int32_t maxBlockLength, std::vector<uint8_t> &out) {
    out.clear();
    if (maxBlockLength < 3) return kBadArgument;
    const size_t perRequest = std::min<size_t>(static_cast<size_t>(maxBlockLength) - 2, 0xFFFF - 2);
    const size_t requests = (data.size() + perRequest - 1) / perRequest;
    out.reserve(data.size() + requests * 4);
    uint8_t counter = 0x01;
    for (size_t offset = 0; offset < data.size(); offset += perRequest) {
        const size_t chunk = std::min(perRequest, data.size() - offset);
        appendBigEndian16(out, static_cast<uint32_t>(chunk + 2));
        out.push_back(0x36);
        out.push_back(counter++);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    }
    return kOk;
}

}  // namespace dornak::frelmat::sim

// Transfer-data records: length, 0x36, block sequence counter, data.
#include <gtest/gtest.h>

#include <numeric>

#include "result.h"
#include "transfer_data.h"

namespace dornak::frelmat::sim {
namespace {

struct Request {
    uint8_t counter;
    std::vector<uint8_t> data;
};

// Splits transfer data into its requests, checking the framing of each.
std::vector<Request> requestsOf(const std::vector<uint8_t> &file, int32_t maxBlockLength) {
    std::vector<Request> requests;
    size_t at = 0;
    while (at < file.size()) {
        EXPECT_LE(at + 2, file.size());
        const size_t length = size_t{file[at]} << 8 | file[at + 1];
        EXPECT_GE(length, 3u);
        EXPECT_LE(length, static_cast<size_t>(maxBlockLength));
        EXPECT_LE(at + 2 + length, file.size());
        if (length < 3 || at + 2 + length > file.size()) break;
        EXPECT_EQ(file[at + 2], 0x36);
        requests.push_back({file[at + 3],
                            {file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)}});
        at += 2 + length;
    }
    return requests;
}

TEST(TransferData, buildTransferData_fiveBytes_giveFullThenShortRequest) {
    // given
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<uint8_t> file;

    // when
    int32_t result = buildTransferData(data, 5, file);

    // then
    ASSERT_EQ(result, 0);
    EXPECT_EQ(file, (std::vector<uint8_t>{
                        0x00, 0x05,        // L = 5: at most the maximum block length
                        0x36, 0x01,        // TransferData, block sequence counter 01
                        0x11, 0x22, 0x33,  // 5 - 2 data bytes
                        0x00, 0x04,        // L = 4
                        0x36, 0x02,        // counter 02
                        0x44, 0x55,        // the rest
                    }));
}

TEST(TransferData, buildTransferData_manyRequests_wrapTheCounterFromFFTo00) {
    // given: 300 bytes, one data byte per request
    std::vector<uint8_t> data(300);
    std::iota(data.begin(), data.end(), 0);
    std::vector<uint8_t> file;

    // when
    ASSERT_EQ(buildTransferData(data, 3, file), 0);

    // then: counters 01..FF, 00, 01..
    std::vector<Request> requests = requestsOf(file, 3);
    ASSERT_EQ(requests.size(), 300u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].counter, static_cast<uint8_t>(i + 1)) << i;
        EXPECT_EQ(requests[i].data, std::vector<uint8_t>{data[i]}) << i;
    }
    EXPECT_EQ(requests[254].counter, 0xFF);
    EXPECT_EQ(requests[255].counter, 0x00);
}

TEST(TransferData, buildTransferData_maximumBlockLengths_boundEveryRequest) {
    struct Case {
        int32_t maxBlockLength;
        size_t dataSize;
        size_t requests;
        size_t lastDataSize;
    };
    const Case cases[] = {
        {4, 1, 1, 1},        // less data than room
        {258, 256, 1, 256},  // exactly one full request
        {258, 257, 2, 1},    // one byte over
        {0x0FFF, 10000, 3, 10000 - 2 * 0x0FFD},
        {0xFFFF, 0x20000, 3, 0x20000 - 2 * 0xFFFD},
        {0x7FFFFFFF, 0x20000, 3, 0x20000 - 2 * 0xFFFD},  // L is 16 bits: 0xFFFF at most
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data(c.dataSize, 0xA5);
        std::vector<uint8_t> file;
        ASSERT_EQ(buildTransferData(data, c.maxBlockLength, file), 0) << c.maxBlockLength;
        std::vector<Request> requests = requestsOf(file, std::min(c.maxBlockLength, 0xFFFF));
        ASSERT_EQ(requests.size(), c.requests) << c.maxBlockLength;
        EXPECT_EQ(requests.back().data.size(), c.lastDataSize) << c.maxBlockLength;
        size_t total = 0;
        for (const Request &request : requests) total += request.data.size();
        EXPECT_EQ(total, c.dataSize);
    }
}

TEST(TransferData, buildTransferData_maximumBelowThree_isRefused) {
    std::vector<uint8_t> file = {0xEE};
    for (int32_t maxBlockLength : {2, 0, -1}) {
        EXPECT_EQ(buildTransferData({0x01}, maxBlockLength, file), kBadArgument) << maxBlockLength;
        EXPECT_TRUE(file.empty());
    }
}

}  // namespace
}  // namespace dornak::frelmat::sim

// The call log's records, built in place and written out only when read:
// their text must be what a JSON library writes for the same object, since
// trace files and the call log are read by JSON parsers elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "call_log.h"

namespace dornak::sim::test {
namespace {

enum Kind : int { kSomeKind = 22 };

std::string lastLine(const CallLog &log) {
    std::string text = log.text();
    text.pop_back();  // the line feed
    return text.substr(text.rfind('\n') + 1);
}

TEST(CallLogRecord, everyKindOfField_isWrittenAsNlohmannJsonDumpsTheSameObject) {
    // given a record with a field of every kind, names out of order, one set twice
    CallRecord record;
    nlohmann::json expected;
    const uint8_t bytes[] = {0x00, 0x7F, 0x80, 0xFF};
    const std::string text = std::string("quote \" back \\ tab \t nul ") + '\0' + " \x01 \x1F done";
    record["fn"] = "_HvPostCommand";
    expected["fn"] = "_HvPostCommand";
    record["ok"] = false;
    record["ok"] = true;  // replaces
    expected["ok"] = true;
    record["errorCode"] = uint16_t(65535);
    expected["errorCode"] = uint16_t(65535);
    record["busUs"] = std::numeric_limits<int64_t>::min();
    expected["busUs"] = std::numeric_limits<int64_t>::min();
    record["resultLength"] = std::numeric_limits<std::size_t>::max();
    expected["resultLength"] = std::numeric_limits<std::size_t>::max();
    record["kind"] = kSomeKind;
    expected["kind"] = kSomeKind;
    for (const auto &[name, value] : {std::pair{"value", 13.8f}, {"whole", 12.0f}, {"tiny", 1e-30f}}) {
        record[name] = value;
        expected[name] = value;
    }
    record["note"] = text;
    expected["note"] = text;
    record.setHex("payload", bytes, sizeof bytes);
    expected["payload"] = "007F80FF";

    // when the log keeps it and is read
    CallLog log;
    log.append(record);
    expected["seq"] = 1;

    // then the line is the library's text of the same object, key order included
    EXPECT_EQ(lastLine(log), expected.dump());
}

TEST(CallLogRecord, manyAndLongFields_areKeptOrCutForTheRing) {
    // given a record with more fields than it holds in place, and long hex and text
    static const char *const names[] = {"a00", "a01", "a02", "a03", "a04", "a05", "a06", "a07", "a08", "a09",
                                        "a10", "a11", "a12", "a13", "a14", "a15", "a16", "a17", "a18", "a19",
                                        "a20", "a21", "a22", "a23", "a24", "a25", "a26", "a27", "a28", "a29",
                                        "a30", "a31", "a32", "a33", "a34", "a35", "a36", "a37", "a38", "a39"};
    CallRecord record;
    nlohmann::json whole;
    for (int i = 0; i < 40; ++i) {
        record[names[i]] = i;
        whole[names[i]] = i;
    }
    const std::vector<uint8_t> bytes(3000, 0xA5);
    const std::string text(2000, 'x');
    record.setHex("data", bytes.data(), bytes.size());
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) hex += "A5";
    whole["data"] = hex;
    record["reason"] = text;
    whole["reason"] = text;

    // when one log keeps every record and another is a ring
    CallLog kept, ring;
    CallRecord second = record;
    kept.keepAll(true);
    kept.append(record);
    ring.append(second);

    // then the kept record is whole; the ring's has its hex and text cut and says so
    whole["seq"] = 1;
    EXPECT_EQ(lastLine(kept), whole.dump());
    nlohmann::json cut = whole;
    cut["data"] = hex.substr(0, 2 * CallLog::kRingHexBytes);
    cut["reason"] = text.substr(0, 2 * CallLog::kRingHexBytes);
    cut["truncated"] = true;
    EXPECT_EQ(lastLine(ring), cut.dump());
}

TEST(CallLogRecord, theRingKeepsTheNewestRecordsAcrossKeepingAllAndBack) {
    CallLog log;
    auto append = [&log] {
        CallRecord record;
        record["fn"] = "_HvCheckLink";
        log.append(record);
    };
    auto sequences = [&log] {
        std::vector<int64_t> seq;
        std::string text = log.text();
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            seq.push_back(nlohmann::json::parse(text.substr(at, end - at))["seq"].get<int64_t>());
        return seq;
    };
    const int64_t n = int64_t(CallLog::kRingRecords) * 5 / 2;
    for (int64_t i = 0; i < n; ++i) append();
    std::vector<int64_t> seq = sequences();
    ASSERT_EQ(seq.size(), CallLog::kRingRecords);
    EXPECT_EQ(seq.front(), n - int64_t(CallLog::kRingRecords) + 1);
    EXPECT_EQ(seq.back(), n);

    log.keepAll(true);  // grows past the ring, oldest first
    for (int64_t i = 0; i < n; ++i) append();
    seq = sequences();
    ASSERT_EQ(seq.size(), CallLog::kRingRecords + std::size_t(n));
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
    EXPECT_EQ(seq.back(), 2 * n);

    log.keepAll(false);  // back to the newest of a ring
    seq = sequences();
    ASSERT_EQ(seq.size(), CallLog::kRingRecords);
    EXPECT_EQ(seq.front(), 2 * n - int64_t(CallLog::kRingRecords) + 1);
    append();
    EXPECT_EQ(sequences().back(), 2 * n + 1);
}

}  // namespace
}  // namespace dornak::sim::test

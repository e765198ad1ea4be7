// The recorder's writer and line format, without a library in front.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "recorder_test_support.h"
#include "recording_reader.h"
#include "writer.h"

namespace dornak::recorder::test {
namespace {

using nlohmann::json;

// The start record of a command, as a call queues it before the maker's
// library runs.
Record postCommand(uint64_t seq, const uint8_t *payload, std::size_t size) {
    Record record;
    RecordFields &f = record.fields;
    f.type = RecordFields::Type::Start;
    f.fn = k_HvPostCommand;
    f.seq = seq;
    f.thread = 1;
    f.has = RecordFields::kCommand;
    f.command = halven::CommandRecord{221, 1, halven::kCommandMarker, 0, 1000, static_cast<int32_t>(size)};
    record.input = payload;
    record.inputSize = size;
    return record;
}

// Its end record, queued when the call returns.
Record postCommandEnd(uint64_t seq) {
    Record record;
    RecordFields &f = record.fields;
    f.fn = k_HvPostCommand;
    f.seq = seq;
    f.thread = 1;
    f.has = RecordFields::kStatus;
    f.status = halven::CommandStatus{0, 1, 25};
    return record;
}

std::vector<json> writtenLines(Writer &writer) {
    // The file may only be read once the writer has caught up. EXPECT is used because ASSERT
    // cannot return from a function that has a result.
    EXPECT_TRUE(writer.waitUntilWritten(10000));
    return jsonLines(readFile(writer.path()));
}

// The start line holds the arguments, the end line the outputs; joined by
// their seq they are one record of the simulated interface's trace schema.
TEST(RecorderWriter, commandRecords_becomeStartAndEndLinesThatJoinIntoTheTraceSchema) {
    std::string folder = freshFolder("writer-line");
    TickClock clock;
    Writer writer(folder + "recording.jsonl", "{\"recording\":\"test\"}\n", clock);
    const uint8_t payload[] = {0x22, 0xF1, 0x90};
    Record start = postCommand(7, payload, sizeof payload);
    start.fields.startTicks = clock.now();
    writer.push(start);
    Record end = postCommandEnd(7);
    end.fields.durationTicks = 0;
    end.progress = {0, 128, 255};
    end.progressTicks = {0, 0, 0};
    writer.push(end);

    std::vector<json> lines = writtenLines(writer);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], json({{"recording", "test"}}));
    EXPECT_EQ(lines[1]["call"], "start");
    EXPECT_EQ(lines[1]["payload"], "22F190");
    EXPECT_FALSE(lines[1].contains("ok"));
    EXPECT_EQ(lines[2]["call"], "end");
    EXPECT_FALSE(lines[2].contains("payload"));
    std::istringstream text(readFile(writer.path()));
    recording::Contents contents = recording::readRecording(text, "recording.jsonl");
    ASSERT_EQ(contents.items.size(), 1u);
    EXPECT_TRUE(contents.items[0].returned);
    const json &line = contents.items[0].record;
    EXPECT_EQ(line["seq"], 7);
    EXPECT_EQ(line["fn"], "_HvPostCommand");
    EXPECT_EQ(line["code"], 221);
    EXPECT_EQ(line["sub"], 1);
    EXPECT_EQ(line["timeout"], 1000);
    EXPECT_EQ(line["payload"], "22F190");
    EXPECT_EQ(line["errorPresent"], 0);
    EXPECT_EQ(line["errorCode"], 1);
    EXPECT_EQ(line["resultLength"], 25);
    EXPECT_EQ(line["ok"], true);
    EXPECT_EQ(line["notifications"], 3);
    EXPECT_EQ(line["progress"], json({0, 128, 255}));
    EXPECT_EQ(line["durationUs"], 0);
    EXPECT_GE(line["timeUs"].get<int64_t>(), 0);
    EXPECT_FALSE(line.contains("marker"));
    EXPECT_FALSE(line.contains("call"));
}

TEST(RecorderWriter, recordLargerThanAChunk_isWrittenWhole) {
    std::string folder = freshFolder("writer-large");
    TickClock clock;
    Writer::Limits limits;
    // Two chunks of 1024 bytes hold 2048 bytes, while the payload alone takes 400000 hex digits,
    // so this record cannot fit into the chunks.
    limits.chunkBytes = 1024;
    limits.chunks = 2;
    Writer writer(folder + "recording.jsonl", "", clock, limits);
    std::vector<uint8_t> image(200000);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a piece that is
    // lost or moved is likely to show. The first four are 0, 7, 14 and 21, in hex 00070E15.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    writer.push(postCommand(1, image.data(), image.size()));

    std::vector<json> lines = writtenLines(writer);
    ASSERT_EQ(lines.size(), 1u);
    std::string hex = lines[0]["payload"];
    ASSERT_EQ(hex.size(), 2 * image.size());
    EXPECT_EQ(hex.substr(0, 8), "00070E15");
    EXPECT_EQ(hex.substr(hex.size() - 2), "B9");  // byte 199999: 199999 * 7 mod 256
}

// Only when the user asked for dropping (HALVEN_RECORDER_DROP=1).
TEST(RecorderWriter, recordsThatDoNotFit_areDroppedAndTheirPlaceMarked) {
    std::string folder = freshFolder("writer-dropped");
    TickClock clock;
    Writer::Limits limits;
    limits.chunkBytes = 4096;
    limits.largeBytes = 1000;  // no room for any large record
    limits.dropWhenFull = true;
    Writer writer(folder + "recording.jsonl", "", clock, limits);
    const uint8_t small[] = {0x3E, 0x00};
    std::vector<uint8_t> large(100000, 0x36);
    writer.push(postCommand(1, small, sizeof small));
    writer.push(postCommand(2, large.data(), large.size()));
    writer.push(postCommand(3, small, sizeof small));

    std::vector<json> lines = writtenLines(writer);
    EXPECT_EQ(writer.droppedRecords(), 1u);
    std::vector<int64_t> seqs;
    int64_t dropped = 0;
    for (const json &line : lines) {
        if (line.contains("seq")) seqs.push_back(line["seq"]);
        if (line.value("event", "") == "dropped") dropped += line["records"].get<int64_t>();
    }
    EXPECT_EQ(seqs, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(dropped, 1);
}

// Calls from several threads at once into a queue far smaller than what
// they record: by default each call waits for room and every record is
// written whole, once; when dropping is asked for, every record is written
// whole or counted as dropped.
TEST(RecorderWriter, recordsFromSeveralThreads_areWrittenWholeOnceOrOnlyWhenAskedCountedAsDropped) {
    for (bool dropWhenFull : {false, true}) {
        std::string folder = freshFolder(dropWhenFull ? "writer-threads-drop" : "writer-threads");
        TickClock clock;
        Writer::Limits limits;
        limits.chunkBytes = 8192;
        limits.chunks = 4;
        limits.dropWhenFull = dropWhenFull;
        Writer writer(folder + "recording.jsonl", "", clock, limits);
        constexpr int kThreads = 4, kRecords = 5000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                uint8_t payload[40];
                for (int i = 0; i < kRecords; ++i) {
                    for (uint8_t &b : payload) b = static_cast<uint8_t>(t);
                    writer.push(postCommand(uint64_t(t) * kRecords + uint64_t(i) + 1, payload, sizeof payload));
                }
            });
        for (std::thread &thread : threads) thread.join();

        std::vector<json> lines = writtenLines(writer);
        std::vector<bool> seen(kThreads * kRecords + 1, false);
        int64_t written = 0, dropped = 0;
        for (const json &line : lines) {
            ASSERT_TRUE(line.is_object()) << "line " << written + dropped;
            if (line.value("event", "") == "dropped") {
                dropped += line["records"].get<int64_t>();
                continue;
            }
            int64_t seq = line["seq"];
            ASSERT_FALSE(seen[std::size_t(seq)]) << seq;
            seen[std::size_t(seq)] = true;
            ++written;
            // Each thread's payload is its number in every byte: 40 times "0t" in hex.
            std::string expected;
            for (int i = 0; i < 40; ++i) expected += "0" + std::to_string((seq - 1) / kRecords);
            EXPECT_EQ(line["payload"], expected);
        }
        EXPECT_EQ(written + dropped, kThreads * kRecords);
        EXPECT_EQ(uint64_t(dropped), writer.droppedRecords());
        if (!dropWhenFull) {
            EXPECT_EQ(dropped, 0) << "records were dropped although dropping was not asked for";
        }
    }
}

// Calls from several threads, each queued as a call is (its start, then its
// end), take their sequence numbers from the queue: every number from 1 on
// once, the start line with the arguments only, the end line with the same
// number, thread and outputs only.
TEST(RecorderWriter, callsFromSeveralThreads_takeEachNumberOnceForTheirStartAndEnd) {
    std::string folder = freshFolder("writer-numbers");
    TickClock clock;
    Writer::Limits limits;
    limits.chunkBytes = 8192;
    limits.chunks = 4;
    Writer writer(folder + "recording.jsonl", "", clock, limits);
    constexpr int kThreads = 4, kCalls = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const uint8_t payload[3] = {0x22, 0xF1, static_cast<uint8_t>(t)};
            for (int i = 0; i < kCalls; ++i) {
                Record call = postCommand(0, payload, sizeof payload);
                call.fields.type = RecordFields::Type::Call;
                call.fields.thread = uint32_t(t + 1);
                call.fields.has |= RecordFields::kStatus;  // not a start field: left for the end line
                writer.pushStart(call);
                call.fields.has &= static_cast<uint16_t>(~RecordFields::kCommand);
                call.input = nullptr;
                call.inputSize = 0;
                call.fields.status = halven::CommandStatus{0, 1, uint32_t(t)};
                writer.push(call);
            }
        });
    for (std::thread &thread : threads) thread.join();

    std::vector<json> lines = writtenLines(writer);
    ASSERT_EQ(lines.size(), std::size_t(2 * kThreads * kCalls));
    std::vector<int> startThread(kThreads * kCalls + 1, 0), endThread(kThreads * kCalls + 1, 0);
    for (const json &line : lines) {
        int64_t seq = line["seq"];
        ASSERT_GE(seq, 1);
        ASSERT_LE(seq, kThreads * kCalls);
        const int thread = line["thread"];
        if (line["call"] == "start") {
            ASSERT_EQ(startThread[std::size_t(seq)], 0) << "number " << seq << " taken twice";
            startThread[std::size_t(seq)] = thread;
            EXPECT_EQ(line["payload"], "22F10" + std::to_string(thread - 1));
            EXPECT_FALSE(line.contains("resultLength")) << line.dump();
        } else {
            ASSERT_EQ(endThread[std::size_t(seq)], 0) << "number " << seq << " ended twice";
            endThread[std::size_t(seq)] = thread;
            EXPECT_EQ(line["resultLength"], thread - 1);
            EXPECT_FALSE(line.contains("payload")) << line.dump();
        }
    }
    for (int seq = 1; seq <= kThreads * kCalls; ++seq) ASSERT_EQ(startThread[seq], endThread[seq]) << seq;
}

}  // namespace
}  // namespace dornak::recorder::test

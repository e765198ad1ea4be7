#include "image_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "file_io.h"

namespace dornak::frelmat::sim {

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One whole read of a source: the records through the builder into image.
// lines(...) gives a reader from the start of the text.
template <typename Lines>
int32_t readWhole(SourceFormat format, Lines lines, Image &image, bool withCrc = false) {
    return parseMergingRuns([&](bool mergeRuns) {
        image = Image{};
        image.format = format;
        ImageBuilder builder(mergeRuns, withCrc);
        auto reader = lines();
        if (!reader) return static_cast<int32_t>(kCannotRead);
        int32_t result = format == SourceFormat::srecord ? readSrecordRecords(*reader, builder, &image)
                                                         : readIntelHexRecords(*reader, builder, &image, 0, false);
        return result != kOk ? result : builder.build(image);
    });
}

// The format by the first line that is not blank: 0 with format set, or
// kUnknownFormat (with the line of a line that starts otherwise).
int32_t detectFormat(LineReader &lines, SourceFormat &format) {
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) continue;
        if (line.front() == 'S') {
            format = SourceFormat::srecord;
            return kOk;
        }
        if (line.front() == ':') {
            format = SourceFormat::intelHex;
            return kOk;
        }
        return withLine(kUnknownFormat, lines.number());
    }
    return lines.failed() ? kCannotRead : kUnknownFormat;
}

int32_t parseText(std::string_view text, Image &image, const SourceFormat *known) {
    auto shared = std::make_shared<const std::string>(text);
    SourceFormat format = known != nullptr ? *known : SourceFormat::srecord;
    if (known == nullptr) {
        LineReader probe(*shared);
        if (int32_t result = detectFormat(probe, format); result != kOk) return result;
    }
    int32_t result = readWhole(
        format, [&] { return std::make_unique<LineReader>(*shared); }, image);
    if (result == kOk) image.source = Source{"", shared, shared->size()};
    return result;
}

// Takes the data of one chunk as a reader hands it out again.
class ChunkCollector : public RecordSink {
public:
    ChunkCollector(const Chunk &chunk, uint8_t *out) : chunk_(chunk), out_(out), skip_(chunk.first.piece) {}
    bool data(uint32_t address, const uint8_t *bytes, size_t size, uint8_t addressLength,
              const RecordPlace &) override {
        if (size == 0) return true;
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (address != uint64_t{chunk_.address} + collected_ || size > chunk_.size - collected_ ||
            addressLength != chunk_.addressLength) {
            broken_ = true;
            return false;
        }
        std::memcpy(out_ + collected_, bytes, size);
        collected_ += static_cast<uint32_t>(size);
        return collected_ < chunk_.size;
    }
    bool complete() const { return !broken_ && collected_ == chunk_.size; }

private:
    const Chunk &chunk_;
    uint8_t *out_;
    unsigned skip_;
    uint32_t collected_ = 0;
    bool broken_ = false;
};

int32_t readChunk(LineReader &lines, SourceFormat format, const Chunk &chunk, uint8_t *out) {
    ChunkCollector collector(chunk, out);
    const int32_t result =
        format == SourceFormat::srecord
            ? readSrecordRecords(lines, collector, nullptr)
            : readIntelHexRecords(lines, collector, nullptr, chunk.first.base, chunk.first.segmentMode);
    if (lines.failed()) return kCannotRead;
    if (result != kOk || !collector.complete() || chunkHash(out, chunk.size) != chunk.hash) return kSourceChanged;
    return kOk;
}

}  // namespace

int32_t takeRecordLine(const LineReader &lines, std::string_view line, bool ended, bool isRecord, size_t startLength,
                       RecordLine &record) {
    const int64_t number = lines.number();
    if (ended) return withLine(kEndRecord, number);
    if (!isRecord) return withLine(kSyntax, number);
    const std::string_view digits = line.substr(startLength);
    if (lines.overlong()) return withLine(allHex(digits) ? kLength : kSyntax, number);
    record.sum = 0;
    if (!decodeHex(digits, record.bytes, record.sum)) return withLine(kSyntax, number);
    record.place = RecordPlace{};
    record.place.line = number;
    record.place.offset = lines.lineOffset();
    record.place.end = lines.nextOffset();
    return kOk;
}

int32_t parseSrecord(std::string_view text, Image &image) {
    const SourceFormat format = SourceFormat::srecord;
    return parseText(text, image, &format);
}

int32_t parseIntelHex(std::string_view text, Image &image) {
    const SourceFormat format = SourceFormat::intelHex;
    return parseText(text, image, &format);
}

int32_t parseImage(std::string_view text, Image &image) { return parseText(text, image, nullptr); }

int32_t readImageFile(const char *path, Image &image, bool withCrc) {
    if (path == nullptr || *path == '\0') return kBadArgument;
    File file(std::fopen(path, "rb"));
    if (!file) return kCannotRead;
    const int64_t size = fileSize(file.get());
    if (size < 0) return kCannotRead;
    if (static_cast<uint64_t>(size) > kMaxSourceFileBytes) return kTooLarge;
    if (!seekFile(file.get(), 0)) return kCannotRead;

    SourceFormat format = SourceFormat::srecord;
    {
        LineReader probe(file.get(), 0, 0);
        if (int32_t result = detectFormat(probe, format); result != kOk) return result;
    }
    auto lines = [&]() -> std::unique_ptr<LineReader> {
        if (!seekFile(file.get(), 0)) return nullptr;
        return std::make_unique<LineReader>(file.get(), 0, 0);
    };
    int32_t result = readWhole(format, lines, image, withCrc);
    if (result != kOk) return result;
    // The path as the caller gave it, so that it opens the same way again.
    image.source = Source{path, nullptr, static_cast<uint64_t>(size)};
    return kOk;
}

SegmentSource segmentSource(const Image &image, const Segment &segment) {
    SegmentSource source{image.format, image.source, segment, {}};
    const uint64_t end = uint64_t{segment.address} + segment.size;
    for (size_t i = segment.firstChunk; i < image.chunks.size() && image.chunks[i].address < end; ++i)
        source.chunks.push_back(image.chunks[i]);
    // Read in file order, so that chunks close together share a buffer.
    std::sort(source.chunks.begin(), source.chunks.end(),
              [](const Chunk &a, const Chunk &b) { return a.first.offset < b.first.offset; });
    return source;
}

int32_t readSegment(const SegmentSource &source, std::vector<uint8_t> &out) {
    const Segment &segment = source.segment;
    out.resize(segment.size);
    File file;
    std::unique_ptr<LineReader> lines;
    if (source.source.text) {
        lines = std::make_unique<LineReader>(*source.source.text);
    } else {
        file.reset(std::fopen(source.source.path.c_str(), "rb"));
        if (!file) return kCannotRead;
        const int64_t size = fileSize(file.get());
        if (size < 0) return kCannotRead;
        if (static_cast<uint64_t>(size) != source.source.size) return kSourceChanged;
        lines = std::make_unique<LineReader>(file.get(), static_cast<uint64_t>(size), 0);
    }
    const uint64_t begin = segment.address;
    const uint64_t end = begin + segment.size;
    std::vector<uint8_t> partial;
    for (const Chunk &chunk : source.chunks) {
        const uint64_t chunkEnd = uint64_t{chunk.address} + chunk.size;
        const bool inside = chunk.address >= begin && chunkEnd <= end;
        uint8_t *target = nullptr;
        if (inside) {
            target = out.data() + static_cast<size_t>(chunk.address - begin);
        } else {
            partial.resize(chunk.size);
            target = partial.data();
        }
        if (!lines->restart(chunk.first.offset, chunk.first.line - 1, chunk.textEnd)) return kCannotRead;
        if (int32_t result = readChunk(*lines, source.format, chunk, target); result != kOk) return result;
        if (!inside) {
            const uint64_t from = std::max(begin, uint64_t{chunk.address});
            const uint64_t to = std::min(end, chunkEnd);
            std::memcpy(out.data() + static_cast<size_t>(from - begin),
                        partial.data() + static_cast<size_t>(from - chunk.address), static_cast<size_t>(to - from));
        }
    }
    return kOk;
}

}  // namespace dornak::frelmat::sim

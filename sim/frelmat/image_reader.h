// Readers of flash files: Motorola S-record and Intel HEX text into an Image,
// and the bytes of its segments read back from the text when asked for.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "image.h"
#include "record_text.h"

namespace dornak::frelmat::sim {

// Flash files above this size are refused (kTooLarge) before they are read.
constexpr uint64_t kMaxSourceFileBytes = 256u << 20;

// A text in memory (the image keeps a copy of it as its source).
int32_t parseSrecord(std::string_view text, Image &image);
int32_t parseIntelHex(std::string_view text, Image &image);

// Picks the reader by the first character that is not blank: 'S' for
// S-record, ':' for Intel HEX; anything else (or nothing) is kUnknownFormat.
int32_t parseImage(std::string_view text, Image &image);

// Reads the file line by line, checking every record, and parses it: 0,
// kBadArgument, kCannotRead, kTooLarge, or the reader's error. The image
// keeps the file's absolute path and size as its source. withCrc: the
// image's dataCrc is taken where the records allow it.
int32_t readImageFile(const char *path, Image &image, bool withCrc = false);

// What reading a segment needs, copied out of an image so that the reading
// can happen without the image (outside a lock).
struct SegmentSource {
    SourceFormat format = SourceFormat::srecord;
    Source source;
    Segment segment;
    std::vector<Chunk> chunks;  // those holding its bytes, in address order
};
SegmentSource segmentSource(const Image &image, const Segment &segment);

// The segment's bytes, read again from the records of its chunks: 0,
// kCannotRead (the file cannot be opened or read), or kSourceChanged (its
// size, a record or a chunk's bytes differ from when the image was read).
int32_t readSegment(const SegmentSource &source, std::vector<uint8_t> &out);
inline int32_t readSegment(const Image &image, const Segment &segment, std::vector<uint8_t> &out) {
    return readSegment(segmentSource(image, segment), out);
}

// A record line as both readers' loops take it apart.
struct RecordLine {
    std::vector<uint8_t> bytes;  // the hex digits after the record's start, decoded
    unsigned sum = 0;            // of those bytes
    RecordPlace place;           // its line number, offset and end
};

// What both loops do first with a line that is not blank, before the
// record's own checks: a line after the end record is kEndRecord; one whose
// start the reader refused (isRecord false) is kSyntax; a line cut as
// overlong is kLength when its digits are all hex, else kSyntax; digits that
// are not pairs of hex digits are kSyntax. Else 0, with the digits after the
// first startLength characters decoded into record. Errors carry the line.
int32_t takeRecordLine(const LineReader &lines, std::string_view line, bool ended, bool isRecord, size_t startLength,
                       RecordLine &record);

// The readers' record loops, over lines from wherever they start. With an
// image (reading a whole source) they fill its header, start address and
// record count and check counts and end records; without one (reading a
// chunk again) they only check each record and hand its data to the sink,
// starting with the Intel HEX base and mode given, and stop when the sink
// says so or at an end record.
int32_t readSrecordRecords(LineReader &lines, RecordSink &sink, Image *image);
int32_t readIntelHexRecords(LineReader &lines, RecordSink &sink, Image *image, uint32_t base, bool segmentMode);

}  // namespace dornak::frelmat::sim

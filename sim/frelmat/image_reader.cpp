#include "image_reader.h"

#include <string>

#include "file_io.h"
#include "record_text.h"

namespace dornak::frelmat::sim {

int32_t parseImage(std::string_view text, Image &image) {
    LineCursor lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) continue;
        if (line.front() == 'S') return parseSrecord(text, image);
        if (line.front() == ':') return parseIntelHex(text, image);
        return withLine(kUnknownFormat, lines.number());
    }
    return kUnknownFormat;
}

int32_t readImageFile(const char *path, Image &image) {
    if (path == nullptr || *path == '\0') return kBadArgument;
    std::string text;
    int32_t result = readWholeFile(path, kMaxSourceFileBytes, text);
    if (result != kOk) return result;
    return parseImage(text, image);
}

}  // namespace dornak::frelmat::sim

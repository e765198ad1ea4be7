// libFuzzer target: any bytes given to the readers give a result, never a
// crash or a read outside the text; an accepted image is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace dornak::frelmat::sim;
    Image image;
    const int32_t result = parseImage(std::string_view(reinterpret_cast<const char *>(data), size), image);
    if (result != 0) {
        if (codeOf(result) == 0) std::abort();  // a failure must never look like success
        return 0;
    }
    uint64_t previousEnd = 0;
    std::vector<uint8_t> bytes;
    for (const Block &block : image.blocks) {
        if (block.segments.empty()) std::abort();
        for (const Segment &segment : block.segments) {
            const uint64_t end = uint64_t{segment.address} + segment.size;
            if (segment.size == 0 || segment.address < previousEnd || (segment.address >> 16) != block.window ||
                ((end - 1) >> 16) != block.window)
                std::abort();
            previousEnd = end;
            // Read back from the unchanged text, every segment gives its bytes.
            if (readSegment(image, segment, bytes) != 0 || bytes.size() != segment.size) std::abort();
        }
    }
    return 0;
}

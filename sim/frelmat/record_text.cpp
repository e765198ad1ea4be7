#include "record_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "file_io.h"

namespace dornak::frelmat::sim {

namespace {

constexpr size_t kBlockSize = 256 * 1024;

constexpr std::array<int8_t, 256> makeHexTable() {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        table[static_cast<size_t>(c)] = static_cast<int8_t>(value);
    }
    return table;
}

constexpr std::array<int8_t, 256> kHexTable = makeHexTable();

// The byte of every pair of characters (first character in the low half of
// the index), or 0xFFFF when either is not a hex digit: one look-up a byte.
struct PairTable {
    PairTable() {
        for (unsigned first = 0; first < 256; ++first)
            for (unsigned second = 0; second < 256; ++second) {
                const int high = kHexTable[first];
                const int low = kHexTable[second];
                values[first | second << 8] =
                    high < 0 || low < 0 ? uint16_t{0xFFFF} : static_cast<uint16_t>(high << 4 | low);
            }
    }
    uint16_t values[1 << 16];
};

const PairTable &pairTable() {
    static const PairTable table;
    return table;
}

}  // namespace

LineReader::LineReader(std::string_view text, uint64_t offset, int64_t linesBefore)
    : data_(text.data()), end_(text.size()), atEnd_(true), number_(linesBefore) {
    begin_ = offset < text.size() ? static_cast<size_t>(offset) : text.size();
}

LineReader::LineReader(std::FILE *file, uint64_t offset, int64_t linesBefore)
    : file_(file), buffer_(kBlockSize), dataOffset_(offset), number_(linesBefore) {
    data_ = buffer_.data();
}

bool LineReader::restart(uint64_t offset, int64_t linesBefore, uint64_t wantedEnd) {
    wantedEnd_ = wantedEnd;
    number_ = linesBefore;
    skipping_ = false;
    overlong_ = false;
    if (offset >= dataOffset_ && offset <= dataOffset_ + end_) {
        begin_ = static_cast<size_t>(offset - dataOffset_);
        return true;
    }
    if (file_ == nullptr) {
        begin_ = end_;
        return true;
    }
    if (!seekFile(file_, offset)) return false;
    dataOffset_ = offset;
    begin_ = end_ = 0;
    atEnd_ = failed_ = false;
    return true;
}

bool LineReader::fill() {
    if (atEnd_ || failed_) return false;
    // Keep the unread bytes, at the front; a line longer than the buffer
    // doubles it.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        dataOffset_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    data_ = buffer_.data();
    // Up to the end the caller wants, when it said one and it lies ahead,
    // but never less than a small block: other short runs of records may
    // follow close by.
    constexpr uint64_t kSmallestRead = 64 * 1024;
    size_t room = buffer_.size() - end_;
    const uint64_t position = dataOffset_ + end_;
    const uint64_t wanted = std::max(wantedEnd_ > position ? wantedEnd_ - position : 0, kSmallestRead);
    if (wantedEnd_ != 0 && wanted < room) room = static_cast<size_t>(wanted);
    wantedEnd_ = 0;
    const size_t n = std::fread(buffer_.data() + end_, 1, room, file_);
    if (n == 0) {
        if (std::ferror(file_)) failed_ = true;
        atEnd_ = true;
        return !failed_;
    }
    end_ += n;
    return true;
}

bool LineReader::next(std::string_view &line) {
    for (;;) {
        const char *start = data_ + begin_;
        const size_t available = end_ - begin_;
        const void *newline = available > 0 ? std::memchr(start, '\n', available) : nullptr;
        if (skipping_) {
            // The rest of an overlong line, up to its line end.
            if (newline != nullptr) {
                begin_ += static_cast<size_t>(static_cast<const char *>(newline) - start) + 1;
                skipping_ = false;
                continue;
            }
            begin_ = end_;
            if (atEnd_ || !fill()) return false;
            continue;
        }
        if (newline != nullptr || (atEnd_ && available > 0) || available >= kMaxLine) {
            const size_t length =
                newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - start) : available;
            overlong_ = length >= kMaxLine;
            lineOffset_ = dataOffset_ + begin_;
            ++number_;
            if (overlong_) {
                line = trim(std::string_view(start, kMaxLine));
                if (newline != nullptr) {
                    begin_ += length + 1;
                } else {
                    begin_ = end_;
                    skipping_ = !atEnd_;
                }
            } else {
                line = trim(std::string_view(start, length));
                begin_ += length + (newline != nullptr ? 1 : 0);
            }
            return true;
        }
        if (atEnd_ || !fill()) return false;
    }
}

bool decodeHex(std::string_view digits, std::vector<uint8_t> &out, unsigned &sum) {
    if (digits.size() % 2 != 0) {
        out.clear();
        return false;
    }
    out.resize(digits.size() / 2);
    const auto *in = reinterpret_cast<const unsigned char *>(digits.data());
    const uint16_t *values = pairTable().values;
    uint8_t *o = out.data();
    unsigned bad = 0;
    unsigned total = 0;
    const size_t n = out.size();
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen digits a step where the processor has SSE2 (every x86-64).
    const __m128i zero = _mm_setzero_si128();
    __m128i invalid = zero;
    __m128i sums = zero;
    for (; i + 8 <= n; i += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i));
        const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
        invalid = _mm_or_si128(invalid, _mm_xor_si128(_mm_or_si128(digit, letter), _mm_set1_epi8(-1)));
        const __m128i value = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                                           _mm_and_si128(letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
        // The first digit of a pair is the low byte of each 16-bit lane.
        const __m128i high = _mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4);
        const __m128i low = _mm_srli_epi16(value, 8);
        const __m128i bytes = _mm_packus_epi16(_mm_or_si128(high, low), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o + i), bytes);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    if (_mm_movemask_epi8(invalid) != 0) return false;
    total = static_cast<unsigned>(_mm_cvtsi128_si32(sums));
#endif
    for (; i < n; ++i) {
        const uint16_t value = values[in[2 * i] | unsigned{in[2 * i + 1]} << 8];
        bad |= value;  // bit 8 and up only for a pair that is not hex
        total += value;
        o[i] = static_cast<uint8_t>(value);
    }
    sum = total;
    return bad < 0x100;
}

bool allHex(std::string_view digits) {
    for (char c : digits)
        if (kHexTable[static_cast<unsigned char>(c)] < 0) return false;
    return true;
}

}  // namespace dornak::frelmat::sim

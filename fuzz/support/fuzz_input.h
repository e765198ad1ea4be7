// Reads the fields of a fuzz input one after another. Past the end every
// field reads as zero and every run of bytes as empty, so a harness never has
// to check the input's length. Runs of bytes are copied into buffers of their
// exact size, so that a read past their end is caught by AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dornak::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int16_t int16() {
        const uint8_t low = byte();
        return int16_t(uint16_t(low | uint16_t(byte()) << 8));
    }
    bool flag() { return (byte() & 1) != 0; }
    // Up to length bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t length) {
        const size_t n = length < size_ - pos_ ? length : size_ - pos_;
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // A run whose length is the next byte.
    std::vector<uint8_t> sizedBytes() { return bytes(byte()); }
    std::vector<uint8_t> rest() { return bytes(size_ - pos_); }
    size_t remaining() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// The bytes, or null for an empty run, as a host passes them.
inline const uint8_t *orNull(const std::vector<uint8_t> &v) { return v.empty() ? nullptr : v.data(); }
inline int32_t lengthOf(const std::vector<uint8_t> &v) { return int32_t(v.size()); }

}  // namespace dornak::fuzz

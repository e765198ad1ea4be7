// Flash memory of a simulated ECU: sparse, in 4 KiB pages, remembering which
// bytes a download wrote (only those go into the S-record dump). Unwritten
// bytes read as 0xFF, like erased flash. A page keeps a map of its written
// bytes only while some of them are unwritten, so that a flashed image costs
// little more than its own size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util.h"

namespace dornak::sim {

class FlashMemory {
public:
    static constexpr uint32_t kPageSize = 4096;

    void write(uint32_t address, const uint8_t *data, std::size_t length);
    // Programs bytes like flash without an erase: a byte already written keeps
    // its value unless the new value equals it. Returns false when any byte
    // could not be programmed.
    bool program(uint32_t address, const uint8_t *data, std::size_t length);
    void erase(uint32_t address, uint32_t length);
    void clear() { pages_.clear(); }

    uint8_t read(uint32_t address) const;
    bool isWritten(uint32_t address) const;
    // Number of written bytes in [address, address + length).
    uint32_t writtenCount(uint32_t address, uint32_t length) const;
    // Copies [address, address + length) into buffer (when not null), unwritten
    // bytes as 0xFF, and returns how many of them were written.
    uint32_t readRange(uint32_t address, uint8_t *buffer, uint32_t length) const;
    // Whether every byte of [address, address + length) is written and equal
    // to data (compared in place).
    bool holds(uint32_t address, const uint8_t *data, uint32_t length) const;
    uint32_t totalWritten() const;

    // Motorola S-record text of the written bytes: an S0 header, S3 records of
    // at most 32 data bytes for each run of written bytes, an S7 end record.
    std::string toSrecord(const std::string &header) const;

private:
    // Which bytes of a page were written, a bit a byte, with operations on
    // ranges a word at a time.
    struct WrittenBits {
        uint64_t words[kPageSize / 64] = {};
        bool test(uint32_t o) const { return (words[o / 64] >> (o % 64) & 1) != 0; }
        void set(uint32_t o) { words[o / 64] |= uint64_t(1) << (o % 64); }
        void assign(uint32_t offset, uint32_t length, bool value);
        uint32_t count(uint32_t offset, uint32_t length) const;
        uint32_t total() const { return count(0, kPageSize); }
        bool full() const {
            for (uint64_t w : words)
                if (w != ~uint64_t(0)) return false;
            return true;
        }
    };
    struct Page {
        uint8_t data[kPageSize];
        // Which bytes are written; null when all of them are.
        std::unique_ptr<WrittenBits> partial = std::make_unique<WrittenBits>();

        bool test(uint32_t o) const { return partial == nullptr || partial->test(o); }
        uint32_t count(uint32_t offset, uint32_t length) const {
            return partial == nullptr ? length : partial->count(offset, length);
        }
        void assign(uint32_t offset, uint32_t length, bool value);
        // Drops the map once every byte is written.
        void settle() {
            if (partial != nullptr && partial->full()) partial.reset();
        }
    };
    Page &page(uint32_t address);
    Page *findPage(uint32_t address);  // null for a page never written
    const Page *findPage(uint32_t address) const;
    std::map<uint32_t, Page> pages_;  // by page number
};

}  // namespace dornak::sim

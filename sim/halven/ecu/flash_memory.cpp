/*
 * Keeps the simulated flash as a map of pages, where write() and program() create a page on first
 * use and the other operations only look one up. Range operations go through forEachPiece, which
 * cuts an address range at page boundaries and hands each piece to a lambda. A page pairs its data
 * with a map of written bits, and a null map means the page is full. Unwritten bytes are held as
 * 0xFF in the data itself, so reads copy without consulting the map. toSrecord() relies on the
 * page map being ordered by address.
 */
#include "ecu/flash_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dornak::sim {

void FlashMemory::WrittenBits::assign(uint32_t offset, uint32_t length, bool value) {
    forEachWordOfBits(offset, length,
                      [&](uint64_t w, uint64_t mask) { words[w] = value ? words[w] | mask : words[w] & ~mask; });
}

uint32_t FlashMemory::WrittenBits::count(uint32_t offset, uint32_t length) const {
    uint32_t n = 0;
    forEachWordOfBits(offset, length, [&](uint64_t w, uint64_t mask) { n += bitCount(words[w] & mask); });
    return n;
}

// A full page has no map, so marking bytes written there changes nothing, while marking them
// unwritten has to bring the map back first.
void FlashMemory::Page::assign(uint32_t offset, uint32_t length, bool value) {
    if (value) {
        if (partial == nullptr) return;
        partial->assign(offset, length, true);
        settle();
        return;
    }
    if (partial == nullptr) {
        partial = std::make_unique<WrittenBits>();
        // A new map is all zeros, which would mean that nothing is written. The page was full
        // until now, so every bit is set before the range is cleared: erasing 16 bytes leaves 4080
        // marked.
        std::fill(std::begin(partial->words), std::end(partial->words), ~uint64_t(0));
    }
    partial->assign(offset, length, false);
}

FlashMemory::Page &FlashMemory::page(uint32_t address) {
    auto [it, made] = pages_.try_emplace(address / kPageSize);
    // read() and readRange() return page data without testing the map, so a new page has to look
    // erased from the start.
    if (made) std::memset(it->second.data, 0xFF, kPageSize);
    return it->second;
}

// Calls `visit(page or null, offset in page, bytes in this page, bytes before)`
// for each page-sized piece of [address, address + length), so that the byte
// loops below find each page once instead of once per byte. The range ends at
// the top of the 32-bit address space.
template <typename PageLookup, typename Visit>
static void forEachPiece(uint32_t address, std::size_t length, PageLookup lookup, Visit visit) {
    // The sum needs 64 bits, as an end at the top of memory is 2^32 and would wrap to 0 in 32
    // bits. Address 0xFFFFF000 with length 0x2000 is cut to 0x1000 bytes.
    const uint64_t end = std::min<uint64_t>(uint64_t(address) + length, uint64_t(1) << 32);
    uint64_t a = address;
    while (a < end) {
        const uint32_t offset = uint32_t(a % FlashMemory::kPageSize);
        // For address 0x1FF0 and length 0x20 the first piece has offset 4080 and count 16, the
        // second starts page 2 at offset 0 with 16 bytes left and 16 done.
        const uint32_t count = uint32_t(std::min<uint64_t>(FlashMemory::kPageSize - offset, end - a));
        visit(lookup(uint32_t(a)), offset, count, std::size_t(a - address));
        a += count;
    }
}

// Overwrites whatever the range held, written or not, where program() keeps bytes already written.
void FlashMemory::write(uint32_t address, const uint8_t *data, std::size_t length) {
    forEachPiece(
        address, length, [this](uint32_t a) { return &page(a); },
        [&](Page *p, uint32_t offset, uint32_t count, std::size_t done) {
            std::memcpy(p->data + offset, data + done, count);
            p->assign(offset, count, true);
        });
}

bool FlashMemory::program(uint32_t address, const uint8_t *data, std::size_t length) {
    bool ok = true;
    forEachPiece(
        address, length, [this](uint32_t a) { return &page(a); },
        [&](Page *p, uint32_t offset, uint32_t count, std::size_t done) {
            if (p->count(offset, count) == 0) {  // erased: every byte takes its value
                std::memcpy(p->data + offset, data + done, count);
                p->assign(offset, count, true);
                return;
            }
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t o = offset + i;
                const uint8_t value = data[done + i];
                if (p->test(o)) {
                    // A mismatch only marks the call as failed. The loop goes on, so the unwritten
                    // bytes after it are still programmed.
                    if (p->data[o] != value) ok = false;
                    continue;
                }
                p->data[o] = value;
                p->partial->set(o);  // a byte not yet written: the page has its map
            }
            // set() does not check for a full map as assign() does, so the check is made here,
            // once per piece.
            p->settle();
        });
    return ok;
}

// Looks a page up without creating it, so that reading or erasing untouched memory allocates
// nothing.
FlashMemory::Page *FlashMemory::findPage(uint32_t address) {
    auto it = pages_.find(address / kPageSize);
    return it == pages_.end() ? nullptr : &it->second;
}

const FlashMemory::Page *FlashMemory::findPage(uint32_t address) const {
    return const_cast<FlashMemory *>(this)->findPage(address);
}

void FlashMemory::erase(uint32_t address, uint32_t length) {
    forEachPiece(
        address, length, [this](uint32_t a) { return findPage(a); },
        [&](Page *p, uint32_t offset, uint32_t count, std::size_t) {
            if (p == nullptr) return;
            // The data is reset along with the bits, because reads see only the data. The page
            // stays in the map even when nothing in it is written any more.
            std::memset(p->data + offset, 0xFF, count);
            p->assign(offset, count, false);
        });
}

uint8_t FlashMemory::read(uint32_t address) const {
    const Page *p = findPage(address);
    return p == nullptr ? 0xFF : p->data[address % kPageSize];
}

bool FlashMemory::isWritten(uint32_t address) const {
    const Page *p = findPage(address);
    return p != nullptr && p->test(address % kPageSize);
}

uint32_t FlashMemory::writtenCount(uint32_t address, uint32_t length) const {
    uint32_t n = 0;
    forEachPiece(
        address, length, [this](uint32_t a) { return findPage(a); },
        [&](const Page *p, uint32_t offset, uint32_t count, std::size_t) {
            if (p != nullptr) n += p->count(offset, count);
        });
    return n;
}

uint32_t FlashMemory::readRange(uint32_t address, uint8_t *buffer, uint32_t length) const {
    uint32_t written = 0;
    // The visitor skips absent pages, so this fill also supplies their 0xFF bytes. With a null
    // buffer only the count is made.
    if (buffer != nullptr) std::memset(buffer, 0xFF, length);  // also what lies past the top of memory
    forEachPiece(
        address, length, [this](uint32_t a) { return findPage(a); },
        [&](const Page *p, uint32_t offset, uint32_t count, std::size_t done) {
            if (p == nullptr) return;
            if (buffer != nullptr) std::memcpy(buffer + done, p->data + offset, count);
            written += p->count(offset, count);
        });
    return written;
}

bool FlashMemory::holds(uint32_t address, const uint8_t *data, uint32_t length) const {
    // forEachPiece would silently drop the part past the top and compare only the rest.
    if (uint64_t(address) + length > uint64_t(1) << 32) return false;  // past the top nothing is written
    bool same = true;
    forEachPiece(
        address, length, [this](uint32_t a) { return findPage(a); },
        [&](const Page *p, uint32_t offset, uint32_t count, std::size_t done) {
            // The count is needed beside the comparison: an unwritten byte reads as 0xFF and would
            // match 0xFF in data. After the first mismatch the remaining pieces are not compared.
            same = same && p != nullptr && p->count(offset, count) == count &&
                   std::memcmp(p->data + offset, data + done, count) == 0;
        });
    return same;
}

uint32_t FlashMemory::totalWritten() const {
    uint32_t n = 0;
    for (const auto &[number, p] : pages_) n += p.count(0, kPageSize);
    return n;
}

static std::string srecordLine(char type, uint32_t address, std::size_t addressBytes, const uint8_t *data,
                               std::size_t length) {
    Bytes record;
    // The count byte covers address, data and checksum: an S3 record with 32 data bytes has 4 + 32
    // + 1 = 37, or 0x25.
    record.push_back(static_cast<uint8_t>(addressBytes + length + 1));
    appendBe(record, address, addressBytes);
    record.insert(record.end(), data, data + length);
    uint8_t sum = 0;
    for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
    // The checksum is the complement of the low byte of the sum over count, address and data. The
    // S7 record sums to 05, which gives FA.
    record.push_back(static_cast<uint8_t>(~sum));
    return std::string("S") + type + toHex(record) + "\n";
}

std::string FlashMemory::toSrecord(const std::string &header) const {
    std::string text = srecordLine('0', 0, 2, reinterpret_cast<const uint8_t *>(header.data()), header.size());
    Bytes run;
    uint32_t runStart = 0;
    // Writes the collected run and empties it. A run of 70 bytes becomes records of 32, 32 and 6
    // bytes, and an empty run writes nothing.
    auto flush = [&] {
        for (std::size_t off = 0; off < run.size(); off += 32) {
            std::size_t n = std::min<std::size_t>(32, run.size() - off);
            text += srecordLine('3', runStart + static_cast<uint32_t>(off), 4, run.data() + off, n);
        }
        run.clear();
    };
    for (const auto &[number, p] : pages_) {
        for (uint32_t o = 0; o < kPageSize; ++o) {
            uint32_t a = number * kPageSize + o;
            if (!p.test(o)) {
                flush();
                continue;
            }
            // Catches a gap left by absent pages, where no unwritten byte is visited. With pages 1
            // and 3 full and page 2 absent, the run ends at 0x2000 but the next byte is at 0x3000.
            // Adjacent pages continue the same run.
            if (!run.empty() && runStart + run.size() != a) flush();
            if (run.empty()) runStart = a;
            run.push_back(p.data[o]);
        }
    }
    // A run that reaches the end of the last page has no later byte to flush it.
    flush();
    text += srecordLine('7', 0, 4, nullptr, 0);
    return text;
}

}  // namespace dornak::sim

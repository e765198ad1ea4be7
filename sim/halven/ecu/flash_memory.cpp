#include "ecu/flash_memory.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace dornak::sim {

FlashMemory::Page &FlashMemory::page(uint32_t address) {
    auto &slot = pages_[address / kPageSize];
    if (!slot) {
        slot = std::make_unique<Page>();
        std::memset(slot->data, 0xFF, kPageSize);
    }
    return *slot;
}

void FlashMemory::write(uint32_t address, const uint8_t *data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        Page &p = page(a);
        p.data[a % kPageSize] = data[i];
        p.written.set(a % kPageSize);
    }
}

bool FlashMemory::program(uint32_t address, const uint8_t *data, std::size_t length) {
    bool ok = true;
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        Page &p = page(a);
        uint32_t o = a % kPageSize;
        if (p.written.test(o) && p.data[o] != data[i]) {
            ok = false;
            continue;
        }
        p.data[o] = data[i];
        p.written.set(o);
    }
    return ok;
}

void FlashMemory::erase(uint32_t address, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t a = address + i;
        auto it = pages_.find(a / kPageSize);
        if (it == pages_.end()) {
            // Skip to the next page.
            uint32_t skip = kPageSize - a % kPageSize - 1;
            if (i + skip < i) break;
            i += skip;
            continue;
        }
        it->second->data[a % kPageSize] = 0xFF;
        it->second->written.reset(a % kPageSize);
    }
}

uint8_t FlashMemory::read(uint32_t address) const {
    auto it = pages_.find(address / kPageSize);
    return it == pages_.end() ? 0xFF : it->second->data[address % kPageSize];
}

bool FlashMemory::isWritten(uint32_t address) const {
    auto it = pages_.find(address / kPageSize);
    return it != pages_.end() && it->second->written.test(address % kPageSize);
}

uint32_t FlashMemory::writtenCount(uint32_t address, uint32_t length) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < length; ++i)
        if (isWritten(address + i)) ++n;
    return n;
}

uint32_t FlashMemory::totalWritten() const {
    uint32_t n = 0;
    for (const auto &[number, p] : pages_) n += static_cast<uint32_t>(p->written.count());
    return n;
}

static std::string srecordLine(char type, uint32_t address, std::size_t addressBytes, const uint8_t *data,
                               std::size_t length) {
    Bytes record;
    record.push_back(static_cast<uint8_t>(addressBytes + length + 1));
    appendBe(record, address, addressBytes);
    record.insert(record.end(), data, data + length);
    uint8_t sum = 0;
    for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
    record.push_back(static_cast<uint8_t>(~sum));
    return std::string("S") + type + toHex(record) + "\n";
}

std::string FlashMemory::toSrecord(const std::string &header) const {
    std::string text = srecordLine('0', 0, 2, reinterpret_cast<const uint8_t *>(header.data()), header.size());
    Bytes run;
    uint32_t runStart = 0;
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
            if (!p->written.test(o)) {
                flush();
                continue;
            }
            if (!run.empty() && runStart + run.size() != a) flush();
            if (run.empty()) runStart = a;
            run.push_back(p->data[o]);
        }
    }
    flush();
    text += srecordLine('7', 0, 4, nullptr, 0);
    return text;
}

}  // namespace dornak::sim

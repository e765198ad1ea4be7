#include "call_log.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dornak::sim {

namespace {

// Cuts the long text fields of a record from elsewhere that is to stay in
// the ring.
void cutForRing(nlohmann::json &record) {
    constexpr std::size_t kDigits = 2 * CallLog::kRingHexBytes;
    bool cut = false;
    for (auto &item : record.items()) {
        auto &value = item.value();
        if (!value.is_string()) continue;
        auto &text = value.get_ref<std::string &>();
        if (text.size() > kDigits) {
            text.resize(kDigits);
            cut = true;
        }
    }
    if (cut) record["truncated"] = true;
}

// JSON string escapes: the quote, the backslash and control characters;
// other bytes as they are.
void appendEscaped(std::string &out, const char *text, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

void appendHex(std::string &out, const char *bytes, std::size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    const std::size_t at = out.size();
    out.resize(at + 2 * length);
    char *p = out.data() + at;
    for (std::size_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        p[2 * i] = digits[b >> 4];
        p[2 * i + 1] = digits[b & 0x0F];
    }
}

// The shortest text that reads back as the same double, with ".0" on an
// integral value, and null for what JSON cannot hold.
void appendDouble(std::string &out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) {
        out += "null";
        return;
    }
    out.append(text, end);
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) out += ".0";
}

template <typename T>
void appendInteger(std::string &out, T value) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, ec == std::errc() ? end : text);
}

}  // namespace

// ---------------------------------------------------------------- CallRecord

// Every assignment adds a field, so that setting one costs the same however
// many the record has; where a name was set more than once, the text keeps
// the last value (appendJson).
CallRecord::Slot &CallRecord::add(const char *key) {
    Slot *s = nullptr;
    if (count_ < kInlineFields) {
        s = &fields_[count_];
    } else {
        moreFields_.emplace_back();
        s = &moreFields_.back();
    }
    ++count_;
    s->key = key;
    s->spilled = false;
    s->at = s->length = 0;
    return *s;
}

void CallRecord::putBytes(Slot &s, const void *data, std::size_t length) {
    s.length = static_cast<uint32_t>(length);
    if (used_ + length <= kInlineBytes) {
        s.spilled = false;
        s.at = static_cast<uint32_t>(used_);
        if (length > 0) std::memcpy(inline_ + used_, data, length);
        used_ += length;
    } else {
        s.spilled = true;
        s.at = static_cast<uint32_t>(spill_.size());
        spill_.append(static_cast<const char *>(data), length);
    }
}

void CallRecord::setBool(const char *key, bool value) {
    Slot &s = add(key);
    s.kind = Kind::Bool;
    s.v.b = value;
}

void CallRecord::setSigned(const char *key, int64_t value) {
    Slot &s = add(key);
    s.kind = Kind::Signed;
    s.v.i = value;
}

void CallRecord::setUnsigned(const char *key, uint64_t value) {
    Slot &s = add(key);
    s.kind = Kind::Unsigned;
    s.v.u = value;
}

void CallRecord::setDouble(const char *key, double value) {
    Slot &s = add(key);
    s.kind = Kind::Double;
    s.v.d = value;
}

void CallRecord::setText(const char *key, const char *text, std::size_t length) {
    Slot &s = add(key);
    s.kind = Kind::Text;
    overLimit_ = overLimit_ || length > 2 * kCallLogRingHexBytes;
    putBytes(s, text, length);
}

void CallRecord::setHex(const char *key, const uint8_t *data, std::size_t length) {
    Slot &s = add(key);
    s.kind = Kind::Hex;
    overLimit_ = overLimit_ || length > kCallLogRingHexBytes;
    putBytes(s, data, length);
}

void CallRecord::clear() {
    count_ = 0;
    overLimit_ = false;
    moreFields_.clear();
    used_ = 0;
    spill_.clear();
    preformatted_.clear();
    isPreformatted_ = false;
}

void CallRecord::setPreformatted(std::string text) {
    clear();
    preformatted_ = std::move(text);
    isPreformatted_ = true;
}

void CallRecord::appendJson(std::string &out) const {
    if (isPreformatted_) {
        out += preformatted_;
        return;
    }
    // The fields in the byte order of their names.
    const Slot *order[kInlineFields];
    std::vector<const Slot *> many;
    const Slot **sorted = order;
    if (count_ > kInlineFields) {
        many.resize(count_);
        sorted = many.data();
    }
    for (std::size_t i = 0; i < count_; ++i) sorted[i] = i < kInlineFields ? &fields_[i] : &moreFields_[i - kInlineFields];
    // In the order of set within one name, so that its last value is the
    // last of its run.
    std::stable_sort(sorted, sorted + count_,
                     [](const Slot *a, const Slot *b) { return std::strcmp(a->key, b->key) < 0; });

    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < count_; ++i) {
        if (i + 1 < count_ && std::strcmp(sorted[i]->key, sorted[i + 1]->key) == 0) continue;  // set again later
        const Slot &s = *sorted[i];
        if (!first) out += ',';
        first = false;
        out += '"';
        appendEscaped(out, s.key, std::strlen(s.key));
        out += "\":";
        switch (s.kind) {
        case Kind::Bool: out += s.v.b ? "true" : "false"; break;
        case Kind::Signed: appendInteger(out, s.v.i); break;
        case Kind::Unsigned: appendInteger(out, s.v.u); break;
        case Kind::Double: appendDouble(out, s.v.d); break;
        case Kind::Text:
            out += '"';
            appendEscaped(out, bytesOf(s), s.length);
            out += '"';
            break;
        case Kind::Hex:
            out += '"';
            appendHex(out, bytesOf(s), s.length);
            out += '"';
            break;
        }
    }
    out += '}';
}

void CallRecord::assign(const CallRecord &from, bool cut) {
    if (&from == this) return;
    isPreformatted_ = from.isPreformatted_;
    preformatted_ = from.preformatted_;
    count_ = from.count_;
    std::memcpy(fields_, from.fields_, std::min(count_, kInlineFields) * sizeof(Slot));
    moreFields_ = from.moreFields_;
    used_ = from.used_;
    std::memcpy(inline_, from.inline_, used_);
    spill_ = from.spill_;
    overLimit_ = from.overLimit_;
    if (cut) this->cut();
}

void CallRecord::cut() {
    // Nothing to cut (records from elsewhere were cut when they came).
    if (isPreformatted_ || !overLimit_) return;
    overLimit_ = false;
    bool wasCut = false;
    bool spilled = false;
    for (std::size_t i = 0; i < count_; ++i) {
        Slot &s = i < kInlineFields ? fields_[i] : moreFields_[i - kInlineFields];
        if (s.kind != Kind::Text && s.kind != Kind::Hex) continue;
        const std::size_t limit = s.kind == Kind::Hex ? kCallLogRingHexBytes : 2 * kCallLogRingHexBytes;
        if (s.length > limit) {
            s.length = static_cast<uint32_t>(limit);
            wasCut = true;
        }
        spilled = spilled || s.spilled;
    }
    if (spilled) {
        // Keep only what the cut fields still use, so that the ring never
        // holds the whole of a large field.
        std::string kept;
        for (std::size_t i = 0; i < count_; ++i) {
            Slot &s = i < kInlineFields ? fields_[i] : moreFields_[i - kInlineFields];
            if (!s.spilled) continue;
            const uint32_t at = static_cast<uint32_t>(kept.size());
            kept.append(spill_, s.at, s.length);
            s.at = at;
        }
        spill_.swap(kept);
    }
    if (wasCut) setBool("truncated", true);
}

// ---------------------------------------------------------------- CallLog

// The ring's records are made at once, so that its memory is in place
// before the first call and a flash adds none.
CallLog::CallLog() : slots_(kRingRecords) {
    for (std::unique_ptr<CallRecord> &slot : slots_) slot = std::make_unique<CallRecord>();
}

void CallLog::keepAll(bool keep) {
    keepAll_ = keep;
    if (!keep) trimRing();
}

void CallLog::clear() {
    head_ = count_ = 0;
    sequence_ = 0;
}

// Drops the oldest records beyond kRingRecords and lays the rest out from
// the first slot, in a buffer of kRingRecords slots again.
void CallLog::trimRing() {
    if (slots_.size() == kRingRecords) return;
    const std::size_t keep = std::min(count_, kRingRecords);
    std::vector<std::unique_ptr<CallRecord>> ring(kRingRecords);
    for (std::size_t i = 0; i < keep; ++i) {
        ring[i] = std::move(slots_[(head_ + count_ - keep + i) % slots_.size()]);
        if (!keepAll_) ring[i]->cut();
    }
    slots_.swap(ring);
    head_ = 0;
    count_ = keep;
}

std::unique_ptr<CallRecord> &CallLog::nextSlot() {
    if (count_ < slots_.size()) return slots_[(head_ + count_++) % slots_.size()];
    if (keepAll_) {
        // Full while every record is kept: twice the room, oldest first.
        std::vector<std::unique_ptr<CallRecord>> grown(slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(grown);
        head_ = 0;
        return slots_[count_++];
    }
    std::unique_ptr<CallRecord> &oldest = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    return oldest;
}

// The trace file stays open from line to line, and each line is one write
// of the system, so that nothing waits in the process and a thread stopped
// by the process's exit leaves whole lines. Opening the file for every line
// made each call fetch a new file handle: under Wine, a thread that a
// process exit stops in that fetch leaves the process's handle channel out
// of step, and the exit then aborts.
void CallLog::TraceFile::open(const std::string &name) {
    close();
    path = name;
#if defined(_WIN32)
    fd = _open(name.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
}

void CallLog::TraceFile::write(const std::string &line) const {
    if (fd < 0) return;
#if defined(_WIN32)
    (void)_write(fd, line.data(), static_cast<unsigned>(line.size()));
#else
    (void)!::write(fd, line.data(), line.size());
#endif
}

void CallLog::TraceFile::close() {
    if (fd < 0) return;
#if defined(_WIN32)
    _close(fd);
#else
    ::close(fd);
#endif
    fd = -1;
}

void CallLog::writeTrace(const CallRecord &record) const {
    if (tracePath_.empty()) return;
    std::string line;
    record.appendJson(line);
    line += '\n';
    if (trace_.fd < 0 || trace_.path != tracePath_) trace_.open(tracePath_);
    trace_.write(line);
}

// A slot's record, made on its first use.
static CallRecord &made(std::unique_ptr<CallRecord> &slot) {
    if (!slot) slot = std::make_unique<CallRecord>();
    return *slot;
}

void CallLog::append(CallRecord &record) {
    record.setSigned("seq", ++sequence_);
    writeTrace(record);
    made(nextSlot()).assign(record, !keepAll_);
}

void CallLog::append(std::unique_ptr<CallRecord> &record) {
    record->setSigned("seq", ++sequence_);
    writeTrace(*record);
    if (!keepAll_) record->cut();
    nextSlot().swap(record);
}

std::unique_ptr<CallRecord> CallLog::takeRecord() {
    if (spare_.empty()) return std::make_unique<CallRecord>();
    std::unique_ptr<CallRecord> record = std::move(spare_.back());
    spare_.pop_back();
    return record;
}

void CallLog::giveBack(std::unique_ptr<CallRecord> record) {
    // A few are enough: calls inside calls are rare.
    if (!record || spare_.size() >= 4) return;
    record->clear();
    spare_.push_back(std::move(record));
}

void CallLog::append(nlohmann::json record) {
    record["seq"] = ++sequence_;
    CallRecord whole;
    whole.setPreformatted(record.dump());
    writeTrace(whole);
    if (keepAll_) {
        made(nextSlot()).assign(whole, false);
        return;
    }
    cutForRing(record);
    made(nextSlot()).setPreformatted(record.dump());
}

std::string CallLog::text() const {
    std::string text;
    for (std::size_t i = 0; i < count_; ++i) {
        slots_[(head_ + i) % slots_.size()]->appendJson(text);
        text += '\n';
    }
    return text;
}

void putHex(const CallLog &log, CallRecord &record, const char *field, const uint8_t *data, std::size_t length) {
    if (log.wantsWholeRecords() || length <= CallLog::kRingHexBytes) {
        record.setHex(field, data, length);
        return;
    }
    record.setHex(field, data, CallLog::kRingHexBytes);
    record["truncated"] = true;
}

}  // namespace dornak::sim

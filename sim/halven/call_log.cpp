#include "call_log.h"

#include <cstdio>

#include "util.h"

namespace dornak::sim {

namespace {

// Cuts the long hex fields of a record that is to stay in the ring.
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

}  // namespace

void CallLog::keepAll(bool keep) {
    keepAll_ = keep;
    if (!keep) trimRing();
}

void CallLog::trimRing() {
    while (records_.size() > kRingRecords) records_.pop_front();
}

void CallLog::append(nlohmann::json record) {
    record["seq"] = ++sequence_;
    if (!tracePath_.empty()) {
        if (std::FILE *file = std::fopen(tracePath_.c_str(), "ab")) {
            std::string line = record.dump();
            std::fputs(line.c_str(), file);
            std::fputc('\n', file);
            std::fclose(file);
        }
    }
    if (keepAll_) {
        records_.emplace_back(record.dump());
        return;
    }
    cutForRing(record);
    records_.emplace_back(std::move(record));
    trimRing();
}

std::string CallLog::text() const {
    std::string text;
    for (const auto &record : records_) {
        if (const auto *line = std::get_if<std::string>(&record)) {
            text += *line;
        } else {
            text += std::get<nlohmann::json>(record).dump();
        }
        text += '\n';
    }
    return text;
}

void putHex(const CallLog &log, nlohmann::json &record, const char *field, const uint8_t *data, std::size_t length) {
    if (log.wantsWholeRecords() || length <= CallLog::kRingHexBytes) {
        record[field] = toHex(data, length);
        return;
    }
    record[field] = toHex(data, CallLog::kRingHexBytes);
    record["truncated"] = true;
}

}  // namespace dornak::sim

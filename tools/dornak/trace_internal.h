// The pieces of dornak trace that its files share: the line context that
// the downloads set up, the decoders of one call record, and the record
// accessors and time format that reading, text and summary all use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "can_records.h"
#include "trace.h"

namespace dornak::cli::trace_detail {

// The bytes of a hex string field, empty when it is missing or not hex.
Bytes bytesOf(const nlohmann::json &record, const char *key);
// An integer field, or fallback when it is missing or not an integer.
int64_t intOf(const nlohmann::json &record, const char *key, int64_t fallback = 0);
// "850 us", "12.5 ms", "3.20 s".
std::string formatMicroseconds(int64_t us);

// What the downloads so far say about the line: the decoding of the
// commands that follow depends on it.
struct LineContext {
    enum class Line { Unknown, KLine, Can } line = Line::Unknown;
    enum class Mode { Kwp, Raw, Multi } mode = Mode::Kwp;  // K-line framing
    bool blockFlash = false;                               // CAN application 2

    void configuration(const Bytes &file) {
        // "LODGE1K07 PC=K1 ...": the protocol code at bytes 13-14.
        if (file.size() < 15) return;
        char code = static_cast<char>(file[13]);
        line = code == 'C' ? Line::Can : Line::KLine;
        if (line == Line::KLine) mode = file[13] == 'P' ? Mode::Raw : file[13] == 'O' ? Mode::Multi : Mode::Kwp;
    }
    void klineProtocol(const Bytes &file) {
        // "PROTO AMBER    K1 KWP  FAST ...": the mode at columns 18-21.
        line = Line::KLine;
        std::string text(file.begin(), file.begin() + static_cast<long>(std::min<std::size_t>(file.size(), 40)));
        if (text.find(" RAW ") != std::string::npos)
            mode = Mode::Raw;
        else if (text.find(" MULT") != std::string::npos)
            mode = Mode::Multi;
        else
            mode = Mode::Kwp;
    }
    void canProtocol(const Bytes &file) {
        line = Line::Can;
        blockFlash = false;
        // "hcan", records (tag and fixed length), "E"; the A record names the application.
        bool extended = false;
        for (std::size_t at = 4; at + 1 < file.size();) {
            uint8_t tag = file[at];
            std::size_t size = can_records::recordLength(tag, extended);
            if (size == 0 || at + size > file.size()) break;
            if (tag == 'A') blockFlash = file[at + 1] == can_records::kApplicationBlockFlash;
            if (tag == 'f' && file[at + 1] == can_records::kOptionExtendedIds) extended = file[at + 2] != 0;
            at += size;
        }
    }
};

// Decodes one _HvPostCommand; result: its result bytes (empty when none).
void decodeCommand(TraceCall &call, const nlohmann::json &record, const Bytes &result, const LineContext &context);
// Decodes every entry point but _HvPostCommand.
void decodeOther(TraceCall &call, const nlohmann::json &record);

}  // namespace dornak::cli::trace_detail

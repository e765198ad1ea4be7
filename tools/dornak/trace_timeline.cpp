// dornak trace --timeline: the session as an SVG document, a row per kind
// of call with a bar per call, and the flash throughput over time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "trace_internal.h"

namespace dornak::cli {

using trace_detail::formatMicroseconds;

namespace {

std::string xmlText(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A round step for about `wanted` ticks over span.
double tickStep(double span, int wanted) {
    double raw = span / wanted, magnitude = std::pow(10.0, std::floor(std::log10(raw > 0 ? raw : 1)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * magnitude) return m * magnitude;
    return 10 * magnitude;
}

}  // namespace

std::string timelineSvg(const Trace &trace, const std::string &title) {
    constexpr double kLabelWidth = 300, kPlotWidth = 900, kRow = 18, kTop = 48, kRateHeight = 150;
    constexpr std::size_t kMaxRows = 28, kLabelLength = 46, kBuckets = 300;
    // Time: the recording's microseconds, or the order of calls in a trace without times.
    auto startOf = [&](std::size_t i) { return trace.timed ? double(trace.calls[i].timeUs) : double(i); };
    auto lengthOf = [&](std::size_t i) { return trace.timed ? double(trace.calls[i].durationUs) : 0.8; };

    // Rows: the kinds that took the most time get one each, in order of
    // first appearance; the rest share the last.
    std::map<std::string, double> total;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        if (!total.count(trace.calls[i].kind)) order.push_back(trace.calls[i].kind);
        total[trace.calls[i].kind] += lengthOf(i) + 1e-9;
    }
    std::vector<std::string> byTime = order;
    std::stable_sort(byTime.begin(), byTime.end(), [&](const auto &a, const auto &b) { return total[a] > total[b]; });
    std::map<std::string, bool> ownRow;
    for (std::size_t i = 0; i < byTime.size(); ++i) ownRow[byTime[i]] = order.size() <= kMaxRows || i + 1 < kMaxRows;
    std::vector<std::string> rows;
    std::map<std::string, std::size_t> rowOf;
    for (const std::string &kind : order)
        if (ownRow[kind]) rowOf[kind] = rows.size(), rows.push_back(kind);
    if (rows.size() < order.size()) {
        for (const std::string &kind : order)
            if (!ownRow[kind]) rowOf[kind] = rows.size();
        rows.push_back("other kinds");
    }

    double t0 = startOf(0), t1 = t0 + 1;
    for (std::size_t i = 0; i < trace.calls.size(); ++i) t1 = std::max(t1, startOf(i) + lengthOf(i));
    auto x = [&](double t) { return kLabelWidth + (t - t0) / (t1 - t0) * kPlotWidth; };
    const double rowsHeight = double(rows.size()) * kRow;
    const double rateTop = kTop + rowsHeight + 50;
    const double height = rateTop + kRateHeight + 50;
    const double unit = trace.timed ? 1e6 : 1.0;  // axis labels in seconds, or call numbers

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      number(kLabelWidth + kPlotWidth + 30) + "\" height=\"" + number(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"10\" y=\"20\" font-size=\"14\">" + xmlText(title) + "</text>\n";
    svg += "<text x=\"10\" y=\"36\" fill=\"#555\">" +
           xmlText(trace.timed ? "time in seconds after the recording began; a bar per call, red when it failed"
                               : "order of calls (this trace has no times); red when a call failed") +
           "</text>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        double y = kTop + double(r) * kRow;
        if (r % 2 == 1)
            svg += "<rect x=\"" + number(kLabelWidth) + "\" y=\"" + number(y) + "\" width=\"" + number(kPlotWidth) +
                   "\" height=\"" + number(kRow) + "\" fill=\"#f3f3f3\"/>\n";
        std::string label = rows[r].size() > kLabelLength ? rows[r].substr(0, kLabelLength - 3) + "..." : rows[r];
        svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(y + 13) + "\" text-anchor=\"end\">" +
               xmlText(label) + "<title>" + xmlText(rows[r]) + "</title></text>\n";
    }
    double step = tickStep((t1 - t0) / unit, 8);
    for (double t = std::ceil(t0 / unit / step) * step; t * unit <= t1; t += step) {
        double px = x(t * unit);
        svg += "<line x1=\"" + number(px) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(px) + "\" y2=\"" +
               number(rateTop + kRateHeight) + "\" stroke=\"#ddd\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, trace.timed ? "%g s" : "%g", t);
        svg += "<text x=\"" + number(px) + "\" y=\"" + number(rateTop + kRateHeight + 16) +
               "\" text-anchor=\"middle\" fill=\"#555\">" + label + "</text>\n";
    }
    for (std::size_t i = 0; i < trace.calls.size(); ++i) {
        const TraceCall &call = trace.calls[i];
        double left = x(startOf(i)), width = std::max(1.0, x(startOf(i) + lengthOf(i)) - left);
        double y = kTop + double(rowOf[call.kind]) * kRow + 3;
        std::string tip = "#" + std::to_string(call.seq) + " " + call.fn + " " + call.detail +
                          (trace.timed ? ", " + formatMicroseconds(call.durationUs) : "");
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
               number(kRow - 6) + "\" fill=\"" + (call.failed ? "#d0443a" : "#4a7bd0") + "\"><title>" + xmlText(tip) +
               "</title></rect>\n";
    }

    // Flash throughput: the bytes of each transfer command spread over its
    // time (between its progress notifications where it has them), summed
    // into equal slices of the session.
    std::vector<double> slices(kBuckets, 0.0);
    const double slice = (t1 - t0) / double(kBuckets);
    auto spread = [&](double from, double to, double bytes) {
        if (to <= from) to = from + 1;
        for (std::size_t b = std::size_t(std::max(0.0, (from - t0) / slice)); b < kBuckets; ++b) {
            double left = t0 + double(b) * slice, right = left + slice;
            if (left >= to) break;
            double overlap = std::min(right, to) - std::max(left, from);
            if (overlap > 0) slices[b] += bytes * overlap / (to - from);
        }
    };
    // No bytes cross a 500 kbit/s bus faster than 62.5 kB/s: a command that
    // took less (the simulated interface in instant mode) is drawn as taking
    // that long, so that the averaging shows no rate the bus cannot carry.
    constexpr double kCeilingBytesPerUs = 500000.0 / 8 / 1e6;
    bool anyTransfer = false, stretched = false;
    for (std::size_t i = 0; i < trace.calls.size() && trace.timed; ++i) {
        const TraceCall &call = trace.calls[i];
        if (call.transferBytes == 0) continue;
        anyTransfer = true;
        double begin = double(call.timeUs), end = begin + double(call.durationUs), bytes = double(call.transferBytes);
        if (end - begin < bytes / kCeilingBytesPerUs) {
            end = begin + bytes / kCeilingBytesPerUs;
            stretched = true;
            spread(begin, end, bytes);
            continue;
        }
        if (call.progress.size() >= 2 && call.progress.back().second > call.progress.front().second) {
            for (std::size_t p = 1; p < call.progress.size(); ++p) {
                double share = double(call.progress[p].second - call.progress[p - 1].second) / 255.0;
                if (share > 0)
                    spread(begin + double(call.progress[p - 1].first), begin + double(call.progress[p].first),
                           share * bytes);
            }
        } else {
            spread(begin, end, bytes);
        }
    }
    svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 12) +
           "\" text-anchor=\"end\">flash throughput</text>\n";
    svg += "<rect x=\"" + number(kLabelWidth) + "\" y=\"" + number(rateTop) + "\" width=\"" + number(kPlotWidth) +
           "\" height=\"" + number(kRateHeight) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    if (!anyTransfer) {
        svg += "<text x=\"" + number(kLabelWidth + 10) + "\" y=\"" + number(rateTop + 20) + "\" fill=\"#555\">" +
               xmlText(trace.timed ? "no flash data in this recording" : "needs a recording with times") + "</text>\n";
    } else {
        double top = *std::max_element(slices.begin(), slices.end());
        double base = rateTop + kRateHeight;
        std::string points = number(x(t0)) + "," + number(base) + " ";
        for (std::size_t b = 0; b < kBuckets; ++b) {
            double y = base - (top > 0 ? slices[b] / top : 0) * (kRateHeight - 10);
            points += number(x(t0 + double(b) * slice)) + "," + number(y) + " " +
                      number(x(t0 + double(b + 1) * slice)) + "," + number(y) + " ";
        }
        points += number(x(t1)) + "," + number(base);
        svg += "<polyline points=\"" + points + "\" fill=\"#9fd39f\" stroke=\"#2e8b57\"/>\n";
        char label[64];
        std::snprintf(label, sizeof label, "peak %.1f kB/s", top / (slice / 1e6) / 1000);
        svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 28) +
               "\" text-anchor=\"end\" fill=\"#2e8b57\">" + label + "</text>\n";
        std::snprintf(label, sizeof label, "(averaged over %s)", formatMicroseconds(int64_t(slice)).c_str());
        svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 42) +
               "\" text-anchor=\"end\" fill=\"#555\">" + label + "</text>\n";
        if (stretched)
            svg += "<text x=\"" + number(kLabelWidth - 6) + "\" y=\"" + number(rateTop + 56) +
                   "\" text-anchor=\"end\" fill=\"#555\">" +
                   xmlText("(faster than 62.5 kB/s: no bus time, drawn at that ceiling)") + "</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace dornak::cli

// The link options of dornak's commands (--line, --protocol, --bind, --tx,
// --rx, --ext, --mode, --address, --param, --bitrate, --pre, --post) as they
// become steps, then the checks of those steps. Flash steps from --pre or
// --post are not checked, since checking reads the named file.
//
// Input: fields separated by line feeds: line, protocol, init, address, tx,
// rx, ext, mode, bitrate, then bind, param, pre and post items (by their
// first character b, p, <, >).
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

using namespace dornak::cli;

namespace {

std::optional<int> number(const std::string &text) {
    auto value = parseDecimal(text);
    if (!value || *value < -1000000 || *value > 1000000) return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::string> fields;
    for (std::string field; std::getline(in, field);) fields.push_back(field);
    fields.resize(std::max<std::size_t>(fields.size(), 9));
    LinkOptions o;
    o.line = number(fields[0]);
    o.protocol = number(fields[1]);
    if (!fields[2].empty()) o.init = fields[2];
    o.address = fields[3];
    o.tx = fields[4];
    o.rx = fields[5];
    o.ext = fields[6];
    o.mode = fields[7];
    if (auto rate = parseDecimal(fields[8])) o.bitrate = *rate;
    for (std::size_t i = 9; i < fields.size(); ++i) {
        const std::string &f = fields[i];
        if (f.empty()) continue;
        std::string value = f.substr(1);
        switch (f[0]) {
        case 'b':
            o.bind.push_back(value);
            break;
        case 'p':
            o.params.push_back(value);
            break;
        case '<':
            o.pre.push_back(value);
            break;
        default:
            o.post.push_back(value);
            break;
        }
    }
    try {
        std::vector<Step> steps = linkSteps(o, false);
        std::vector<Step> pre = extraSteps(o.pre, "--pre"), post = extraSteps(o.post, "--post");
        steps.insert(steps.end(), pre.begin(), pre.end());
        steps.insert(steps.end(), post.begin(), post.end());
        SetupState state;
        for (Step &step : steps) {
            if (step.kind == StepKind::Flash) continue;
            checkStep(step, state);
        }
    } catch (const UsageError &) {}
    return 0;
}

// The step language of dornak run and dornak shell: a script as users write
// it, parsed and checked against what the steps before it set up. Flash
// steps are parsed but not checked, since checking reads the named file.
//
// Input: a script (text).
#include <cstdint>
#include <string>
#include <vector>

#include "steps.h"

using namespace dornak::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<Step> steps;
    try {
        steps = parseScript(text);
    } catch (const UsageError &) {
        return 0;
    }
    SetupState state;
    for (Step &step : steps) {
        if (step.kind == StepKind::Flash) continue;
        try {
            checkStep(step, state);
        } catch (const UsageError &) {}
    }
    return 0;
}

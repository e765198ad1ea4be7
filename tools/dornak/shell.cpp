// dornak shell: the steps of a script typed one at a time into one session.
// Line editing and history where the terminal has them (editline); a failing
// step is reported and the shell goes on.
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.h"
#include "host.h"
#include "interrupt.h"
#include "progress.h"
#include "runner.h"

#if defined(DORNAK_HAVE_EDITLINE)
#include <editline/readline.h>
#endif

namespace dornak::cli {

namespace {

// One line of input; false at the end of the input.
bool readLine(bool terminal, std::string &line) {
#if defined(DORNAK_HAVE_EDITLINE)
    if (terminal) {
        char *text = readline("dornak> ");
        if (text == nullptr) return false;
        line = text;
        if (!line.empty()) add_history(text);
        std::free(text);
        return true;
    }
#endif
    if (terminal) {
        std::fputs("dornak> ", stdout);
        std::fflush(stdout);
    }
    return static_cast<bool>(std::getline(std::cin, line));
}

}  // namespace

int runShell(const Output &out, const LinkOptions &link, bool verbose) {
    std::vector<Step> setup = linkSteps(link, false);
    std::vector<Step> pre = extraSteps(link.pre, "--pre");
    setup.insert(setup.end(), pre.begin(), pre.end());
    SetupState state;
    checkSteps(setup, state);
    installInterruptHandler();
    Host host(out, verbose);
    Runner runner(host);
    runner.defaultTimeoutMs = link.timeoutMs;
    bool terminal = isTerminal(stdin) && !out.jsonMode();
    try {
        runner.begin();
        runner.run(setup);
    } catch (const Failure &failure) {
        int status = reportException(out, failure);
        runner.end(true);
        return status;
    }
    if (terminal) out.note("dornak shell: type steps as in a script, help for the list, quit to end");
    int lastStatus = kExitSuccess;
    std::string line;
    int number = 0;
    while (readLine(terminal, line)) {
        ++number;
        std::string word = line.substr(0, line.find_first_of(" \t"));
        if (word == "quit" || word == "exit") break;
        if (word == "help") {
            out.note(std::string(kStepSummary) + "\n       help | quit");
            continue;
        }
        try {
            std::optional<Step> step = parseStep(line, terminal ? 0 : number);
            if (!step) continue;
            SetupState next = state;
            checkStep(*step, next);
            state = next;
            resetInterrupt();
            runner.runStep(*step);
            lastStatus = kExitSuccess;
        } catch (const std::exception &failure) {
            lastStatus = reportException(out, failure);
        }
    }
    runner.end(false);
    // Input from a pipe ends with the status of its last line.
    return terminal ? kExitSuccess : lastStatus;
}

}  // namespace dornak::cli

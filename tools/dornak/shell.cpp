// dornak shell: the steps of a script typed one at a time into one session.
// Line editing and history where the terminal has them (editline); a failing
// step is reported and the shell goes on.
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.h"
#include "host.h"
#include "host_os.h"
#include "interrupt.h"
#include "progress.h"
#include "runner.h"

#if defined(DORNAK_HAVE_EDITLINE)
#include <editline/readline.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif
#include <cstdlib>

namespace dornak::cli {

namespace {

// The history file: .dornak_history in the user's folder (0600: typed steps
// may hold key constants).
std::string historyPath() {
    const std::string home = host::homeDirectory();
    if (home.empty()) return "";
    return home + "/.dornak_history";
}

#if defined(DORNAK_HAVE_EDITLINE)
void loadHistory(const std::string &path) {
    if (path.empty()) return;
    using_history();
    stifle_history(1000);
    read_history(path.c_str());
}

void saveHistory(const std::string &path) {
    if (path.empty()) return;
    // Created private before anything is written into it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) ::close(fd);
    write_history(path.c_str());
}

// A Ctrl-C at the prompt cancels the line being typed.
volatile std::sig_atomic_t promptInterrupted = 0;
extern "C" void onPromptInterrupt(int) { promptInterrupted = 1; }
#endif

enum class Input { Line, Cancelled, End };

// One line of input.
Input readLine(bool terminal, const std::string &history, std::string &line) {
#if defined(DORNAK_HAVE_EDITLINE)
    if (terminal) {
        promptInterrupted = 0;
        struct sigaction action {
        }, previous{};
        action.sa_handler = onPromptInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: the read returns
        sigaction(SIGINT, &action, &previous);
        char *text = readline("dornak> ");
        sigaction(SIGINT, &previous, nullptr);
        if (promptInterrupted) {
            std::free(text);
            std::fputs("\n", stdout);
            return Input::Cancelled;
        }
        if (text == nullptr) return Input::End;
        line = text;
        if (!line.empty()) {
            add_history(text);
            saveHistory(history);
        }
        std::free(text);
        return Input::Line;
    }
#endif
    (void)history;
    if (terminal) {
        std::fputs("dornak> ", stdout);
        std::fflush(stdout);
    }
    return std::getline(std::cin, line) ? Input::Line : Input::End;
}

// A line of hex alone is a request, as in --pre: "22 F1 90" is "send 22 F1 90".
std::string asStep(const std::string &line) {
    std::string words = line.substr(0, line.find('#'));
    if (words.find_first_not_of(" \t\r") == std::string::npos) return line;
    std::string joined;
    for (char c : words)
        if (c != ' ' && c != '\t' && c != '\r') joined += c;
    return parseHex(joined) ? "send " + line : line;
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
    const std::string history = terminal ? historyPath() : "";
#if defined(DORNAK_HAVE_EDITLINE)
    if (terminal) loadHistory(history);
#endif
    for (;;) {
        Input input = readLine(terminal, history, line);
        if (input == Input::End) break;
        if (input == Input::Cancelled) continue;
        ++number;
        line = asStep(line);
        std::string word = line.substr(0, line.find_first_of(" \t"));
        if (word == "quit" || word == "exit") break;
        if (word == "help") {
            out.note(stepSummary() +
                     "\n       a line of hex alone is a request (22 F1 90); Ctrl-C cancels the line; help | quit");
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

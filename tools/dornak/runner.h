// Runs checked steps (steps.h) in one session: each step's library calls,
// its output record, its expectation, tester present between steps and
// during waits, and Ctrl-C between steps. A failing step throws Failure with
// the step's place and its exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host.h"
#include "steps.h"

namespace dornak::cli {

class Runner {
public:
    explicit Runner(Host &host) : host_(host), out_(host.out()) {}

    // Opens the session when it is not open yet.
    void begin();
    // Runs the steps in order. Throws Failure for the first that fails.
    void run(std::vector<Step> &steps);
    void runStep(Step &step);
    // Closes the session; quiet after a failure.
    void end(bool quiet);

    // Default time-out of exchanges whose step names none.
    int defaultTimeoutMs = 1000;
    // How many response-pending answers (7F sid 78) of P2* each a request's
    // command leaves room for beyond its time-out.
    static constexpr int kPendingExtensions = 4;
    // P2* when no session answer announced one.
    static constexpr int kDefaultP2StarMs = 5000;

private:
    Bytes exchange(const Step &step, const Bytes &request, const std::string &label, nlohmann::json extra = {},
                   const std::vector<std::string> &decodedLines = {});
    // pendingRoom: the command's time-out leaves room for response pending.
    Bytes rawExchange(const Step &step, const Bytes &request, int timeoutMs, bool allowNegative, int32_t *result,
                      bool pendingRoom = true);
    void checkAnswer(const Step &step, const Bytes &request, const Bytes &answer) const;
    // A request that tells the ECU not to answer: sent with _broadcast.
    void sendSuppressed(const Step &step, const Bytes &request, const std::string &label);
    bool suppressed(const Bytes &request) const;
    // The command time-out of a request: its own and the room for response pending.
    int commandTimeoutMs(int timeoutMs) const;
    // What the output says of the last exchange's wait: "responsePending" and
    // the time when the answer came after the request's own time-out.
    void addPendingFields(nlohmann::json &object, std::string &text) const;
    void verifyByRoutine(const Step &step);
    void verifyByReadback(const Step &step);
    void setLine(const Step &step);
    void bind(const Step &step);
    void init(const Step &step);
    void broadcast(const Step &step);
    void multi(const Step &step);
    void service(const Step &step);
    void unlock(const Step &step);
    void waitFor(const Step &step);
    void flash(const Step &step);
    // Sends TesterPresent when it is on and its period has passed.
    void keepAlive();
    void prepareInterface(const Step &step);
    nlohmann::json base(const Step &step) const;
    // Under a K-line protocol type answers are named as KWP2000 names them.
    bool kline() const { return protocol_ != 0 && !findProtocol(protocol_)->can; }

    Host &host_;
    const Output &out_;
    int protocol_ = 0;
    Bytes addressing_;
    bool prepared_ = false;            // an exchange has stored the addressing since the last change
    int p2StarMs_ = kDefaultP2StarMs;  // as the last session answer announced it
    int lastTimeoutMs_ = 0;            // the last exchange's own time-out
    int lastElapsedMs_ = 0;            // and how long it took
    bool testerPresent_ = false;
    int testerPeriodMs_ = 2000;
    std::chrono::steady_clock::time_point testerLast_{};
};

}  // namespace dornak::cli

// The record of one entry-point call, shared by the files of the Simulator.
#pragma once

#include "simulator.h"

namespace dornak::sim {

using nlohmann::json;

// One entry-point call: builds its call-log record and appends it when the
// call ends, whatever way it returns.
struct Simulator::Call {
    // The record is built in one of the log's own and handed to it whole.
    Call(Simulator &sim, const char *fn) : sim(sim), fn(fn), owned(sim.log_.takeRecord()), record(*owned) {
        record["fn"] = fn;
    }
    ~Call() {
        sim.log_.append(owned);
        sim.log_.giveBack(std::move(owned));
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Bool result(bool ok) {
        record["ok"] = ok;
        return ok ? 1 : 0;
    }
    // A failed call: fills the caller's ErrorInfo (when given) and logs the code.
    Bool fail(ErrorInfo *error, int32_t errorPresent, int32_t errorCode) {
        if (error != nullptr) {
            error->errorPresent = errorPresent;
            error->errorCode = errorCode;
            error->errorValue = 0.0f;
        }
        record["error"] = errorCode;
        return result(false);
    }
    // Success: {errorPresent 0, errorCode 1}, the status the library counts as OK.
    Bool succeed(ErrorInfo *error) {
        if (error != nullptr) *error = ErrorInfo{0, 1, 0.0f};
        return result(true);
    }
    // Injected failure or unreachable interface: true when the call must fail.
    bool refused(ErrorInfo *error) {
        int32_t present = 0, code = 0;
        bool withoutError = false;
        if (!sim.injectedFailure(fn, present, code, &withoutError)) return false;
        record["injected"] = true;
        if (withoutError) {
            record["errorRecord"] = false;
            result(false);
        } else {
            fail(error, present, code);
        }
        return true;
    }

    Simulator &sim;
    const char *fn;
    std::unique_ptr<CallRecord> owned;
    CallRecord &record;
};

}  // namespace dornak::sim

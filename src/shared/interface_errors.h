// The error codes that the interface reports in ErrorInfo.errorCode and
// CommandStatus.errorCode, with what each means, named once: 12, 30 and 41
// from the maker's interface, the others from the simulated one (sim/halven's
// README explains each). The simulated interface reports them; dornak trace
// names them.
#pragma once

#include <cstdint>
#include <string_view>

#include "halven_api.h"

namespace dornak::halven {

// Constant suffix, code, meaning.
#define DORNAK_INTERFACE_ERROR_LIST(X)                                 \
    X(Refused, 2, "command refused or malformed")                      \
    X(NoAnswer, 4, "no ECU answered")                                  \
    X(Reinitialise, kErrorReinitialise, "re-initialisation asked")     \
    X(UnknownDevice, 20, "unknown device")                             \
    X(WrongState, 21, "step out of order")                             \
    X(NoSession, 22, "no session open")                                \
    X(Busy, 23, "another client holds the interface")                  \
    X(BadArgument, 24, "bad argument")                                 \
    X(NotInitialised, 25, "interface not initialised")                 \
    X(Unreachable, kErrorUnreachable, "interface not reachable")       \
    X(MalformedFile, 40, "downloaded file malformed")                  \
    X(DownloadRefused, kErrorDownloadRefused, "download refused")      \
    X(BadProfile, 42, "simulated interface's profile file unreadable") \
    X(ReplayMismatch, 50, "replay mismatch")

#define DORNAK_INTERFACE_ERROR_CONSTANT(name, value, text) constexpr int32_t kInterfaceError##name = value;
DORNAK_INTERFACE_ERROR_LIST(DORNAK_INTERFACE_ERROR_CONSTANT)
#undef DORNAK_INTERFACE_ERROR_CONSTANT

// The meaning of an error code, empty when it is not in the list.
constexpr std::string_view interfaceErrorText(int64_t code) {
    switch (code) {
#define DORNAK_INTERFACE_ERROR_CASE(name, value, text) \
    case value:                                        \
        return text;
        DORNAK_INTERFACE_ERROR_LIST(DORNAK_INTERFACE_ERROR_CASE)
#undef DORNAK_INTERFACE_ERROR_CASE
    default:
        return {};
    }
}

}  // namespace dornak::halven

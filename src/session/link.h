// The link check that the exchanges, the initialisation and the analogue
// measurement run before they talk to the interface.
#pragma once

#include <cstdint>

namespace dornak {

constexpr int32_t kLinkOk = 1;
constexpr int32_t kLinkLost = 2;
constexpr int32_t kLinkReinitialise = 3;

// Verdict 1, 2 or 3; -3 when the communication library cannot be reached.
int32_t checkLink();
// 1 when the link is usable (re-initialising the interface when it asks for
// that), else -1, -2, -3 or -4.
int32_t checkLinkAndRecover();

}  // namespace dornak

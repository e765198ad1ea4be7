#include "flash/transfer_rules.h"
#include "core/cause.h"

#include <atomic>
#include <limits>

#include "core/library_state.h"
#include "halven/halven_loader.h"
#include "wire.h"

namespace dornak::flash {

namespace {
// Set while the communication library holds one of our progress routines.
std::atomic<bool> notifierRegistered{false};
}  // namespace

int32_t transferFailure(int32_t transport) {
    return transport == result::kUnreachable ? result::kUnreachable : result::kTransferFailed;
}

int32_t judgeReply(const Reply &reply, uint8_t expected) {
    if (reply.length <= 0) return result::kNoAnswer;
    if (reply.length <= 5) return result::kBufferTooSmall;
    if (reply.data[5] != expected) {
        // The ECU's negative answer is 7F, the refused service, the reason.
        if (reply.data[5] == wire::kNegativeResponse && reply.length >= 8)
            causeLine("ECU refused service %02X: 7F %02X %02X", unsigned(reply.data[6]), unsigned(reply.data[6]),
                      unsigned(reply.data[7]));
        else
            causeLine("ECU answered %02X where %02X was expected", unsigned(reply.data[5]), unsigned(expected));
        return result::kTransferFailed;
    }
    return result::kOk;
}

// 30 000 ms + ceil(bytes * 10 000 / 9 600) ms: a K-line at 9600 baud, 10 bits
// a byte, is the slowest line the library drives.
int32_t transferTimeoutMs(int64_t bytes) {
    constexpr int64_t kBaseMs = wire::kTransferBaseTimeoutMs;
    constexpr int64_t kBitsPerByte = 10;
    constexpr int64_t kSlowestBaud = 9600;
    if (bytes < 0) bytes = 0;
    const int64_t lineMs = (bytes * kBitsPerByte * 1000 + kSlowestBaud - 1) / kSlowestBaud;
    const int64_t total = kBaseMs + lineMs;
    return total > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(total);
}

bool registerProgressNotifier(halven::NotifierFn routine) {
    HalvenLoader *interface = getHalvenLoader();
    if (interface == nullptr || interface->_HvSetNotifier == nullptr) return false;
    notifierRegistered = true;
    (void)interface->_HvSetNotifier(routine, 0x7FFFFFFF);
    return true;
}

// Only a registration of ours is taken back: a host that uses the
// communication library itself keeps its own routine.
void releaseProgressNotifier() {
    if (!notifierRegistered.exchange(false)) return;
    HalvenLoader *interface = state().halvenLoader.get();
    if (interface != nullptr && interface->_HvSetNotifier != nullptr) interface->_HvSetNotifier(nullptr, 0);
}

}  // namespace dornak::flash

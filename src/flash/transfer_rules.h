// Rules that the flash procedures share: the code of a failed command, the
// judgement of an ECU's answer, the time-out of a command that carries
// transfer data, and the progress routine registered with the communication
// library.
#pragma once

#include <cstdint>

#include "frames/transport.h"
#include "halven_api.h"

namespace dornak::flash {

// The code a flash procedure stores for a command whose transport result was
// not 1: -4 when the interface could not be reached, else -15.
int32_t transferFailure(int32_t transport);

// Judges an answer by its byte 5, the ECU's response service id (the answer
// header takes bytes 0 to 4):
//   01 00 00 00 05 74 20 0F FA -> positive RequestDownload response
// Gives 1, -5 without reply bytes, -10 for 5 bytes or fewer, -15 for another
// service id.
int32_t judgeReply(const Reply &reply, uint8_t expected);

// Time-out of a command that carries `bytes` of transfer data in one piece:
//   30 000 ms + ceil(bytes * 10 000 / 9 600) ms, at most INT32_MAX
// that is 30 s for the interface and the ECU, plus the bytes at the slowest
// line the library drives, a K-line at 9600 baud with 10 bits a byte (every
// CAN bit rate is faster). 2 500 bytes: 32 605 ms; 1 MiB: 1 122 267 ms;
// 16 MiB: 17 506 267 ms (4 h 52 min).
int32_t transferTimeoutMs(int64_t bytes);

// Registers the progress routine with the communication library (false when
// it has no _HvSetNotifier) and remembers that one is registered.
bool registerProgressNotifier(halven::NotifierFn routine);
// Takes a registration of ours back (nothing happens when there is none), so
// that the communication library never calls into this library once it has
// been unloaded. The downloads call it when they end; process detach calls
// it too, after the worker has ended and before the communication library
// is released.
void releaseProgressNotifier();

// The progress routine registered for the time of a download.
class ScopedProgressNotifier {
public:
    explicit ScopedProgressNotifier(halven::NotifierFn routine) : registered_(registerProgressNotifier(routine)) {}
    ~ScopedProgressNotifier() {
        if (registered_) releaseProgressNotifier();
    }
    ScopedProgressNotifier(const ScopedProgressNotifier &) = delete;
    ScopedProgressNotifier &operator=(const ScopedProgressNotifier &) = delete;
    // False when the communication library has no _HvSetNotifier.
    bool registered() const { return registered_; }

private:
    bool registered_;
};

}  // namespace dornak::flash

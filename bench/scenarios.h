// The host scenarios behind the call-overhead and polling figures, shared by
// the native benchmark program (Google Benchmark) and the ratio program that
// the Win32 build runs under Wine: one library loaded per process, put into
// the state that a figure needs, in any order, and one measured call of each
// figure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bench_support.h"

namespace dornak::bench {

using Clock = std::chrono::steady_clock;

extern const Bytes kUdsAddressing;    // engine-can: 7E0 / 7E8
extern const Bytes kBlockAddressing;  // block-flash: 750 / 758
extern const uint8_t kVinRequest[3];  // 22 F1 90
constexpr int32_t kTimeoutMs = 1000;
// Answer of 22 F1 90: 62 F1 90 and the 17 characters of the VIN.
constexpr int32_t kVinAnswerLength = 20;

double seconds(Clock::duration d);
// A file name in the temporary directory, unique to this process.
std::string imagePath(const char *what);

// The library of this process as the polling scenarios load it, and the
// S-record file of 8 KiB that they flash.
extern Api api;
extern std::string smallImage;
// Loads the library with the simulated interface (block-flash ECU busy 20 ms
// a frame), opens a session and writes the small image; false with a message.
bool setUpPollingHost();
// Loads the library into `a` in the bed of the do-nothing interface, fills
// its table with the VIN answer, opens a session, binds line 17 to type 3
// and reads the VIN once through the library; false with a message.
bool setUpNullHost(Api &a);

// What the interface is set up for.
enum class Mode { None, Uds, IdleEnded, BlockRunning };
extern Mode mode;
// The ended operation (IdleEnded) or the running block transfer (BlockRunning).
extern DORNAK_OPERATION operation;

// Selects the state of the polling scenarios' library; false, with a
// message, when it cannot be reached.
//   Uds           line 17 under type 3, the VIN read once
//   IdleEnded     a converted-file download ended with result bytes waiting
//   BlockRunning  a block transfer whose worker holds the API mutex
bool enterMode(Mode wanted);
// Waits (at most a minute) until a running block transfer has ended.
bool waitTransferEnd();
// Starts a block transfer and waits until its worker holds the API mutex.
bool startBlockTransfer();
bool apiMutexHeld();

// One measured call of each figure.
//   writeAndReadOnce     _writeAndRead of the VIN request; false when the answer is not the VIN
//   entryPointsOnce      the calls that _writeAndRead cannot avoid: link check, the command, its result bytes
//   pollOnce             _getOperationStatus of the polling scenario's operation; gives its status
//   performInitOnce      _performInit under type 3 (do-nothing interface); false unless it ends in -2
//   initEntryPointsOnce  what _performInit cannot avoid: detach, attach, link check and the
//                        downloads of C_Lodge.68k and P_Delta.pro, each file read afresh
//   getVersionOnce       _getVersion; false unless 322
bool writeAndReadOnce(const Api &a);
bool entryPointsOnce(const Api &a);
int32_t pollOnce(int32_t *value = nullptr);
bool performInitOnce(const Api &a);
bool initEntryPointsOnce(const Api &a);
bool getVersionOnce(const Api &a);

// A file read whole with the fewest system calls and no checks beyond them:
// open, size, read, close (the baseline of the library's data-file reads).
Bytes readFilePlain(const std::string &path);
// Checks, after setUpNullHost, that _performInit under type 3 downloads
// C_Lodge.68k and P_Delta.pro of the bed as its baseline reads them; false
// with a message.
bool checkInitDownloads(const Api &a);

}  // namespace dornak::bench

// The messages between Dornak64.dll (in a 64-bit host) and the 32-bit bridge
// program that runs Dornak.dll for it. Both sides are built from this header,
// one as x86-64 and one as i686 code, so every field has a fixed width and
// no field is a pointer or a long.
//
// A request is a Request header followed by its blobs, in the order of Blob,
// each blobLength[i] bytes long; a reply is a Reply header followed by
// bufferLength bytes (the caller's output buffer after the call). Each is one
// message on a call channel (channel.h); Hello and Attach travel on the
// lifeline, a message-mode named pipe. Example: _bindProtocol(record, 9)
// travels as Request{function 8, arg[0] 9, present kHasFirst, blobLength
// {9, 0, 0, 0, 0}} + the 9 record bytes; it comes back as Reply{result 0,
// bufferLength 0}.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dornak::bridge {

inline constexpr uint32_t kRequestMagic = 0x51524E44;  // "DNRQ"
inline constexpr uint32_t kReplyMagic = 0x50524E44;    // "DNRP"
inline constexpr uint32_t kProtocolVersion = 3;

// The largest blob or output buffer a message carries. A caller's length or
// capacity above it is refused on the host side (no request or answer of
// the interface comes near it).
inline constexpr uint32_t kMaxBlob = 64u * 1024 * 1024;

// What the request asks. The first message on the first connection is Hello;
// that connection is the host's lifeline: when it breaks, the host has gone.
enum class Function : uint32_t {
    Hello = 0,
    OpenSession = 1,
    CloseSession = 2,
    GetVersion = 3,
    GetFirmwareVersion = 4,
    GetAnalogicData = 5,
    ChangeComLine = 6,
    ChangeComParam = 7,
    BindProtocol = 8,
    PerformInit = 9,
    WriteAndRead = 10,
    Broadcast = 11,
    WriteAndReadMultipleFrames = 12,
    PerformTransferData = 13,
    GetOperationStatus = 14,
    GetOperationResult = 15,
    // On the lifeline only, and never answered: a new call channel (see
    // channel.h); arg[0] its section, arg[1] and arg[2] its events to the
    // bridge and to the host, as handles of the bridge process.
    Attach = 16,
    // On the lifeline only, and never answered: the operations' status table
    // (channel.h); arg[0] its section, as a handle of the bridge process.
    AttachStatus = 17,
    // A control function of the simulated interface in the bridge process
    // (tests only): Text holds its name, First a text argument, Second a
    // byte argument, arg[] its numbers.
    SimulatorControl = 100,
};

// Environment: the host's current folder, a zero, then its environment
// block (NAME=VALUE strings, each ending with a zero), sent when either has
// changed since the last call, so that the library and the simulated
// interface in the bridge see the variables the host set (DORNAK_DEBUG_OUTPUT,
// TMP, ...) and its relative paths mean the same files.
enum Blob : uint32_t { First = 0, Second = 1, Text = 2, Buffer = 3, Environment = 4, kBlobCount = 5 };

// Bits of Request::present: which pointer arguments the caller gave (a NULL
// stays NULL on the other side).
inline constexpr uint32_t kHasFirst = 1u << 0;
inline constexpr uint32_t kHasSecond = 1u << 1;
inline constexpr uint32_t kHasText = 1u << 2;
inline constexpr uint32_t kHasBuffer = 1u << 3;
inline constexpr uint32_t kHasEnvironment = 1u << 4;
inline constexpr uint32_t kHasStatus = 1u << 5;
inline constexpr uint32_t kHasProgress = 1u << 6;

struct Request {
    uint32_t magic;
    uint32_t function;  // a Function
    // The numeric arguments in the order of the function's parameters;
    // Hello: arg[0] the protocol version.
    int32_t arg[6];
    uint32_t operation;  // an operation handle of the bridge's Dornak.dll
    uint32_t present;
    // The output buffer's capacity as the caller gave it (the Buffer blob
    // carries its current bytes, at most kMaxBlob of them).
    uint32_t capacity;
    int32_t status;  // the caller's *status and *progress before the call
    int32_t progress;
    uint32_t blobLength[kBlobCount];
};
static_assert(sizeof(Request) == 4 * (2 + 6 + 5 + kBlobCount));

struct Reply {
    uint32_t magic;
    int32_t result;
    uint32_t operation;  // _performTransferData: the handle (0 for none)
    int32_t status;      // _getOperationStatus: *status and *progress after
    int32_t progress;
    uint32_t bufferLength;  // bytes of the output buffer that follow
};
static_assert(sizeof(Reply) == 24);

}  // namespace dornak::bridge

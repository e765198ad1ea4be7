// DornakBridge32.exe: runs the Dornak.dll beside it for one 64-bit host
// process, which cannot load that 32-bit library itself. Dornak64.dll in the
// host starts it as
//
//     DornakBridge32.exe \\.\pipe\dornak-bridge-<32 hex digits> <handle>
//
// where handle is the host's own process handle, inherited. The bridge makes
// the pipe (first instance only, so a name someone else already holds is
// refused), lets only its user open it and accepts only the host process.
// That one connection is the lifeline: it carries the Hello and the host's
// call channels (channel.h), each of which gets a thread of its own that
// makes the calls it is sent, so that polls never queue behind an exchange.
// When the lifeline breaks or the host process ends, the bridge closes the
// session and exits, so the interface is free for the next host.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "dornak.h"
#include "halven_sim.h"
#include "protocol_types.h"
#include "pipe.h"
#include "protocol.h"
#include "security.h"

using namespace dornak::bridge;

namespace {

// Exit codes, for the host's cause line.
enum ExitCode : int { kExitClosed = 0, kExitUsage = 2, kExitPipe = 3 };

HANDLE hostGone = nullptr;  // set when the lifeline breaks
DWORD hostProcessId = 0;

std::wstring ownDirectory() {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    std::wstring text(path, n);
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

// Takes over the host's current folder and environment as of its latest
// call (both the process environment and the C runtime's copy, which the
// simulated interface reads), so that the library here reads the variables
// the host set.
void followEnvironment(const std::vector<uint8_t> &blob) {
    static std::mutex mutex;
    static std::map<std::string, std::string> applied;
    static bool first = true;
    std::lock_guard<std::mutex> lock(mutex);
    auto parse = [](const char *at, const char *end) {
        std::map<std::string, std::string> variables;
        while (at < end && *at != 0) {
            std::string entry(at);
            at += entry.size() + 1;
            const std::size_t equals = entry.find('=', 1);
            // "=C:=C:\folder" entries are the system's, not variables
            if (entry[0] == '=' || equals == std::string::npos) continue;
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        return variables;
    };
    if (first) {
        char *own = GetEnvironmentStringsA();
        const char *end = own;
        while (*end != 0) end += std::strlen(end) + 1;
        applied = parse(own, end);
        FreeEnvironmentStringsA(own);
        first = false;
    }
    const char *text = reinterpret_cast<const char *>(blob.data());
    const char *end = text + (blob.empty() ? 0 : blob.size() - 1);
    const std::string folder(text);
    if (!folder.empty()) SetCurrentDirectoryA(folder.c_str());
    const char *block = text + folder.size() + 1;
    std::map<std::string, std::string> wanted = block < end ? parse(block, end) : decltype(applied){};
    for (const auto &[name, value] : applied)
        if (wanted.find(name) == wanted.end()) {
            SetEnvironmentVariableA(name.c_str(), nullptr);
            _putenv_s(name.c_str(), "");
        }
    for (const auto &[name, value] : wanted) {
        auto found = applied.find(name);
        if (found != applied.end() && found->second == value) continue;
        SetEnvironmentVariableA(name.c_str(), value.c_str());
        _putenv_s(name.c_str(), value.c_str());
    }
    applied = std::move(wanted);
}

// The operations that the bridge watches for the host (see StatusTable):
// a thread of its own polls each of them about every millisecond and keeps
// its slot current while it runs. A poll that ends an operation removes it
// from the library when its value is 0 or below; the bridge then answers
// for it as the library would have, had the host's own call come first:
// the final answer, kept in its slot, to the host's next poll, once, and 0
// to a collection (nothing to copy). That holds only for an operation that
// can end without result bytes in no other way than with a value of 0 or
// below, so only those are watched: not a converted-file download on a type
// whose download is closed after the body's answer (its closing command may
// fail with the result bytes in hand, which a collection would still have
// copied), nor one started while the bridge cannot tell the bound type.
// Every poll of the library, the watcher's and the host's, runs under the
// mutex, so the two never race for an operation's end.
struct Operations {
    std::mutex mutex;
    std::condition_variable changed;
    StatusTable *table = nullptr;   // mapped at AttachStatus; never unmapped
    std::vector<uint32_t> watched;  // running, each with a slot in the table
    // The bound protocol type as the host's calls left it (-1: cannot
    // tell), the line or binding calls running, and a count of those begun.
    int32_t boundType = -1;
    int lineCalls = 0;
    uint64_t lineCallsBegun = 0;
};
Operations &operations() {
    static Operations *made = new Operations;
    return *made;
}

StatusSlot *slotOf(Operations &o, uint32_t handle) {
    if (o.table == nullptr || handle == 0) return nullptr;
    for (StatusSlot &slot : o.table->slots)
        if (static_cast<uint32_t>(slot.handle) == handle) return &slot;
    return nullptr;
}

// Frees a slot: no poll of its operation is answered from it any more.
void freeSlot(StatusSlot &slot) {
    writeSlot(slot, 0, 0, 0, 0, 0);
    InterlockedExchange(&slot.final, kFinalNone);
}

// Stops watching an operation; its slot no longer answers. Mutex held.
void forgetLocked(Operations &o, uint32_t handle) {
    o.watched.erase(std::remove(o.watched.begin(), o.watched.end(), handle), o.watched.end());
    if (StatusSlot *slot = slotOf(o, handle)) freeSlot(*slot);
}

// Takes the waiting final answer of an operation whose end the watcher took;
// false when there is none (never taken, or a poll took it already).
bool takeKeptLocked(Operations &o, uint32_t handle, int32_t &value, int32_t &status, int32_t &progress) {
    StatusSlot *slot = slotOf(o, handle);
    if (slot == nullptr) return false;
    SlotView view{};
    readSlot(*slot, view);  // this thread alone writes the content
    if (view.final != static_cast<LONG>(handle) || !takeFinal(*slot, static_cast<LONG>(handle))) return false;
    value = view.value;
    status = view.status;
    progress = view.progress;
    return true;
}

// Polls the library for a watched operation and keeps its slot current; at
// its end the operation is no longer watched and, when the library removed
// it, its answer waits in the slot. Mutex held.
int32_t pollWatchedLocked(Operations &o, uint32_t handle, int32_t &status, int32_t &progress) {
    status = 1;
    const int32_t value =
        _getOperationStatus(reinterpret_cast<DORNAK_OPERATION>(static_cast<uintptr_t>(handle)), &status, &progress);
    StatusSlot *slot = slotOf(o, handle);
    if (status == 1) {
        if (slot != nullptr) writeSlot(*slot, static_cast<LONG>(handle), 1, progress, value, sharedClockMs());
        return value;
    }
    o.watched.erase(std::remove(o.watched.begin(), o.watched.end(), handle), o.watched.end());
    if (slot == nullptr) return value;
    // With a value above 0 the library keeps it until it is collected, and
    // the slot answers every poll meanwhile.
    writeSlot(*slot, static_cast<LONG>(handle), status, progress, value, sharedClockMs());
    if (value <= 0) InterlockedExchange(&slot->final, static_cast<LONG>(handle));
    return value;
}

// Before a call that changes the line or its binding: the type is unknown
// until it has returned.
void lineCallBegins() {
    Operations &o = operations();
    std::lock_guard<std::mutex> lock(o.mutex);
    ++o.lineCalls;
    ++o.lineCallsBegun;
    o.boundType = -1;
}

// After it: a binding that took gives its type. _changeComLine replaces the
// line, and with it every operation, whenever it got past its entry
// refusals (0, 1, -3, -6; the new line is unbound): no slot answers then, a
// waiting final answer included, as the library then gives -14 (or -9).
void lineCallEnds(Function function, int32_t result, int32_t boundType) {
    Operations &o = operations();
    std::lock_guard<std::mutex> lock(o.mutex);
    --o.lineCalls;
    if (function == Function::BindProtocol && result == 0) o.boundType = boundType;
    if (function != Function::ChangeComLine) return;
    while (!o.watched.empty()) forgetLocked(o, o.watched.back());
    if (result != 0 && result != 1 && result != DORNAK_LIBRARY_MISSING && result != DORNAK_UNKNOWN_LINE) return;
    o.boundType = 0;
    if (o.table == nullptr) return;
    for (StatusSlot &slot : o.table->slots) {
        const LONG handle = slot.handle;
        if (handle == 0) continue;
        // a waiting end withdrawn, unless a host poll has just taken it
        InterlockedCompareExchange(&slot.final, kFinalTaken, handle);
        freeSlot(slot);
    }
}

// What _performTransferData may watch: the state of the line calls at its
// start, compared with their state at its end.
struct LineView {
    uint64_t begun;
    bool settled;
    int32_t boundType;
};
LineView lineView() {
    Operations &o = operations();
    std::lock_guard<std::mutex> lock(o.mutex);
    return {o.lineCallsBegun, o.lineCalls == 0, o.boundType};
}

// Starts watching a new operation when no line call overlapped its start,
// its type ends no download with result bytes in a failure, and a slot is
// free (a taken final answer's slot is free again). Its first poll is made
// at once, so that the host's first poll finds the slot current.
void watch(uint32_t handle, const LineView &before) {
    if (!before.settled || before.boundType < 0 || dornak::protocolTraits(before.boundType).conversion.bracketed ||
        static_cast<LONG>(handle) == kFinalTaken)
        return;
    Operations &o = operations();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.table == nullptr || o.lineCallsBegun != before.begun) return;
    StatusSlot *free = nullptr;
    for (StatusSlot &slot : o.table->slots)
        if (slot.handle == 0 || slot.final == kFinalTaken) {
            free = &slot;
            break;
        }
    if (free == nullptr) return;
    freeSlot(*free);
    writeSlot(*free, static_cast<LONG>(handle), 0, 0, 0, 0);
    o.watched.push_back(handle);
    int32_t status = 1, progress = 0;
    pollWatchedLocked(o, handle, status, progress);
    o.changed.notify_one();
}

void watchOperations() {
    Operations &o = operations();
    std::unique_lock<std::mutex> lock(o.mutex);
    for (;;) {
        o.changed.wait(lock, [&] { return !o.watched.empty(); });
        // No poll while the line is being replaced or bound: the slots
        // then age and host polls go to the library.
        if (o.lineCalls == 0)
            for (const uint32_t handle : std::vector<uint32_t>(o.watched)) {
                int32_t status = 1, progress = 0;
                pollWatchedLocked(o, handle, status, progress);
            }
        lock.unlock();
        Sleep(1);
        lock.lock();
    }
}

// The host's poll: the waiting final answer if the watcher took the end,
// else the library's. A kept answer's progress is the library's progress
// now, which an operation that runs meanwhile has moved on: read through
// that one.
int32_t pollOperation(uint32_t handle, int32_t &status, int32_t &progress) {
    Operations &o = operations();
    std::lock_guard<std::mutex> lock(o.mutex);
    int32_t value = 0;
    if (takeKeptLocked(o, handle, value, status, progress)) {
        if (!o.watched.empty()) {
            int32_t otherStatus = 1, otherProgress = -1;
            pollWatchedLocked(o, o.watched.front(), otherStatus, otherProgress);
            if (otherProgress >= 0) progress = otherProgress;  // written: the library found it
        }
        return value;
    }
    value =
        _getOperationStatus(reinterpret_cast<DORNAK_OPERATION>(static_cast<uintptr_t>(handle)), &status, &progress);
    if (status != 1) forgetLocked(o, handle);
    return value;
}

// The host's collection. An operation whose end the watcher took has no
// result bytes: the library would have copied nothing and given 0.
int32_t collectOperation(uint32_t handle, uint8_t *buffer, uint32_t capacity) {
    Operations &o = operations();
    std::lock_guard<std::mutex> lock(o.mutex);
    int32_t value = 0, status = 0, progress = 0;
    if (takeKeptLocked(o, handle, value, status, progress)) return 0;
    value = _getOperationResult(reinterpret_cast<DORNAK_OPERATION>(static_cast<uintptr_t>(handle)), buffer, capacity);
    // A host that collects instead of polling is not watched any more: the
    // library keeps the end for its collection.
    forgetLocked(o, handle);
    return value;
}

// The simulated interface's control functions, by signature.
enum class Shape { Void, VoidInts, IntText, IntTextInts, IntBuffer, IntIntsBytes, IntTextAddressBuffer };
struct ControlFunction {
    const char *name;
    Shape shape;
};
constexpr ControlFunction kControlFunctions[] = {
    {"HvSimReset", Shape::Void},
    {"HvSimClearCallLog", Shape::Void},
    {"HvSimFailCommand", Shape::VoidInts},
    {"HvSimTamperCommand", Shape::VoidInts},
    {"HvSimSetOtherClientSession", Shape::VoidInts},
    {"HvSimKeepCallLog", Shape::VoidInts},
    {"HvSimSetUnreachable", Shape::VoidInts},
    {"HvSimSetLink", Shape::VoidInts},
    {"HvSimSetDrivers", Shape::IntText},
    {"HvSimLoadProfile", Shape::IntText},
    {"HvSimReplay", Shape::IntText},
    {"HvSimFailNext", Shape::IntTextInts},
    {"HvSimFailAfter", Shape::IntTextInts},
    {"HvSimFailNextWithoutError", Shape::IntTextInts},
    {"HvSimCallLog", Shape::IntBuffer},
    {"HvSimState", Shape::IntBuffer},
    {"HvSimConfig", Shape::IntBuffer},
    {"HvSimProfileErrorText", Shape::IntBuffer},
    {"HvSimQueueAnswer", Shape::IntIntsBytes},
    {"HvSimReadMemory", Shape::IntTextAddressBuffer},
};

// Calls a control function of the simulated interface beside this program
// (the one Dornak.dll loads); -3 when it or the function is missing.
int32_t simulatorControl(const std::string &name, const int32_t *a, const char *text, const uint8_t *bytes,
                         int32_t bytesLength, uint8_t *buffer, int32_t capacity) {
    static HMODULE simulator = LoadLibraryW((ownDirectory() + L"Halven.dll").c_str());
    const ControlFunction *function = nullptr;
    for (const ControlFunction &f : kControlFunctions)
        if (name == f.name) function = &f;
    void *entry = function != nullptr && simulator != nullptr
                      ? reinterpret_cast<void *>(GetProcAddress(simulator, function->name))
                      : nullptr;
    if (entry == nullptr) return DORNAK_LIBRARY_MISSING;
    // Every control function is cdecl and takes at most six 32-bit values.
    switch (function->shape) {
    case Shape::Void:
        reinterpret_cast<void(HV_SIM_CALL *)()>(entry)();
        return 0;
    case Shape::VoidInts:
        reinterpret_cast<void(HV_SIM_CALL *)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)>(entry)(
            a[0], a[1], a[2], a[3], a[4], a[5]);
        return 0;
    case Shape::IntText:
        return reinterpret_cast<int32_t(HV_SIM_CALL *)(const char *)>(entry)(text);
    case Shape::IntTextInts:
        return reinterpret_cast<int32_t(HV_SIM_CALL *)(const char *, int32_t, int32_t, int32_t, int32_t)>(entry)(
            text, a[0], a[1], a[2], a[3]);
    case Shape::IntBuffer:
        return reinterpret_cast<int32_t(HV_SIM_CALL *)(char *, int32_t)>(entry)(reinterpret_cast<char *>(buffer),
                                                                                capacity);
    case Shape::IntIntsBytes:
        return reinterpret_cast<int32_t(HV_SIM_CALL *)(int32_t, int32_t, const uint8_t *, int32_t)>(entry)(
            a[0], a[1], bytes, bytesLength);
    case Shape::IntTextAddressBuffer:
        return reinterpret_cast<int32_t(HV_SIM_CALL *)(const char *, uint32_t, uint8_t *, int32_t)>(entry)(
            text, static_cast<uint32_t>(a[0]), buffer, capacity);
    }
    return DORNAK_LIBRARY_MISSING;
}

// Checks a request and splits it into its blobs (each with a terminating
// zero beyond its length, so a text blob is a C string); false when it is
// malformed.
bool splitRequest(const std::vector<uint8_t> &message, Request &request, std::vector<uint8_t> (&blobs)[kBlobCount]) {
    if (message.size() < sizeof request) return false;
    std::memcpy(&request, message.data(), sizeof request);
    if (request.magic != kRequestMagic) return false;
    std::size_t at = sizeof request;
    for (uint32_t i = 0; i < kBlobCount; ++i) {
        const uint32_t length = request.blobLength[i];
        if (length > kMaxBlob || length > message.size() - at) return false;
        blobs[i].assign(message.begin() + static_cast<std::ptrdiff_t>(at),
                        message.begin() + static_cast<std::ptrdiff_t>(at + length));
        blobs[i].push_back(0);
        at += length;
    }
    return at == message.size();
}

// Makes the call a request names and builds the reply.
void serve(const Request &request, std::vector<uint8_t> (&blobs)[kBlobCount], std::vector<uint8_t> &message) {
    const uint32_t present = request.present;
    auto in = [&](Blob blob, uint32_t bit) -> uint8_t * { return (present & bit) ? blobs[blob].data() : nullptr; };
    if (present & kHasEnvironment) followEnvironment(blobs[Environment]);
    const int32_t *a = request.arg;
    uint8_t *first = in(First, kHasFirst);
    uint8_t *second = in(Second, kHasSecond);
    // The output buffer starts with the caller's bytes, so that whatever the
    // call leaves alone comes back unchanged. _getAnalogicData's destination
    // has room beyond the value it is documented to receive.
    std::vector<uint8_t> &bufferBlob = blobs[Buffer];
    const uint32_t bufferLength = request.blobLength[Buffer];
    bufferBlob.resize(bufferLength + 64, 0);
    uint8_t *buffer = (present & kHasBuffer) ? bufferBlob.data() : nullptr;
    // A capacity never exceeds the buffer that came along (the host carries
    // at most kMaxBlob bytes of a larger one).
    auto room = [&](int32_t capacity) {
        return buffer != nullptr && capacity > static_cast<int32_t>(bufferLength) ? static_cast<int32_t>(bufferLength)
                                                                                  : capacity;
    };

    Reply reply{kReplyMagic, 0, 0, request.status, request.progress, 0};
    switch (static_cast<Function>(request.function)) {
    case Function::Hello:
        reply.result = a[0] == static_cast<int32_t>(kProtocolVersion) ? 0 : DORNAK_BUSY;
        break;
    case Function::OpenSession:
        reply.result = _openSession();
        break;
    case Function::CloseSession:
        reply.result = _closeSession();
        break;
    case Function::GetVersion:
        reply.result = _getVersion();
        break;
    case Function::GetFirmwareVersion:
        reply.result = _getFirmwareVersion(buffer, room(a[0]));
        break;
    case Function::GetAnalogicData:
        reply.result = _getAnalogicData(a[0], buffer);
        break;
    case Function::ChangeComLine:
        lineCallBegins();
        reply.result = _changeComLine(a[0]);
        lineCallEnds(Function::ChangeComLine, reply.result, -1);
        break;
    case Function::ChangeComParam:
        reply.result = _changeComParam(a[0], first, a[1]);
        break;
    case Function::BindProtocol:
        lineCallBegins();
        reply.result = _bindProtocol(first, a[0]);
        // the record's first byte is the type it binds
        lineCallEnds(Function::BindProtocol, reply.result, first != nullptr && a[0] >= 1 ? first[0] : -1);
        break;
    case Function::PerformInit:
        reply.result = _performInit(first, a[0], buffer, room(a[1]));
        break;
    case Function::WriteAndRead:
        reply.result = _writeAndRead(first, a[0], second, a[1], buffer, room(a[2]), a[3]);
        break;
    case Function::Broadcast:
        reply.result = _broadcast(first, a[0], second, a[1], a[2]);
        break;
    case Function::WriteAndReadMultipleFrames:
        reply.result = _writeAndReadMultipleFrames(first, a[0], second, a[1], a[2], buffer, room(a[3]), a[4]);
        break;
    case Function::PerformTransferData: {
        const char *text = (present & kHasText) ? reinterpret_cast<const char *>(blobs[Text].data()) : nullptr;
        const LineView before = lineView();
        DORNAK_OPERATION made = _performTransferData(first, a[0], text);
        reply.operation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(made));
        if (reply.operation != 0) watch(reply.operation, before);
        break;
    }
    case Function::GetOperationStatus: {
        int32_t status = 0, progress = 0;
        reply.result = pollOperation(request.operation, status, progress);
        if (present & kHasStatus) reply.status = status;
        if (present & kHasProgress) reply.progress = progress;
        break;
    }
    case Function::GetOperationResult:
        reply.result = collectOperation(
            request.operation, buffer,
            buffer != nullptr && request.capacity > bufferLength ? bufferLength : request.capacity);
        break;
    case Function::SimulatorControl:
        reply.result = simulatorControl(
            reinterpret_cast<const char *>(blobs[Text].data()), a, reinterpret_cast<const char *>(first), second,
            static_cast<int32_t>(request.blobLength[Second]), buffer, static_cast<int32_t>(bufferLength));
        break;
    default:
        reply.result = DORNAK_BAD_REQUEST;
        break;
    }
    reply.bufferLength = buffer != nullptr ? bufferLength : 0;
    const void *pieces[] = {bufferBlob.data()};
    const uint32_t lengths[] = {reply.bufferLength};
    makeMessage(message, reply, pieces, lengths, 1);
}

// How often a channel's thread looks for the next request before it blocks:
// a host that polls sends it within microseconds.
constexpr int kBridgeSpins = 20000;

// Serves one call channel for as long as the process runs. A request that
// cannot be read means a broken host: the bridge then ends.
void serveChannel(HANDLE section, HANDLE toBridge, HANDLE toHost) {
    void *view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kChannelBytes);
    if (view == nullptr) {
        SetEvent(hostGone);
        return;
    }
    ChannelEnd channel;
    channel.attach(view, false, toBridge, toHost, nullptr, kBridgeSpins);
    std::vector<uint8_t> message, reply;
    std::vector<uint8_t> blobs[kBlobCount];
    for (;;) {
        Request request{};
        if (!channel.receive(message) || !splitRequest(message, request, blobs) ||
            request.function == static_cast<uint32_t>(Function::Hello) ||
            request.function == static_cast<uint32_t>(Function::Attach))
            break;
        serve(request, blobs, reply);
        if (!channel.send(reply)) break;
    }
    SetEvent(hostGone);
}

// Serves the lifeline until the host closes it or the pipe breaks: the
// Hello, answered, and the channels, each started on a thread of its own.
void serveLifeline(HANDLE pipe) {
    std::vector<uint8_t> message, reply;
    std::vector<uint8_t> blobs[kBlobCount];
    while (readMessage(pipe, message)) {
        Request request{};
        if (!splitRequest(message, request, blobs)) break;
        if (request.function == static_cast<uint32_t>(Function::AttachStatus)) {
            const HANDLE section = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request.arg[0]));
            void *view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kStatusBytes);
            if (view == nullptr) break;
            Operations &o = operations();
            std::lock_guard<std::mutex> lock(o.mutex);
            if (o.table != nullptr) break;  // one table per host
            o.table = static_cast<StatusTable *>(view);
            std::thread(watchOperations).detach();
            continue;
        }
        if (request.function == static_cast<uint32_t>(Function::Attach)) {
            const auto handle = [&](int i) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request.arg[i])); };
            std::thread(serveChannel, handle(0), handle(1), handle(2)).detach();
            continue;
        }
        if (request.function != static_cast<uint32_t>(Function::Hello)) break;
        serve(request, blobs, reply);
        if (!writeMessage(pipe, reply)) break;
    }
    CloseHandle(pipe);
    SetEvent(hostGone);
}

// Waits for the host's lifeline; a connection from any other process is
// dropped.
void acceptLifeline(const std::wstring &name, HANDLE first, SECURITY_ATTRIBUTES *security) {
    HANDLE instance = first;
    for (;;) {
        BOOL connected = ConnectNamedPipe(instance, nullptr) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
        ULONG client = 0;
        if (connected && GetNamedPipeClientProcessId(instance, &client) != 0 && client == hostProcessId) {
            serveLifeline(instance);
            return;
        } else {
            DisconnectNamedPipe(instance);
            CloseHandle(instance);
        }
        instance = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, security);
        if (instance == INVALID_HANDLE_VALUE) {
            SetEvent(hostGone);
            return;
        }
    }
}

// Closes the session through the library, retrying while another call of the
// host that ended still runs; gives up after most of a second.
void closeSessionOnHostExit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (_closeSession() == DORNAK_BUSY && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool validPipeName(const std::string &name) {
    const std::string prefix = "\\\\.\\pipe\\dornak-bridge-";
    if (name.size() != prefix.size() + 32 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (std::strchr("0123456789abcdef", name[i]) == nullptr) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || !validPipeName(argv[1])) return kExitUsage;
    char *end = nullptr;
    const unsigned long value = std::strtoul(argv[2], &end, 10);
    HANDLE host = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    if (end == argv[2] || *end != 0 || (hostProcessId = GetProcessId(host)) == 0) return kExitUsage;
    hostGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    static OwnerOnlySecurity security;
    if (security.attributes() == nullptr) return kExitPipe;
    const std::string narrow = argv[1];
    const std::wstring name(narrow.begin(), narrow.end());
    HANDLE first = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, security.attributes());
    if (first == INVALID_HANDLE_VALUE) return kExitPipe;
    std::thread(acceptLifeline, name, first, security.attributes()).detach();

    HANDLE watched[] = {host, hostGone};
    WaitForMultipleObjects(2, watched, FALSE, INFINITE);
    closeSessionOnHostExit();
    ExitProcess(kExitClosed);
}

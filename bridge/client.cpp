// Dornak64.dll: the fifteen functions of dornak.h for 64-bit hosts. A 64-bit
// process cannot load the 32-bit Dornak.dll (nor the communication library it
// loads), so each call travels to DornakBridge32.exe beside this library,
// which makes it there and sends back the result and the caller's buffers.
// Every rule (locks, result codes, cause lines) stays in Dornak.dll; this is a
// transport only.
//
// The bridge starts at the first call (never while the system loads this
// library), one per loaded copy of this library. Each call borrows a
// channel of its own (a new one while all are in use), so a poll never
// waits behind a running exchange. Calls travel through shared memory, not
// the pipe: a host thread that the system ends at process exit while it
// reads a pipe may leave the system's memory lock held and the exit hung
// (seen under Wine), while one in a channel only waits on an event. When the bridge ends unasked, the call in
// flight and every later call get -4 until the next _openSession starts a new
// one.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "channel.h"
#include "dornak.h"
#include "pipe.h"
#include "protocol.h"

#include <ntsecapi.h>

using namespace dornak::bridge;

namespace {

HMODULE ownModule = nullptr;

// Appends a cause line to the host's debug output: the system's debug output
// and the file that DORNAK_DEBUG_OUTPUT names ("stderr": standard error), as
// the 32-bit library writes its own.
void causeLine(const std::string &text) {
    const std::string line = "DORNAK - " + text + "\n";
    OutputDebugStringA(line.c_str());
    char target[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA("DORNAK_DEBUG_OUTPUT", target, sizeof target);
    if (n == 0 || n >= sizeof target) return;
    if (std::strcmp(target, "stderr") == 0) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    HANDLE file = CreateFileA(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

std::string bridgePath() {
    char path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameA(ownModule, path, sizeof path);
    std::string text(path, n < sizeof path ? n : 0);
    return text.substr(0, text.find_last_of("\\/") + 1) + "DornakBridge32.exe";
}

std::string hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// The lifeline (the pipe) or a call channel to the bridge, with the memory
// of its messages, kept for the next call.
struct Connection {
    HANDLE pipe = nullptr;
    Watch watch{nullptr, nullptr};  // its I/O event, and the bridge process
    HANDLE section = nullptr, toBridge = nullptr, toHost = nullptr;
    void *view = nullptr;
    ChannelEnd channel;
    std::vector<uint8_t> out, in;
    ~Connection() {
        if (view != nullptr) UnmapViewOfFile(view);
        for (HANDLE h : {pipe, watch.event, watch.process, section, toBridge, toHost})
            if (h != nullptr) CloseHandle(h);
    }
};

// The bridge's lock: a slim reader/writer lock of the system, which keeps no
// state that the library's unload at process exit would have to clean up
// (host threads that the system ended may have been inside it). Meets the
// Lockable requirements, for the standard guards.
class SystemLock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// The bridge of this copy of the library, made at its first use. The process
// may end while host threads still call, so at process exit nothing of it is
// destroyed (a host thread the system ended may have held the heap); a
// FreeLibrary gives it back, with its heap blocks, since a host that loads and
// frees the library again and again must not grow.
struct Bridge {
    enum class State { NotStarted, Running, Ended };
    SystemLock mutex;  // guards everything below; never held during a call
    State state = State::NotStarted;
    HANDLE process = nullptr;
    DWORD processId = 0;
    std::string pipeName;
    Connection *lifeline = nullptr;  // its end tells the bridge that this host has gone
    std::vector<Connection *> idle;  // channels free for the next call
    Bridge() { idle.reserve(256); }
    uint64_t generation = 0;  // counts the bridges started
    // The folder and environment the bridge got last, with its generation.
    std::string environment;
    uint64_t environmentGeneration = 0;
    // The operations' status table, made once and handed to each bridge.
    HANDLE statusSection = nullptr;
    StatusTable *statusView = nullptr;
};
// The current bridge's status table while it serves; null otherwise (polls
// then go to the bridge).
std::atomic<StatusTable *> liveStatus{nullptr};
// The bridge once made (read at unload, which must not make one).
std::atomic<Bridge *> madeBridge{nullptr};
Bridge &bridge() {
    static Bridge *const made = [] {
        Bridge *b = new Bridge;
        madeBridge.store(b);
        return b;
    }();
    return *made;
}

// Opens the lifeline to the bridge and checks that the bridge itself serves
// the pipe; null when it cannot (the bridge ended, or someone else holds the
// name). Waits while a new bridge makes its pipe.
HANDLE connect(const std::string &name, DWORD processId, HANDLE process, DWORD &error) {
    const ULONGLONG deadline = GetTickCount64() + 20000;
    for (;;) {
        HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            ULONG server = 0;
            if (SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != 0 &&
                GetNamedPipeServerProcessId(pipe, &server) != 0 && server == processId)
                return pipe;
            error = GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED;
            CloseHandle(pipe);
            return nullptr;
        }
        error = GetLastError();
        if (error == ERROR_PIPE_BUSY) {
            WaitNamedPipeA(name.c_str(), 50);
        } else if (error == ERROR_FILE_NOT_FOUND) {
            if (WaitForSingleObject(process, 2) == WAIT_OBJECT_0) return nullptr;
        } else {
            return nullptr;
        }
        if (GetTickCount64() > deadline) return nullptr;
    }
}

// Ends the bridge's connections and lets it go; with wait, gives it a moment
// to close its session before it is stopped. Called with the mutex held (or
// at unload).
void releaseBridgeLocked(Bridge &b, bool wait) {
    liveStatus.store(nullptr);
    for (Connection *connection : b.idle) delete connection;
    b.idle.clear();
    delete b.lifeline;
    b.lifeline = nullptr;
    if (b.process != nullptr) {
        if (wait && WaitForSingleObject(b.process, 1500) != WAIT_OBJECT_0) TerminateProcess(b.process, 1);
        CloseHandle(b.process);
    }
    b.process = nullptr;
    b.processId = 0;
}

std::string randomPipeName() {
    uint8_t bytes[16] = {};
    if (RtlGenRandom(bytes, sizeof bytes) == FALSE) return {};
    std::string name = "\\\\.\\pipe\\dornak-bridge-";
    for (uint8_t b : bytes) {
        name += "0123456789abcdef"[b >> 4];
        name += "0123456789abcdef"[b & 15];
    }
    return name;
}

int32_t sendHello(Connection &lifeline);

// Hands the status table, emptied, to the new bridge. Without it every poll
// is a call.
void attachStatusLocked(Bridge &b) {
    if (b.statusView == nullptr) {
        b.statusSection = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kStatusBytes, nullptr);
        if (b.statusSection == nullptr) return;
        b.statusView = static_cast<StatusTable *>(MapViewOfFile(b.statusSection, FILE_MAP_ALL_ACCESS, 0, 0, kStatusBytes));
        if (b.statusView == nullptr) {
            CloseHandle(b.statusSection);
            b.statusSection = nullptr;
            return;
        }
    }
    for (StatusSlot &slot : b.statusView->slots) {
        writeSlot(slot, 0, 0, 0, 0, 0);
        InterlockedExchange(&slot.final, kFinalNone);
    }
    HANDLE remote = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), b.statusSection, b.process, &remote, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0)
        return;
    Request attach{};
    attach.magic = kRequestMagic;
    attach.function = static_cast<uint32_t>(Function::AttachStatus);
    attach.arg[0] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(remote));
    std::vector<uint8_t> message;
    makeMessage(message, attach, nullptr, attach.blobLength, 0);
    if (writeMessage(b.lifeline->pipe, message, &b.lifeline->watch))
        liveStatus.store(b.statusView);
    else
        DuplicateHandle(b.process, remote, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
}

// A connection on pipe to the bridge process (null when out of memory or
// handles; the pipe is then closed).
Connection *makeConnection(HANDLE pipe, HANDLE process) {
    Connection *connection = new (std::nothrow) Connection;
    if (connection == nullptr) {
        CloseHandle(pipe);
        return nullptr;
    }
    connection->pipe = pipe;
    connection->watch.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &connection->watch.process, SYNCHRONIZE, FALSE,
                    0);
    if (connection->watch.event == nullptr || connection->watch.process == nullptr) {
        delete connection;
        return nullptr;
    }
    return connection;
}

// Starts the bridge and opens its lifeline; 0, or -3 with a cause line.
int32_t startLocked(Bridge &b) {
    const std::string path = bridgePath();
    auto refuse = [&](const std::string &why) {
        causeLine("bridge program " + path + " " + why);
        releaseBridgeLocked(b, false);
        return int32_t(DORNAK_LIBRARY_MISSING);
    };
    b.pipeName = randomPipeName();
    if (b.pipeName.empty()) return refuse("not started: no random channel name");
    // The bridge gets this process's handle, and nothing else of ours.
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0) == 0)
        return refuse("not started: error " + std::to_string(GetLastError()));
    std::vector<HANDLE> inherited{self};
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    // Its standard output and error are ours (a DORNAK_DEBUG_OUTPUT of
    // "stderr" writes there); its input is none.
    HANDLE output = nullptr, error = nullptr;
    auto inherit = [&](DWORD which, HANDLE &copy) {
        HANDLE original = GetStdHandle(which);
        if (original == nullptr || original == INVALID_HANDLE_VALUE) return;
        if (DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS) != 0)
            inherited.push_back(copy);
        else
            copy = nullptr;
    };
    inherit(STD_OUTPUT_HANDLE, output);
    inherit(STD_ERROR_HANDLE, error);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<uint8_t> attributes(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) != 0 &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    if (listed) startup.lpAttributeList = list;
    std::string commandLine = "\"" + path + "\" " + b.pipeName + " " +
                              std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self)));
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                                   &startup.StartupInfo, &started);
    const DWORD createError = GetLastError();
    if (listed) DeleteProcThreadAttributeList(list);
    for (HANDLE h : inherited) CloseHandle(h);
    if (ok == 0) return refuse("not started: error " + std::to_string(createError));
    CloseHandle(started.hThread);
    b.process = started.hProcess;
    b.processId = started.dwProcessId;
    DWORD connectError = 0;
    HANDLE lifeline = connect(b.pipeName, b.processId, b.process, connectError);
    b.lifeline = lifeline != nullptr ? makeConnection(lifeline, b.process) : nullptr;
    if (b.lifeline == nullptr || sendHello(*b.lifeline) != 0) {
        DWORD code = 0;
        if (WaitForSingleObject(b.process, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(b.process, &code) != 0)
            return refuse("ended at its start with exit code " + hex(code));
        TerminateProcess(b.process, 1);
        return refuse("did not open its channel: error " + std::to_string(connectError));
    }
    b.state = Bridge::State::Running;
    ++b.generation;
    attachStatusLocked(b);
    return 0;
}

// How often a waiting host thread looks at the channel before it blocks:
// long enough for an answer the library gives at once.
constexpr int kHostSpins = 20000;

// Makes a call channel and hands it to the bridge (through the lifeline, a
// write only); null when the bridge has gone or the system refused.
Connection *makeChannelLocked(Bridge &b) {
    Connection *c = new (std::nothrow) Connection;
    if (c == nullptr) return nullptr;
    c->section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kChannelBytes, nullptr);
    c->view = c->section != nullptr ? MapViewOfFile(c->section, FILE_MAP_ALL_ACCESS, 0, 0, kChannelBytes) : nullptr;
    c->toBridge = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    c->toHost = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), b.process, GetCurrentProcess(), &c->watch.process, SYNCHRONIZE, FALSE, 0);
    HANDLE remote[3] = {};
    const HANDLE local[3] = {c->section, c->toBridge, c->toHost};
    bool ready = c->view != nullptr && c->toBridge != nullptr && c->toHost != nullptr && c->watch.process != nullptr;
    for (int i = 0; i < 3 && ready; ++i)
        ready = DuplicateHandle(GetCurrentProcess(), local[i], b.process, &remote[i], 0, FALSE,
                                DUPLICATE_SAME_ACCESS) != 0;
    if (ready) {
        c->channel.attach(c->view, true, c->toBridge, c->toHost, c->watch.process, kHostSpins);
        Request attach{};
        attach.magic = kRequestMagic;
        attach.function = static_cast<uint32_t>(Function::Attach);
        for (int i = 0; i < 3; ++i) attach.arg[i] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(remote[i]));
        std::vector<uint8_t> message;
        makeMessage(message, attach, nullptr, attach.blobLength, 0);
        ready = b.lifeline != nullptr && writeMessage(b.lifeline->pipe, message, &b.lifeline->watch);
    }
    if (ready) return c;
    for (HANDLE h : remote)  // the bridge's copies, which it never got
        if (h != nullptr) DuplicateHandle(b.process, h, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    delete c;
    return nullptr;
}

// A connection lent to one call.
struct Lease {
    Connection *connection = nullptr;
    uint64_t generation = 0;
    int32_t refusal = 0;  // when no connection: -3 or -4
};

Lease borrow(bool opening) {
    Bridge &b = bridge();
    std::unique_lock<SystemLock> lock(b.mutex);
    if (b.state == Bridge::State::Ended) {
        if (!opening) return {nullptr, 0, DORNAK_UNREACHABLE};
        releaseBridgeLocked(b, false);
        b.state = Bridge::State::NotStarted;
    }
    if (b.state == Bridge::State::NotStarted) {
        if (int32_t refused = startLocked(b); refused != 0) return {nullptr, 0, refused};
    }
    Lease lease{nullptr, b.generation, 0};
    if (!b.idle.empty()) {
        lease.connection = b.idle.back();
        b.idle.pop_back();
        return lease;
    }
    lease.connection = makeChannelLocked(b);
    if (lease.connection == nullptr) lease.refusal = DORNAK_UNREACHABLE;
    return lease;
}

// Marks the bridge ended (once per bridge) with its cause line.
void bridgeEnded(uint64_t generation) {
    Bridge &b = bridge();
    std::lock_guard<SystemLock> lock(b.mutex);
    if (b.state != Bridge::State::Running || b.generation != generation) return;
    b.state = Bridge::State::Ended;
    liveStatus.store(nullptr);
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(b.process, 200) == WAIT_OBJECT_0) GetExitCodeProcess(b.process, &code);
    causeLine("bridge program " + bridgePath() + " ended" +
              (code == STILL_ACTIVE ? "" : " with exit code " + hex(code)) +
              ": the interface cannot be reached until the next _openSession");
}

void giveBack(const Lease &lease, bool broken) {
    if (broken) {
        delete lease.connection;
        bridgeEnded(lease.generation);
        return;
    }
    Bridge &b = bridge();
    std::lock_guard<SystemLock> lock(b.mutex);
    if (b.state == Bridge::State::Running && b.generation == lease.generation) {
        b.idle.push_back(lease.connection);
        return;
    }
    delete lease.connection;
}

// The host's current folder and environment block (see Blob), and whether
// they differ from what the bridge last got. Read at each call: a host may
// set a variable between any two calls.
bool environmentChanged(std::string &environment, uint64_t generation) {
    char folder[MAX_PATH * 2] = {};
    DWORD n = GetCurrentDirectoryA(sizeof folder, folder);
    environment.assign(folder, n < sizeof folder ? n : 0);
    environment += '\0';
    char *block = GetEnvironmentStringsA();
    if (block != nullptr) {
        const char *end = block;
        while (*end != 0) end += std::strlen(end) + 1;
        environment.append(block, static_cast<std::size_t>(end - block));
        FreeEnvironmentStringsA(block);
    }
    Bridge &b = bridge();
    std::lock_guard<SystemLock> lock(b.mutex);
    // a new bridge is sent the environment at its first call
    if (environment == b.environment && b.environmentGeneration == generation) return false;
    b.environment = environment;
    b.environmentGeneration = generation;
    return true;
}

// One call as it travels: the request's fields and blobs, and where the
// reply's buffer and status go.
class Call {
public:
    explicit Call(Function function) {
        request_.magic = kRequestMagic;
        request_.function = static_cast<uint32_t>(function);
    }
    Call &args(std::initializer_list<int32_t> values) {
        std::size_t i = 0;
        for (int32_t v : values) request_.arg[i++] = v;
        return *this;
    }
    // An input of length bytes (none when length is negative).
    Call &in(Blob blob, uint32_t bit, const void *data, int64_t length) {
        if (data == nullptr) return *this;
        request_.present |= bit;
        pieces_[blob] = data;
        request_.blobLength[blob] = length > 0 ? static_cast<uint32_t>(length) : 0;
        if (length > static_cast<int64_t>(kMaxBlob)) tooLong_ = true;
        return *this;
    }
    Call &text(const char *value) { return in(Text, kHasText, value, value ? int64_t(std::strlen(value)) : 0); }
    // The output buffer: its current capacity bytes go along and come back.
    // A capacity beyond kMaxBlob travels as kMaxBlob (no answer or result
    // comes near it).
    Call &buffer(uint8_t *data, int64_t capacity) {
        buffer_ = data;
        const int64_t carried = capacity > int64_t(kMaxBlob) ? int64_t(kMaxBlob) : capacity;
        request_.capacity = carried > 0 ? static_cast<uint32_t>(carried) : 0;
        return in(Buffer, kHasBuffer, data, carried);
    }
    Call &operation(DORNAK_OPERATION handle) {
        request_.operation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
        return *this;
    }
    Call &statusOut(int32_t *status, int32_t *progress) {
        status_ = status;
        progress_ = progress;
        if (status != nullptr) request_.present |= kHasStatus, request_.status = *status;
        if (progress != nullptr) request_.present |= kHasProgress, request_.progress = *progress;
        return *this;
    }

    // Makes the call; the reply's result, or -3/-4 when the bridge cannot be
    // started or reached, -8 for an input or buffer too large to carry.
    Reply run() {
        Reply reply{kReplyMagic, 0, 0, 0, 0, 0};
        if (tooLong_) {
            reply.result = DORNAK_BAD_REQUEST;
            return reply;
        }
        const bool opening = request_.function == static_cast<uint32_t>(Function::OpenSession);
        Lease lease = borrow(opening);
        if (lease.connection == nullptr) {
            reply.result = lease.refusal;
            return reply;
        }
        // The polls and _getVersion read no variable; skipping them keeps a
        // poll free of memory allocation (a host thread that the system ends
        // at process exit must not hold the process heap's lock).
        std::string environment;
        const auto function = static_cast<Function>(request_.function);
        const bool poll = function == Function::GetVersion || function == Function::GetOperationStatus ||
                          function == Function::GetOperationResult;
        if (!poll && environmentChanged(environment, lease.generation)) {
            request_.present |= kHasEnvironment;
            pieces_[Environment] = environment.data();
            request_.blobLength[Environment] = static_cast<uint32_t>(environment.size());
        }
        Connection &connection = *lease.connection;
        makeMessage(connection.out, request_, pieces_, request_.blobLength, kBlobCount);
        const bool delivered = connection.channel.send(connection.out) && connection.channel.receive(connection.in);
        const std::vector<uint8_t> &answer = connection.in;
        if (!delivered) {
            giveBack(lease, true);
            reply.result = DORNAK_UNREACHABLE;
            return reply;
        }
        // The reply is checked against what this caller gave before anything
        // is copied: never more bytes than its buffer holds.
        const uint32_t expected = buffer_ != nullptr ? request_.blobLength[Buffer] : 0;
        bool wellFormed = answer.size() >= sizeof reply;
        if (wellFormed) std::memcpy(&reply, answer.data(), sizeof reply);
        wellFormed = wellFormed && reply.magic == kReplyMagic && reply.bufferLength == expected &&
                     answer.size() == sizeof reply + reply.bufferLength;
        if (wellFormed) {
            if (reply.bufferLength > 0) std::memcpy(buffer_, answer.data() + sizeof reply, reply.bufferLength);
            if (status_ != nullptr) *status_ = reply.status;
            if (progress_ != nullptr) *progress_ = reply.progress;
        }
        giveBack(lease, false);
        return wellFormed ? reply : malformed();
    }

private:
    static Reply malformed() {
        causeLine("malformed reply of the bridge program");
        return Reply{kReplyMagic, DORNAK_INTERFACE_FAILURE, 0, 0, 0, 0};
    }
    Request request_{};
    const void *pieces_[kBlobCount] = {};
    uint8_t *buffer_ = nullptr;
    int32_t *status_ = nullptr;
    int32_t *progress_ = nullptr;
    bool tooLong_ = false;
};

int32_t sendHello(Connection &lifeline) {
    Request hello{};
    hello.magic = kRequestMagic;
    hello.function = static_cast<uint32_t>(Function::Hello);
    hello.arg[0] = static_cast<int32_t>(kProtocolVersion);
    std::vector<uint8_t> message, answer;
    makeMessage(message, hello, nullptr, hello.blobLength, 0);
    if (!writeMessage(lifeline.pipe, message, &lifeline.watch) ||
        !readMessage(lifeline.pipe, answer, &lifeline.watch) || answer.size() != sizeof(Reply))
        return DORNAK_UNREACHABLE;
    Reply reply{};
    std::memcpy(&reply, answer.data(), sizeof reply);
    return reply.magic == kReplyMagic ? reply.result : DORNAK_UNREACHABLE;
}

// A handle of this library is one of the bridge's 32-bit handles; any other
// value names no operation.
bool foreignHandle(DORNAK_OPERATION handle) { return reinterpret_cast<uintptr_t>(handle) > 0xFFFFFFFFu; }

}  // namespace

extern "C" {

DORNAK_API int32_t DORNAK_CALL _openSession(void) { return Call(Function::OpenSession).run().result; }

DORNAK_API int32_t DORNAK_CALL _closeSession(void) { return Call(Function::CloseSession).run().result; }

// 0 when the version cannot be read, the bridge's failure included.
DORNAK_API int32_t DORNAK_CALL _getVersion(void) {
    const int32_t version = Call(Function::GetVersion).run().result;
    return version > 0 ? version : 0;
}

DORNAK_API int32_t DORNAK_CALL _getFirmwareVersion(uint8_t *buffer, int32_t capacity) {
    return Call(Function::GetFirmwareVersion).args({capacity}).buffer(buffer, capacity).run().result;
}

// The destination receives the 4-byte value.
DORNAK_API int32_t DORNAK_CALL _getAnalogicData(int32_t kind, void *destination) {
    return Call(Function::GetAnalogicData).args({kind}).buffer(static_cast<uint8_t *>(destination), 4).run().result;
}

DORNAK_API int32_t DORNAK_CALL _changeComLine(int32_t line) {
    return Call(Function::ChangeComLine).args({line}).run().result;
}

DORNAK_API int32_t DORNAK_CALL _changeComParam(int32_t number, const uint8_t *value, int32_t length) {
    return Call(Function::ChangeComParam).args({number, length}).in(First, kHasFirst, value, length).run().result;
}

DORNAK_API int32_t DORNAK_CALL _bindProtocol(const uint8_t *record, int32_t length) {
    return Call(Function::BindProtocol).args({length}).in(First, kHasFirst, record, length).run().result;
}

DORNAK_API int32_t DORNAK_CALL _performInit(const uint8_t *request, int32_t requestLength, uint8_t *response,
                                            int32_t capacity) {
    return Call(Function::PerformInit)
        .args({requestLength, capacity})
        .in(First, kHasFirst, request, requestLength)
        .buffer(response, capacity)
        .run()
        .result;
}

DORNAK_API int32_t DORNAK_CALL _writeAndRead(const uint8_t *addressing, int32_t addressingLength,
                                             const uint8_t *request, int32_t requestLength, uint8_t *response,
                                             int32_t capacity, int32_t timeoutMs) {
    return Call(Function::WriteAndRead)
        .args({addressingLength, requestLength, capacity, timeoutMs})
        .in(First, kHasFirst, addressing, addressingLength)
        .in(Second, kHasSecond, request, requestLength)
        .buffer(response, capacity)
        .run()
        .result;
}

DORNAK_API int32_t DORNAK_CALL _broadcast(const uint8_t *addressing, int32_t addressingLength, const uint8_t *data,
                                          int32_t dataLength, int32_t timeoutMs) {
    return Call(Function::Broadcast)
        .args({addressingLength, dataLength, timeoutMs})
        .in(First, kHasFirst, addressing, addressingLength)
        .in(Second, kHasSecond, data, dataLength)
        .run()
        .result;
}

DORNAK_API int32_t DORNAK_CALL _writeAndReadMultipleFrames(const uint8_t *addressing, int32_t addressingLength,
                                                           const uint8_t *request, int32_t requestLength,
                                                           int32_t frameCount, uint8_t *response, int32_t capacity,
                                                           int32_t timeoutMs) {
    return Call(Function::WriteAndReadMultipleFrames)
        .args({addressingLength, requestLength, frameCount, capacity, timeoutMs})
        .in(First, kHasFirst, addressing, addressingLength)
        .in(Second, kHasSecond, request, requestLength)
        .buffer(response, capacity)
        .run()
        .result;
}

DORNAK_API DORNAK_OPERATION DORNAK_CALL _performTransferData(const uint8_t *data, int32_t length, const char *text) {
    Reply reply =
        Call(Function::PerformTransferData).args({length}).in(First, kHasFirst, data, length).text(text).run();
    if (reply.result != 0) return nullptr;
    return reinterpret_cast<DORNAK_OPERATION>(static_cast<uintptr_t>(reply.operation));
}

// A running operation, and an end that the bridge's own poll took, are
// answered from the bridge's status table; anything else by the library.
// When the bridge has ended, the operation counts as failed (status 0).
DORNAK_API int32_t DORNAK_CALL _getOperationStatus(DORNAK_OPERATION operation, int32_t *status, int32_t *progress) {
    if (foreignHandle(operation)) {
        if (status != nullptr) *status = DORNAK_OPERATION_FAILED;
        return DORNAK_UNKNOWN_OPERATION;
    }
    StatusTable *table = liveStatus.load(std::memory_order_acquire);
    int32_t shownStatus = 0, shownProgress = 0, value = 0;
    if (table != nullptr && operation != nullptr &&
        readStatusTable(*table, static_cast<LONG>(reinterpret_cast<uintptr_t>(operation)), shownStatus,
                        shownProgress, value) != TableAnswer::Ask) {
        if (status != nullptr) *status = shownStatus;
        if (progress != nullptr) *progress = shownProgress;
        return value;
    }
    Reply reply = Call(Function::GetOperationStatus).operation(operation).statusOut(status, progress).run();
    if (reply.result == DORNAK_UNREACHABLE && status != nullptr && reply.magic == kReplyMagic && reply.status == 0)
        *status = DORNAK_OPERATION_FAILED;
    return reply.result;
}

DORNAK_API int32_t DORNAK_CALL _getOperationResult(DORNAK_OPERATION operation, uint8_t *buffer, uint32_t capacity) {
    if (foreignHandle(operation)) return DORNAK_UNKNOWN_OPERATION;
    return Call(Function::GetOperationResult).operation(operation).buffer(buffer, capacity).run().result;
}

// Test builds only (not in the shipped export table): a control function of
// the simulated interface in the bridge process. ints holds up to six
// numbers; text, bytes and buffer as the function takes them. Returns the
// function's result, or -3/-4 when the bridge or the function is missing.
int32_t DORNAK_CALL DornakBridgeSimulatorControl(const char *function, const int32_t *ints, const char *text,
                                                 const uint8_t *bytes, int32_t bytesLength, uint8_t *buffer,
                                                 int32_t capacity) {
    Call call(Function::SimulatorControl);
    call.in(Text, kHasText, function, int64_t(std::strlen(function)));
    if (ints != nullptr) call.args({ints[0], ints[1], ints[2], ints[3], ints[4], ints[5]});
    call.in(First, kHasFirst, text, text ? int64_t(std::strlen(text)) : 0);
    call.in(Second, kHasSecond, bytes, bytesLength);
    call.buffer(buffer, capacity);
    return call.run().result;
}

}  // extern "C"

// At FreeLibrary the bridge is told to go (its lifeline closes) and given a
// moment to close the session; at process exit the system ends the
// connections and the bridge sees this process end. Nothing here waits for
// a host thread.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        ownModule = instance;
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        Bridge *b = madeBridge.exchange(nullptr);
        if (b == nullptr) return TRUE;  // never used
        // A host thread inside a call holds the mutex only briefly; if it is
        // taken now, the handles are released without it, and the bridge's
        // memory is kept, since that thread still reads it.
        const bool owned = b->mutex.try_lock();
        releaseBridgeLocked(*b, true);
        if (b->statusView != nullptr) UnmapViewOfFile(b->statusView);
        if (b->statusSection != nullptr) CloseHandle(b->statusSection);
        b->statusView = nullptr;
        b->statusSection = nullptr;
        if (owned) {
            b->mutex.unlock();
            delete b;
        }
    }
    return TRUE;
}

// The POSIX thread functions that libstdc++ and libgcc call inside our Win32
// DLLs, built on Windows primitives that hold no handle and no heap block.
//
// Why: the toolchain's static winpthread, linked into a DLL, gives the thread
// that loads the DLL a bookkeeping record (an event, a duplicated thread
// handle, heap memory) and takes a TLS index, and frees none of it when the
// DLL is unloaded. Each LoadLibrary/FreeLibrary cycle then leaked two
// handles and a TLS index, and a host died after about 1,080 cycles when the
// process ran out of TLS indices. Linked as object files ahead of the
// toolchain's libraries, these definitions keep winpthread out of the DLL
// altogether; a DLL that needs a pthread function not defined here pulls
// winpthread in again and fails to link with duplicate definitions, which
// is the intended alarm (threads in the DLLs come from the platform layer).
//
// - Mutexes and condition variables live in place, in their pointer-sized
//   word: a mutex is a ticket lock (waiters served in order), a condition a
//   counter of signals, both waited on with WaitOnAddress (a short sleep
//   where the system lacks it). Recursive and error-checking mutexes
//   (static initialisers -3 and -2, used by libstdc++ for guarded static
//   initialisation) take a record from a fixed table inside the DLL's
//   image.
// - Thread-specific keys are TLS indices; their destructors run when a
//   thread leaves the DLL, and the indices are freed (with the C++ runtime's
//   emergency exception pool) after the DLL's static destructors at unload.
#include <windows.h>

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#undef nanosleep

namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

constexpr intptr_t staticNormal = -1;
constexpr intptr_t staticErrorCheck = -2;
constexpr intptr_t staticRecursive = -3;

// Waiting on a word: WaitOnAddress and its wake where the system has them
// (Windows 8 on), else a short sleep and a look again.
using WaitOnAddressFn = BOOL(WINAPI *)(volatile VOID *, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI *)(PVOID);
// Plain values looked up on first use (by any thread; they all find the
// same): a guarded static here would lock a mutex of this file.
WaitOnAddressFn waitOnAddress = nullptr;
WakeByAddressFn wakeByAddressAll = nullptr;
LONG addressWaitLooked = 0;

void lookUpAddressWait() {
    if (__atomic_load_n(&addressWaitLooked, __ATOMIC_ACQUIRE)) return;
    HMODULE base = GetModuleHandleA("kernelbase.dll");
    WaitOnAddressFn wait = nullptr;
    WakeByAddressFn wake = nullptr;
    if (base != nullptr) {
        wait = reinterpret_cast<WaitOnAddressFn>(reinterpret_cast<void *>(GetProcAddress(base, "WaitOnAddress")));
        wake = reinterpret_cast<WakeByAddressFn>(reinterpret_cast<void *>(GetProcAddress(base, "WakeByAddressAll")));
    }
    if (wait != nullptr && wake != nullptr) {
        waitOnAddress = wait;
        wakeByAddressAll = wake;
    }
    __atomic_store_n(&addressWaitLooked, 1, __ATOMIC_RELEASE);
}

// Waits while *word still holds seen (or for a while: callers look again).
// false when milliseconds passed.
bool waitWhile(volatile intptr_t *word, intptr_t seen, DWORD milliseconds) {
    lookUpAddressWait();
    if (waitOnAddress != nullptr) {
        if (waitOnAddress(word, &seen, sizeof seen, milliseconds)) return true;
        return GetLastError() != ERROR_TIMEOUT;
    }
    Sleep(milliseconds == 0 ? 0 : 1);
    return milliseconds == INFINITE || milliseconds > 1;
}

void wakeAll(volatile intptr_t *word) {
    lookUpAddressWait();
    if (wakeByAddressAll != nullptr) wakeByAddressAll(const_cast<intptr_t *>(word));
}

// A normal mutex is a ticket lock in its word, so that the threads waiting
// for it take it in the order they came (a lock held while a debug line is
// written, by 15 threads at once, made some wait for 100 ms and more when
// the lock went to whoever asked last): bits 0 and 1 set, the ticket now
// served in bits 2 to 16, the next ticket in bits 17 to 31 (both modulo
// 2^15, far more than threads wait). The static initialiser, -1, is such a
// word (both tickets 0x7FFF, free); an owned record's address has bit 0
// clear, and -2 and -3 have bit 0 or bit 1 clear.
constexpr uintptr_t kTicketMask = 0x7FFF;
constexpr int kServingShift = 2, kNextShift = 17;
constexpr uintptr_t kFreshTicketLock = ~uintptr_t(0);

bool isTicketLock(intptr_t word) { return (static_cast<uintptr_t>(word) & 3) == 3; }
uintptr_t serving(uintptr_t word) { return (word >> kServingShift) & kTicketMask; }
uintptr_t nextTicket(uintptr_t word) { return (word >> kNextShift) & kTicketMask; }

intptr_t loadWord(const volatile intptr_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

void ticketLock(volatile intptr_t *word) {
    uintptr_t before =
        static_cast<uintptr_t>(__atomic_fetch_add(word, intptr_t(uintptr_t(1) << kNextShift), __ATOMIC_ACQ_REL));
    const uintptr_t mine = nextTicket(before);
    int spins = 0;
    for (;;) {
        intptr_t now = loadWord(word);
        if (serving(static_cast<uintptr_t>(now)) == mine) return;
        if (++spins < 64) {
            YieldProcessor();
            continue;
        }
        waitWhile(word, now, INFINITE);
    }
}

bool ticketTryLock(volatile intptr_t *word) {
    intptr_t now = loadWord(word);
    uintptr_t u = static_cast<uintptr_t>(now);
    if (serving(u) != nextTicket(u)) return false;
    intptr_t taken = static_cast<intptr_t>(u + (uintptr_t(1) << kNextShift));
    return __atomic_compare_exchange_n(word, &now, taken, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void ticketUnlock(volatile intptr_t *word) {
    intptr_t now = loadWord(word), next;
    do {
        uintptr_t u = static_cast<uintptr_t>(now);
        uintptr_t served = (serving(u) + 1) & kTicketMask;
        next = static_cast<intptr_t>((u & ~(kTicketMask << kServingShift)) | (served << kServingShift));
    } while (!__atomic_compare_exchange_n(word, &now, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    uintptr_t u = static_cast<uintptr_t>(next);
    if (serving(u) != nextTicket(u)) wakeAll(word);  // someone waits
}

bool ticketHeld(intptr_t word) {
    uintptr_t u = static_cast<uintptr_t>(word);
    return serving(u) != nextTicket(u);
}

struct OwnedMutex {
    intptr_t lock;  // a ticket lock
    DWORD owner;    // thread id, 0 when free
    unsigned count;
    int type;
    LONG used;
};

// Recursive and error-checking mutexes of one DLL: libstdc++ makes a few for
// guarded statics; our code makes none.
OwnedMutex ownedMutexes[64];

bool isOwned(intptr_t word) {
    auto p = reinterpret_cast<OwnedMutex *>(word);
    return p >= ownedMutexes && p < ownedMutexes + sizeof ownedMutexes / sizeof ownedMutexes[0];
}

OwnedMutex *takeOwned(int type) {
    for (auto &m : ownedMutexes) {
        if (InterlockedCompareExchange(&m.used, 1, 0) == 0) {
            m.lock = static_cast<intptr_t>(kFreshTicketLock);
            m.owner = 0;
            m.count = 0;
            m.type = type;
            return &m;
        }
    }
    return nullptr;
}

// The mutex's word once it holds a live lock (a ticket lock or an owned
// record); 0 with *error set when no record was free.
intptr_t settledMutex(pthread_mutex_t *m, int *error) {
    intptr_t word = loadWord(m);
    if (word == staticErrorCheck || word == staticRecursive) {
        OwnedMutex *record =
            takeOwned(word == staticRecursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
        if (!record) {
            *error = EAGAIN;
            return 0;
        }
        intptr_t expected = word;
        if (!__atomic_compare_exchange_n(m, &expected, reinterpret_cast<intptr_t>(record), false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            InterlockedExchange(&record->used, 0);  // another thread settled it first
        return loadWord(m);
    }
    return word;
}

DWORD ownerOf(OwnedMutex *r) { return __atomic_load_n(&r->owner, __ATOMIC_RELAXED); }

struct Key {
    LONG used;
    DWORD index;
    void (*destructor)(void *);
};
Key keys[16];

// Runs the destructors of the calling thread's key values, as a thread's
// exit does; a destructor may set values again, hence the rounds.
void runKeyDestructors() {
    for (int round = 0; round < 4; round++) {
        bool ranOne = false;
        for (auto &k : keys) {
            if (!__atomic_load_n(&k.used, __ATOMIC_ACQUIRE) || !k.destructor)
                continue;
            void *value = TlsGetValue(k.index);
            if (!value)
                continue;
            TlsSetValue(k.index, nullptr);
            k.destructor(value);
            ranOne = true;
        }
        if (!ranOne)
            return;
    }
}

void NTAPI threadCallback(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH)
        runKeyDestructors();
}

// Last of the DLL's exit functions (registered before any static object is
// built): the unloading thread's values, the TLS indices, and the C++
// runtime's emergency pool, which it would otherwise leave in the process
// heap.
void releaseAtUnload() {
    runKeyDestructors();
    for (auto &k : keys) {
        if (InterlockedExchange(&k.used, 0))
            TlsFree(k.index);
    }
    __gnu_cxx::__freeres();
}

void registerRelease() { atexit(releaseAtUnload); }

}  // namespace

extern "C" {

// The loader's TLS callback list (the C runtime's _tls_used directory) and
// the C runtime's initialiser list.
extern const IMAGE_TLS_DIRECTORY _tls_used;
__attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK dornakThreadsTlsCallback = threadCallback;
__attribute__((used)) const void *const dornakThreadsTlsDirectory = &_tls_used;
__attribute__((section(".CRT$XIU"), used)) void (*const dornakThreadsInit)(void) = registerRelease;

int pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *attr) {
    int type = attr ? static_cast<int>(*attr & 3) : PTHREAD_MUTEX_NORMAL;
    if (type == PTHREAD_MUTEX_NORMAL) {
        *m = static_cast<intptr_t>(kFreshTicketLock);
        return 0;
    }
    OwnedMutex *record = takeOwned(type);
    if (!record)
        return EAGAIN;
    *m = reinterpret_cast<intptr_t>(record);
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t *m) {
    intptr_t word = loadWord(m);
    if (isOwned(word)) {
        auto r = reinterpret_cast<OwnedMutex *>(word);
        if (ownerOf(r))
            return EBUSY;
        *m = staticNormal;
        InterlockedExchange(&r->used, 0);
        return 0;
    }
    if (isTicketLock(word) && ticketHeld(word))
        return EBUSY;
    *m = staticNormal;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
    int error = 0;
    intptr_t word = settledMutex(m, &error);
    if (error)
        return error;
    if (!isOwned(word)) {
        ticketLock(m);
        return 0;
    }
    auto r = reinterpret_cast<OwnedMutex *>(word);
    DWORD me = GetCurrentThreadId();
    if (ownerOf(r) == me) {
        if (r->type != PTHREAD_MUTEX_RECURSIVE)
            return EDEADLK;
        r->count++;
        return 0;
    }
    ticketLock(&r->lock);
    __atomic_store_n(&r->owner, me, __ATOMIC_RELAXED);
    r->count = 1;
    return 0;
}

int pthread_mutex_trylock(pthread_mutex_t *m) {
    int error = 0;
    intptr_t word = settledMutex(m, &error);
    if (error)
        return error;
    if (!isOwned(word))
        return ticketTryLock(m) ? 0 : EBUSY;
    auto r = reinterpret_cast<OwnedMutex *>(word);
    DWORD me = GetCurrentThreadId();
    if (ownerOf(r) == me) {
        if (r->type != PTHREAD_MUTEX_RECURSIVE)
            return EBUSY;
        r->count++;
        return 0;
    }
    if (!ticketTryLock(&r->lock))
        return EBUSY;
    __atomic_store_n(&r->owner, me, __ATOMIC_RELAXED);
    r->count = 1;
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
    intptr_t word = loadWord(m);
    if (!isOwned(word)) {
        ticketUnlock(m);
        return 0;
    }
    auto r = reinterpret_cast<OwnedMutex *>(word);
    if (ownerOf(r) != GetCurrentThreadId())
        return EPERM;
    if (--r->count == 0) {
        __atomic_store_n(&r->owner, 0, __ATOMIC_RELAXED);
        ticketUnlock(&r->lock);
    }
    return 0;
}

// A condition variable is a counter of signals in its word: a waiter notes
// it, lets go of the mutex and waits until it changes (or spuriously, as
// POSIX allows).
int pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *) {
    *c = 0;
    return 0;
}

int pthread_cond_destroy(pthread_cond_t *c) {
    *c = staticNormal;
    return 0;
}

static int condWait(pthread_cond_t *c, pthread_mutex_t *m, DWORD milliseconds) {
    const intptr_t seen = loadWord(c);
    intptr_t word = loadWord(m);  // locked by the caller, so settled
    OwnedMutex *r = isOwned(word) ? reinterpret_cast<OwnedMutex *>(word) : nullptr;
    unsigned count = 0;
    if (r) {
        if (ownerOf(r) != GetCurrentThreadId())
            return EPERM;
        count = r->count;
        r->count = 1;
    }
    pthread_mutex_unlock(m);
    bool woken = waitWhile(c, seen, milliseconds);
    pthread_mutex_lock(m);
    if (r)
        r->count = count;
    return woken ? 0 : ETIMEDOUT;
}

int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) { return condWait(c, m, INFINITE); }

int clock_gettime(clockid_t clock, struct timespec *tp);

int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *until) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long ms = (static_cast<long long>(until->tv_sec) - now.tv_sec) * 1000 +
                   (until->tv_nsec - now.tv_nsec) / 1000000;
    if (ms <= 0)
        ms = 0;
    if (ms >= INFINITE)
        ms = INFINITE - 1;
    return condWait(c, m, static_cast<DWORD>(ms));
}

int pthread_cond_signal(pthread_cond_t *c) {
    __atomic_fetch_add(c, 1, __ATOMIC_ACQ_REL);
    wakeAll(c);
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t *c) {
    __atomic_fetch_add(c, 1, __ATOMIC_ACQ_REL);
    wakeAll(c);
    return 0;
}

// 0 not run, 2 running, 1 done. A routine that throws leaves it not run.
int pthread_once(pthread_once_t *once, void (*routine)(void)) {
    for (;;) {
        long state = InterlockedCompareExchange(once, 2, 0);
        if (state == 1)
            return 0;
        if (state == 0) {
            try {
                routine();
            } catch (...) {
                InterlockedExchange(once, 0);
                throw;
            }
            InterlockedExchange(once, 1);
            return 0;
        }
        Sleep(0);
    }
}

int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
    for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        if (__atomic_load_n(&keys[i].used, __ATOMIC_ACQUIRE))
            continue;
        DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES)
            return EAGAIN;
        keys[i].index = index;
        keys[i].destructor = destructor;
        if (InterlockedCompareExchange(&keys[i].used, 1, 0) != 0) {
            TlsFree(index);  // taken meanwhile by another thread
            continue;
        }
        *key = i;
        return 0;
    }
    return EAGAIN;
}

int pthread_key_delete(pthread_key_t key) {
    if (key >= sizeof keys / sizeof keys[0] || !InterlockedExchange(&keys[key].used, 0))
        return EINVAL;
    TlsFree(keys[key].index);
    return 0;
}

void *pthread_getspecific(pthread_key_t key) {
    if (key >= sizeof keys / sizeof keys[0] || !__atomic_load_n(&keys[key].used, __ATOMIC_ACQUIRE))
        return nullptr;
    DWORD saved = GetLastError();  // callers' last error is the host's
    void *value = TlsGetValue(keys[key].index);
    SetLastError(saved);
    return value;
}

int pthread_setspecific(pthread_key_t key, const void *value) {
    if (key >= sizeof keys / sizeof keys[0] || !__atomic_load_n(&keys[key].used, __ATOMIC_ACQUIRE))
        return EINVAL;
    return TlsSetValue(keys[key].index, const_cast<void *>(value)) ? 0 : ENOMEM;
}

int sched_yield(void) {
    SwitchToThread();
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *tp) {
    if (clock == CLOCK_MONOTONIC) {
        LARGE_INTEGER frequency, counter;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&counter);
        tp->tv_sec = static_cast<time_t>(counter.QuadPart / frequency.QuadPart);
        tp->tv_nsec =
            static_cast<long>((counter.QuadPart % frequency.QuadPart) * 1000000000LL / frequency.QuadPart);
        return 0;
    }
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        // 100 ns units since 1601 to the Unix epoch.
        unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
                               116444736000000000ULL;
        tp->tv_sec = static_cast<time_t>(t / 10000000);
        tp->tv_nsec = static_cast<long>(t % 10000000 * 100);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// Whole milliseconds, a shorter request returning at once: what the
// toolchain's winpthread did, which the simulated bus timing was made with.
int nanosleep(const struct timespec *request, struct timespec *remain) {
    if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    unsigned long long ms = static_cast<unsigned long long>(request->tv_sec) * 1000 +
                            static_cast<unsigned long long>(request->tv_nsec / 1000000);
    while (ms > 0) {
        DWORD step = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
        Sleep(step);
        ms -= step;
    }
    if (remain) {
        remain->tv_sec = 0;
        remain->tv_nsec = 0;
    }
    return 0;
}

}  // extern "C"

// A timing shim between the library and one stand-in: it exports the
// stand-in's entry points under their own names, forwards every call to the
// real stand-in (the file of the same name with "_inner" added, in the
// shim's own folder) and adds up the wall time spent inside it. Built once
// for the communication library (SHIM_HALVEN) and once for the converter
// (SHIM_FRELMAT); the flash benchmarks read the totals with BenchShimTime.
//
// The progress routine that the library registers with _HvSetNotifier runs
// inside _HvPostCommand but is the library's code: the shim registers a
// routine of its own that times the library's and takes that time off.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define SHIM_EXPORT extern "C"
#else
#include <dlfcn.h>
#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include "frelmat_api.h"
#include "halven_api.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> insideNs{0};
std::atomic<int64_t> calls{0};
std::atomic<int64_t> notifierCalls{0};

// What one clock read adds to a timed window: the window holds the end of
// the read that opens it and the start of the one that closes it. The
// median of many back-to-back reads, taken once.
int64_t clockReadNs() {
    static const int64_t ns = [] {
        std::vector<int64_t> gaps(20001);
        for (int64_t &gap : gaps) {
            const auto t0 = Clock::now();
            const auto t1 = Clock::now();
            gap = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        }
        std::nth_element(gaps.begin(), gaps.begin() + std::ptrdiff_t(gaps.size() / 2), gaps.end());
        return gaps[gaps.size() / 2];
    }();
    return ns;
}

// The calling thread's processor time, when BENCH_SHIM_PROCESSOR_TIME is set
// (a system call a read: for flashes of few calls), else 0.
std::atomic<int64_t> insideProcessorNs{0};
int64_t threadProcessorNs() {
#if defined(_WIN32)
    return 0;
#else
    static const bool on = std::getenv("BENCH_SHIM_PROCESSOR_TIME") != nullptr;
    if (!on) return 0;
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
#endif
}

// Adds the time of its scope to the totals.
class Timed {
public:
    Timed() : cpu_(threadProcessorNs()), start_(Clock::now()) {}
    ~Timed() {
        insideNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
        insideProcessorNs += threadProcessorNs() - cpu_;
        ++calls;
    }

private:
    int64_t cpu_;
    Clock::time_point start_;
};

#if defined(SHIM_HALVEN)
#if defined(_WIN32)
const char *const kInnerName = "Halven_inner.dll";
#else
const char *const kInnerName = "libhalven_inner.so";
#endif
#else
#if defined(_WIN32)
// Chosen whenever SHIM_HALVEN is undefined; SHIM_FRELMAT itself is not tested.
const char *const kInnerName = "Frelmat_inner.dll";
#else
const char *const kInnerName = "libfrelmat_inner.so";
#endif
#endif

// The real stand-in, loaded from the shim's folder on first use.
void *inner() {
    // The static makes the load happen once, even when several threads arrive together. The handle
    // is kept until the process ends, and a null from a failed load is kept too, without another
    // try.
    static void *handle = [] {
#if defined(_WIN32)
        HMODULE self = nullptr;
        // Looking up by an address inside this module finds the shim's own DLL rather than the
        // host program. The reference count stays as it was, so there is no handle to release.
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&inner), &self);
        char path[MAX_PATH] = {};
        GetModuleFileNameA(self, path, MAX_PATH);
        std::string folder(path);
        // The + 1 keeps the separator: "C:\b\x.dll" gives "C:\b\". Without a separator npos + 1
        // wraps to 0, the folder is empty and the loader's normal search applies.
        folder = folder.substr(0, folder.find_last_of("\\/") + 1);
        return static_cast<void *>(LoadLibraryA((folder + kInnerName).c_str()));
#else
        Dl_info info{};
        dladdr(reinterpret_cast<void *>(&inner), &info);
        std::string folder(info.dli_fname != nullptr ? info.dli_fname : "");
        folder = folder.substr(0, folder.find_last_of('/') + 1);
        // RTLD_LOCAL keeps the inner library's symbols, which have the same names as the shim's,
        // out of the global lookup. RTLD_NOW binds its functions here, so no lazy binding falls
        // into a timed call.
        return dlopen((folder + kInnerName).c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }();
    return handle;
}

// The cast is unchecked: Fn must match the real signature and calling convention of the named
// function.
template <typename Fn>
Fn innerEntry(const char *name) {
#if defined(_WIN32)
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(inner()), name)));
#else
    return reinterpret_cast<Fn>(dlsym(inner(), name));
#endif
}

}  // namespace

// Wall time spent inside the stand-in since the last reset, in
// nanoseconds, and the number of calls. The time is taken less what the
// shim's own clock reads add to it: one read a call, and one a progress
// call (whose window inside the call's takes the library's routine off but
// holds two reads of its own).
SHIM_EXPORT void BenchShimTime(int64_t *nanoseconds, int64_t *callCount) {
    const int64_t n = calls.load();
    if (nanoseconds != nullptr) *nanoseconds = insideNs.load() - (n + notifierCalls.load()) * clockReadNs();
    if (callCount != nullptr) *callCount = n;
}
// The processor time of the threads inside the stand-in since the last
// reset (only with BENCH_SHIM_PROCESSOR_TIME set; 0 on Win32).
SHIM_EXPORT int64_t BenchShimProcessorNs() { return insideProcessorNs.load(); }
// The cost of one clock read taken off for each timed window.
SHIM_EXPORT int64_t BenchShimClockReadNs() { return clockReadNs(); }
SHIM_EXPORT void BenchShimReset() {
    insideNs = 0;
    insideProcessorNs = 0;
    calls = 0;
    notifierCalls = 0;
}

#define SHIM(type, call, name, parameters, arguments)      \
    SHIM_EXPORT auto call name parameters {                \
        static const auto entry = innerEntry<type>(#name); \
        Timed timed;                                       \
        return entry arguments;                            \
    }

#if defined(SHIM_HALVEN)
using namespace dornak::halven;

namespace {
std::atomic<NotifierFn> libraryNotifier{nullptr};

int32_t HV_CALL timedNotifier(int32_t value, int32_t unused) {
    const int64_t cpu = threadProcessorNs();
    const auto start = Clock::now();
    NotifierFn routine = libraryNotifier.load();
    int32_t result = routine != nullptr ? routine(value, unused) : 0;
    insideNs -= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    insideProcessorNs -= threadProcessorNs() - cpu;
    ++notifierCalls;
    return result;
}
}  // namespace

// Written out instead of using SHIM because the routine is replaced on its way through.
SHIM_EXPORT Bool HV_CALL _HvSetNotifier(NotifierFn routine, int32_t mask) {
    static const auto entry = innerEntry<HvSetNotifierFn>("_HvSetNotifier");
    Timed timed;
    // Stored before forwarding, so a callback made during registration already reaches the new
    // routine.
    libraryNotifier = routine;
    // Null is passed on as null, so the inner library still sees that no routine is wanted.
    return entry(routine != nullptr ? timedNotifier : nullptr, mask);
}

// Expands to a function _HvInitInterface(ErrorInfo *e)->Bool that forwards e. The name must equal
// the inner export exactly, since it is also the lookup string.
SHIM(HvInitInterfaceFn, HV_CALL, _HvInitInterface, (ErrorInfo * e)->Bool, (e))
SHIM(HvAttachEcuFn, HV_CALL, _HvAttachEcu, (int32_t k, int32_t o, uint8_t *r)->Bool, (k, o, r))
SHIM(HvDetachEcuFn, HV_CALL, _HvDetachEcu, (int32_t o)->Bool, (o))
SHIM(HvReadVoltageFn, HV_CALL, _HvReadVoltage, (int32_t k, void *d, ErrorInfo *e)->Bool, (k, d, e))
SHIM(HvCheckLinkFn, HV_CALL, _HvCheckLink, (ErrorInfo * e)->Bool, (e))
SHIM(HvLoadProtocolFileFn, HV_CALL, _HvLoadProtocolFile,
     (int32_t o, int32_t k, const uint8_t *b, int32_t l, ErrorInfo *e)->Bool, (o, k, b, l, e))
SHIM(HvPostCommandFn, HV_CALL, _HvPostCommand,
     (int32_t o, const CommandRecord *r, CommandStatus *s, const uint8_t *p)->void, (o, r, s, p))
SHIM(HvFetchResultFn, HV_CALL, _HvFetchResult, (int32_t o, int32_t l, uint8_t *b, ErrorInfo *e)->Bool, (o, l, b, e))
SHIM(HvOpenSessionFn, HV_CALL, _HvOpenSession, (ErrorInfo * e, int32_t *f)->Bool, (e, f))
SHIM(HvCloseSessionFn, HV_CALL, _HvCloseSession, (ErrorInfo * e)->Bool, (e))
SHIM(HvListSessionsFn, HV_CALL, _HvListSessions, (uint8_t * b, uint32_t c, uint32_t *n)->Bool, (b, c, n))
SHIM(HvGetInterfaceInfoFn, HV_CALL, _HvGetInterfaceInfo,
     (int32_t o, int32_t k, uint8_t *b, int32_t l, ErrorInfo *e)->Bool, (o, k, b, l, e))
SHIM(HvCreateLinkExFn, HV_CALL, _HvCreateLinkEx, ()->Bool, ())
SHIM(HvCreateLinkFn, HV_CALL, _HvCreateLink, ()->Bool, ())
SHIM(HvResetInterfaceFn, HV_CALL, _HvResetInterface, (ErrorInfo * e)->Bool, (e))
SHIM(HvListDriversFn, HV_CALL, _HvListDrivers, (uint8_t * b, uint32_t c, uint32_t *n)->Bool, (b, c, n))
SHIM(HvPrepareDeviceFn, HV_CALL, _HvPrepareDevice, (int32_t d, ErrorInfo *e)->Bool, (d, e))
SHIM(HvInitInterfaceMvciFn, HV_CALL, _HvInitInterfaceMvci, (int32_t d, ErrorInfo *e)->Bool, (d, e))
SHIM(HvOpenSessionMvciFn, HV_CALL, _HvOpenSessionMvci, (int32_t d, int32_t z)->Bool, (d, z))
SHIM(HvSelectDeviceFn, HV_CALL, _HvSelectDevice, (int32_t d, int32_t z, ErrorInfo *e)->Bool, (d, z, e))
SHIM(HvResetInterfaceMvciFn, HV_CALL, _HvResetInterfaceMvci, (int32_t d, ErrorInfo *e)->Bool, (d, e))
SHIM(HvCloseSessionMvciFn, HV_CALL, _HvCloseSessionMvci, (int32_t d)->Bool, (d))
SHIM(HvGetInterfaceInfoMvciFn, HV_CALL, _HvGetInterfaceInfoMvci,
     (int32_t d, int32_t k, uint8_t *b, int32_t l, ErrorInfo *e)->Bool, (d, k, b, l, e))
#else
using namespace dornak::frelmat;

// No converter entry takes a callback, so in this build nothing is subtracted from the total.
// Entries with the same signature share a function type, and the name alone selects the target.
SHIM(FmConvertFn, FM_CALL, _FmConvertToCan,
     (int32_t z, const char *s, const char *t, char *o, int32_t z2, int32_t z3)->int32_t, (z, s, t, o, z2, z3))
SHIM(FmConvertFn, FM_CALL, _FmConvertToBin,
     (int32_t z, const char *s, const char *t, char *o, int32_t z2, int32_t z3)->int32_t, (z, s, t, o, z2, z3))
SHIM(FmSetConvertInfoFn, FM_CALL, _FmSetConvertInfo, (int32_t m, uint8_t x)->int32_t, (m, x))
SHIM(FmSrecOpenFn, FM_CALL, _FmSrecOpen, (const char *s, const char *a, const char *b, int32_t m)->int32_t,
     (s, a, b, m))
SHIM(FmCloseFn, FM_CALL, _FmSrecClose, ()->int32_t, ())
SHIM(FmBlockCountFn, FM_CALL, _FmSrecBlockCount, ()->int32_t, ())
SHIM(FmSegmentCountFn, FM_CALL, _FmSrecSegmentCount, (int32_t b, int32_t *c)->int32_t, (b, c))
SHIM(FmSegmentSizeFn, FM_CALL, _FmSrecSegmentSize, (int32_t b, int32_t s, uint32_t *n, int32_t f)->int32_t,
     (b, s, n, f))
SHIM(FmSegmentAddressFn, FM_CALL, _FmSrecSegmentAddress, (int32_t b, int32_t s, uint32_t *a, int32_t *l)->int32_t,
     (b, s, a, l))
SHIM(FmSegmentDataFn, FM_CALL, _FmSrecSegmentData,
     (int32_t b, int32_t s, int32_t m, const char *p, int32_t o, int32_t o2)->int32_t, (b, s, m, p, o, o2))
SHIM(FmToyotaOpenFn, FM_CALL, _FmToyotaOpen, (const char *s, const char *t, int32_t z, int32_t m, uint8_t *i)->int32_t,
     (s, t, z, m, i))
SHIM(FmCloseFn, FM_CALL, _FmToyotaClose, ()->int32_t, ())
SHIM(FmBlockCountFn, FM_CALL, _FmToyotaBlockCount, ()->int32_t, ())
SHIM(FmSegmentCountFn, FM_CALL, _FmToyotaSegmentCount, (int32_t b, int32_t *c)->int32_t, (b, c))
SHIM(FmFrameCountFn, FM_CALL, _FmToyotaFrameCount, (int32_t b, int32_t s, int32_t *c)->int32_t, (b, s, c))
SHIM(FmFrameFn, FM_CALL, _FmToyotaFrame, (int32_t b, int32_t s, int32_t f, uint8_t *p, int32_t *l)->int32_t,
     (b, s, f, p, l))
SHIM(FmSegmentStartFn, FM_CALL, _FmToyotaSegmentStart, (int32_t b, int32_t s, uint32_t *a, int32_t f)->int32_t,
     (b, s, a, f))
SHIM(FmSegmentStartExFn, FM_CALL, _FmToyotaSegmentStartEx, (int32_t b, int32_t s, uint32_t *a, int32_t *l)->int32_t,
     (b, s, a, l))
SHIM(FmSegmentSizeFn, FM_CALL, _FmToyotaSegmentSize, (int32_t b, int32_t s, uint32_t *n, int32_t f)->int32_t,
     (b, s, n, f))
SHIM(FmSegmentDataFn, FM_CALL, _FmToyotaSegmentData,
     (int32_t b, int32_t s, int32_t m, const char *p, int32_t o, int32_t o2)->int32_t, (b, s, m, p, o, o2))
SHIM(FmSegmentToCanFn, FM_CALL, _FmToyotaSegmentToCan, (int32_t b, int32_t s)->int32_t, (b, s))
SHIM(FmSegmentToCanOptFn, FM_CALL, _FmToyotaSegmentToCanOpt, (int32_t b, int32_t s, int32_t f)->int32_t, (b, s, f))
#endif

// ostrelAlloc.hpp --
//
//	The allocator switch. Sanitizer builds take element blocks and temporaries from the system
//	allocator, whose every block the sanitizers watch; Tcl's own allocator pools blocks out of
//	their sight. Fault-injection builds (OSTREL_FAULT_INJECT) count every allocation the package
//	asks for and can be told to fail the Nth attempt, so that a test can make each allocation of
//	a command fail in turn. Included by ostrelOwn.hpp and by the tests, which allocate records
//	the library frees and free blocks it allocated.

#ifndef OSTREL_ALLOC_HPP
#define OSTREL_ALLOC_HPP

#include <tcl.h>

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ostrel {

// Blocks of at least this many bytes are worth backing with transparent huge pages.
inline constexpr size_t kHugePageAdviceBytes = size_t(4) << 20;

// Asks the kernel to back the whole pages inside [p, p + n) with transparent huge pages, before
// their first touch, when the block is large enough to repay it. Only advice: the block stays
// the allocator's (Tcl_Free takes it back as before), its contents are unchanged, and where the
// kernel has no such pages the call does nothing.
inline void
AdviseHugePages([[maybe_unused]] void *p, [[maybe_unused]] size_t n)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!p || n < kHugePageAdviceBytes) {
        return;
    }
    static const uintptr_t page = [] {
        long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uintptr_t>(size) : uintptr_t(4096);
    }();
    uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (hi > lo) {
        (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
    }
#endif
}

} // namespace ostrel

#ifdef OSTREL_SYSTEM_ALLOC
#include <cstdlib>
#undef Tcl_Alloc
#undef Tcl_AttemptAlloc
#undef Tcl_Free
#undef Tcl_Realloc
#undef Tcl_AttemptRealloc
#define Tcl_Alloc(n) (static_cast<char *>(std::malloc(n)))
#define Tcl_Realloc(p, n) (static_cast<char *>(std::realloc((p), (n))))
#define Tcl_AttemptRealloc(p, n) (static_cast<char *>(std::realloc((p), (n))))
#define Tcl_AttemptAlloc(n) (static_cast<char *>(std::malloc(n)))
#define Tcl_Free(p) (std::free(p))
#endif

#ifdef OSTREL_FAULT_INJECT
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel {

// The allocation counter of a fault-injection build. While armed, every attempt is counted and
// the attempt numbered failAt (from 1) fails, or every attempt from it on when persistent. The
// call sites reached while armed are kept, file and line, for the driver's figures.
struct FaultCounter
{
    static constexpr int kMaxSites = 512;
    struct Site
    {
        const char *file;
        int line;
    };
    std::atomic<int64_t> attempts{ 0 };
    std::atomic<int64_t> failed{ 0 };
    int64_t failAt = 0; // 0: disarmed
    bool persistent = false;
    bool armed = false;
    int siteCount = 0;
    Site sites[kMaxSites] = {};

    void Arm(int64_t n, bool everyLater)
    {
        attempts = 0;
        failed = 0;
        failAt = n;
        persistent = everyLater;
        armed = true;
    }
    void Disarm() { armed = false; }

    // Counts one attempt at a site; true when it must fail.
    bool Hit(const char *file, int line)
    {
        if (!armed) {
            return false;
        }
        Record(file, line);
        int64_t n = ++attempts;
        if (failAt > 0 && (n == failAt || (persistent && n > failAt))) {
            ++failed;
            return true;
        }
        return false;
    }

  private:
    void Record(const char *file, int line)
    {
        for (int i = 0; i < siteCount; i++) {
            if (sites[i].line == line && std::strcmp(sites[i].file, file) == 0) {
                return;
            }
        }
        if (siteCount < kMaxSites) {
            sites[siteCount++] = Site{ file, line };
        }
    }
};

// The one counter of this library.
inline FaultCounter &
Faults()
{
    static FaultCounter counter;
    return counter;
}

// The fallible allocations, counted; their bodies call the allocator chosen above.
inline char *
FaultAttemptAlloc(size_t n, const char *file, int line)
{
    return Faults().Hit(file, line) ? nullptr : Tcl_AttemptAlloc(static_cast<unsigned>(n));
}

inline char *
FaultAttemptRealloc(char *p, size_t n, const char *file, int line)
{
    return Faults().Hit(file, line) ? nullptr : Tcl_AttemptRealloc(p, static_cast<unsigned>(n));
}

// The allocations that cannot fail are counted too; one the counter would fail is a site that
// must become fallible, and stops the process there and then.
inline void
CountInfallible(const char *file, int line)
{
    if (Faults().Hit(file, line)) {
        std::fprintf(stderr, "Ostrel: infallible allocation made to fail at %s:%d\n", file, line);
        std::abort();
    }
}

inline char *
FaultAlloc(size_t n, const char *file, int line)
{
    CountInfallible(file, line);
    return Tcl_Alloc(static_cast<unsigned>(n));
}

inline char *
FaultRealloc(char *p, size_t n, const char *file, int line)
{
    CountInfallible(file, line);
    return Tcl_Realloc(p, static_cast<unsigned>(n));
}

// ostrel::_faultinject arm n ?persistent? | disarm | sites | leaks: the driver's handle on the
// counter, created only in fault-injection builds.
int FaultInjectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

} // namespace ostrel

#undef Tcl_Alloc
#undef Tcl_AttemptAlloc
#undef Tcl_Realloc
#undef Tcl_AttemptRealloc
#define Tcl_Alloc(n) (ostrel::FaultAlloc((n), __FILE__, __LINE__))
#define Tcl_AttemptAlloc(n) (ostrel::FaultAttemptAlloc((n), __FILE__, __LINE__))
#define Tcl_Realloc(p, n) (ostrel::FaultRealloc((p), (n), __FILE__, __LINE__))
#define Tcl_AttemptRealloc(p, n) (ostrel::FaultAttemptRealloc((p), (n), __FILE__, __LINE__))
// A fallible allocation counted at the site of a helper's caller.
#define OSTREL_ATTEMPT_ALLOC_AT(n, file, line) (ostrel::FaultAttemptAlloc((n), (file), (line)))
#define OSTREL_ATTEMPT_REALLOC_AT(p, n, file, line)                                                \
    (ostrel::FaultAttemptRealloc((p), (n), (file), (line)))
#else
#define OSTREL_ATTEMPT_ALLOC_AT(n, file, line) (Tcl_AttemptAlloc(n))
#define OSTREL_ATTEMPT_REALLOC_AT(p, n, file, line) (Tcl_AttemptRealloc((p), (n)))
#endif

namespace ostrel {

// A block just allocated, before its first touch: a large one is advised for huge pages, so that
// its first pass takes one fault per huge page instead of one per small page. Every element
// block and large temporary passes through here.
inline char *
FreshBlock(char *p, size_t bytes)
{
    AdviseHugePages(p, bytes);
    return p;
}

} // namespace ostrel

#endif // OSTREL_ALLOC_HPP

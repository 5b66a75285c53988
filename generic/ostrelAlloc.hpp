// ostrelAlloc.hpp --
//
//	The one allocation door: Alloc, AttemptAlloc, Realloc, AttemptRealloc and Free, the
//	largest block they hand out and the message of a block that could not be had. Sanitizer
//	builds (OSTREL_SYSTEM_ALLOC) take element blocks and temporaries from the system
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
#include <cstdlib>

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

// ostrel::_faultinject arm n ?persistent? | disarm | sites | leaks: the driver's handle on the
// counter, created only in fault-injection builds.
int FaultInjectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

} // namespace ostrel

#endif

namespace ostrel {

// The largest block the door hands out: Tcl's allocator takes its sizes as unsigned ints.
inline constexpr uint64_t kMaxBlockBytes = UINT32_MAX - 16;

// The message of an element block or temporary that could not be had.
inline constexpr const char *kNoMemory = "couldn't allocate memory for tensor";

// Counts one allocation at a call site in fault-injection builds; true when it must fail.
// An infallible allocation the counter would fail is a site that must become fallible, and
// stops the process there and then.
inline bool
FailsHere([[maybe_unused]] const char *file,
          [[maybe_unused]] int line,
          [[maybe_unused]] bool fallible)
{
#ifdef OSTREL_FAULT_INJECT
    if (Faults().Hit(file, line)) {
        if (!fallible) {
            std::fprintf(
              stderr, "Ostrel: infallible allocation made to fail at %s:%d\n", file, line);
            std::abort();
        }
        return true;
    }
#endif
    return false;
}

// The allocator below the counter: the system's in sanitizer builds, Tcl's otherwise. A null p
// allocates; a fallible call returns null when memory is short, another, like Tcl's, does not
// return then.
inline char *
TakeBlock(char *p, size_t n, [[maybe_unused]] bool fallible)
{
#ifdef OSTREL_SYSTEM_ALLOC
    return static_cast<char *>(std::realloc(p, n));
#else
    unsigned size = static_cast<unsigned>(n);
    if (fallible) {
        return p ? Tcl_AttemptRealloc(p, size) : Tcl_AttemptAlloc(size);
    }
    return p ? Tcl_Realloc(p, size) : Tcl_Alloc(size);
#endif
}

// The door. Each call counts at its caller's file and line (fault-injection builds), then takes
// the block from the allocator of the build. n is at most kMaxBlockBytes. The Attempt forms
// return null when memory is short; the others, like Tcl's, do not return then.
inline char *
AttemptAlloc(size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    return FailsHere(file, line, true) ? nullptr : TakeBlock(nullptr, n, true);
}

inline char *
AttemptRealloc(char *p, size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    return FailsHere(file, line, true) ? nullptr : TakeBlock(p, n, true);
}

inline char *
Alloc(size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    FailsHere(file, line, false);
    return TakeBlock(nullptr, n, false);
}

inline char *
Realloc(char *p, size_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    FailsHere(file, line, false);
    return TakeBlock(p, n, false);
}

// Gives back a block of the door (null is allowed).
inline void
Free(void *p)
{
#ifdef OSTREL_SYSTEM_ALLOC
    std::free(p);
#else
    if (p) {
        Tcl_Free(static_cast<char *>(p));
    }
#endif
}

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

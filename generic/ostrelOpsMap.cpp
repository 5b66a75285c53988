// ostrelOpsMap.cpp --
//
//	Element maps: apply a registered function, saturate, substitute through a table, and number
//	a section's elements. Each reads an element as a double, works in double and stores with the
//	element type's conversion; the kernels are instantiated per element type and run over the
//	section's contiguous runs in storage order.
//
//	The apply-function table is one per process, shared by every interpreter and thread. A Tcl
//	mutex guards it; an application holds the lock only to look its function up.
//
//	A name still bound to one of the library's own functions maps on the pool's threads, in
//	parts of the section (the functions are pure, so the parts give the bytes of one walk), and
//	the exact ones (sqrt, fabs, floor, round, trunc) in vector loops that give, lane by lane,
//	the bits of the C library's function. Any other function stays on the calling thread, in
//	storage order: it may run scripts or keep state.

// The lock calls go through the stubs table, which has them whether or not the core was built
// with threads (they do nothing in one without); tcl.h compiles them away unless told.
#ifndef TCL_THREADS
#define TCL_THREADS 1
#endif

#include "ostrelHooks.hpp"
#include "ostrelOpsCut.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"
#include "ostrelWalk.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cmath>
#define OSTREL_MAP_X86 1
#endif

namespace ostrel {

namespace {

// A built-in entry: the math library's function of the same name.
struct NamedFunc
{
    const char *name;
    ApplyFunc func;
};

const NamedFunc kBuiltins[] = { { "sin", static_cast<ApplyFunc>(std::sin) },
                                { "cos", static_cast<ApplyFunc>(std::cos) },
                                { "tan", static_cast<ApplyFunc>(std::tan) },
                                { "asin", static_cast<ApplyFunc>(std::asin) },
                                { "acos", static_cast<ApplyFunc>(std::acos) },
                                { "atan", static_cast<ApplyFunc>(std::atan) },
                                { "sinh", static_cast<ApplyFunc>(std::sinh) },
                                { "cosh", static_cast<ApplyFunc>(std::cosh) },
                                { "tanh", static_cast<ApplyFunc>(std::tanh) },
                                { "sqrt", static_cast<ApplyFunc>(std::sqrt) },
                                { "exp", static_cast<ApplyFunc>(std::exp) },
                                { "log", static_cast<ApplyFunc>(std::log) },
                                { "log10", static_cast<ApplyFunc>(std::log10) },
                                { "floor", static_cast<ApplyFunc>(std::floor) },
                                { "fabs", static_cast<ApplyFunc>(std::fabs) },
                                { "round", static_cast<ApplyFunc>(std::round) },
                                { "trunc", static_cast<ApplyFunc>(std::trunc) },
                                { nullptr, nullptr } };

Tcl_Mutex tableMutex;
Tcl_HashTable applyTable;
bool tableInitialised = false;
bool builtinsLoaded = false;

// Holds the table's lock for its lifetime.
class TableLock
{
  public:
    TableLock() { Tcl_MutexLock(&tableMutex); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    ~TableLock() { Tcl_MutexUnlock(&tableMutex); }
};

// Under the lock: creates or finds the entry for name and sets its function.
void
SetEntry(const char *name, ApplyFunc func)
{
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&applyTable, name, &isNew);
    TclStorageWrites writes;
    Tcl_SetHashValue(entry, reinterpret_cast<ClientData>(func));
}

// Under the lock: initialises the table and enters the built-ins, each once.
void
LoadTable()
{
    if (!tableInitialised) {
        Tcl_InitHashTable(&applyTable, TCL_STRING_KEYS);
        tableInitialised = true;
    }
    if (!builtinsLoaded) {
        for (const NamedFunc *b = kBuiltins; b->name; b++) {
            SetEntry(b->name, b->func);
        }
        builtinsLoaded = true;
    }
}

bool
NothingToMap(const Tensor *t, const int *low, const int *high)
{
    return !t->data || SectionEmpty(t->order, low, high);
}

// Runs kernel(p, n, start) over each run of the section, p typed by the tensor's element type
// and start the walk position of the run's first element. A kernel returning false stops the
// walk, which then returns false.
template<typename K>
bool
MapRuns(Tensor *t, const int *low, const int *high, K &&kernel)
{
    SectionWalker w(t, low, high);
    return DispatchType(t->type, [&](auto tag) {
        using D = decltype(tag);
        D *base = static_cast<D *>(t->data);
        int64_t start = 0;
        return WalkRuns(w, [&](int64_t offset, int64_t n) {
            bool more = Continue(kernel, base + offset, n, start);
            start += n;
            return more;
        });
    });
}

// The exact built-ins with vector loops.
enum class Exact
{
    kNone,
    kSqrt,
    kFabs,
    kFloor,
    kRound,
    kTrunc
};

// Whether f is one of the library's own functions, and which exact one.
bool
IsBuiltin(ApplyFunc f, Exact *exact)
{
    static const ApplyFunc kExact[] = {
        static_cast<ApplyFunc>(std::sqrt),  static_cast<ApplyFunc>(std::fabs),
        static_cast<ApplyFunc>(std::floor), static_cast<ApplyFunc>(std::round),
        static_cast<ApplyFunc>(std::trunc),
    };
    static const Exact kKinds[] = {
        Exact::kSqrt, Exact::kFabs, Exact::kFloor, Exact::kRound, Exact::kTrunc
    };
    *exact = Exact::kNone;
    for (size_t k = 0; k < sizeof(kExact) / sizeof(kExact[0]); k++) {
        if (f == kExact[k]) {
            *exact = kKinds[k];
            return true;
        }
    }
    for (const NamedFunc *b = kBuiltins; b->name; b++) {
        if (f == b->func) {
            return true;
        }
    }
    return false;
}

// The plain loop: the C library's function, element by element.
void
ExactPlain(Exact e, double *p, int64_t n)
{
    switch (e) {
    case Exact::kSqrt:
        for (int64_t i = 0; i < n; i++) {
            p[i] = std::sqrt(p[i]);
        }
        return;
    case Exact::kFabs:
        for (int64_t i = 0; i < n; i++) {
            p[i] = std::fabs(p[i]);
        }
        return;
    case Exact::kFloor:
        for (int64_t i = 0; i < n; i++) {
            p[i] = std::floor(p[i]);
        }
        return;
    case Exact::kRound:
        for (int64_t i = 0; i < n; i++) {
            p[i] = std::round(p[i]);
        }
        return;
    case Exact::kTrunc:
        for (int64_t i = 0; i < n; i++) {
            p[i] = std::trunc(p[i]);
        }
        return;
    case Exact::kNone:
        return;
    }
}

#ifdef OSTREL_MAP_X86
// Four lanes at a time with AVX: the square root and the roundings toward minus infinity and
// toward zero are exact instructions; the absolute value clears the sign bit, as fabs does.
// round (halves away from zero, which no rounding mode gives) is the truncation t of x, moved
// one unit away from zero where |x - t|, which is exact, reaches one half; NaN and infinities
// keep t, the truncation's own result.
__attribute__((target("avx2"))) void
ExactAvx2(Exact e, double *p, int64_t n)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d one = _mm256_set1_pd(1.0);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d x = _mm256_loadu_pd(p + i), r;
        switch (e) {
        case Exact::kSqrt:
            r = _mm256_sqrt_pd(x);
            break;
        case Exact::kFabs:
            r = _mm256_andnot_pd(sign, x);
            break;
        case Exact::kFloor:
            r = _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            break;
        case Exact::kTrunc:
            r = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            break;
        default: {
            __m256d t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(x, t));
            __m256d away = _mm256_add_pd(t, _mm256_or_pd(one, _mm256_and_pd(sign, x)));
            r = _mm256_blendv_pd(t, away, _mm256_cmp_pd(d, half, _CMP_GE_OQ));
            break;
        }
        }
        _mm256_storeu_pd(p + i, r);
    }
    ExactPlain(e, p + i, n - i);
}

// Two lanes at a time with SSE2: the square root and the absolute value; the roundings stay with
// the C library, which picks its own instructions.
void
ExactSse2(Exact e, double *p, int64_t n)
{
    if (e != Exact::kSqrt && e != Exact::kFabs) {
        ExactPlain(e, p, n);
        return;
    }
    const __m128d sign = _mm_set1_pd(-0.0);
    int64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        __m128d x = _mm_loadu_pd(p + i);
        _mm_storeu_pd(p + i, e == Exact::kSqrt ? _mm_sqrt_pd(x) : _mm_andnot_pd(sign, x));
    }
    ExactPlain(e, p + i, n - i);
}
#endif

// The loop the processor runs best, chosen once.
using ExactLoop = void (*)(Exact, double *, int64_t);

ExactLoop
ChooseExactLoop()
{
#ifdef OSTREL_MAP_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? ExactAvx2 : ExactSse2;
#else
    return ExactPlain;
#endif
}

// A built-in over one run: doubles in place, other types through a small buffer of doubles,
// each element converted in and out exactly as a walk converts it.
template<typename D>
void
BuiltinRun(D *p, int64_t n, ApplyFunc f, Exact e, ExactLoop loop)
{
    using Traits = ElemTraits<D>;
    if constexpr (std::is_same_v<D, double>) {
        if (e != Exact::kNone) {
            loop(e, p, n);
            return;
        }
        for (int64_t i = 0; i < n; i++) {
            p[i] = f(p[i]);
        }
    } else {
        constexpr int64_t kChunk = 256;
        double buf[kChunk];
        for (int64_t i0 = 0; i0 < n; i0 += kChunk) {
            const int64_t m = n - i0 < kChunk ? n - i0 : kChunk;
            for (int64_t i = 0; i < m; i++) {
                buf[i] = Traits::ToDouble(p[i0 + i]);
            }
            if (e != Exact::kNone) {
                loop(e, buf, m);
            } else {
                for (int64_t i = 0; i < m; i++) {
                    buf[i] = f(buf[i]);
                }
            }
            for (int64_t i = 0; i < m; i++) {
                p[i0 + i] = Traits::FromDouble(buf[i]);
            }
        }
    }
}

// Elements of a built-in map's part, where the section has rows enough: parts much smaller than
// a thread's share let the threads that finish first take over what is left, so that a thread
// the system holds back, or one with slower elements, delays the map by little.
constexpr int64_t kMapPart = int64_t(1) << 15;

// A built-in over a section, in parts on the pool's threads when the section repays it: from 4
// to 16 parts a thread, of consecutive rows of the cut.
void
ApplyBuiltin(Tensor *t, const int *low, const int *high, ApplyFunc f, Exact e)
{
    static const ExactLoop loop = ChooseExactLoop();
    const Cut cut(t->order, low, high);
    DispatchType(t->type, [&](auto tag) {
        using D = decltype(tag);
        D *base = static_cast<D *>(t->data);
        auto part = [&](int64_t r0, int64_t r1) {
            PartBounds part(t->order, low, high, cut, r0, r1);
            SectionWalker w(t, part.low, part.high);
            WalkRuns(w,
                     [&](int64_t offset, int64_t n) { BuiltinRun(base + offset, n, f, e, loop); });
        };
        const int64_t rows = cut.rows;
        const int64_t width = std::min<int64_t>(PoolThreads(), cut.count / kElementsPerThread);
        if (width <= 1 || rows < 2) {
            part(0, rows);
            return;
        }
        const int64_t parts =
          std::min<int64_t>(rows, std::clamp<int64_t>(cut.count / kMapPart, 4 * width, 16 * width));
        auto task = [&](int64_t q, int) { part(rows * q / parts, rows * (q + 1) / parts); };
        PoolFor(static_cast<int>(width), parts, task);
    });
}

// A registered function may run scripts that delete, rename or restructure the tensor. The
// caller preserves the record, so a deletion waits until the map is over; a new block (an insert,
// a delete, a permutation) ends the run at once, since the one being walked is gone. Returns
// false then.
template<typename D>
bool
ApplyRun(const Tensor *t, D *p, int64_t n, ApplyFunc f)
{
    using Traits = ElemTraits<D>;
    const void *block = t->data;
    for (int64_t i = 0; i < n; i++) {
        double r = f(Traits::ToDouble(p[i]));
        if (t->data != block) {
            return false;
        }
        p[i] = Traits::FromDouble(r);
    }
    return true;
}

// Elements inside [lo, hi], and NaN, keep their value: they are stored back unchanged.
template<typename D>
void
SaturateRun(D *p, int64_t n, double lo, double hi)
{
    using Traits = ElemTraits<D>;
    const D loD = Traits::FromDouble(lo);
    const D hiD = Traits::FromDouble(hi);
    int64_t i = 0;
#ifdef OSTREL_MAP_X86
    // Doubles go in blocks of two cache lines, two lanes at a time; a block whose elements all
    // keep their value is only read, so a section mostly inside the bounds costs the memory
    // traffic of a read, not of a read and a write back.
    if constexpr (std::is_same_v<D, double>) {
        constexpr int kLanes = 2, kVectors = 128 / (kLanes * sizeof(double));
        const __m128d loV = _mm_set1_pd(lo), hiV = _mm_set1_pd(hi);
        for (; i + kLanes * kVectors <= n; i += kLanes * kVectors) {
            __m128d r[kVectors];
            __m128d outside = _mm_setzero_pd();
            for (int k = 0; k < kVectors; k++) {
                __m128d x = _mm_loadu_pd(p + i + kLanes * k);
                __m128d below = _mm_cmplt_pd(x, loV);
                __m128d above = _mm_cmpgt_pd(x, hiV);
                __m128d kept = _mm_or_pd(_mm_and_pd(above, hiV), _mm_andnot_pd(above, x));
                r[k] = _mm_or_pd(_mm_and_pd(below, loV), _mm_andnot_pd(below, kept));
                outside = _mm_or_pd(outside, _mm_or_pd(below, above));
            }
            if (_mm_movemask_pd(outside)) {
                for (int k = 0; k < kVectors; k++) {
                    _mm_storeu_pd(p + i + kLanes * k, r[k]);
                }
            }
        }
    }
#endif
    for (; i < n; i++) {
        double x = Traits::ToDouble(p[i]);
        p[i] = x < lo ? loD : (x > hi ? hiD : p[i]);
    }
}

// The table is read element by element: it may be the block being written.
template<typename D>
void
SubstRun(D *p, int64_t n, int count, const double *table)
{
    using Traits = ElemTraits<D>;
    const double limit = count;
    for (int64_t i = 0; i < n; i++) {
        double x = Traits::ToDouble(p[i]);
        if (std::isnan(x)) {
            continue;
        }
        int k = x < 0.0 ? 0 : (x >= limit ? count - 1 : static_cast<int>(x));
        p[i] = Traits::FromDouble(table[k]);
    }
}

// A section holds fewer than 2^31 elements, so the counter is an int that never overflows and
// the integer stores below equal the conversion of its double value.
template<typename D>
void
SequRun(D *p, int64_t n, int64_t start)
{
    const int32_t first = static_cast<int32_t>(start);
    const int32_t count = static_cast<int32_t>(n);
    for (int32_t i = 0; i < count; i++) {
        int32_t c = first + i;
        if constexpr (std::is_floating_point_v<D>) {
            p[i] = static_cast<D>(static_cast<double>(c));
        } else {
            p[i] = static_cast<D>(c);
        }
    }
}

} // namespace

ApplyFunc
FindApplyFunc(const char *name)
{
    TableLock lock;
    LoadTable();
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&applyTable, name);
    return entry ? reinterpret_cast<ApplyFunc>(Tcl_GetHashValue(entry)) : nullptr;
}

} // namespace ostrel

using namespace ostrel;

extern "C" void
Ostrel_AddApplyFunc(char *name, double (*func)(double))
{
    TableLock lock;
    LoadTable();
    SetEntry(name, func);
}

extern "C" int
OstrelApplyFunc(Tcl_Interp *interp, Tensor *t, int *low, int *high, char *name)
{
    if (NothingToMap(t, low, high)) {
        return TCL_OK;
    }
    ApplyFunc f = FindApplyFunc(name);
    if (!f) {
        Fail(interp, kName, "unknown function \"", name, "\" in tensor apply");
        return Explain(
          interp, "no function ", Quoted(std::string_view(name)), " is in the table of apply");
    }
    Exact exact;
    if (IsBuiltin(f, &exact)) {
        ApplyBuiltin(t, low, high, f, exact);
        return TCL_OK;
    }
    Tcl_Preserve(t);
    bool whole =
      MapRuns(t, low, high, [&](auto *p, int64_t n, int64_t) { return ApplyRun(t, p, n, f); });
    Tcl_Release(t);
    if (!whole) {
        Fail(interp, kValue, "tensor was changed by the function applied to it");
        return Explain(interp,
                       "the function ",
                       Quoted(std::string_view(name)),
                       " changed the tensor's type, shape or block while it ran");
    }
    return TCL_OK;
}

extern "C" void
OstrelSaturate(Tensor *t, int *low, int *high, double lo, double hi)
{
    if (NothingToMap(t, low, high)) {
        return;
    }
    MapRuns(t, low, high, [&](auto *p, int64_t n, int64_t) { SaturateRun(p, n, lo, hi); });
}

extern "C" void
OstrelSubst(Tensor *t, int *low, int *high, int n, double *table)
{
    // An empty table has no entry to store.
    if (n < 1 || !table || NothingToMap(t, low, high)) {
        return;
    }
    MapRuns(t, low, high, [&](auto *p, int64_t count, int64_t) { SubstRun(p, count, n, table); });
}

extern "C" void
OstrelSequ(Tensor *t, int *low, int *high)
{
    if (NothingToMap(t, low, high)) {
        return;
    }
    MapRuns(t, low, high, [&](auto *p, int64_t n, int64_t start) { SequRun(p, n, start); });
}

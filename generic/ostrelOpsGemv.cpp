// ostrelOpsGemv.cpp --
//
//	The matrix-vector kernel. Each result element is one chain of terms in increasing k, so the
//	loops gain speed only by running several chains side by side:
//
//	- rows along k (A x with A row-major): a few rows at a time, each vector lane one row. Four
//	  terms of each of four rows are formed along the rows, then the 4 x 4 block of terms is
//	  transposed so that each lane adds its own row's terms in increasing k;
//	- rows across k (x A, or A's first index contracted): a block of result elements in the
//	  first-level cache, each row of the matrix added into it in turn, a lane per element.
//
//	Neither copies the matrix. Multiplies and adds stay separate instructions (no fused
//	multiply-add), so every sum is bit for bit the plain walk's.

#include "ostrelGemv.hpp"
#include "ostrelOwn.hpp"
#include "ostrelPool.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#define OSTREL_GEMV_X86 1
#include <immintrin.h>
#endif

namespace ostrel {

namespace {

// One term: a matrix element times a vector element, the product's first operand first (VF: the
// vector is the first; the order shows only in which NaN a product of two NaNs keeps). A double
// vector means every matrix element is read as a double; an equal type multiplies in that
// type's arithmetic.
template<bool VF, typename TA, typename TX>
inline double
Term(TA a, TX x)
{
    if constexpr (std::is_same_v<TX, double>) {
        return VF ? x * ElemTraits<TA>::ToDouble(a) : ElemTraits<TA>::ToDouble(a) * x;
    } else if constexpr (std::is_same_v<TA, float>) {
        static_assert(std::is_same_v<TX, float>, "kind");
        return static_cast<double>(VF ? x * a : a * x);
    } else if constexpr (std::is_same_v<TA, int32_t>) {
        static_assert(std::is_same_v<TX, int32_t>, "kind");
        return static_cast<double>(
          static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(x)));
    } else {
        static_assert(std::is_same_v<TA, uint32_t> && std::is_same_v<TX, uint32_t>, "kind");
        return static_cast<double>(a * x);
    }
}

// Rows of the matrix as the loops take them: element (q, k) at a + q*rs + k*cs, x(k) at
// x + k*xs, result q at y[q].
template<typename TA, typename TX, bool VF>
struct Rows
{
    const TA *a;
    int64_t rs, cs;
    const TX *x;
    int64_t xs;
    int64_t d;
};

// The plain walk over rows q0 .. q1-1, four rows side by side, for any strides.
template<typename TA, typename TX, bool VF>
void
RowDotsPortable(const Rows<TA, TX, VF> &m, int64_t q0, int64_t q1, double *y)
{
    int64_t q = q0;
    for (; q + 4 <= q1; q += 4) {
        const TA *r = m.a + q * m.rs;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int64_t k = 0; k < m.d; k++) {
            TX xk = m.x[k * m.xs];
            const TA *c = r + k * m.cs;
            s0 += Term<VF>(c[0], xk);
            s1 += Term<VF>(c[m.rs], xk);
            s2 += Term<VF>(c[2 * m.rs], xk);
            s3 += Term<VF>(c[3 * m.rs], xk);
        }
        y[q] = s0, y[q + 1] = s1, y[q + 2] = s2, y[q + 3] = s3;
    }
    for (; q < q1; q++) {
        const TA *r = m.a + q * m.rs;
        double s = 0.0;
        for (int64_t k = 0; k < m.d; k++) {
            s += Term<VF>(r[k * m.cs], m.x[k * m.xs]);
        }
        y[q] = s;
    }
}

// Result elements a block of the sweep holds: 8 KiB of sums.
constexpr int64_t kSweepBlock = 1024;

// Rows q0 .. q1-1 of a matrix whose rows lie side by side (rs == 1): for each k in turn, the
// k-th terms of a block of rows are added to the block's sums, a lane per row.
template<typename TA, typename TX, bool VF>
void
SweepPortable(const Rows<TA, TX, VF> &m, int64_t q0, int64_t q1, double *y)
{
    double sums[kSweepBlock];
    for (int64_t j0 = q0; j0 < q1; j0 += kSweepBlock) {
        const int64_t w = std::min(kSweepBlock, q1 - j0);
        std::fill(sums, sums + w, 0.0);
        for (int64_t k = 0; k < m.d; k++) {
            const TX xk = m.x[k * m.xs];
            const TA *c = m.a + k * m.cs + j0;
            for (int64_t j = 0; j < w; j++) {
                sums[j] += Term<VF>(c[j], xk);
            }
        }
        std::copy(sums, sums + w, y + j0);
    }
}

#ifdef OSTREL_GEMV_X86

#define OSTREL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Four unsigned 32-bit values as doubles, exactly: the sign bit flipped, converted as signed,
// 2^31 added back.
OSTREL_AVX2 __m256d
Avx2Unsigned(__m128i v)
{
    return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(v, _mm_set1_epi32(INT32_MIN))),
                         _mm256_set1_pd(2147483648.0));
}

// Four consecutive elements as doubles, as ToDouble converts them.
template<typename T>
OSTREL_AVX2 __m256d
Avx2Widen(const T *p)
{
    if constexpr (std::is_same_v<T, double>) {
        return _mm256_loadu_pd(p);
    } else if constexpr (std::is_same_v<T, float>) {
        return _mm256_cvtps_pd(_mm_loadu_ps(p));
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return Avx2Unsigned(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(v));
    } else {
        static_assert(std::is_same_v<T, uint8_t>, "element type");
        int32_t bits;
        std::memcpy(&bits, p, sizeof(bits));
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bits)));
    }
}

// The terms a[0..3] * x[0..3] lane by lane, x given as four elements at xp (broadcast false) or
// one element repeated (broadcast true).
template<typename TA, typename TX, bool VF, bool broadcast>
OSTREL_AVX2 __m256d
Avx2Terms(const TA *a, const TX *xp)
{
    if constexpr (std::is_same_v<TX, double>) {
        __m256d x = broadcast ? _mm256_broadcast_sd(xp) : _mm256_loadu_pd(xp);
        return VF ? _mm256_mul_pd(x, Avx2Widen(a)) : _mm256_mul_pd(Avx2Widen(a), x);
    } else if constexpr (std::is_same_v<TA, float>) {
        __m128 x = broadcast ? _mm_broadcast_ss(xp) : _mm_loadu_ps(xp);
        __m128 m = _mm_loadu_ps(a);
        return _mm256_cvtps_pd(VF ? _mm_mul_ps(x, m) : _mm_mul_ps(m, x));
    } else {
        __m128i x = broadcast ? _mm_set1_epi32(static_cast<int>(*xp))
                              : _mm_loadu_si128(reinterpret_cast<const __m128i *>(xp));
        __m128i p = _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)), x);
        if constexpr (std::is_same_v<TA, int32_t>) {
            return _mm256_cvtepi32_pd(p);
        } else {
            return Avx2Unsigned(p);
        }
    }
}

// Adds to acc (lane i: row i) the terms of rows r..r+3 at k..k+3, in increasing k.
template<typename TA, typename TX, bool VF>
OSTREL_AVX2 __m256d
Avx2Quad(const TA *r, int64_t rs, const TX *x, __m256d acc)
{
    __m256d p0 = Avx2Terms<TA, TX, VF, false>(r, x);
    __m256d p1 = Avx2Terms<TA, TX, VF, false>(r + rs, x);
    __m256d p2 = Avx2Terms<TA, TX, VF, false>(r + 2 * rs, x);
    __m256d p3 = Avx2Terms<TA, TX, VF, false>(r + 3 * rs, x);
    __m256d t0 = _mm256_unpacklo_pd(p0, p1); // p0[0] p1[0] p0[2] p1[2]
    __m256d t1 = _mm256_unpackhi_pd(p0, p1); // p0[1] p1[1] p0[3] p1[3]
    __m256d t2 = _mm256_unpacklo_pd(p2, p3);
    __m256d t3 = _mm256_unpackhi_pd(p2, p3);
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x20));  // term k of every row
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x20));  // k + 1
    acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x31));  // k + 2
    return _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x31)); // k + 3
}

// Finishes four rows' sums over the terms from k0 on, one at a time, and stores them.
template<typename TA, typename TX, bool VF>
OSTREL_AVX2 void
Avx2FinishQuad(const Rows<TA, TX, VF> &m, const TA *r, int64_t k0, __m256d acc, double *y)
{
    double s[4];
    _mm256_storeu_pd(s, acc);
    for (int i = 0; i < 4; i++) {
        const TA *row = r + i * m.rs;
        for (int64_t k = k0; k < m.d; k++) {
            s[i] += Term<VF>(row[k], m.x[k]);
        }
        y[i] = s[i];
    }
}

// Bytes ahead of the loads that the row loop asks the caches for.
#ifndef OSTREL_GEMV_AHEAD
#define OSTREL_GEMV_AHEAD 1024
#endif
constexpr int64_t kAhead = OSTREL_GEMV_AHEAD;

// Rows of more bytes than this are taken to come from memory.
constexpr int64_t kStreamBytes = int64_t(16) << 20;

// Rows along k (cs == 1, xs == 1): eight rows side by side, then four, then the rest plainly.
template<typename TA, typename TX, bool VF>
__attribute__((target("avx2"))) void
RowDotsAvx2(const Rows<TA, TX, VF> &m, int64_t q0, int64_t q1, double *y)
{
    const int64_t d4 = m.d / 4 * 4, rs = m.rs;
    // A matrix that comes from memory rather than the caches streams in eight rows at once: each
    // row's next lines are asked for ahead of the loads.
    const bool stream = (q1 - q0) * rs * static_cast<int64_t>(sizeof(TA)) > kStreamBytes;
    int64_t q = q0;
    for (; q + 8 <= q1; q += 8) {
        const TA *r = m.a + q * rs;
        const TA *r4 = r + 4 * rs;
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        int64_t k = 0;
        for (; k + 8 <= d4; k += 8) {
            if (stream) {
                for (int i = 0; i < 8; i++) {
                    _mm_prefetch(reinterpret_cast<const char *>(r + i * rs + k) + kAhead,
                                 _MM_HINT_T0);
                }
            }
            lo = Avx2Quad<TA, TX, VF>(r + k, rs, m.x + k, lo);
            hi = Avx2Quad<TA, TX, VF>(r4 + k, rs, m.x + k, hi);
            lo = Avx2Quad<TA, TX, VF>(r + k + 4, rs, m.x + k + 4, lo);
            hi = Avx2Quad<TA, TX, VF>(r4 + k + 4, rs, m.x + k + 4, hi);
        }
        for (; k < d4; k += 4) {
            lo = Avx2Quad<TA, TX, VF>(r + k, rs, m.x + k, lo);
            hi = Avx2Quad<TA, TX, VF>(r4 + k, rs, m.x + k, hi);
        }
        Avx2FinishQuad(m, r, d4, lo, y + q);
        Avx2FinishQuad(m, r4, d4, hi, y + q + 4);
    }
    for (; q + 4 <= q1; q += 4) {
        const TA *r = m.a + q * rs;
        __m256d acc = _mm256_setzero_pd();
        for (int64_t k = 0; k < d4; k += 4) {
            acc = Avx2Quad<TA, TX, VF>(r + k, rs, m.x + k, acc);
        }
        Avx2FinishQuad(m, r, d4, acc, y + q);
    }
    RowDotsPortable(m, q, q1, y);
}

// Rows across k (rs == 1): the sweep, four k at a time into each lane's sum in turn.
template<typename TA, typename TX, bool VF>
__attribute__((target("avx2"))) void
SweepAvx2(const Rows<TA, TX, VF> &m, int64_t q0, int64_t q1, double *y)
{
    alignas(32) double sums[kSweepBlock];
    const int64_t cs = m.cs, xs = m.xs, d4 = m.d / 4 * 4;
    for (int64_t j0 = q0; j0 < q1; j0 += kSweepBlock) {
        const int64_t w = std::min(kSweepBlock, q1 - j0), w4 = w / 4 * 4;
        std::fill(sums, sums + w, 0.0);
        const TA *base = m.a + j0;
        for (int64_t k = 0; k < d4; k += 4) {
            const TA *c0 = base + k * cs, *c1 = c0 + cs, *c2 = c1 + cs, *c3 = c2 + cs;
            const TX *x0 = m.x + k * xs, *x1 = x0 + xs, *x2 = x1 + xs, *x3 = x2 + xs;
            for (int64_t j = 0; j < w4; j += 4) {
                __m256d s = _mm256_load_pd(sums + j);
                s = _mm256_add_pd(s, Avx2Terms<TA, TX, VF, true>(c0 + j, x0));
                s = _mm256_add_pd(s, Avx2Terms<TA, TX, VF, true>(c1 + j, x1));
                s = _mm256_add_pd(s, Avx2Terms<TA, TX, VF, true>(c2 + j, x2));
                s = _mm256_add_pd(s, Avx2Terms<TA, TX, VF, true>(c3 + j, x3));
                _mm256_store_pd(sums + j, s);
            }
            for (int64_t j = w4; j < w; j++) {
                sums[j] = (((sums[j] + Term<VF>(c0[j], *x0)) + Term<VF>(c1[j], *x1)) +
                           Term<VF>(c2[j], *x2)) +
                          Term<VF>(c3[j], *x3);
            }
        }
        for (int64_t k = d4; k < m.d; k++) {
            const TA *c = base + k * cs;
            const TX *xk = m.x + k * xs;
            for (int64_t j = 0; j < w4; j += 4) {
                __m256d s = _mm256_load_pd(sums + j);
                _mm256_store_pd(sums + j, _mm256_add_pd(s, Avx2Terms<TA, TX, VF, true>(c + j, xk)));
            }
            for (int64_t j = w4; j < w; j++) {
                sums[j] += Term<VF>(c[j], *xk);
            }
        }
        std::copy(sums, sums + w, y + j0);
    }
}

#undef OSTREL_AVX2

GemvPath
FastestPath()
{
    static const GemvPath path =
      __builtin_cpu_supports("avx2") ? GemvPath::kAvx2 : GemvPath::kPortable;
    return path;
}

#else

GemvPath
FastestPath()
{
    return GemvPath::kPortable;
}

#endif // OSTREL_GEMV_X86

// Rows q0 .. q1-1 on the path: the loop their layout suits.
template<typename TA, typename TX, bool VF>
void
RowsOn(GemvPath path, const Rows<TA, TX, VF> &m, int64_t q0, int64_t q1, double *y)
{
#ifdef OSTREL_GEMV_X86
    if (path == GemvPath::kAvx2) {
        if (m.cs == 1 && m.xs == 1) {
            RowDotsAvx2(m, q0, q1, y);
            return;
        }
        if (m.rs == 1) {
            SweepAvx2(m, q0, q1, y);
            return;
        }
    }
#else
    (void)path;
#endif
    if (m.rs == 1 && m.cs != 1) {
        SweepPortable(m, q0, q1, y);
    } else {
        RowDotsPortable(m, q0, q1, y);
    }
}

// Terms below which a thread is not worth waking for a matrix-vector product.
constexpr int64_t kTermsPerThread = int64_t(1) << 17;

// Rows a task takes at least, and in multiples of: two cache lines of results.
constexpr int64_t kTaskRows = 16;

// The rows r0 .. r1-1 of a problem whose rows are r = o*inner + q (one copy of the loops for the
// calling thread and the pool's alike).
template<typename TA, typename TX, bool VF>
__attribute__((noinline)) void
RunRange(const GemvProblem &p,
         int64_t inner,
         int64_t os,
         int64_t rs,
         GemvPath path,
         int64_t r0,
         int64_t r1,
         double *y)
{
    for (int64_t o = r0 / inner, r = r0; r < r1; o++) {
        const int64_t q0 = r - o * inner, q1 = std::min(inner, r1 - o * inner);
        Rows<TA, TX, VF> m{ static_cast<const TA *>(p.a) + o * os, rs,   p.cs,
                            static_cast<const TX *>(p.x),          p.xs, p.d };
        RowsOn(path, m, q0, q1, y + o * inner);
        r = o * inner + q1;
    }
}

template<typename TA, typename TX, bool VF>
void
Run(const GemvProblem &p, double *y, GemvPath path, int threads)
{
    int64_t outer = p.outer, inner = p.inner, os = p.os, rs = p.rs;
    if (inner == 1) {
        inner = outer, rs = os, outer = 1, os = 0; // single rows: one slab of them
    }
    const int64_t rows = outer * inner;
    if (rows == 0) {
        return;
    }
    auto range = [&](int64_t r0, int64_t r1) {
        RunRange<TA, TX, VF>(p, inner, os, rs, path, r0, r1, y);
    };
    int64_t width = threads;
    if (width == 0) {
        width = std::min<int64_t>(PoolThreads(), rows * p.d / kTermsPerThread);
    }
    width = std::min<int64_t>({ width, kMaxThreads, (rows + kTaskRows - 1) / kTaskRows });
    if (width <= 1) {
        range(0, rows);
        return;
    }
    int64_t chunk = (rows + 4 * width - 1) / (4 * width);
    chunk = (chunk + kTaskRows - 1) / kTaskRows * kTaskRows;
    const int64_t tasks = (rows + chunk - 1) / chunk;
    auto task = [&](int64_t t, int) { range(t * chunk, std::min(rows, (t + 1) * chunk)); };
    PoolFor(static_cast<int>(width), tasks, task);
}

// Run with the order of the product's operands. The order shows only where both factors may be
// NaN: an integer matrix element is never one (and integer products commute), so those kinds
// take one order for both.
template<typename TA, typename TX>
void
RunKind(const GemvProblem &p, double *y, GemvPath path, int threads)
{
    if constexpr (std::is_floating_point_v<TA>) {
        if (p.vectorFirst) {
            Run<TA, TX, true>(p, y, path, threads);
            return;
        }
    }
    Run<TA, TX, false>(p, y, path, threads);
}

[[noreturn]] void
BadKind(int matrixType, int vectorType)
{
    std::fprintf(stderr, "Invalid matrix-vector kind %d %d\n", matrixType, vectorType);
    std::abort();
}

// Calls f(T{}) with the element type of the code. (The library's own dispatch reports an
// unknown code through the interpreter-free panic, which this kernel's test copy lacks.)
template<int I = 0, typename F>
void
ForType(int type, F &&f)
{
    if constexpr (I < kTypeCount) {
        if (type == I) {
            return f(ElemOf<I>{});
        }
        return ForType<I + 1>(type, std::forward<F>(f));
    } else {
        BadKind(type, type);
    }
}

} // namespace

bool
GemvPathAvailable(GemvPath path)
{
    return path == GemvPath::kPortable || FastestPath() == path;
}

void
GemvProduct(const GemvProblem &p, double *y, GemvPath path, int threads)
{
    if (p.vectorType == TENSOR_DOUBLE) {
        ForType(p.matrixType, [&](auto ta) { RunKind<decltype(ta), double>(p, y, path, threads); });
        return;
    }
    if (p.matrixType != p.vectorType) {
        BadKind(p.matrixType, p.vectorType);
    }
    switch (p.matrixType) {
    case TENSOR_FLOAT:
        RunKind<float, float>(p, y, path, threads);
        return;
    case TENSOR_INT:
        RunKind<int32_t, int32_t>(p, y, path, threads);
        return;
    case TENSOR_UNSIGNED:
        RunKind<uint32_t, uint32_t>(p, y, path, threads);
        return;
    default:
        BadKind(p.matrixType, p.vectorType);
    }
}

void
GemvProduct(const GemvProblem &p, double *y)
{
    GemvProduct(p, y, FastestPath(), 0);
}

bool
MultiplyMatrixVector(const Tensor *matrix,
                     int64_t outer,
                     int64_t d,
                     int64_t inner,
                     const Tensor *vector,
                     bool vectorFirst,
                     void *r)
{
    const int ta = matrix->type, tx = vector->type;
    const bool same = ta == tx;
    const bool native = same && (ta == TENSOR_FLOAT || ta == TENSOR_INT || ta == TENSOR_UNSIGNED);
    // Any other pair multiplies in double: the vector is read once as doubles.
    TclBlock<double> widened;
    const void *x = vector->data;
    if (!native && tx != TENSOR_DOUBLE) {
        widened = AttemptBlock<double>(d);
        if (!widened) {
            return false;
        }
        ForType(tx, [&](auto tag) {
            using T = decltype(tag);
            const T *v = static_cast<const T *>(vector->data);
            for (int64_t k = 0; k < d; k++) {
                widened[k] = ElemTraits<T>::ToDouble(v[k]);
            }
        });
        x = widened.get();
    }
    const int resultType = same ? ta : TENSOR_DOUBLE;
    const int64_t count = outer * inner;
    TclBlock<double> sums;
    double *y = static_cast<double *>(r);
    if (resultType != TENSOR_DOUBLE) {
        sums = AttemptBlock<double>(count);
        if (!sums) {
            return false;
        }
        y = sums.get();
    }
    GemvProblem p{ ta,        native ? tx : TENSOR_DOUBLE,
                   outer,     inner,
                   d,         matrix->data,
                   d * inner, 1,
                   inner,     x,
                   1,         vectorFirst };
    GemvProduct(p, y);
    if (resultType != TENSOR_DOUBLE) {
        ForType(resultType, [&](auto tag) {
            using R = decltype(tag);
            R *out = static_cast<R *>(r);
            for (int64_t e = 0; e < count; e++) {
                out[e] = ElemTraits<R>::FromDouble(y[e]);
            }
        });
    }
    return true;
}

} // namespace ostrel

// ostrelOpsGemm.cpp --
//
//	The shared product kernel. The product is blocked for the caches: a panel of B (kKC
//	rows by up to kNC columns) and a block of A (up to kMC rows by kKC columns) are packed
//	into buffers laid out in the order the micro-kernel reads them, and the micro-kernel
//	keeps an MR x kNR tile of C in registers while it runs through one k-block.
//
//	Every vector lane owns one element of C, and each element adds its terms one at a time
//	in increasing k: k-blocks are taken in increasing order, and an element's running sum
//	is carried from one k-block to the next in C itself, in double, so the value stored and
//	reloaded is the sum unchanged. Multiplies and adds stay separate instructions (no fused
//	multiply-add), so the sums are bit for bit those of the plain triple loop.

#include "ostrelGemm.hpp"
#include "ostrelInt.hpp"
#include "ostrelPool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define OSTREL_GEMM_X86 1
#include <immintrin.h>
#endif

namespace ostrel {

namespace {

constexpr int kNR = 8;        // columns of a C tile: two vectors of four doubles
constexpr int64_t kKC = 256;  // k-block: one packed sliver of B stays in the first-level cache
constexpr int64_t kMC = 96;   // rows of a packed block of A (a multiple of every MR)
constexpr int64_t kNC = 2048; // columns of a packed panel of B

// The operand type and the tile height of each kind.
template<GemmKind K>
struct KindTraits;
template<>
struct KindTraits<GemmKind::kDouble>
{
    using T = double;
    static constexpr int kMR = 6;
    static double Term(double x, double y) { return x * y; }
};
template<>
struct KindTraits<GemmKind::kFloat>
{
    using T = float;
    static constexpr int kMR = 6;
    static double Term(float x, float y) { return static_cast<double>(x * y); }
};
template<>
struct KindTraits<GemmKind::kInt32>
{
    using T = int32_t;
    static constexpr int kMR = 4;
    static double Term(int32_t x, int32_t y)
    {
        return static_cast<double>(
          static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y)));
    }
};
template<>
struct KindTraits<GemmKind::kUInt32>
{
    using T = uint32_t;
    static constexpr int kMR = 4;
    static double Term(uint32_t x, uint32_t y) { return static_cast<double>(x * y); }
};

// Packs rows 0 .. mc-1, columns 0 .. kc-1 of A into slivers of MR rows: sliver s holds, for each
// p in turn, the MR values A(s*MR + i, p). Rows beyond mc are padded with zeros, which feed only
// tile lanes that are never stored.
template<typename T, int MR>
void
PackA(int64_t mc, int64_t kc, const T *a, int64_t rsA, int64_t csA, T *dst)
{
    for (int64_t i0 = 0; i0 < mc; i0 += MR) {
        int64_t mr = std::min<int64_t>(MR, mc - i0);
        for (int64_t p = 0; p < kc; p++) {
            const T *col = a + i0 * rsA + p * csA;
            for (int64_t i = 0; i < mr; i++) {
                dst[i] = col[i * rsA];
            }
            for (int64_t i = mr; i < MR; i++) {
                dst[i] = T(0);
            }
            dst += MR;
        }
    }
}

// Packs rows 0 .. kc-1, columns 0 .. nc-1 of B into slivers of kNR columns: sliver s holds, for
// each p in turn, the kNR values B(p, s*kNR + j), zero-padded beyond nc. Rows of B that are
// contiguous are read along their length, each row feeding every sliver in turn, so that B
// streams through the caches once.
template<typename T>
void
PackB(int64_t kc, int64_t nc, const T *b, int64_t rsB, int64_t csB, T *dst)
{
    const int64_t full = nc / kNR, rest = nc - full * kNR;
    if (csB == 1) {
        for (int64_t p = 0; p < kc; p++) {
            const T *row = b + p * rsB;
            T *out = dst + p * kNR;
            for (int64_t s = 0; s < full; s++) {
                const T *from = row + s * kNR;
                T *to = out + s * kc * kNR;
                for (int j = 0; j < kNR; j++) { // a fixed count: a few vector moves
                    to[j] = from[j];
                }
            }
            if (rest > 0) {
                T *to = out + full * kc * kNR;
                for (int64_t j = 0; j < kNR; j++) {
                    to[j] = j < rest ? row[full * kNR + j] : T(0);
                }
            }
        }
        return;
    }
    for (int64_t j0 = 0; j0 < nc; j0 += kNR) {
        int64_t nr = std::min<int64_t>(kNR, nc - j0);
        for (int64_t p = 0; p < kc; p++) {
            const T *row = b + p * rsB + j0 * csB;
            for (int64_t j = 0; j < nr; j++) {
                dst[j] = row[j * csB];
            }
            for (int64_t j = nr; j < kNR; j++) {
                dst[j] = T(0);
            }
            dst += kNR;
        }
    }
}

// The portable micro-kernel: C tile (MR x kNR at c, row stride ldc) += packed A sliver times
// packed B sliver over kc terms. The compiler may vectorise the j loop; each lane still owns one
// element.
template<GemmKind K>
void
MicroPortable(int64_t kc,
              const typename KindTraits<K>::T *ap,
              const typename KindTraits<K>::T *bp,
              double *c,
              int64_t ldc)
{
    constexpr int MR = KindTraits<K>::kMR;
    double acc[MR][kNR];
    for (int i = 0; i < MR; i++) {
        for (int j = 0; j < kNR; j++) {
            acc[i][j] = c[i * ldc + j];
        }
    }
    for (int64_t p = 0; p < kc; p++) {
        for (int i = 0; i < MR; i++) {
            for (int j = 0; j < kNR; j++) {
                acc[i][j] += KindTraits<K>::Term(ap[i], bp[j]);
            }
        }
        ap += MR;
        bp += kNR;
    }
    for (int i = 0; i < MR; i++) {
        for (int j = 0; j < kNR; j++) {
            c[i * ldc + j] = acc[i][j];
        }
    }
}

#ifdef OSTREL_GEMM_X86

#define OSTREL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// One packed row of B (kNR values) as the AVX2 kernel holds it for a term.
template<GemmKind K>
struct Avx2Row;
template<>
struct Avx2Row<GemmKind::kDouble>
{
    __m256d lo, hi;
};
template<>
struct Avx2Row<GemmKind::kFloat>
{
    __m128 lo, hi;
};
template<>
struct Avx2Row<GemmKind::kInt32>
{
    __m128i lo, hi;
};
template<>
struct Avx2Row<GemmKind::kUInt32>
{
    __m128i lo, hi;
};

template<GemmKind K>
OSTREL_AVX2 Avx2Row<K>
Avx2LoadRow(const typename KindTraits<K>::T *bp)
{
    if constexpr (K == GemmKind::kDouble) {
        return { _mm256_loadu_pd(bp), _mm256_loadu_pd(bp + 4) };
    } else if constexpr (K == GemmKind::kFloat) {
        return { _mm_loadu_ps(bp), _mm_loadu_ps(bp + 4) };
    } else {
        return { _mm_loadu_si128(reinterpret_cast<const __m128i *>(bp)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(bp + 4)) };
    }
}

// Adds the terms a * B(p, 0 .. 7) of one C row: the kind's product of the broadcast A value with
// the row, formed lane by lane (double multiply; single multiply then widening; 32-bit wrapping
// multiply then exact conversion), then a separate add into each lane's sum.
template<GemmKind K>
OSTREL_AVX2 void
Avx2Step(const typename KindTraits<K>::T *a, const Avx2Row<K> &b, __m256d &lo, __m256d &hi)
{
    if constexpr (K == GemmKind::kDouble) {
        __m256d x = _mm256_broadcast_sd(a);
        lo = _mm256_add_pd(lo, _mm256_mul_pd(x, b.lo));
        hi = _mm256_add_pd(hi, _mm256_mul_pd(x, b.hi));
    } else if constexpr (K == GemmKind::kFloat) {
        // Two four-lane single multiplies: widening takes four lanes at a time anyway, and it
        // spares the extraction of a high half.
        __m128 x = _mm_broadcast_ss(a);
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm_mul_ps(x, b.lo)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm_mul_ps(x, b.hi)));
    } else {
        __m128i x = _mm_set1_epi32(static_cast<int>(*a));
        __m128i p0 = _mm_mullo_epi32(x, b.lo), p1 = _mm_mullo_epi32(x, b.hi);
        if constexpr (K == GemmKind::kInt32) {
            lo = _mm256_add_pd(lo, _mm256_cvtepi32_pd(p0));
            hi = _mm256_add_pd(hi, _mm256_cvtepi32_pd(p1));
        } else {
            // Unsigned 32-bit values: flip the sign bit, convert as signed, add 2^31 back. Every
            // step is exact in double.
            const __m128i sign = _mm_set1_epi32(INT32_MIN);
            const __m256d bias = _mm256_set1_pd(2147483648.0);
            __m256d t0 = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(p0, sign)), bias);
            __m256d t1 = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(p1, sign)), bias);
            lo = _mm256_add_pd(lo, t0);
            hi = _mm256_add_pd(hi, t1);
        }
    }
}

// The AVX2 micro-kernel: each C row of the tile is two vectors of four doubles, held in named
// registers (arrays of vectors would live in memory).
template<GemmKind K>
__attribute__((target("avx2"))) void
MicroAvx2(int64_t kc,
          const typename KindTraits<K>::T *ap,
          const typename KindTraits<K>::T *bp,
          double *c,
          int64_t ldc)
{
    constexpr int MR = KindTraits<K>::kMR;
    static_assert(MR == 4 || MR == 6, "tile height");
    __m256d l0 = _mm256_loadu_pd(c), h0 = _mm256_loadu_pd(c + 4);
    __m256d l1 = _mm256_loadu_pd(c + ldc), h1 = _mm256_loadu_pd(c + ldc + 4);
    __m256d l2 = _mm256_loadu_pd(c + 2 * ldc), h2 = _mm256_loadu_pd(c + 2 * ldc + 4);
    __m256d l3 = _mm256_loadu_pd(c + 3 * ldc), h3 = _mm256_loadu_pd(c + 3 * ldc + 4);
    __m256d l4 = _mm256_setzero_pd(), h4 = l4, l5 = l4, h5 = l4;
    if constexpr (MR == 6) {
        l4 = _mm256_loadu_pd(c + 4 * ldc), h4 = _mm256_loadu_pd(c + 4 * ldc + 4);
        l5 = _mm256_loadu_pd(c + 5 * ldc), h5 = _mm256_loadu_pd(c + 5 * ldc + 4);
    }
    for (int64_t p = 0; p < kc; p++) {
        Avx2Row<K> b = Avx2LoadRow<K>(bp);
        Avx2Step<K>(ap, b, l0, h0);
        Avx2Step<K>(ap + 1, b, l1, h1);
        Avx2Step<K>(ap + 2, b, l2, h2);
        Avx2Step<K>(ap + 3, b, l3, h3);
        if constexpr (MR == 6) {
            Avx2Step<K>(ap + 4, b, l4, h4);
            Avx2Step<K>(ap + 5, b, l5, h5);
        }
        ap += MR;
        bp += kNR;
    }
    _mm256_storeu_pd(c, l0), _mm256_storeu_pd(c + 4, h0);
    _mm256_storeu_pd(c + ldc, l1), _mm256_storeu_pd(c + ldc + 4, h1);
    _mm256_storeu_pd(c + 2 * ldc, l2), _mm256_storeu_pd(c + 2 * ldc + 4, h2);
    _mm256_storeu_pd(c + 3 * ldc, l3), _mm256_storeu_pd(c + 3 * ldc + 4, h3);
    if constexpr (MR == 6) {
        _mm256_storeu_pd(c + 4 * ldc, l4), _mm256_storeu_pd(c + 4 * ldc + 4, h4);
        _mm256_storeu_pd(c + 5 * ldc, l5), _mm256_storeu_pd(c + 5 * ldc + 4, h5);
    }
}

// True when every element of the MR x kNR tile at c is an integer of magnitude at most 2^52.
template<int MR>
__attribute__((target("avx2"))) bool
IntegralTile(const double *c, int64_t ldc)
{
    const __m256d bound = _mm256_set1_pd(4503599627370496.0);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (int i = 0; i < MR; i++) {
        for (int h = 0; h < kNR; h += 4) {
            __m256d v = _mm256_loadu_pd(c + i * ldc + h);
            __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_and_pd(v, magnitude), bound, _CMP_LE_OQ));
            ok = _mm256_and_pd(ok, _mm256_cmp_pd(whole, v, _CMP_EQ_OQ));
        }
    }
    return _mm256_movemask_pd(ok) == 0xF;
}

// Adds the wrapped products a * B(p, 0 .. 7) to one row's lane sums: all 32 bits, wrapping, to
// `wrap`, and the bits from 16 up (shifted as the kind's sign asks) to `hi`.
template<GemmKind K>
OSTREL_AVX2 void
Avx2SplitStep(const typename KindTraits<K>::T *a, __m256i b, __m256i &wrap, __m256i &hi)
{
    __m256i prod = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(*a)), b);
    wrap = _mm256_add_epi32(wrap, prod);
    if constexpr (K == GemmKind::kInt32) {
        hi = _mm256_add_epi32(hi, _mm256_srai_epi32(prod, 16));
    } else {
        hi = _mm256_add_epi32(hi, _mm256_srli_epi32(prod, 16));
    }
}

// Adds the lane sums to one row of C. Each sum is hi * 2^16 + lo, lo the sum of the low 16 bits
// of its terms: below 2^24, so it is what remains of `wrap` modulo 2^32 once hi * 2^16 is taken
// away. The sum is below 2^41 in magnitude, exact in double, and so is its sum with an integer
// of C below 2^52.
OSTREL_AVX2 void
Avx2SplitFinish(double *row, __m256i wrap, __m256i hi)
{
    const __m256d scale = _mm256_set1_pd(65536.0);
    __m256i lo = _mm256_sub_epi32(wrap, _mm256_slli_epi32(hi, 16));
    __m256d s0 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(hi)), scale),
                               _mm256_cvtepi32_pd(_mm256_castsi256_si128(lo)));
    __m256d s1 =
      _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(hi, 1)), scale),
                    _mm256_cvtepi32_pd(_mm256_extracti128_si256(lo, 1)));
    _mm256_storeu_pd(row, _mm256_add_pd(_mm256_loadu_pd(row), s0));
    _mm256_storeu_pd(row + 4, _mm256_add_pd(_mm256_loadu_pd(row + 4), s1));
}

// The AVX2 micro-kernel of the integer kinds. Every term is an integer below 2^32 in magnitude,
// so while a running sum is an integer below 2^53 in magnitude every addition in double is
// exact, and the sum is the exact integer sum whatever the grouping. When the tile of C holds
// integers of magnitude at most 2^52 (as it does when the product starts from zeros), a k-block
// of at most 256 terms cannot leave that range, and its terms are summed exactly in 32-bit
// lanes instead (two sums per lane that together give the exact sum, see Avx2SplitFinish),
// combined in double and added to C once. Any other tile takes the term-by-term kernel.
template<GemmKind K>
__attribute__((target("avx2"))) void
MicroAvx2Integer(int64_t kc,
                 const typename KindTraits<K>::T *ap,
                 const typename KindTraits<K>::T *bp,
                 double *c,
                 int64_t ldc)
{
    constexpr int MR = KindTraits<K>::kMR;
    static_assert(MR == 4 || MR == 6, "tile height");
    static_assert(kKC * 65536 <= INT32_MAX, "a k-block's parts must fit in 32-bit lanes");
    if (kc > kKC || !IntegralTile<MR>(c, ldc)) {
        MicroAvx2<K>(kc, ap, bp, c, ldc);
        return;
    }
    __m256i lo0 = _mm256_setzero_si256(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    __m256i lo2 = lo0, hi2 = lo0, lo3 = lo0, hi3 = lo0, lo4 = lo0, hi4 = lo0, lo5 = lo0, hi5 = lo0;
    for (int64_t p = 0; p < kc; p++) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bp));
        Avx2SplitStep<K>(ap, b, lo0, hi0);
        Avx2SplitStep<K>(ap + 1, b, lo1, hi1);
        Avx2SplitStep<K>(ap + 2, b, lo2, hi2);
        Avx2SplitStep<K>(ap + 3, b, lo3, hi3);
        if constexpr (MR == 6) {
            Avx2SplitStep<K>(ap + 4, b, lo4, hi4);
            Avx2SplitStep<K>(ap + 5, b, lo5, hi5);
        }
        ap += MR;
        bp += kNR;
    }
    Avx2SplitFinish(c, lo0, hi0);
    Avx2SplitFinish(c + ldc, lo1, hi1);
    Avx2SplitFinish(c + 2 * ldc, lo2, hi2);
    Avx2SplitFinish(c + 3 * ldc, lo3, hi3);
    if constexpr (MR == 6) {
        Avx2SplitFinish(c + 4 * ldc, lo4, hi4);
        Avx2SplitFinish(c + 5 * ldc, lo5, hi5);
    }
}

#undef OSTREL_AVX2
#endif // OSTREL_GEMM_X86

template<GemmKind K>
using MicroFn = void (*)(int64_t,
                         const typename KindTraits<K>::T *,
                         const typename KindTraits<K>::T *,
                         double *,
                         int64_t);

// Where C lies: element (i, j) at p + i*rs + j*cs.
struct CMatrix
{
    double *p;
    int64_t rs, cs;
};

// Runs the micro-kernel over an mc x nc block of C from packed A and B. Tiles at the edges, and
// every tile when C's columns are not contiguous, go through a full-size copy of the tile, so
// the micro-kernel never touches C outside the block.
template<GemmKind K>
void
MacroKernel(MicroFn<K> micro,
            int64_t mc,
            int64_t nc,
            int64_t kc,
            const typename KindTraits<K>::T *pa,
            const typename KindTraits<K>::T *pb,
            CMatrix c)
{
    constexpr int MR = KindTraits<K>::kMR;
    for (int64_t j0 = 0; j0 < nc; j0 += kNR) {
        int64_t nr = std::min<int64_t>(kNR, nc - j0);
        const typename KindTraits<K>::T *bp = pb + j0 * kc;
        for (int64_t i0 = 0; i0 < mc; i0 += MR) {
            int64_t mr = std::min<int64_t>(MR, mc - i0);
            const typename KindTraits<K>::T *ap = pa + i0 * kc;
            double *ct = c.p + i0 * c.rs + j0 * c.cs;
            if (mr == MR && nr == kNR && c.cs == 1) {
                micro(kc, ap, bp, ct, c.rs);
                continue;
            }
            double tile[MR * kNR] = {};
            for (int64_t i = 0; i < mr; i++) {
                for (int64_t j = 0; j < nr; j++) {
                    tile[i * kNR + j] = ct[i * c.rs + j * c.cs];
                }
            }
            micro(kc, ap, bp, tile, kNR);
            for (int64_t i = 0; i < mr; i++) {
                for (int64_t j = 0; j < nr; j++) {
                    ct[i * c.rs + j * c.cs] = tile[i * kNR + j];
                }
            }
        }
    }
}

// Rounds a buffer pointer up to a 64-byte boundary.
template<typename T>
T *
Aligned(char *p)
{
    auto u = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<T *>((u + 63) & ~uintptr_t(63));
}

template<GemmKind K>
MicroFn<K>
Micro(GemmPath path)
{
#ifdef OSTREL_GEMM_X86
    if (path == GemmPath::kAvx2) {
        if constexpr (K == GemmKind::kInt32 || K == GemmKind::kUInt32) {
            return MicroAvx2Integer<K>;
        }
        return MicroAvx2<K>;
    }
#else
    (void)path;
#endif
    return MicroPortable<K>;
}

GemmPath
FastestPath()
{
#ifdef OSTREL_GEMM_X86
    static const GemmPath path =
      __builtin_cpu_supports("avx2") ? GemmPath::kAvx2 : GemmPath::kPortable;
    return path;
#else
    return GemmPath::kPortable;
#endif
}

// One product in the kernel's terms: C (m x n) += A (m x k) B (k x n), strides in elements.
template<typename T>
struct Problem
{
    int64_t m, n, k;
    const T *a;
    int64_t rsA, csA;
    const T *b;
    int64_t rsB, csB;
    CMatrix c;
    bool fresh; // C holds nothing yet: each block starts from +0.0
};

// Sets an mc x nc block of C to +0.0, the start of every sum of a fresh product.
inline void
ZeroBlock(CMatrix c, int64_t mc, int64_t nc)
{
    for (int64_t i = 0; i < mc; i++) {
        double *row = c.p + i * c.rs;
        if (c.cs == 1) {
            std::fill(row, row + nc, 0.0);
        } else {
            for (int64_t j = 0; j < nc; j++) {
                row[j * c.cs] = 0.0;
            }
        }
    }
}

// A product with fewer columns than a tile and more rows than columns (a matrix times a vector,
// say) is computed as its transpose, C^T = B^T A^T, so that the tiles' lanes run along the
// longer side; the terms are the same products (multiplication commutes exactly, in every kind)
// added in the same order.
template<typename T>
Problem<T>
Oriented(Problem<T> p)
{
    if (p.n < kNR && p.m > p.n) {
        return Problem<T>{ p.n,    p.m, p.k,   p.b,   p.csB,
                           p.rsB,  p.a, p.csA, p.rsA, CMatrix{ p.c.p, p.c.cs, p.c.rs },
                           p.fresh };
    }
    return p;
}

// The blocked product on the calling thread.
template<GemmKind K>
bool
Blocked(MicroFn<K> micro, const Problem<typename KindTraits<K>::T> &q)
{
    using T = typename KindTraits<K>::T;
    constexpr int MR = KindTraits<K>::kMR;
    const int64_t m = q.m, n = q.n, k = q.k;
    int64_t kcMax = std::min(k, kKC);
    int64_t mcMax = std::min(kMC, (m + MR - 1) / MR * MR);
    int64_t ncMax = std::min(kNC, (n + kNR - 1) / kNR * kNR);
    int64_t aCount = mcMax * kcMax, bCount = ncMax * kcMax;
    TclBlock<char> buffer =
      AttemptBlock<char>(static_cast<int64_t>((aCount + bCount) * sizeof(T)) + 128);
    if (!buffer) {
        return false;
    }
    T *pa = Aligned<T>(buffer.get());
    T *pb = Aligned<T>(reinterpret_cast<char *>(pa + aCount));

    for (int64_t jc = 0; jc < n; jc += kNC) {
        int64_t nc = std::min(kNC, n - jc);
        // k-blocks in increasing order: each element's running sum passes through them in turn.
        for (int64_t pc = 0; pc < k; pc += kKC) {
            int64_t kc = std::min(kKC, k - pc);
            PackB(kc, nc, q.b + pc * q.rsB + jc * q.csB, q.rsB, q.csB, pb);
            for (int64_t ic = 0; ic < m; ic += kMC) {
                int64_t mc = std::min(kMC, m - ic);
                PackA<T, MR>(mc, kc, q.a + ic * q.rsA + pc * q.csA, q.rsA, q.csA, pa);
                CMatrix cb{ q.c.p + ic * q.c.rs + jc * q.c.cs, q.c.rs, q.c.cs };
                if (q.fresh && pc == 0) {
                    ZeroBlock(cb, mc, nc);
                }
                MacroKernel<K>(micro, mc, nc, kc, pa, pb, cb);
            }
        }
    }
    return true;
}

// How the output is cut for a parallel run: rowParts x colParts tasks, each rowUnits tiles of MR
// rows high and colUnits slivers of kNR columns wide (the last ones may be narrower).
struct Grid
{
    int64_t rowParts, colParts, rowUnits, colUnits;
};

// Picks the cut whose slowest thread has the least to do, counting for each task its tiles and
// the packing of its rows of A (about one tile of work per packed row) and the reading of its
// slivers of B from the shared cache (about half a tile per sliver), and one task more
// than the even share: on a busy machine some thread starts late, and smaller tasks let the
// others take up its share.
Grid
ChooseGrid(int64_t rowTiles, int64_t colTiles, int width)
{
    Grid best{ 1, 1, rowTiles, colTiles };
    double bestCost = -1.0;
    int64_t maxParts = 4 * static_cast<int64_t>(width);
    for (int64_t pr = 1; pr <= std::min(rowTiles, maxParts); pr++) {
        int64_t ru = (rowTiles + pr - 1) / pr;
        int64_t nr = (rowTiles + ru - 1) / ru;
        if (nr != pr) {
            continue; // the same cut as a smaller count
        }
        for (int64_t pcn = 1; pcn <= std::min(colTiles, maxParts); pcn++) {
            int64_t cu = (colTiles + pcn - 1) / pcn;
            int64_t nc = (colTiles + cu - 1) / cu;
            if (nc != pcn) {
                continue;
            }
            int64_t rounds = (nr * nc + width - 1) / width;
            double cost = static_cast<double>(rounds + 1) *
                          (static_cast<double>(ru) * static_cast<double>(cu + 1) + 0.5 * cu);
            if (bestCost < 0 || cost < bestCost) {
                bestCost = cost;
                best = Grid{ nr, nc, ru, cu };
            }
        }
    }
    return best;
}

// The most bytes of packed B a parallel run shares at a time: the panel covers as many
// k-blocks as fit, and stays in the last-level cache while the tasks read it.
#ifndef OSTREL_PANEL_BYTES
#define OSTREL_PANEL_BYTES (int64_t(4) << 20)
#endif
constexpr int64_t kPanelBytes = OSTREL_PANEL_BYTES;

// The blocked product on up to `width` threads. Each output element belongs to exactly one
// task, which adds its terms k-block by k-block in increasing order exactly as the single-thread
// product does; the panel of B is packed once, in parallel, and then only read. A task packs
// the rows of A it needs into its thread's own buffer; where the buffer holds all of a task's
// rows for the panel's k range, the thread keeps them for its next task in the same rows, so
// that a cut into several column parts does not pack A once per part.
template<GemmKind K>
bool
BlockedParallel(MicroFn<K> micro, const Problem<typename KindTraits<K>::T> &q, int width)
{
    using T = typename KindTraits<K>::T;
    constexpr int MR = KindTraits<K>::kMR;
    width = std::min(width, kMaxThreads);
    const int64_t m = q.m, n = q.n, k = q.k;
    const int64_t esize = static_cast<int64_t>(sizeof(T));
    const int64_t ncMax = std::min(kNC, (n + kNR - 1) / kNR * kNR);
    const int64_t kSuper = std::max<int64_t>(1, kPanelBytes / (ncMax * esize * kKC)) * kKC;
    const int64_t ksMax = std::min(k, kSuper);
    const int64_t mcMax = std::min(kMC, (m + MR - 1) / MR * MR);
    const int64_t kcMax = std::min(k, kKC);
    const int64_t rowTiles = (m + MR - 1) / MR;
    // The cut of each panel width: all panels but the last are kNC columns wide.
    const int64_t lastCols = n - (n - 1) / kNC * kNC;
    const Grid fullGrid = ChooseGrid(rowTiles, (ncMax + kNR - 1) / kNR, width);
    const Grid lastGrid = ChooseGrid(rowTiles, (lastCols + kNR - 1) / kNR, width);
    const int64_t taskRows = std::max(fullGrid.rowUnits, lastGrid.rowUnits) * MR;
    const bool keep = taskRows <= 2 * kPanelBytes / (ksMax * esize * width);
    const int64_t bCount = ksMax * ncMax;
    const int64_t aCount = (keep ? taskRows * ksMax : mcMax * kcMax) + 64 / esize;
    TclBlock<char> buffer = AttemptBlock<char>((bCount + aCount * width) * esize + 128);
    if (!buffer) {
        return Blocked<K>(micro, q); // the single-thread product needs less
    }
    T *pb = Aligned<T>(buffer.get());
    T *paBase = Aligned<T>(reinterpret_cast<char *>(pb + bCount));
    int64_t held[kMaxThreads]; // per slot: the row part whose rows of A its buffer holds

    for (int64_t jc = 0; jc < n; jc += kNC) {
        const int64_t nc = std::min(kNC, n - jc);
        const int64_t colTiles = (nc + kNR - 1) / kNR;
        const int64_t ncPad = colTiles * kNR;
        const Grid grid = nc == kNC ? fullGrid : lastGrid;
        for (int64_t ks = 0; ks < k; ks += kSuper) {
            const int64_t ksz = std::min(kSuper, k - ks);
            const int64_t blocks = (ksz + kKC - 1) / kKC;
            // Packs k-block p of the panel, slivers [s0, s1), at pb + p*kKC*ncPad.
            const int64_t chunks = std::min(colTiles, std::max<int64_t>(1, 4 * width / blocks));
            const int64_t perChunk = (colTiles + chunks - 1) / chunks;
            auto pack = [&](int64_t t, int) {
                int64_t p = t / chunks, s0 = (t % chunks) * perChunk;
                int64_t s1 = std::min(colTiles, s0 + perChunk);
                if (s0 >= s1) {
                    return;
                }
                int64_t pc = ks + p * kKC, kc = std::min(kKC, k - pc);
                int64_t c0 = s0 * kNR, c1 = std::min(nc, s1 * kNR);
                PackB(kc,
                      c1 - c0,
                      q.b + pc * q.rsB + (jc + c0) * q.csB,
                      q.rsB,
                      q.csB,
                      pb + p * kKC * ncPad + c0 * kc);
            };
            PoolFor(width, blocks * chunks, pack);

            std::fill(held, held + width, int64_t(-1));
            auto compute = [&](int64_t t, int slot) {
                T *pa = paBase + slot * aCount;
                int64_t part = t / grid.colParts;
                int64_t r0 = part * grid.rowUnits * MR;
                int64_t r1 = std::min(m, r0 + grid.rowUnits * MR);
                int64_t c0 = (t % grid.colParts) * grid.colUnits * kNR;
                int64_t c1 = std::min(nc, c0 + grid.colUnits * kNR);
                const bool packed = keep && held[slot] == part;
                for (int64_t p = 0; p < blocks; p++) {
                    int64_t pc = ks + p * kKC, kc = std::min(kKC, k - pc);
                    const T *bp = pb + p * kKC * ncPad + c0 * kc;
                    for (int64_t ic = r0; ic < r1; ic += kMC) {
                        int64_t mc = std::min(kMC, r1 - ic);
                        // Kept rows: k-block p of the task's rows at p*kKC*taskRows, its block
                        // of rows from ic (a whole number of slivers) further on.
                        T *ap = keep ? pa + p * kKC * taskRows + (ic - r0) * kc : pa;
                        if (!packed) {
                            PackA<T, MR>(mc, kc, q.a + ic * q.rsA + pc * q.csA, q.rsA, q.csA, ap);
                        }
                        CMatrix cb{ q.c.p + ic * q.c.rs + (jc + c0) * q.c.cs, q.c.rs, q.c.cs };
                        if (q.fresh && pc == 0) {
                            ZeroBlock(cb, mc, c1 - c0);
                        }
                        MacroKernel<K>(micro, mc, c1 - c0, kc, ap, bp, cb);
                    }
                }
                held[slot] = part;
            };
            PoolFor(width, grid.rowParts * grid.colParts, compute);
        }
    }
    return true;
}

// Products with fewer multiply-adds than this per thread are not worth waking a worker for.
constexpr int64_t kTermsPerThread = int64_t(1) << 19;

// The threads a product of m*n*k terms gets: one per kTermsPerThread terms, up to the pool's.
int
WidthFor(int64_t m, int64_t n, int64_t k, int threads)
{
    if (threads <= 1) {
        return 1;
    }
    int64_t terms;
    if (__builtin_mul_overflow(m, n, &terms) || __builtin_mul_overflow(terms, k, &terms)) {
        return threads;
    }
    return static_cast<int>(
      std::min<int64_t>(threads, std::max<int64_t>(1, terms / kTermsPerThread)));
}

template<GemmKind K>
bool
Run(GemmPath path,
    int width,
    bool fresh,
    int64_t m,
    int64_t n,
    int64_t k,
    const void *a,
    int64_t rsA,
    int64_t csA,
    const void *b,
    int64_t rsB,
    int64_t csB,
    double *c,
    int64_t ldc)
{
    using T = typename KindTraits<K>::T;
    const Problem<T> q = Oriented(Problem<T>{ m,
                                              n,
                                              k,
                                              static_cast<const T *>(a),
                                              rsA,
                                              csA,
                                              static_cast<const T *>(b),
                                              rsB,
                                              csB,
                                              CMatrix{ c, ldc, 1 },
                                              fresh });
    if (width > 1) {
        return BlockedParallel<K>(Micro<K>(path), q, width);
    }
    return Blocked<K>(Micro<K>(path), q);
}

// The plain loop, for products too small to repay packing: the same sums by definition.
template<GemmKind K>
void
PlainLoop(int64_t m,
          int64_t n,
          int64_t k,
          const void *av,
          int64_t rsA,
          int64_t csA,
          const void *bv,
          int64_t rsB,
          int64_t csB,
          double *c,
          int64_t ldc)
{
    using T = typename KindTraits<K>::T;
    const T *a = static_cast<const T *>(av);
    const T *b = static_cast<const T *>(bv);
    for (int64_t i = 0; i < m; i++) {
        for (int64_t j = 0; j < n; j++) {
            double sum = c[i * ldc + j];
            for (int64_t p = 0; p < k; p++) {
                sum += KindTraits<K>::Term(a[i * rsA + p * csA], b[p * rsB + j * csB]);
            }
            c[i * ldc + j] = sum;
        }
    }
}

[[noreturn]] void
BadKind(GemmKind kind)
{
    std::fprintf(stderr, "Invalid product kind %1d\n", static_cast<int>(kind));
    std::abort();
}

// Products with fewer terms than this in all go through the plain loop.
constexpr int64_t kPlainTerms = 512;

// Where every entry point ends: the product on a path and at most `width` threads (0: as many
// as its size repays, up to the pool's count); a fresh one first sets each block of C to +0.0.
bool
Dispatch(GemmPath path,
         int width,
         bool fresh,
         GemmKind kind,
         int64_t m,
         int64_t n,
         int64_t k,
         const void *a,
         int64_t rsA,
         int64_t csA,
         const void *b,
         int64_t rsB,
         int64_t csB,
         double *c,
         int64_t ldc)
{
    if (width == 0) {
        width = WidthFor(m, n, k, PoolThreads());
    }
    switch (kind) {
    case GemmKind::kDouble:
        return Run<GemmKind::kDouble>(
          path, width, fresh, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
    case GemmKind::kFloat:
        return Run<GemmKind::kFloat>(path, width, fresh, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
    case GemmKind::kInt32:
        return Run<GemmKind::kInt32>(path, width, fresh, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
    case GemmKind::kUInt32:
        return Run<GemmKind::kUInt32>(
          path, width, fresh, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
    }
    BadKind(kind);
}

// A single sum (a dot product) or a tiny product gains nothing from tiles: the plain loop.
bool
PlainFits(int64_t m, int64_t n, int64_t k)
{
    return (m == 1 && n == 1) || (m * n <= kPlainTerms && m * n * k <= kPlainTerms);
}

// The plain loop when the product fits it; false, doing nothing, otherwise.
bool
TryPlain(GemmKind kind,
         int64_t m,
         int64_t n,
         int64_t k,
         const void *a,
         int64_t rsA,
         int64_t csA,
         const void *b,
         int64_t rsB,
         int64_t csB,
         double *c,
         int64_t ldc)
{
    if (!PlainFits(m, n, k)) {
        return false;
    }
    switch (kind) {
    case GemmKind::kDouble:
        PlainLoop<GemmKind::kDouble>(m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
        return true;
    case GemmKind::kFloat:
        PlainLoop<GemmKind::kFloat>(m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
        return true;
    case GemmKind::kInt32:
        PlainLoop<GemmKind::kInt32>(m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
        return true;
    case GemmKind::kUInt32:
        PlainLoop<GemmKind::kUInt32>(m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
        return true;
    }
    BadKind(kind);
}

} // namespace

bool
GemmPathAvailable(GemmPath path)
{
    return path == GemmPath::kPortable || FastestPath() == path;
}

bool
GemmAccumulateSplit(GemmPath path,
                    int threads,
                    GemmKind kind,
                    int64_t m,
                    int64_t n,
                    int64_t k,
                    const void *a,
                    int64_t rsA,
                    int64_t csA,
                    const void *b,
                    int64_t rsB,
                    int64_t csB,
                    double *c,
                    int64_t ldc)
{
    if (m <= 0 || n <= 0 || k <= 0) {
        return true; // no term to add: C stays as it is
    }
    return Dispatch(path, threads, false, kind, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
}

bool
GemmAccumulateOn(GemmPath path,
                 GemmKind kind,
                 int64_t m,
                 int64_t n,
                 int64_t k,
                 const void *a,
                 int64_t rsA,
                 int64_t csA,
                 const void *b,
                 int64_t rsB,
                 int64_t csB,
                 double *c,
                 int64_t ldc)
{
    return GemmAccumulateSplit(path, 1, kind, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
}

bool
GemmAccumulate(GemmKind kind,
               int64_t m,
               int64_t n,
               int64_t k,
               const void *a,
               int64_t rsA,
               int64_t csA,
               const void *b,
               int64_t rsB,
               int64_t csB,
               double *c,
               int64_t ldc)
{
    if (m <= 0 || n <= 0 || k <= 0 || TryPlain(kind, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc)) {
        return true;
    }
    return Dispatch(FastestPath(), 0, false, kind, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
}

bool
GemmProduct(GemmKind kind,
            int64_t m,
            int64_t n,
            int64_t k,
            const void *a,
            int64_t rsA,
            int64_t csA,
            const void *b,
            int64_t rsB,
            int64_t csB,
            double *c,
            int64_t ldc)
{
    if (m <= 0 || n <= 0) {
        return true;
    }
    // C is written only where nothing can fail any more: the plain loop allocates nothing, and
    // the blocked product clears each block of C only once its buffers are in hand.
    if (k <= 0 || PlainFits(m, n, k)) {
        ZeroBlock(CMatrix{ c, ldc, 1 }, m, n);
        return k <= 0 || TryPlain(kind, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
    }
    return Dispatch(FastestPath(), 0, true, kind, m, n, k, a, rsA, csA, b, rsB, csB, c, ldc);
}

} // namespace ostrel

// ostrelGemmAvx512.cpp --
//
//	The product kernel's AVX-512 column: a tile of 12 x 16 doubles of C in 24 of the 32
//	vector registers, so that each packed value of A, once broadcast, feeds two vectors of
//	terms and each row of packed B twelve; the integer kinds keep 12 x 16 pairs of 32-bit
//	lane sums instead. Each function carries its own target, so the library still runs, on
//	its other columns, where the processor lacks AVX-512.

#include "ostrelGemmKernel.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

// GCC's AVX-512 headers pass an undefined source vector to the unmasked forms of many intrinsics
// and then warn, at each inlined use, that it is (or may be) uninitialized; no lane of it is
// ever read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace ostrel {

namespace {

constexpr int kMR = 12;
constexpr int kNR = 16; // two vectors of eight doubles

#define OSTREL_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// One packed row of B (kNR values) as the kernel holds it for a term: two vectors of eight
// doubles, or two of eight floats.
template<GemmKind K>
struct Row;
template<>
struct Row<GemmKind::kDouble>
{
    __m512d lo, hi;
};
template<>
struct Row<GemmKind::kFloat>
{
    __m256 lo, hi;
};
template<>
struct Row<GemmKind::kInt32>
{
    __m512i v;
};
template<>
struct Row<GemmKind::kUInt32>
{
    __m512i v;
};

template<GemmKind K>
OSTREL_AVX512 Row<K>
LoadRow(const typename KindTraits<K>::T *bp)
{
    if constexpr (K == GemmKind::kDouble) {
        return { _mm512_loadu_pd(bp), _mm512_loadu_pd(bp + 8) };
    } else if constexpr (K == GemmKind::kFloat) {
        return { _mm256_loadu_ps(bp), _mm256_loadu_ps(bp + 8) };
    } else {
        return { _mm512_loadu_si512(bp) };
    }
}

// Adds the terms a * B(p, 0 .. 15) of one C row: a double multiply; a single multiply of eight
// lanes widened to double; or a 32-bit wrapping multiply of sixteen lanes converted exactly (as
// signed or unsigned values); then a separate add into each lane's sum.
template<GemmKind K>
OSTREL_AVX512 void
Step(const typename KindTraits<K>::T *a, const Row<K> &b, __m512d &lo, __m512d &hi)
{
    if constexpr (K == GemmKind::kDouble) {
        __m512d x = _mm512_set1_pd(*a);
        lo = _mm512_add_pd(lo, _mm512_mul_pd(x, b.lo));
        hi = _mm512_add_pd(hi, _mm512_mul_pd(x, b.hi));
    } else if constexpr (K == GemmKind::kInt32 || K == GemmKind::kUInt32) {
        __m512i prod = _mm512_mullo_epi32(_mm512_set1_epi32(static_cast<int>(*a)), b.v);
        __m256i p0 = _mm512_castsi512_si256(prod), p1 = _mm512_extracti64x4_epi64(prod, 1);
        if constexpr (K == GemmKind::kInt32) {
            lo = _mm512_add_pd(lo, _mm512_cvtepi32_pd(p0));
            hi = _mm512_add_pd(hi, _mm512_cvtepi32_pd(p1));
        } else {
            lo = _mm512_add_pd(lo, _mm512_cvtepu32_pd(p0));
            hi = _mm512_add_pd(hi, _mm512_cvtepu32_pd(p1));
        }
    } else {
        __m256 x = _mm256_set1_ps(*a);
        lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm256_mul_ps(x, b.lo)));
        hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm256_mul_ps(x, b.hi)));
    }
}

// The rows of the tile, each held in two named registers (an array of vectors would live in
// memory).
#define OSTREL_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)

template<GemmKind K>
__attribute__((target("avx512f"))) void
Micro(int64_t kc,
      const typename KindTraits<K>::T *ap,
      const typename KindTraits<K>::T *bp,
      double *c,
      int64_t ldc)
{
#define OSTREL_LOAD(i)                                                                             \
    __m512d l##i = _mm512_loadu_pd(c + (i)*ldc), h##i = _mm512_loadu_pd(c + (i)*ldc + 8);
    OSTREL_ROWS(OSTREL_LOAD)
#undef OSTREL_LOAD
    for (int64_t p = 0; p < kc; p++) {
        Row<K> b = LoadRow<K>(bp);
#define OSTREL_STEP(i) Step<K>(ap + (i), b, l##i, h##i);
        OSTREL_ROWS(OSTREL_STEP)
#undef OSTREL_STEP
        ap += kMR;
        bp += kNR;
    }
#define OSTREL_STORE(i)                                                                            \
    _mm512_storeu_pd(c + (i)*ldc, l##i), _mm512_storeu_pd(c + (i)*ldc + 8, h##i);
    OSTREL_ROWS(OSTREL_STORE)
#undef OSTREL_STORE
}

// The longest k-block whose integer terms the split sums of MicroInteger hold exactly.
constexpr int64_t kSplitKc = 4096;

// True when every element of the kMR x kNR tile at c is an integer of magnitude at most 2^52.
__attribute__((target("avx512f"))) bool
IntegralTile(const double *c, int64_t ldc)
{
    const __m512d bound = _mm512_set1_pd(4503599627370496.0);
    __mmask8 ok = 0xFF;
    for (int i = 0; i < kMR; i++) {
        for (int h = 0; h < kNR; h += 8) {
            __m512d v = _mm512_loadu_pd(c + i * ldc + h);
            __m512d whole = _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            ok &= _mm512_cmp_pd_mask(_mm512_abs_pd(v), bound, _CMP_LE_OQ);
            ok &= _mm512_cmp_pd_mask(whole, v, _CMP_EQ_OQ);
        }
    }
    return ok == 0xFF;
}

// Adds the wrapped products a * B(p, 0 .. 15) to one row's lane sums: all 32 bits, wrapping, to
// `wrap`, and the bits from 16 up (shifted as the kind's sign asks) to `hi`.
template<GemmKind K>
OSTREL_AVX512 void
SplitStep(const typename KindTraits<K>::T *a, __m512i b, __m512i &wrap, __m512i &hi)
{
    __m512i prod = _mm512_mullo_epi32(_mm512_set1_epi32(static_cast<int>(*a)), b);
    wrap = _mm512_add_epi32(wrap, prod);
    if constexpr (K == GemmKind::kInt32) {
        hi = _mm512_add_epi32(hi, _mm512_srai_epi32(prod, 16));
    } else {
        hi = _mm512_add_epi32(hi, _mm512_srli_epi32(prod, 16));
    }
}

// Adds the lane sums to one row of C. Each sum is hi * 2^16 + lo, lo the sum of the low 16 bits
// of its terms: below kSplitKc * 2^16 = 2^28, so it is what remains of `wrap` modulo 2^32 once
// hi * 2^16 is taken away. The sum is below 2^45 in magnitude, exact in double, and so is its
// sum with an integer of C below 2^52.
OSTREL_AVX512 void
SplitFinish(double *row, __m512i wrap, __m512i hi)
{
    const __m512d scale = _mm512_set1_pd(65536.0);
    __m512i lo = _mm512_sub_epi32(wrap, _mm512_slli_epi32(hi, 16));
    __m512d s0 = _mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(hi)), scale),
                               _mm512_cvtepi32_pd(_mm512_castsi512_si256(lo)));
    __m512d s1 =
      _mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(hi, 1)), scale),
                    _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(lo, 1)));
    _mm512_storeu_pd(row, _mm512_add_pd(_mm512_loadu_pd(row), s0));
    _mm512_storeu_pd(row + 8, _mm512_add_pd(_mm512_loadu_pd(row + 8), s1));
}

// The micro-kernel of the integer kinds. Every term is an integer below 2^32 in magnitude, so
// while a running sum is an integer below 2^53 in magnitude every addition in double is exact,
// and the sum is the exact integer sum whatever the grouping. When the tile of C holds integers
// of magnitude at most 2^52 (as it does when the product starts from zeros), a k-block of at
// most kSplitKc terms cannot leave that range, and its terms are summed exactly in 32-bit lanes
// instead (two sums per lane that together give the exact sum, see SplitFinish), combined in
// double and added to C once. Any other tile takes the term-by-term kernel.
template<GemmKind K>
__attribute__((target("avx512f"))) void
MicroInteger(int64_t kc,
             const typename KindTraits<K>::T *ap,
             const typename KindTraits<K>::T *bp,
             double *c,
             int64_t ldc)
{
    static_assert(kSplitKc * 65536 <= INT32_MAX, "a k-block's parts must fit in 32-bit lanes");
    if (kc > kSplitKc || !IntegralTile(c, ldc)) {
        Micro<K>(kc, ap, bp, c, ldc);
        return;
    }
#define OSTREL_ZERO(i) __m512i w##i = _mm512_setzero_si512(), u##i = w##i;
    OSTREL_ROWS(OSTREL_ZERO)
#undef OSTREL_ZERO
    for (int64_t p = 0; p < kc; p++) {
        __m512i b = _mm512_loadu_si512(bp);
#define OSTREL_SPLIT(i) SplitStep<K>(ap + (i), b, w##i, u##i);
        OSTREL_ROWS(OSTREL_SPLIT)
#undef OSTREL_SPLIT
        ap += kMR;
        bp += kNR;
    }
#define OSTREL_FINISH(i) SplitFinish(c + (i)*ldc, w##i, u##i);
    OSTREL_ROWS(OSTREL_FINISH)
#undef OSTREL_FINISH
}

#undef OSTREL_ROWS
#undef OSTREL_AVX512

const GemmColumn kAvx512 = {
    { Micro<GemmKind::kDouble>, kMR, kNR },
    { Micro<GemmKind::kFloat>, kMR, kNR },
    { MicroInteger<GemmKind::kInt32>, kMR, kNR },
    { MicroInteger<GemmKind::kUInt32>, kMR, kNR },
};

} // namespace

const GemmColumn *
GemmColumnAvx512()
{
    return &kAvx512;
}

} // namespace ostrel

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

namespace ostrel {

const GemmColumn *
GemmColumnAvx512()
{
    return nullptr;
}

} // namespace ostrel

#endif

// ostrelGemmAvx2.cpp --
//
//	The product kernel's AVX2 column: 256-bit vectors on x86-64, a tile of 6 x 8 doubles of C
//	(4 x 8 for the integer kinds) in sixteen registers. Each function carries its own target, so
//	the library still runs, on its other columns, where the processor lacks AVX2.

#include "ostrelGemmKernel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace ostrel {

namespace {

constexpr int kNR = 8; // columns of a C tile: two vectors of four doubles

// Tile heights of the floating and of the integer kinds.
template<GemmKind K>
constexpr int kMR = (K == GemmKind::kDouble || K == GemmKind::kFloat) ? 6 : 4;

// The longest k-block whose integer terms the split sums of MicroAvx2Integer hold exactly.
constexpr int64_t kSplitKc = 4096;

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
    constexpr int MR = kMR<K>;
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
// of its terms: below kSplitKc * 2^16 = 2^28, so it is what remains of `wrap` modulo 2^32 once hi *
// 2^16 is taken away. The sum is below 2^45 in magnitude, exact in double, and so is its sum with
// an integer of C below 2^52.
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
// of at most kSplitKc terms cannot leave that range, and its terms are summed exactly in 32-bit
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
    constexpr int MR = kMR<K>;
    static_assert(MR == 4 || MR == 6, "tile height");
    static_assert(kSplitKc * 65536 <= INT32_MAX, "a k-block's parts must fit in 32-bit lanes");
    if (kc > kSplitKc || !IntegralTile<MR>(c, ldc)) {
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

const GemmColumn kAvx2 = {
    { MicroAvx2<GemmKind::kDouble>, kMR<GemmKind::kDouble>, kNR },
    { MicroAvx2<GemmKind::kFloat>, kMR<GemmKind::kFloat>, kNR },
    { MicroAvx2Integer<GemmKind::kInt32>, kMR<GemmKind::kInt32>, kNR },
    { MicroAvx2Integer<GemmKind::kUInt32>, kMR<GemmKind::kUInt32>, kNR },
};

} // namespace

const GemmColumn *
GemmColumnAvx2()
{
    return &kAvx2;
}

} // namespace ostrel

#else

namespace ostrel {

const GemmColumn *
GemmColumnAvx2()
{
    return nullptr;
}

} // namespace ostrel

#endif

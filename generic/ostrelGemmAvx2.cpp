// ostrelGemmAvx2.cpp --
//
//	The product kernel's AVX2 column: 256-bit vectors on x86-64, a tile of 6 x 8 doubles of C
//	(4 x 8 for the integer kinds) in sixteen registers. The tile itself is ostrelGemmTile.hpp's;
//	this file gives its lanes. Everything here is compiled for AVX2 alone, so the library still
//	runs, on its other columns, where the processor lacks AVX2.

#include "ostrelGemmKernel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstdint>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "ostrelGemmTile.hpp"

namespace ostrel {

namespace {

// The AVX2 lanes: four doubles, four floats, eight 32-bit integers.
struct Avx2Lanes
{
    static constexpr int kLanes = 4;
    template<GemmKind K>
    static constexpr int kMR = (K == GemmKind::kDouble || K == GemmKind::kFloat) ? 6 : 4;

    using Acc = __m256d;
    static Acc Load(const double *p) { return _mm256_loadu_pd(p); }
    static void Store(double *p, Acc v) { _mm256_storeu_pd(p, v); }
    static Acc Add(Acc x, Acc y) { return _mm256_add_pd(x, y); }
    static Acc Mul(Acc x, Acc y) { return _mm256_mul_pd(x, y); }
    static Acc Broadcast(double x) { return _mm256_set1_pd(x); }

    // Four-lane single multiplies: widening takes four lanes at a time anyway, and it spares the
    // extraction of a high half.
    using Float = __m128;
    static Float LoadFloat(const float *p) { return _mm_loadu_ps(p); }
    static Float BroadcastFloat(float x) { return _mm_set1_ps(x); }
    static Float MulFloat(Float x, Float y) { return _mm_mul_ps(x, y); }
    static Acc Widen(Float x) { return _mm256_cvtps_pd(x); }

    using Int = __m256i;
    static Int LoadInt(const void *p) { return _mm256_loadu_si256(static_cast<const Int *>(p)); }
    static Int ZeroInt() { return _mm256_setzero_si256(); }
    static Int Broadcast32(int32_t x) { return _mm256_set1_epi32(x); }
    static Int MulLo(Int x, Int y) { return _mm256_mullo_epi32(x, y); }
    static Int Add32(Int x, Int y) { return _mm256_add_epi32(x, y); }
    static Int Sub32(Int x, Int y) { return _mm256_sub_epi32(x, y); }
    static Int Sra16(Int x) { return _mm256_srai_epi32(x, 16); }
    static Int Srl16(Int x) { return _mm256_srli_epi32(x, 16); }
    static Int Sll16(Int x) { return _mm256_slli_epi32(x, 16); }
    static Acc Low(Int x) { return _mm256_cvtepi32_pd(_mm256_castsi256_si128(x)); }
    static Acc High(Int x) { return _mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)); }
    // Unsigned 32-bit values: flip the sign bit, convert as signed, add 2^31 back. Every step is
    // exact in double.
    static Acc Unsigned(__m128i x)
    {
        return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(x, _mm_set1_epi32(INT32_MIN))),
                             _mm256_set1_pd(2147483648.0));
    }
    static Acc LowUnsigned(Int x) { return Unsigned(_mm256_castsi256_si128(x)); }
    static Acc HighUnsigned(Int x) { return Unsigned(_mm256_extracti128_si256(x, 1)); }

    // A lane test is a vector of all-ones or all-zeros lanes.
    using Mask = __m256d;
    static Mask AllLanes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
    static Mask Integral52(Acc v)
    {
        const __m256d bound = _mm256_set1_pd(4503599627370496.0);
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
        __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        return _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(v, magnitude), bound, _CMP_LE_OQ),
                             _mm256_cmp_pd(whole, v, _CMP_EQ_OQ));
    }
    static Mask And(Mask x, Mask y) { return _mm256_and_pd(x, y); }
    static bool All(Mask x) { return _mm256_movemask_pd(x) == 0xF; }
};

constexpr GemmColumn kAvx2 = TileColumn<Avx2Lanes>();

} // namespace

} // namespace ostrel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace ostrel {

// Asked on every processor, so outside the target region.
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

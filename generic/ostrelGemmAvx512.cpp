// ostrelGemmAvx512.cpp --
//
//	The product kernel's AVX-512 column: a tile of 12 x 16 doubles of C in 24 of the 32
//	vector registers, so that each packed value of A, once broadcast, feeds two vectors of
//	terms and each row of packed B twelve; the integer kinds keep 12 x 16 pairs of 32-bit
//	lane sums instead. The tile itself is ostrelGemmTile.hpp's; this file gives its lanes.
//	Everything here is compiled for AVX-512F alone, so the library still runs, on its other
//	columns, where the processor lacks AVX-512.

#include "ostrelGemmKernel.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <utility>

// GCC's AVX-512 headers pass an undefined source vector to the unmasked forms of many intrinsics
// and then warn, at each inlined use, that it is (or may be) uninitialized; no lane of it is
// ever read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "ostrelGemmTile.hpp"

namespace ostrel {

namespace {

// The AVX-512 lanes: eight doubles, eight floats, sixteen 32-bit integers.
struct Avx512Lanes
{
    static constexpr int kLanes = 8;
    template<GemmKind K>
    static constexpr int kMR = 12;

    using Acc = __m512d;
    static Acc Load(const double *p) { return _mm512_loadu_pd(p); }
    static void Store(double *p, Acc v) { _mm512_storeu_pd(p, v); }
    static Acc Add(Acc x, Acc y) { return _mm512_add_pd(x, y); }
    static Acc Mul(Acc x, Acc y) { return _mm512_mul_pd(x, y); }
    static Acc Broadcast(double x) { return _mm512_set1_pd(x); }

    using Float = __m256;
    static Float LoadFloat(const float *p) { return _mm256_loadu_ps(p); }
    static Float BroadcastFloat(float x) { return _mm256_set1_ps(x); }
    static Float MulFloat(Float x, Float y) { return _mm256_mul_ps(x, y); }
    static Acc Widen(Float x) { return _mm512_cvtps_pd(x); }

    using Int = __m512i;
    static Int LoadInt(const void *p) { return _mm512_loadu_si512(p); }
    static Int ZeroInt() { return _mm512_setzero_si512(); }
    static Int Broadcast32(int32_t x) { return _mm512_set1_epi32(x); }
    static Int MulLo(Int x, Int y) { return _mm512_mullo_epi32(x, y); }
    static Int Add32(Int x, Int y) { return _mm512_add_epi32(x, y); }
    static Int Sub32(Int x, Int y) { return _mm512_sub_epi32(x, y); }
    static Int Sra16(Int x) { return _mm512_srai_epi32(x, 16); }
    static Int Srl16(Int x) { return _mm512_srli_epi32(x, 16); }
    static Int Sll16(Int x) { return _mm512_slli_epi32(x, 16); }
    static Acc Low(Int x) { return _mm512_cvtepi32_pd(_mm512_castsi512_si256(x)); }
    static Acc High(Int x) { return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(x, 1)); }
    static Acc LowUnsigned(Int x) { return _mm512_cvtepu32_pd(_mm512_castsi512_si256(x)); }
    static Acc HighUnsigned(Int x) { return _mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(x, 1)); }

    // A lane test is a mask register, a bit a lane.
    using Mask = __mmask8;
    static Mask AllLanes() { return 0xFF; }
    static Mask Integral52(Acc v)
    {
        const __m512d bound = _mm512_set1_pd(4503599627370496.0);
        __m512d whole = _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        return _mm512_cmp_pd_mask(_mm512_abs_pd(v), bound, _CMP_LE_OQ) &
               _mm512_cmp_pd_mask(whole, v, _CMP_EQ_OQ);
    }
    static Mask And(Mask x, Mask y) { return x & y; }
    static bool All(Mask x) { return x == 0xFF; }
};

constexpr GemmColumn kAvx512 = TileColumn<Avx512Lanes>();

} // namespace

} // namespace ostrel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace ostrel {

// Asked on every processor, so outside the target region.
const GemmColumn *
GemmColumnAvx512()
{
    return &kAvx512;
}

} // namespace ostrel

#else

namespace ostrel {

const GemmColumn *
GemmColumnAvx512()
{
    return nullptr;
}

} // namespace ostrel

#endif

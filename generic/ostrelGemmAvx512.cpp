// ostrelGemmAvx512.cpp --
//
//	The product kernel's AVX-512 column: a tile of 12 x 16 doubles of C in 24 of the 32
//	vector registers, so that each packed value of A, once broadcast, feeds two vectors of
//	terms and each row of packed B twelve. The double and float kinds have kernels here;
//	the integer kinds take the AVX2 column's. Each function carries its own target, so the
//	library still runs, on its other columns, where the processor lacks AVX-512.

#include "ostrelGemmKernel.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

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

template<GemmKind K>
OSTREL_AVX512 Row<K>
LoadRow(const typename KindTraits<K>::T *bp)
{
    if constexpr (K == GemmKind::kDouble) {
        return { _mm512_loadu_pd(bp), _mm512_loadu_pd(bp + 8) };
    } else {
        return { _mm256_loadu_ps(bp), _mm256_loadu_ps(bp + 8) };
    }
}

// Adds the terms a * B(p, 0 .. 15) of one C row: a double multiply, or a single multiply of eight
// lanes widened to double, then a separate add into each lane's sum.
template<GemmKind K>
OSTREL_AVX512 void
Step(const typename KindTraits<K>::T *a, const Row<K> &b, __m512d &lo, __m512d &hi)
{
    if constexpr (K == GemmKind::kDouble) {
        __m512d x = _mm512_set1_pd(*a);
        lo = _mm512_add_pd(lo, _mm512_mul_pd(x, b.lo));
        hi = _mm512_add_pd(hi, _mm512_mul_pd(x, b.hi));
    } else {
        // The all-lanes mask form of the widening: the same instruction, without the undefined
        // source GCC's plain form passes (and then warns about).
        __m256 x = _mm256_set1_ps(*a);
        lo = _mm512_add_pd(lo, _mm512_maskz_cvtps_pd(0xFF, _mm256_mul_ps(x, b.lo)));
        hi = _mm512_add_pd(hi, _mm512_maskz_cvtps_pd(0xFF, _mm256_mul_ps(x, b.hi)));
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

#undef OSTREL_ROWS
#undef OSTREL_AVX512

const GemmColumn kAvx512 = {
    { Micro<GemmKind::kDouble>, kMR, kNR },
    { Micro<GemmKind::kFloat>, kMR, kNR },
    {}, // the integer kinds: the AVX2 column's kernels
    {},
};

} // namespace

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

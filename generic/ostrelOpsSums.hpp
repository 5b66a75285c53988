// ostrelOpsSums.hpp --
//
//	Kernels for many sums at once, each a chain of its own that adds its terms one at a time,
//	in order, to the value it holds: sums of elements that lie side by side in memory (column
//	sums), and sums of eight rows (row sums). Every chain gives the bits of its plain loop; the
//	kernels only keep several chains going. Used by the expression evaluator and by
//	contractions.

#ifndef OSTREL_OPS_SUMS_HPP
#define OSTREL_OPS_SUMS_HPP

#include "ostrelTypes.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ostrel {

// Sums of elements side by side in memory.

// sums[r] for r < w adds, in increasing t < len, x[t * step + r]. Each element takes eight
// steps of t while it is held, each step added on its own and in order, so it is read and
// written once per eight steps. sums lies apart from x.
template<typename T = double>
inline void
AddSteps(double *__restrict sums, int64_t w, const T *x, int64_t step, int64_t len)
{
    auto D = [](T v) { return ElemTraits<T>::ToDouble(v); };
    int64_t t = 0;
    for (; t + 8 <= len; t += 8) {
        const T *q0 = x + t * step, *q1 = q0 + step, *q2 = q1 + step, *q3 = q2 + step;
        const T *q4 = q3 + step, *q5 = q4 + step, *q6 = q5 + step, *q7 = q6 + step;
        for (int64_t r = 0; r < w; r++) {
            double v = sums[r];
            v += D(q0[r]);
            v += D(q1[r]);
            v += D(q2[r]);
            v += D(q3[r]);
            v += D(q4[r]);
            v += D(q5[r]);
            v += D(q6[r]);
            v += D(q7[r]);
            sums[r] = v;
        }
    }
    for (; t < len; t++) {
        const T *q = x + t * step;
        for (int64_t r = 0; r < w; r++) {
            sums[r] += D(q[r]);
        }
    }
}

// Sums of eight rows at once.

// acc[q] += r[q * rs + p] (times x[p] when x is given) for p = 0 .. len-1 in increasing p, the
// eight rows q each in its own chain: the plain loop.
template<typename T = double>
void
AddEightRowsPlain(double *acc, const T *r, int64_t rs, int64_t len, const double *x)
{
    double s[8];
    for (int q = 0; q < 8; q++) {
        s[q] = acc[q];
    }
    for (int64_t p = 0; p < len; p++) {
        const double xp = x ? x[p] : 0.0;
        for (int q = 0; q < 8; q++) {
            const double v = ElemTraits<T>::ToDouble(r[q * rs + p]);
            s[q] += x ? v * xp : v;
        }
    }
    for (int q = 0; q < 8; q++) {
        acc[q] = s[q];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Reads four steps of p of four rows, q[t * rs + p + u], and turns them so that c[u] holds step u
// of the four rows.
__attribute__((target("avx2"))) inline void
TurnFourRows(const double *q, int64_t rs, int64_t p, __m256d *c)
{
    __m256d a0 = _mm256_loadu_pd(q + p), a1 = _mm256_loadu_pd(q + rs + p);
    __m256d a2 = _mm256_loadu_pd(q + 2 * rs + p), a3 = _mm256_loadu_pd(q + 3 * rs + p);
    __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
    __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The same with AVX: each block of four steps of p is turned so that each vector holds one step
// of four rows; the steps are then added in order, lane by lane.
__attribute__((target("avx2"))) inline void
AddEightRowsAvx2(double *acc, const double *r, int64_t rs, int64_t len, const double *x)
{
    __m256d s0 = _mm256_loadu_pd(acc), s1 = _mm256_loadu_pd(acc + 4);
    int64_t p = 0;
    for (; p + 4 <= len; p += 4) {
        // Eight rows are eight streams, more than the hardware follows well on its own: each
        // is asked for a few lines ahead (a prefetch past a block's end reads nothing).
        if ((p & 7) == 0) {
            for (int q = 0; q < 8; q++) {
                _mm_prefetch(reinterpret_cast<const char *>(r + q * rs + p + 128), _MM_HINT_T0);
            }
        }
        __m256d c[4], d[4];
        TurnFourRows(r, rs, p, c);
        TurnFourRows(r + 4 * rs, rs, p, d);
        for (int t = 0; t < 4; t++) {
            if (x) {
                const __m256d xp = _mm256_set1_pd(x[p + t]);
                s0 = _mm256_add_pd(s0, _mm256_mul_pd(c[t], xp));
                s1 = _mm256_add_pd(s1, _mm256_mul_pd(d[t], xp));
            } else {
                s0 = _mm256_add_pd(s0, c[t]);
                s1 = _mm256_add_pd(s1, d[t]);
            }
        }
    }
    _mm256_storeu_pd(acc, s0);
    _mm256_storeu_pd(acc + 4, s1);
    AddEightRowsPlain<double>(acc, r + p, rs, len - p, x ? x + p : nullptr);
}
#endif

using AddEightRowsFn = void (*)(double *, const double *, int64_t, int64_t, const double *);

// The kernel the processor runs best, chosen once.
inline AddEightRowsFn
AddEightRows()
{
#if defined(__x86_64__) || defined(__i386__)
    static const AddEightRowsFn chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? AddEightRowsAvx2 : AddEightRowsPlain<double>;
    }();
    return chosen;
#else
    return AddEightRowsPlain<double>;
#endif
}

} // namespace ostrel

#endif // OSTREL_OPS_SUMS_HPP

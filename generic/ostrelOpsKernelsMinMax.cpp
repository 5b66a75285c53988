// ostrelOpsKernelsMinMax.cpp --
//
//	Minima and maxima a block at a time. Within a block where no element is strictly
//	greater than the maximum so far nor strictly smaller than the minimum so far, the plain
//	loop replaces nothing, so such a block is only tested, in vector lanes; a block with such
//	an element is walked by the plain loop, element by element in order. Ties therefore still
//	keep the first position, and a NaN, which fails both tests, still replaces nothing (and an
//	extreme that is a NaN is replaced by nothing).

#include "ostrelOpsKernelsFast.hpp"
#include "ostrelTypes.hpp"

#include <emmintrin.h>
#include <type_traits>

namespace ostrel {

namespace {

// True when some of the n elements lies strictly above hi or strictly below lo.
template<typename T>
inline bool
Beyond(const T *a, int64_t n, T lo, T hi)
{
    if constexpr (std::is_same_v<T, double>) {
        const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
        __m128d any = _mm_setzero_pd();
        for (int64_t j = 0; j < n; j += 2) {
            __m128d v = _mm_loadu_pd(a + j);
            any = _mm_or_pd(any, _mm_or_pd(_mm_cmpgt_pd(v, h), _mm_cmplt_pd(v, l)));
        }
        return _mm_movemask_pd(any) != 0;
    } else if constexpr (std::is_same_v<T, float>) {
        const __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
        __m128 any = _mm_setzero_ps();
        for (int64_t j = 0; j < n; j += 4) {
            __m128 v = _mm_loadu_ps(a + j);
            any = _mm_or_ps(any, _mm_or_ps(_mm_cmpgt_ps(v, h), _mm_cmplt_ps(v, l)));
        }
        return _mm_movemask_ps(any) != 0;
    } else {
        int any = 0;
        for (int64_t j = 0; j < n; j++) {
            any |= (a[j] > hi) | (a[j] < lo);
        }
        return any != 0;
    }
}

template<typename T>
void
MinMaxBlockRun(const void *av, int64_t sa, int64_t n, int64_t offset, Extremes &e)
{
    const T *a = static_cast<const T *>(av);
    // The extremes are elements of this type, so they convert back exactly.
    T lo = static_cast<T>(e.lo), hi = static_cast<T>(e.hi);
    int64_t loAt = e.loAt, hiAt = e.hiAt;
    auto plain = [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; i++) {
            T v = a[i * sa];
            if (v > hi) {
                hi = v;
                hiAt = offset + i * sa;
            }
            if (v < lo) {
                lo = v;
                loAt = offset + i * sa;
            }
        }
    };
    int64_t i = 0;
    if (sa == 1) {
        constexpr int64_t kBlock = 64;
        for (; i + kBlock <= n; i += kBlock) {
            if (Beyond(a + i, kBlock, lo, hi)) {
                plain(i, i + kBlock);
            }
        }
    }
    plain(i, n);
    e = Extremes{ ElemTraits<T>::ToDouble(lo), ElemTraits<T>::ToDouble(hi), loAt, hiAt };
}

template<size_t... T>
constexpr auto
MinMaxBlockTable(std::index_sequence<T...>)
{
    return TypeTable<MinMaxRunFn>{ &MinMaxBlockRun<ElemOf<static_cast<int>(T)>>... };
}

} // namespace

const TypeTable<MinMaxRunFn> kMinMaxBlockRuns =
  MinMaxBlockTable(std::make_index_sequence<kTypeCount>{});

} // namespace ostrel

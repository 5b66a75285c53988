// ostrelOpsKernelsDiv.cpp --
//
//	The division of a section by a section as a blend: each quotient is computed, and where the
//	divisor compares equal to zero (either sign) the element's value read is chosen instead,
//	then converted back as the plain loop does. Only the order of the division and the test
//	differs from the plain loop, which keeps both in vector lanes instead of a
//	branch per element; the quotients not chosen are dropped.

#include "ostrelOpsKernelsFast.hpp"
#include "ostrelTypes.hpp"

#include <cstring>
#include <emmintrin.h>
#include <type_traits>

namespace ostrel {

namespace {

// a where `pick`, else b: a select on the bits, which the compiler keeps in vector lanes where
// it would branch around a division.
inline double
Blend(bool pick, double a, double b)
{
    uint64_t m = 0 - static_cast<uint64_t>(pick), ab, bb;
    std::memcpy(&ab, &a, sizeof ab);
    std::memcpy(&bb, &b, sizeof bb);
    uint64_t r = (ab & m) | (bb & ~m);
    double v;
    std::memcpy(&v, &r, sizeof v);
    return v;
}

template<typename D, typename S>
__attribute__((noinline, noclone)) void
DivBlendRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    using DT = ElemTraits<D>;
    D *d = static_cast<D *>(dv);
    const S *s = static_cast<const S *>(sv);
    auto loop = [&](int64_t sdd, int64_t sss) {
        for (int64_t i = 0; i < n; i++) {
            double y = ElemTraits<S>::ToDouble(s[i * sss]);
            double x = DT::ToDouble(d[i * sdd]);
            d[i * sdd] = DT::FromDouble(Blend(y == 0.0, x, x / y));
        }
    };
    if (sd == 1 && ss == 1) {
        if constexpr (std::is_same_v<D, double> && std::is_same_v<S, double>) {
            // Two pairs a lane; a source that trails the destination within the run would be
            // read before its earlier writes and takes the loop below instead.
            const double *dd = d;
            if (!(dd > s && dd < s + n)) {
                int64_t i = 0;
                const __m128d zero = _mm_setzero_pd();
                for (; i + 2 <= n; i += 2) {
                    __m128d x = _mm_loadu_pd(d + i), y = _mm_loadu_pd(s + i);
                    __m128d z = _mm_cmpeq_pd(y, zero);
                    __m128d q = _mm_div_pd(x, y);
                    _mm_storeu_pd(d + i, _mm_or_pd(_mm_and_pd(z, x), _mm_andnot_pd(z, q)));
                }
                for (; i < n; i++) {
                    d[i] = Blend(s[i] == 0.0, d[i], d[i] / s[i]);
                }
                return;
            }
        }
        loop(1, 1);
    } else {
        loop(sd, ss);
    }
}

template<int, typename D, typename S>
struct DivBlendK
{
    static constexpr ArithRunFn fn = &DivBlendRun<D, ArithSource<D, S>>;
};

} // namespace

const PairTable<ArithRunFn> kDivBlendRuns =
  kernels::Square<DivBlendK, 0>(std::make_index_sequence<kTypeCount>{});

} // namespace ostrel

// ostrelOpsGemm.cpp --
//
//	The shared product kernel (plain reference loop until the blocked kernel lands).

#include "ostrelGemm.hpp"

#include <cstdint>

namespace ostrel {

namespace {

template <typename T, typename Term>
void
PlainLoop(int64_t m, int64_t n, int64_t k, const T *a, int64_t rsA, int64_t csA, const T *b,
          int64_t rsB, int64_t csB, double *c, int64_t ldc, Term term)
{
    for (int64_t i = 0; i < m; i++) {
        for (int64_t j = 0; j < n; j++) {
            double sum = c[i * ldc + j];
            for (int64_t p = 0; p < k; p++) {
                sum += term(a[i * rsA + p * csA], b[p * rsB + j * csB]);
            }
            c[i * ldc + j] = sum;
        }
    }
}

} // namespace

bool
GemmAccumulate(GemmKind kind, int64_t m, int64_t n, int64_t k, const void *a, int64_t rsA,
               int64_t csA, const void *b, int64_t rsB, int64_t csB, double *c, int64_t ldc)
{
    switch (kind) {
    case GemmKind::kDouble:
        PlainLoop(m, n, k, static_cast<const double *>(a), rsA, csA,
                  static_cast<const double *>(b), rsB, csB, c, ldc,
                  [](double x, double y) { return x * y; });
        break;
    case GemmKind::kFloat:
        PlainLoop(m, n, k, static_cast<const float *>(a), rsA, csA, static_cast<const float *>(b),
                  rsB, csB, c, ldc, [](float x, float y) { return double(x * y); });
        break;
    case GemmKind::kInt32:
        PlainLoop(m, n, k, static_cast<const int32_t *>(a), rsA, csA,
                  static_cast<const int32_t *>(b), rsB, csB, c, ldc, [](int32_t x, int32_t y) {
                      return double(int32_t(uint32_t(x) * uint32_t(y)));
                  });
        break;
    case GemmKind::kUInt32:
        PlainLoop(m, n, k, static_cast<const uint32_t *>(a), rsA, csA,
                  static_cast<const uint32_t *>(b), rsB, csB, c, ldc,
                  [](uint32_t x, uint32_t y) { return double(uint32_t(x * y)); });
        break;
    }
    return true;
}

} // namespace ostrel

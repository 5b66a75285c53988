// div_blend.cpp --
//
//	The division of a section by a section, computed as a blend of quotients and kept
//	elements, against the element walk computed here: zero divisors of both signs, NaN and
//	infinite divisors and elements, for every pair of element types, over whole runs, odd
//	tails and columns, at 1, 2, 3 and 7 threads; and sections of one tensor that overlap with
//	the source ahead, behind and in place, which must see earlier writes as the walk does.

#include "fixture.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const int kThreadCounts[] = { 1, 2, 3, 7 };

const double kValues[] = { 0.0,   -0.0,   1.0,     -1.0,         3.0,          0.5,
                           -2.5,  7.0,    255.0,   kNaN,         kInf,         -kInf,
                           1e300, 1e-310, 65535.0, 4294967295.0, -2147483648.0 };
constexpr int kN = sizeof(kValues) / sizeof(kValues[0]);

class DivBlend : public ThreadsTest
{
  protected:
    // The walk of dest[i] /= src[i] for the n elements from the offsets, in order.
    static void
    Walk(Tensor *dest, int64_t d0, int64_t ds, Tensor *src, int64_t s0, int64_t ss, int64_t n)
    {
        int dsz = Ostrel_ElemSize(dest->type), ssz = Ostrel_ElemSize(src->type);
        for (int64_t i = 0; i < n; i++) {
            char *d = static_cast<char *>(dest->data) + (d0 + i * ds) * dsz;
            double y =
              Ostrel_GetElemValue(static_cast<char *>(src->data) + (s0 + i * ss) * ssz, src->type);
            if (y != 0.0) {
                Ostrel_SetElemValue(d, dest->type, Ostrel_GetElemValue(d, dest->type) / y);
            }
        }
    }
};

} // namespace

// Rows of 2 * kN + 3 elements pair every value with every other; the whole tensor and its
// column 1, for each pair of types.
TEST_F(DivBlend, EveryTypePairGivesTheWalksBytes)
{
    const int rows = 2 * kN + 1, cols = 2 * kN + 3;
    for (int threads : kThreadCounts) {
        ASSERT_EQ(Eval("ostrel::threads " + std::to_string(threads)), std::to_string(threads));
        for (int dt = TENSOR_DOUBLE; dt <= TENSOR_UNSIGNED; dt++) {
            for (int st = TENSOR_DOUBLE; st <= TENSOR_UNSIGNED; st++) {
                Tensor *start = Make(dt, { rows, cols });
                Tensor *src = Make(st, { rows, cols });
                std::vector<double> a, b;
                for (int i = 0; i < rows * cols; i++) {
                    a.push_back(kValues[i % kN]);
                    b.push_back(kValues[(i / kN + i) % kN]);
                }
                Fill(start, a);
                Fill(src, b);
                const size_t bytes = size_t(rows) * cols * Ostrel_ElemSize(dt);
                Tensor *want = Make(dt, { rows, cols });
                Tensor *got = Make(dt, { rows, cols });
                for (bool column : { false, true }) {
                    int low[2] = { 0, column ? 1 : 0 },
                        high[2] = { rows - 1, column ? 1 : cols - 1 };
                    std::memcpy(want->data, start->data, bytes);
                    std::memcpy(got->data, start->data, bytes);
                    if (column) {
                        Walk(want, 1, cols, src, 1, cols, rows);
                    } else {
                        Walk(want, 0, 1, src, 0, 1, int64_t(rows) * cols);
                    }
                    ASSERT_EQ(OstrelOpTensor(interp, got, low, high, '/', src, low, high), TCL_OK);
                    EXPECT_EQ(std::memcmp(got->data, want->data, bytes), 0)
                      << "types " << dt << " " << st << " threads " << threads
                      << (column ? " column" : " whole");
                }
            }
        }
    }
}

// A vector divided by itself shifted: the source behind the destination reads the quotients
// already written, ahead of it the elements not yet written, in place each element by itself.
TEST_F(DivBlend, OverlappingSectionsOfOneTensor)
{
    const int n = 1001;
    for (int shift : { -3, -1, 0, 1, 2, 5 }) {
        Tensor *v = Make(TENSOR_DOUBLE, { n });
        std::vector<double> vals;
        for (int i = 0; i < n; i++) {
            vals.push_back(i % 7 == 3 ? (i % 2 ? 0.0 : -0.0) : 1.0 + 0.37 * (i % 11));
        }
        Fill(v, vals);
        Tensor *want = Make(TENSOR_DOUBLE, { n });
        Fill(want, vals);
        int m = n - (shift < 0 ? -shift : shift);
        int d0 = shift < 0 ? -shift : 0, s0 = shift < 0 ? 0 : shift;
        Walk(want, d0, 1, want, s0, 1, m);
        int dLow[1] = { d0 }, dHigh[1] = { d0 + m - 1 }, sLow[1] = { s0 },
            sHigh[1] = { s0 + m - 1 };
        ASSERT_EQ(OstrelOpTensor(interp, v, dLow, dHigh, '/', v, sLow, sHigh), TCL_OK);
        EXPECT_EQ(std::memcmp(v->data, want->data, sizeof(double) * n), 0) << "shift " << shift;
    }
}

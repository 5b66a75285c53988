// elementwise_pool.cpp --
//
//	Element-wise work over sections large enough to be cut among the pool's threads: the
//	bytes are those of the element walk at 1, 2, 3 and 7 threads, for every operator, for mixed
//	element types, and for sections cut along an index that is not their first; and a copy
//	between overlapping sections of one tensor, which is never cut, still sees its own earlier
//	writes as the walk does; and comparisons over such sections answer as the walk does.

#include "fixture.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

const int kThreadCounts[] = { 1, 2, 3, 7 };

// Elements at and above 7 * 2^18 keep seven threads busy.
constexpr int kRows = 1900, kCols = 1000;

double
Combine(int op, double x, double y)
{
    switch (op) {
    case 'c':
        return y;
    case '+':
        return x + y;
    case '-':
        return x - y;
    case '*':
        return x * y;
    default:
        return y == 0.0 ? x : x / y;
    }
}

class ElementwisePool : public ThreadsTest
{
  protected:
    // A tensor with random elements: zeros among them, fractions of both signs, values past the
    // integer types' ranges.
    Tensor *Random(int type, std::vector<int> dims)
    {
        Tensor *t = Make(type, dims);
        std::vector<double> v(static_cast<size_t>(CountOf(dims)));
        std::uniform_int_distribution<int> pick(0, 9);
        for (double &x : v) {
            int k = pick(rng_);
            x =
              k == 0 ? 0.0 : std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), 4 * k);
        }
        Fill(t, v);
        return t;
    }

    std::mt19937_64 rng_{ 77 };
};

// A section of a 2 x kRows x kCols tensor holding its second plane, and the whole of a
// kRows x kCols tensor: both reduce to (kRows, kCols) and are cut along different indices.
struct Sections
{
    int planeLow[3] = { 1, 0, 0 }, planeHigh[3] = { 1, kRows - 1, kCols - 1 };
    int wholeLow[2] = { 0, 0 }, wholeHigh[2] = { kRows - 1, kCols - 1 };
};

} // namespace

// dest op= tensor src between sections of two tensors, of several type pairs: the same bytes at
// every thread count, and those of the walk computed here element by element.
TEST_F(ElementwisePool, TensorOperandSameBytesAtEveryThreadCount)
{
    // The cut is the same for every type and operator: all operators on doubles, one on each of
    // two mixed pairs.
    const struct
    {
        int dest, src;
        std::vector<int> ops;
    } cases[] = { { TENSOR_DOUBLE, TENSOR_DOUBLE, { 'c', '+', '-', '*', '/' } },
                  { TENSOR_FLOAT, TENSOR_INT, { '+' } },
                  { TENSOR_BYTE, TENSOR_DOUBLE, { 'c' } } };
    Sections s;
    for (const auto &c : cases) {
        const int pair[2] = { c.dest, c.src };
        Tensor *src = Random(pair[1], { kRows, kCols });
        Tensor *start = Random(pair[0], { 2, kRows, kCols });
        Tensor *dest = Make(pair[0], { 2, kRows, kCols });
        for (int op : c.ops) {
            // The walk: the second plane of dest combined with the whole of src.
            std::vector<unsigned char> want = ElementBytes(start);
            Tensor ref = *start;
            ref.data = want.data();
            int dsize = Ostrel_ElemSize(ref.type), ssize = Ostrel_ElemSize(src->type);
            for (int64_t e = 0; e < int64_t(kRows) * kCols; e++) {
                char *d = static_cast<char *>(ref.data) + (int64_t(kRows) * kCols + e) * dsize;
                double y =
                  Ostrel_GetElemValue(static_cast<char *>(src->data) + e * ssize, src->type);
                if (op == '/' && y == 0.0) {
                    continue;
                }
                Ostrel_SetElemValue(d, ref.type, Combine(op, Ostrel_GetElemValue(d, ref.type), y));
            }
            for (int threads : kThreadCounts) {
                Threads(threads);
                std::memcpy(dest->data, start->data, want.size());
                ASSERT_EQ(
                  OstrelOpTensor(
                    interp, dest, s.planeLow, s.planeHigh, op, src, s.wholeLow, s.wholeHigh),
                  TCL_OK)
                  << Result();
                EXPECT_EQ(std::memcmp(dest->data, want.data(), want.size()), 0)
                  << "types " << pair[0] << " " << pair[1] << " op " << char(op) << " threads "
                  << threads;
            }
        }
    }
}

// dest op= scalar over a whole tensor and over a plane of one, and the copy of a section: the
// same bytes at every thread count as on one.
TEST_F(ElementwisePool, ScalarOperandAndCopySameBytes)
{
    Sections s;
    int low[3] = { 0, 0, 0 }, high[3] = { 1, kRows - 1, kCols - 1 };
    const struct
    {
        int type;
        bool whole;
        std::vector<int> ops;
    } cases[] = { { TENSOR_DOUBLE, true, { 'c', '+', '-', '*', '/' } },
                  { TENSOR_SHORT, false, { '*', '/' } } };
    for (const auto &c : cases) {
        Tensor *start = Random(c.type, { 2, kRows, kCols });
        Tensor *src = Random(TENSOR_FLOAT, { kRows, kCols });
        Tensor *dest = Make(c.type, { 2, kRows, kCols });
        const size_t bytes = ElementBytes(start).size();
        std::vector<unsigned char> one;
        // Each run of `apply` at every thread count against its run on one thread.
        auto expectSame = [&](const char *what, auto apply) {
            for (int threads : kThreadCounts) {
                Threads(threads);
                std::memcpy(dest->data, start->data, bytes);
                ASSERT_EQ(apply(), TCL_OK);
                if (threads == 1) {
                    one = ElementBytes(dest);
                } else {
                    EXPECT_EQ(std::memcmp(dest->data, one.data(), bytes), 0)
                      << what << ", type " << c.type << " threads " << threads;
                }
            }
        };
        for (int op : c.ops) {
            expectSame("scalar", [&] {
                return OstrelOpScalar(interp,
                                      dest,
                                      c.whole ? low : s.planeLow,
                                      c.whole ? high : s.planeHigh,
                                      op,
                                      -2.75);
            });
        }
        expectSame("copy", [&] {
            return OstrelCopySection(
              interp, dest, s.planeLow, s.planeHigh, src, s.wholeLow, s.wholeHigh);
        });
    }
}

// Overlapping sections of one tensor are walked in order on the calling thread: adding each
// element to the next, already updated, gives the running sum at every thread count.
TEST_F(ElementwisePool, OverlappingSectionsOfOneTensorAreNotCut)
{
    const int n = 7 * (1 << 18) + 5;
    int dLow[1] = { 1 }, dHigh[1] = { n - 1 }, sLow[1] = { 0 }, sHigh[1] = { n - 2 };
    for (int threads : kThreadCounts) {
        Threads(threads);
        Tensor *v = Random(TENSOR_DOUBLE, { n });
        std::vector<double> sum(static_cast<const double *>(v->data),
                                static_cast<const double *>(v->data) + n);
        for (int i = 1; i < n; i++) {
            sum[i] = sum[i] + sum[i - 1];
        }
        ASSERT_EQ(OstrelOpTensor(interp, v, dLow, dHigh, '+', v, sLow, sHigh), TCL_OK);
        EXPECT_EQ(std::memcmp(v->data, sum.data(), sizeof(double) * n), 0) << "threads " << threads;
        Ostrel_FreeData(v);
    }
}

// Whether a relation holds over a large section answers as the walk does at every thread
// count, wherever the one failing element lies (first, last, inside a part, none), for a number
// and for a section of another tensor, a NaN failing every relation but "!=".
TEST_F(ElementwisePool, ComparisonsAnswerAsTheWalk)
{
    Sections s;
    Tensor *a = Make(TENSOR_DOUBLE, { 2, kRows, kCols });
    Tensor *b = Make(TENSOR_FLOAT, { kRows, kCols });
    double *pa = static_cast<double *>(a->data) + int64_t(kRows) * kCols; // the second plane
    float *pb = static_cast<float *>(b->data);
    const int64_t n = int64_t(kRows) * kCols;
    for (int64_t e = 0; e < n; e++) {
        pa[e] = 1.0 + double(e % 97);
        pb[e] = static_cast<float>(pa[e]); // equal where the sections are paired right
    }
    const int64_t where[] = { -1, 0, n - 1, n / 3, 5 * n / 7 + 11 };
    const double bad[] = { 0.25, std::nan("") };
    for (int64_t at : where) {
        for (double value : bad) {
            double saved = at >= 0 ? pa[at] : 0.0;
            if (at >= 0) {
                pa[at] = value;
            }
            const bool want = at < 0; // every element is above 0.5 but the one put there
            for (int threads : kThreadCounts) {
                Threads(threads);
                ASSERT_EQ(OstrelCmpScalar(interp, a, s.planeLow, s.planeHigh, '>', 0.5), TCL_OK);
                EXPECT_EQ(Result(), want ? "1" : "0") << "at " << at << " threads " << threads;
                ASSERT_EQ(OstrelCmpTensor(
                            interp, a, s.planeLow, s.planeHigh, 'g', b, s.wholeLow, s.wholeHigh),
                          TCL_OK);
                EXPECT_EQ(Result(), want ? "1" : "0") << "at " << at << " threads " << threads;
                ASSERT_EQ(OstrelCmpScalar(interp, a, s.planeLow, s.planeHigh, '!', 0.5), TCL_OK);
                EXPECT_EQ(Result(), "1") << "at " << at << " threads " << threads;
            }
            if (at >= 0) {
                pa[at] = saved;
            }
        }
    }
}

// Stores of ostrel::expr into large sections, read across or along the destination, from
// doubles and from another element type in place, and from a scalar: the same bytes at every
// thread count as on one.
TEST_F(ElementwisePool, ExprStoresSameBytes)
{
    const struct
    {
        const char *setup;
        const char *statement;
    } cases[] = {
        { "ostrel::create B -size {1401 1399}; ostrel::create C -size {1399 1401}",
          "C(i,j) += B(j,i)" },
        { "ostrel::create B -type int -size {1401 1399}; ostrel::create C -type float -size {1399 "
          "1401}",
          "C(i,j) = B(j,i)" },
        { "ostrel::create B -size {3 1900 1000}; ostrel::create C -type short -size {1 1900 1000}",
          "C(k,i,j) /= B(k=1,i,j)" },
        { "ostrel::create C -size {1900 1000}", "C(i,j=end:0:-1) -= 2.5" },
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Eval(c.setup), "C");
        Tensor *t = Ostrel_Lookup(interp, "C");
        Tensor *b = Ostrel_Lookup(interp, "B");
        std::uniform_real_distribution<double> u(-100.0, 100.0);
        for (Tensor *x : { t, b }) {
            if (!x) {
                continue;
            }
            std::vector<double> v(static_cast<size_t>(Ostrel_NElements(x)));
            for (double &e : v) {
                e = u(rng_);
            }
            Fill(x, v);
        }
        const std::vector<unsigned char> start = ElementBytes(t);
        std::vector<unsigned char> one;
        for (int threads : kThreadCounts) {
            Threads(threads);
            std::memcpy(t->data, start.data(), start.size());
            ASSERT_EQ(Eval(std::string("ostrel::expr {") + c.statement + "}"), "") << c.statement;
            if (threads == 1) {
                one = ElementBytes(t);
                EXPECT_FALSE(one == start) << c.statement;
            } else {
                EXPECT_TRUE(ElementBytes(t) == one) << c.statement << " threads " << threads;
            }
        }
        Eval("foreach t [info commands ::*] {if {[ostrel::exists $t]} {rename $t {}}}");
    }
}

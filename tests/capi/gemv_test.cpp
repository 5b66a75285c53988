// gemv_test.cpp --
//
//	The matrix-vector kernel against the plain element walk, bit for bit: every path the
//	processor has, 1, 2, 3 and 7 threads, every kind of term, rows along and across k, slabs,
//	odd strides, extents 0 and 1, and values whose sums depend on their order (NaN, signed
//	zeros, infinities, subnormals, magnitudes that absorb one another). Then the products
//	that reach it through the C API and index notation, on either side of the matrix, at
//	several thread counts. The kernel is internal to the library; the build links a copy of
//	it in.

#include "fixture.hpp"

#include "ostrelGemv.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using ostrel::GemvPath;
using ostrel::GemvProblem;

// Doubles that make a sum's value depend on the order of its terms. The NaN is the one x86
// arithmetic makes of invalid operations (inf * 0, inf - inf), so that every NaN of a sum has
// the same bits whichever operand it came from (compilers may swap the operands of an add).
const double kEdge[] = { -std::numeric_limits<double>::quiet_NaN(),
                         0.0,
                         -0.0,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::denorm_min(),
                         -4.9e-320,
                         1e300,
                         -1e300,
                         1e-300,
                         9007199254740993.0,
                         1.0,
                         -1.0,
                         3.0e38,
                         1e-40,
                         0.1 };

// Fills n elements of the type at p: edge values (rounded as a store rounds them), one element in
// edgeOneIn, among random ones for the floating types, any bit pattern for the integer types.
// Long sums want edges rare: one NaN or infinity among their terms hides every other term.
void
FillEdge(int type, void *p, int64_t n, std::mt19937_64 &rng, int edgeOneIn = 4)
{
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-60, 60), pick(0, edgeOneIn - 1);
    std::uniform_int_distribution<size_t> edge(0, std::size(kEdge) - 1);
    int esize = Ostrel_ElemSize(type);
    for (int64_t e = 0; e < n; e++) {
        char *elem = static_cast<char *>(p) + e * esize;
        if (type == TENSOR_DOUBLE || type == TENSOR_FLOAT) {
            double v = pick(rng) == 0 ? kEdge[edge(rng)] : std::ldexp(mant(rng), expo(rng));
            if (type == TENSOR_FLOAT) {
                float f = static_cast<float>(v); // the store's conversion, NaN kept
                std::memcpy(elem, &f, sizeof(f));
            } else {
                std::memcpy(elem, &v, sizeof(v));
            }
        } else {
            uint64_t bits = rng();
            std::memcpy(elem, &bits, static_cast<size_t>(esize));
        }
    }
}

// The plain walk of a kernel problem: result r = o*inner + q, its terms in increasing k.
std::vector<double>
RefGemv(const GemvProblem &p)
{
    std::vector<double> y;
    int ea = Ostrel_ElemSize(p.matrixType), ex = Ostrel_ElemSize(p.vectorType);
    for (int64_t o = 0; o < p.outer; o++) {
        for (int64_t q = 0; q < p.inner; q++) {
            double sum = 0.0;
            for (int64_t k = 0; k < p.d; k++) {
                const char *a =
                  static_cast<const char *>(p.a) + (o * p.os + q * p.rs + k * p.cs) * ea;
                const char *x = static_cast<const char *>(p.x) + k * p.xs * ex;
                sum += p.vectorFirst ? RefProductTerm(x, p.vectorType, a, p.matrixType)
                                     : RefProductTerm(a, p.matrixType, x, p.vectorType);
            }
            y.push_back(sum);
        }
    }
    return y;
}

// A matrix layout in a buffer: outer slabs of inner rows by d, with the given strides (in
// elements); the buffer is sized to the furthest element.
struct Layout
{
    const char *what;
    int64_t outer, inner, d;
    int64_t os, rs, cs, xs;
};

std::vector<Layout>
Layouts(int64_t rows, int64_t d)
{
    return {
        { "rows along k", 1, rows, d, 0, d, 1, 1 },
        { "rows along k, padded", 1, rows, d, 0, d + 3, 1, 1 },
        { "single rows as slabs", rows, 1, d, d, 1, 1, 1 },
        { "rows across k", 1, rows, d, 0, 1, rows, 1 },
        { "rows across k, padded, strided vector", 1, rows, d, 0, 1, rows + 5, 3 },
        { "slabs of rows across k", 3, rows, d, rows * d, 1, rows, 1 },
        { "both strides odd", 1, rows, d, 0, 2 * d + 1, 2, 2 },
        { "rows along k, strided vector", 1, rows, d, 0, d, 1, 2 },
    };
}

// The kinds the kernel takes: equal float, int or unsigned, or any matrix type with a double
// vector.
std::vector<std::pair<int, int>>
Kinds()
{
    std::vector<std::pair<int, int>> kinds = { { TENSOR_FLOAT, TENSOR_FLOAT },
                                               { TENSOR_INT, TENSOR_INT },
                                               { TENSOR_UNSIGNED, TENSOR_UNSIGNED } };
    for (int t = 0; t <= TENSOR_UNSIGNED; t++) {
        kinds.push_back({ t, TENSOR_DOUBLE });
    }
    return kinds;
}

std::string
Bits(const std::vector<double> &v)
{
    std::string s;
    for (double e : v) {
        uint64_t b;
        std::memcpy(&b, &e, sizeof(b));
        s += std::to_string(b) + " ";
    }
    return s;
}

} // namespace

// Every path, kind, layout and thread count against the plain walk, on extents around the
// kernel's blocks (4 and 8 rows, 4 terms, the sweep's 1024 results) and on empty ones.
TEST(GemvKernel, MatchesThePlainWalkBitForBit)
{
    std::mt19937_64 rng(19);
    const std::pair<int64_t, int64_t> shapes[] = { { 0, 5 },   { 3, 0 },   { 1, 1 }, { 1, 9 },
                                                   { 7, 1 },   { 4, 4 },   { 9, 7 }, { 13, 37 },
                                                   { 130, 9 }, { 1029, 6 } };
    for (GemvPath path : { GemvPath::kPortable, GemvPath::kAvx2 }) {
        if (!ostrel::GemvPathAvailable(path)) {
            continue;
        }
        for (auto [ta, tx] : Kinds()) {
            for (auto [rows, d] : shapes) {
                for (const Layout &l : Layouts(rows, d)) {
                    int64_t last = (l.outer - 1) * l.os + (l.inner - 1) * l.rs + (l.d - 1) * l.cs;
                    int64_t na = std::max<int64_t>(1, last + 1);
                    int64_t nx = std::max<int64_t>(1, (l.d - 1) * l.xs + 1);
                    std::vector<unsigned char> a(static_cast<size_t>(na * 8)),
                      x(static_cast<size_t>(nx * 8));
                    FillEdge(ta, a.data(), na, rng);
                    FillEdge(tx, x.data(), nx, rng);
                    for (bool vectorFirst : { false, true }) {
                        GemvProblem p{ ta,   tx,   l.outer, l.inner,  l.d,  a.data(),
                                       l.os, l.rs, l.cs,    x.data(), l.xs, vectorFirst };
                        std::vector<double> want = RefGemv(p);
                        for (int threads : { 1, 2, 3, 7 }) {
                            std::vector<double> y(want.size() + 1, 42.0);
                            ostrel::GemvProduct(p, y.data(), path, threads);
                            EXPECT_EQ(y.back(), 42.0) << "written past the result";
                            y.pop_back();
                            EXPECT_EQ(Bits(y), Bits(want))
                              << l.what << " path " << static_cast<int>(path) << " types " << ta
                              << " " << tx << " rows " << rows << " d " << d << " threads "
                              << threads << " vector first " << vectorFirst;
                        }
                    }
                }
            }
        }
    }
}

class GemvTest : public ThreadsTest
{
  protected:
    // Runs the script that creates double tensors, then fills the named ones with random values
    // and, one element in edgeOneIn, edge values.
    void CreateFilled(const std::string &script,
                      std::initializer_list<const char *> names,
                      uint64_t seed,
                      int edgeOneIn)
    {
        Eval(script);
        std::mt19937_64 rng(seed);
        for (const char *name : names) {
            Tensor *t = Ostrel_Lookup(interp, name);
            ASSERT_NE(t, nullptr) << name;
            FillEdge(TENSOR_DOUBLE, t->data, Ostrel_NElements(t), rng, edgeOneIn);
        }
    }
};

// A matrix (or a slab of matrices) with a vector on either side, every contracted index of the
// matrix, every pair of element types: the type and every byte equal the definition's. Then
// products large enough for the pool to split among 2, 3 and 7 threads.
TEST_F(GemvTest, MultensorOfMatrixAndVectorMatchesDefinition)
{
    std::mt19937_64 rng(7);
    // Edge values one element in edgeOneIn: rare in the long sums, which one NaN would hide.
    auto check =
      [&](int ta, int tx, const std::vector<int> &shape, int im, bool vectorFirst, int edgeOneIn) {
          Tensor *m = Make(ta, shape);
          Tensor *v = Make(tx, { shape[static_cast<size_t>(im)] });
          FillEdge(ta, m->data, Ostrel_NElements(m), rng, edgeOneIn);
          FillEdge(tx, v->data, Ostrel_NElements(v), rng, edgeOneIn);
          int type = ta == tx ? ta : TENSOR_DOUBLE;
          int count = Ostrel_NElements(m) / v->dims[0];
          Tensor *operands[2] = { vectorFirst ? v : m, vectorFirst ? m : v };
          int indices[2] = { vectorFirst ? 0 : im, vectorFirst ? im : 0 };
          Tensor r;
          std::memset(&r, 0, sizeof(r));
          ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r), TCL_OK);
          int wantType;
          std::vector<int> dims;
          std::vector<unsigned char> want =
            RefProduct(operands[0], indices[0], operands[1], indices[1], &wantType, &dims);
          EXPECT_EQ(r.type, type);
          ASSERT_EQ(Ostrel_NElements(&r), count);
          EXPECT_EQ(std::memcmp(r.data, want.data(), want.size()), 0)
            << "types " << ta << " " << tx << " order " << shape.size() << " index " << im
            << " vector first " << vectorFirst;
          Ostrel_FreeData(&r);
      };
    const std::vector<int> shapes[] = { { 30, 70 }, { 9, 1 }, { 1, 5 }, { 3, 40, 13 } };
    for (int ta = 0; ta <= TENSOR_UNSIGNED; ta++) {
        for (int tx = 0; tx <= TENSOR_UNSIGNED; tx++) {
            for (const std::vector<int> &shape : shapes) {
                for (int im = 0; im < static_cast<int>(shape.size()); im++) {
                    for (bool vectorFirst : { false, true }) {
                        check(ta, tx, shape, im, vectorFirst, 4);
                    }
                }
            }
        }
    }
    const std::pair<int, int> pairs[] = { { TENSOR_DOUBLE, TENSOR_DOUBLE },
                                          { TENSOR_FLOAT, TENSOR_FLOAT },
                                          { TENSOR_UNSIGNED, TENSOR_UNSIGNED },
                                          { TENSOR_SHORT, TENSOR_DOUBLE } };
    for (int threads : { 2, 3, 7 }) {
        Threads(threads);
        for (auto [ta, tx] : pairs) {
            for (int im : { 0, 1 }) {
                check(ta, tx, { 1001, 999 }, im, im == 0, 20000);
            }
        }
    }
    Threads(1);
}

// Index notation reaches the same sums: A x and x A on either side of the product, the vector
// also a strided column of another tensor, against multensor's bits.
TEST_F(GemvTest, ExpressionProductsMatchMultensor)
{
    CreateFilled("ostrel::create A -size {300 301}; ostrel::create X -size 301"
                 "; ostrel::create W -size 300; ostrel::create B -size {301 3}"
                 "; ostrel::create Z -size {301 1}",
                 { "A", "X", "W", "B" },
                 11,
                 2000);
    ASSERT_EQ(Eval("ostrel::expr {Z(j,k) = B(j,k=2)}"), "");
    struct Case
    {
        const char *expr, *size, *multensor;
    } cases[] = {
        { "Y(i) = A(i,j)*X(j)", "300", "Y = multensor A X {1 0}" },
        { "Y(i) = X(j)*A(i,j)", "300", "Y = multensor X A {0 1}" },
        { "Y(j) = W(i)*A(i,j)", "301", "Y = multensor W A {0 0}" },
        { "Y(j) = A(i,j)*W(i)", "301", "Y = multensor A W {0 0}" },
        { "Y(i,k) = A(i,j)*B(j,k=2)", "{300 1}", "Y = multensor A Z {1 0}" },
    };
    for (int threads : { 1, 2, 3, 7 }) {
        Threads(threads);
        for (const Case &c : cases) {
            Eval(std::string("catch {rename Y {}}; ostrel::create Y -size ") + c.size);
            ASSERT_EQ(Eval(c.multensor), "") << c.multensor;
            std::string want = Bits(Values(Ostrel_Lookup(interp, "Y")));
            ASSERT_EQ(Eval(std::string("ostrel::expr {") + c.expr + "}"), "") << c.expr;
            EXPECT_EQ(Bits(Values(Ostrel_Lookup(interp, "Y"))), want)
              << c.expr << " threads " << threads;
        }
    }
    Threads(1);
}

// Index-notation matrix-vector products large enough for the pool, rows along and across the
// summed index, the matrix on either side, a strided vector: every element is the plain walk's
// sum over j in increasing order from +0.0, at 1, 2, 3 and 7 threads.
TEST_F(GemvTest, ExpressionProductsMatchThePlainWalk)
{
    constexpr int kN = 1003, kD = 997;
    CreateFilled("ostrel::create A -size {1003 997}; ostrel::create T -size {997 1003}"
                 "; ostrel::create X -size 997; ostrel::create B -size {997 3}",
                 { "A", "T", "X", "B" },
                 23,
                 20000);
    auto at = [&](const char *name, int64_t e) {
        return static_cast<const double *>(Ostrel_Lookup(interp, name)->data)[e];
    };
    // Element q of the result is the sum of matrix(q, j) * vector(j).
    struct Case
    {
        const char *expr, *size;
        const char *matrix;
        int64_t rs, cs; // matrix(q, j) at q * rs + j * cs
        const char *vector;
        int64_t xs, x0; // vector(j) at x0 + j * xs
    } cases[] = {
        { "Y(i) = A(i,j)*X(j)", "1003", "A", kD, 1, "X", 1, 0 },
        { "Y(i) = X(j)*A(i,j)", "1003", "A", kD, 1, "X", 1, 0 },
        { "Y(i) = T(j,i)*X(j)", "1003", "T", 1, kN, "X", 1, 0 },
        { "Y(i) = X(j)*T(j,i)", "1003", "T", 1, kN, "X", 1, 0 },
        { "Y(i,k) = A(i,j)*B(j,k=2)", "{1003 1}", "A", kD, 1, "B", 3, 2 },
    };
    for (const Case &c : cases) {
        std::vector<double> want(kN);
        for (int64_t q = 0; q < kN; q++) {
            double sum = 0.0;
            for (int64_t j = 0; j < kD; j++) {
                sum += at(c.matrix, q * c.rs + j * c.cs) * at(c.vector, c.x0 + j * c.xs);
            }
            want[static_cast<size_t>(q)] = sum;
        }
        for (int threads : { 1, 2, 3, 7 }) {
            Threads(threads);
            Eval(std::string("catch {rename Y {}}; ostrel::create Y -size ") + c.size);
            ASSERT_EQ(Eval(std::string("ostrel::expr {") + c.expr + "}"), "") << c.expr;
            EXPECT_EQ(Bits(Values(Ostrel_Lookup(interp, "Y"))), Bits(want))
              << c.expr << " threads " << threads;
        }
    }
    Threads(1);
}

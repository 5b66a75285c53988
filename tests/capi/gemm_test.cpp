// gemm_test.cpp --
//
//	The shared product kernel against the plain triple loop, bit for bit, on every path the
//	processor has, on one thread and split among several. The kernel is internal to the
//	library; the build links a copy of it in (and of the pool, for pool.cpp).

#include "fixture.hpp"

#include "ostrelGemm.hpp"
#include "ostrelPool.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using ostrel::GemmKind;
using ostrel::GemmPath;

// One term as the definition forms it, written out apart from the kernel's own traits.
double
RefTerm(GemmKind kind, const void *a, const void *b)
{
    switch (kind) {
    case GemmKind::kDouble:
        return *static_cast<const double *>(a) * *static_cast<const double *>(b);
    case GemmKind::kFloat: {
        float p = *static_cast<const float *>(a) * *static_cast<const float *>(b);
        return p;
    }
    case GemmKind::kInt32: {
        uint32_t p = static_cast<uint32_t>(*static_cast<const int32_t *>(a)) *
                     static_cast<uint32_t>(*static_cast<const int32_t *>(b));
        return static_cast<int32_t>(p);
    }
    case GemmKind::kUInt32:
        return static_cast<uint32_t>(*static_cast<const uint32_t *>(a) *
                                     *static_cast<const uint32_t *>(b));
    }
    return 0;
}

size_t
OperandSize(GemmKind kind)
{
    return kind == GemmKind::kDouble ? 8 : 4;
}

// A strided matrix in a buffer of its own: element (r, c) at base + r*rs + c*cs.
struct Strided
{
    std::vector<unsigned char> bytes;
    int64_t base = 0, rs = 0, cs = 0;
    const void *At(size_t esize) const { return bytes.data() + base * esize; }
};

// Lays out a rows x cols matrix in one of several ways: row-major, column-major, padded with a
// stride of two along both indices, and with its rows in reverse (a negative row stride).
Strided
Layout(int64_t rows, int64_t cols, int how)
{
    Strided s;
    int64_t span = 0;
    switch (how) {
    case 0:
        s.rs = cols, s.cs = 1, span = rows * cols;
        break;
    case 1:
        s.rs = 1, s.cs = rows, span = rows * cols;
        break;
    case 2:
        s.rs = 2 * (2 * cols + 1), s.cs = 2, span = rows * s.rs + 1;
        break;
    default:
        s.rs = -cols, s.cs = 1, span = rows * cols, s.base = (rows - 1) * cols;
        break;
    }
    s.bytes.assign(static_cast<size_t>(std::max<int64_t>(span, 1)) * 8, 0);
    return s;
}

// Values that make every sum depend on its order: magnitudes spread over many binades, signed
// zeros, and for the integer kinds the full 32-bit range so that products wrap.
void
FillRandom(GemmKind kind, Strided &s, int64_t rows, int64_t cols, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-30, 30), pick(0, 15);
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = 0; c < cols; c++) {
            unsigned char *e = s.bytes.data() + (s.base + r * s.rs + c * s.cs) * OperandSize(kind);
            double v = pick(rng) == 0 ? -0.0 : std::ldexp(mant(rng), expo(rng));
            uint32_t u = static_cast<uint32_t>(rng());
            switch (kind) {
            case GemmKind::kDouble:
                std::memcpy(e, &v, 8);
                break;
            case GemmKind::kFloat: {
                float f = static_cast<float>(v);
                std::memcpy(e, &f, 4);
                break;
            }
            default:
                std::memcpy(e, &u, 4);
                break;
            }
        }
    }
}

// The quiet NaN that x86 arithmetic makes of invalid operations (inf * 0, inf - inf). The edge
// cases use no other NaN, so every NaN of a sum has the same bits whichever operand it came from.
float
DefaultNanF()
{
    return -std::numeric_limits<float>::quiet_NaN();
}

// Mostly ordinary values, with the values at the edges of the operand type sprinkled in:
// products that overflow to infinity or round up to it (the largest finite value times one
// ulp above 1), products that fall into the subnormal range or underflow to zeros of either
// sign, subnormal operands, signed zeros, and rarely infinities and NaN.
void
FillEdge(GemmKind kind, Strided &s, int64_t rows, int64_t cols, std::mt19937_64 &rng)
{
    const float floats[] = { 0.0f,          -0.0f,  1e20f,    -3e19f,    0x1.fffffep127f,
                             0x1.000002p0f, 1e-20f, -1e-23f,  0x1p-149f, -0x1p-126f,
                             2.5f,          -1.5f,  INFINITY, -INFINITY, DefaultNanF() };
    const double doubles[] = { 0.0,
                               -0.0,
                               1e160,
                               -3e155,
                               0x1.fffffffffffffp1023,
                               0x1.0000000000001p0,
                               1e-160,
                               -1e-170,
                               0x1p-1074,
                               -0x1p-1022,
                               2.5,
                               -1.5,
                               INFINITY,
                               -INFINITY,
                               static_cast<double>(DefaultNanF()) };
    const int specials = 15, rare = 3; // the last `rare` entries: infinities and NaN
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 255);
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = 0; c < cols; c++) {
            unsigned char *e = s.bytes.data() + (s.base + r * s.rs + c * s.cs) * OperandSize(kind);
            int x = pick(rng), which = -1;
            if (x < 96) {
                which = x % (specials - rare);
            } else if (x < 98) {
                which = specials - rare + x % rare;
            }
            double v = which < 0 ? mant(rng) : doubles[which];
            if (kind == GemmKind::kFloat) {
                float f = which < 0 ? static_cast<float>(v) : floats[which];
                std::memcpy(e, &f, 4);
            } else {
                std::memcpy(e, &v, 8);
            }
        }
    }
}

struct Shape
{
    int64_t m, n, k;
};

// Runs one product on a path split among `threads` threads (or through the dispatching entry
// point) and on the plain loop and compares the whole C buffer, padding included, byte for byte.
void
CheckProduct(GemmPath path,
             GemmKind kind,
             Shape sh,
             int howA,
             int howB,
             std::mt19937_64 &rng,
             bool dispatch = false,
             int threads = 1,
             bool edge = false)
{
    Strided a = Layout(sh.m, sh.k, howA), b = Layout(sh.k, sh.n, howB);
    auto fill = edge ? FillEdge : FillRandom;
    fill(kind, a, sh.m, sh.k, rng);
    fill(kind, b, sh.k, sh.n, rng);
    int64_t ldc = sh.n + 3;
    std::vector<double> c(static_cast<size_t>(std::max<int64_t>(sh.m * ldc, 1)));
    std::uniform_int_distribution<int> pick(0, 3), start(0, 63);
    const double edges[] = { INFINITY,  -INFINITY,  static_cast<double>(DefaultNanF()),
                             0x1p-1060, -0x1p-1030, 1e300 };
    for (double &x : c) {
        x = pick(rng) == 0 ? -0.0 : pick(rng) == 1 ? 0.0 : std::ldexp(1.0, pick(rng) * 10);
        if (edge) {
            int e = start(rng);
            x = e < 6 ? edges[e] : x;
        }
    }
    std::vector<double> want = c;
    size_t es = OperandSize(kind);
    for (int64_t i = 0; i < sh.m; i++) {
        for (int64_t j = 0; j < sh.n; j++) {
            double sum = want[i * ldc + j];
            for (int64_t p = 0; p < sh.k; p++) {
                sum += RefTerm(kind,
                               a.bytes.data() + (a.base + i * a.rs + p * a.cs) * es,
                               b.bytes.data() + (b.base + p * b.rs + j * b.cs) * es);
            }
            want[i * ldc + j] = sum;
        }
    }
    const ostrel::GemmOperands o{ sh.m,     sh.n, sh.k, a.At(es), a.rs, a.cs,
                                  b.At(es), b.rs, b.cs, c.data(), ldc };
    bool ok = dispatch ? ostrel::GemmAccumulate(kind, o)
                       : ostrel::GemmAccumulateSplit(path, threads, kind, o);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::memcmp(c.data(), want.data(), c.size() * sizeof(double)), 0)
      << "path " << static_cast<int>(path) << " kind " << static_cast<int>(kind) << " m " << sh.m
      << " n " << sh.n << " k " << sh.k << " layouts " << howA << " " << howB << " threads "
      << threads << (dispatch ? " dispatched" : "");
}

const GemmKind kKinds[] = { GemmKind::kDouble,
                            GemmKind::kFloat,
                            GemmKind::kInt32,
                            GemmKind::kUInt32 };

std::vector<GemmPath>
Paths()
{
    std::vector<GemmPath> paths;
    for (GemmPath p : { GemmPath::kPortable, GemmPath::kAvx2, GemmPath::kAvx512 }) {
        if (ostrel::GemmPathAvailable(p)) {
            paths.push_back(p);
        }
    }
    return paths;
}

// Forces the kernel's block sizes while it lives; automatic ones again after.
struct ForcedBlocking
{
    ForcedBlocking(int64_t kc, int64_t mc, int64_t nc) { ostrel::GemmSetBlocking(kc, mc, nc); }
    ~ForcedBlocking() { ostrel::GemmSetBlocking(0, 0, 0); }
};

// The block sizes the shapes of the tests below were chosen to cross.
constexpr int64_t kTestKc = 256, kTestMc = 96, kTestNc = 2048;

} // namespace

TEST(Gemm, MatchesPlainLoopOnRandomShapes)
{
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> small(0, 19), how(0, 3);
    for (GemmPath path : Paths()) {
        for (GemmKind kind : kKinds) {
            for (int trial = 0; trial < 40; trial++) {
                Shape sh{ small(rng), small(rng), small(rng) };
                CheckProduct(path, kind, sh, how(rng), how(rng), rng);
            }
        }
    }
}

// CheckProduct on each shape in turn, each with the next layout pair from `firstLayout` on.
template<size_t N>
void
CheckShapes(GemmPath path,
            GemmKind kind,
            const Shape (&shapes)[N],
            std::mt19937_64 &rng,
            int threads,
            int firstLayout,
            bool edge = false)
{
    int layout = firstLayout;
    for (Shape sh : shapes) {
        CheckProduct(
          path, kind, sh, layout % 4, (layout / 4 + layout) % 4, rng, false, threads, edge);
        layout++;
    }
}

// Shapes that cross the block edges: k beyond one k-block (the running sum carried through C),
// m beyond one block of A, n beyond one panel of B, ragged tiles at every edge, and products
// narrow enough to be computed as their transpose.
TEST(Gemm, MatchesPlainLoopAcrossBlocks)
{
    ForcedBlocking blocking(kTestKc, kTestMc, kTestNc);
    std::mt19937_64 rng(7);
    const Shape shapes[] = { { 1, 1, 600 },    { 97, 13, 257 }, { 200, 9, 513 }, { 5, 2051, 3 },
                             { 101, 37, 300 }, { 7, 1, 1000 },  { 1, 300, 260 }, { 300, 5, 270 } };
    for (GemmPath path : Paths()) {
        for (GemmKind kind : kKinds) {
            CheckShapes(path, kind, shapes, rng, 1, 0);
        }
    }
}

// Split among threads, every element still comes out of one thread with its terms in order:
// shapes that cross k-blocks and the k range of the shared panel of B (the test's copy of the
// kernel shares 64 KiB), more than one panel of B, rows of A that a thread keeps packed from
// one column part to the next, thin and transposed products, and grids that do not divide
// evenly.
TEST(Gemm, SplitMatchesPlainLoop)
{
    ForcedBlocking blocking(kTestKc, kTestMc, kTestNc);
    std::mt19937_64 rng(11);
    const Shape shapes[] = { { 97, 13, 257 },  { 200, 9, 513 }, { 5, 2051, 3 }, { 13, 20, 4200 },
                             { 300, 5, 270 },  { 1, 300, 260 }, { 61, 70, 9 },  { 7, 1, 1000 },
                             { 4, 2060, 300 }, { 100, 8, 1500 } };
    for (GemmPath path : Paths()) {
        for (GemmKind kind : kKinds) {
            for (int threads : { 2, 3, 7 }) {
                CheckShapes(path, kind, shapes, rng, threads, threads);
            }
        }
    }
}

// The sums never depend on the block sizes: k-blocks, blocks of A and panels of B of one tile or
// one term, of sizes that divide nothing, of the caches' choice, and k-blocks longer than the
// integer kernels' split sums hold, all give the plain loop's bytes, on every path, on one
// thread and split.
TEST(Gemm, BlockSizesDoNotChangeSums)
{
    std::mt19937_64 rng(31);
    const int64_t blockings[][3] = { { 1, 1, 1 },        { 7, 13, 9 },       { 64, 24, 40 },
                                     { 300, 500, 3000 }, { 5000, 96, 2048 }, { 0, 0, 0 } };
    const Shape shapes[] = {
        { 97, 13, 257 }, { 5, 70, 600 }, { 61, 70, 9 }, { 13, 20, 4200 }, { 300, 5, 270 }
    };
    for (const auto &bl : blockings) {
        ForcedBlocking blocking(bl[0], bl[1], bl[2]);
        for (GemmPath path : Paths()) {
            for (GemmKind kind : kKinds) {
                for (int threads : { 1, 3 }) {
                    CheckShapes(path, kind, shapes, rng, threads, threads);
                }
            }
        }
    }
}

// Terms at the edges of the operand type: products that overflow to infinity, fall into the
// subnormal range or underflow to a signed zero, infinities and NaN among the operands and in C,
// on every path, on one thread and split, in shapes that cross tiles and k-blocks.
TEST(Gemm, EdgeValuesMatchPlainLoop)
{
    ForcedBlocking blocking(kTestKc, kTestMc, kTestNc);
    std::mt19937_64 rng(29);
    const Shape shapes[] = { { 13, 19, 300 }, { 61, 70, 9 }, { 7, 40, 600 } };
    for (GemmPath path : Paths()) {
        for (GemmKind kind : { GemmKind::kFloat, GemmKind::kDouble }) {
            for (int threads : { 1, 2, 3, 7 }) {
                CheckShapes(path, kind, shapes, rng, threads, threads, true);
            }
        }
    }
}

// The entry point picks the plain loop for dot products and tiny products and the fastest path
// otherwise; the sums are the same either way.
TEST(Gemm, DispatchMatchesPlainLoop)
{
    std::mt19937_64 rng(3);
    const Shape shapes[] = {
        { 1, 1, 1000 }, { 3, 4, 5 }, { 64, 1, 300 }, { 1, 64, 300 }, { 50, 50, 50 }
    };
    for (GemmKind kind : kKinds) {
        int layout = 0;
        for (Shape sh : shapes) {
            CheckProduct(GemmPath::kPortable, kind, sh, layout % 4, (layout + 1) % 4, rng, true);
            layout++;
        }
    }
}

// With no term to add, C keeps its value and sign exactly, and nothing is read from A or B.
TEST(Gemm, EmptyProductsLeaveC)
{
    double c[4] = { -0.0, 1.5, -0.0, 2.0 };
    for (GemmPath path : Paths()) {
        EXPECT_TRUE(ostrel::GemmAccumulateOn(
          path, GemmKind::kDouble, { 2, 2, 0, nullptr, 0, 0, nullptr, 0, 0, c, 2 }));
        EXPECT_TRUE(ostrel::GemmAccumulateOn(
          path, GemmKind::kFloat, { 0, 2, 5, nullptr, 0, 0, nullptr, 0, 0, c, 2 }));
        EXPECT_TRUE(ostrel::GemmAccumulateOn(
          path, GemmKind::kInt32, { 2, 0, 5, nullptr, 0, 0, nullptr, 0, 0, c, 2 }));
    }
    EXPECT_TRUE(std::signbit(c[0]) && std::signbit(c[2]));
    EXPECT_EQ(c[1], 1.5);
    EXPECT_EQ(c[3], 2.0);
}

// A fresh product writes every element of C from +0.0 whatever C held: tiny products, empty
// sums, blocked products on one thread and split among seven.
TEST(Gemm, FreshProductIgnoresC)
{
    std::mt19937_64 rng(23);
    const Shape shapes[] = { { 3, 4, 5 }, { 6, 5, 0 }, { 40, 30, 300 }, { 150, 100, 300 } };
    int saved = ostrel::PoolThreads();
    for (int threads : { 1, 7 }) {
        ostrel::SetPoolThreads(threads);
        for (GemmKind kind : kKinds) {
            for (Shape sh : shapes) {
                Strided a = Layout(sh.m, sh.k, 0), b = Layout(sh.k, sh.n, 1);
                FillRandom(kind, a, sh.m, sh.k, rng);
                FillRandom(kind, b, sh.k, sh.n, rng);
                std::vector<double> c(sh.m * sh.n, NAN), want(sh.m * sh.n, 0.0);
                size_t es = OperandSize(kind);
                for (int64_t i = 0; i < sh.m; i++) {
                    for (int64_t j = 0; j < sh.n; j++) {
                        for (int64_t p = 0; p < sh.k; p++) {
                            want[i * sh.n + j] += RefTerm(kind,
                                                          a.bytes.data() + (i * a.rs + p) * es,
                                                          b.bytes.data() + (p + j * b.cs) * es);
                        }
                    }
                }
                ASSERT_TRUE(ostrel::GemmProduct(
                  kind,
                  { sh.m, sh.n, sh.k, a.At(es), a.rs, 1, b.At(es), 1, b.cs, c.data(), sh.n }));
                EXPECT_EQ(std::memcmp(c.data(), want.data(), c.size() * sizeof(double)), 0)
                  << "kind " << static_cast<int>(kind) << " m " << sh.m << " n " << sh.n << " k "
                  << sh.k << " threads " << threads;
            }
        }
    }
    ostrel::SetPoolThreads(saved);
}

// The integer kinds sum a k-block in integer lanes only while C holds integers small enough for
// every double addition to be exact; a C holding fractions, huge values or NaN takes the
// term-by-term sums, which round.
TEST(Gemm, IntegerKindsWithInexactC)
{
    const int64_t m = 7, n = 9, k = 300;
    std::vector<int32_t> a(m * k), b(k * n);
    std::mt19937_64 rng(17);
    for (int32_t &x : a) {
        x = static_cast<int32_t>(rng());
    }
    for (int32_t &x : b) {
        x = static_cast<int32_t>(rng());
    }
    const double starts[] = { 0.5, -3.25, 0x1p53, -0x1p60, 0x1p52 + 1.0, 1e300, NAN };
    for (GemmPath path : Paths()) {
        for (GemmKind kind : { GemmKind::kInt32, GemmKind::kUInt32 }) {
            for (double start : starts) {
                std::vector<double> c(m * n, 1.0), want;
                c[(m - 1) * n + 2] = start; // one element in the tile of the last rows
                want = c;
                for (int64_t i = 0; i < m; i++) {
                    for (int64_t j = 0; j < n; j++) {
                        double sum = want[i * n + j];
                        for (int64_t p = 0; p < k; p++) {
                            sum += RefTerm(kind, &a[i * k + p], &b[p * n + j]);
                        }
                        want[i * n + j] = sum;
                    }
                }
                ASSERT_TRUE(ostrel::GemmAccumulateOn(
                  path, kind, { m, n, k, a.data(), k, 1, b.data(), n, 1, c.data(), n }));
                EXPECT_EQ(std::memcmp(c.data(), want.data(), c.size() * sizeof(double)), 0)
                  << "path " << static_cast<int>(path) << " kind " << static_cast<int>(kind)
                  << " start " << start;
            }
        }
    }
}

// The signs of zero sums follow IEEE addition: -0 + -0 stays -0, -0 + +0 is +0.
TEST(Gemm, SignedZeroSums)
{
    double a[2] = { -0.0, 1.0 };
    for (GemmPath path : Paths()) {
        double c[2] = { -0.0, 0.0 };
        // c0 = -0 + (-0*1) + (1*-0) = -0; c1 = +0 + (-0) + (-0) = +0.
        double bb[4] = { 1.0, 1.0, -0.0, -0.0 };
        ASSERT_TRUE(
          ostrel::GemmAccumulateOn(path, GemmKind::kDouble, { 1, 2, 2, a, 2, 1, bb, 2, 1, c, 2 }));
        EXPECT_TRUE(std::signbit(c[0]));
        EXPECT_FALSE(std::signbit(c[1]));
    }
}

// expr_direct.cpp --
//
//	ostrel::expr statements whose last step is written straight into the destination, and the
//	sums of products with a vector and of sum(...) and mean(...), whose result elements are
//	summed side by side and shared among the pool's threads. Each is compared byte for byte
//	with the plain element walk (every term added in order to its element, from 0.0) at 1, 2, 3
//	and 7 threads, on data holding NaN, zeros of both signs, infinities and subnormals; the
//	destination's other elements must stay as they were, and a destination read on the right
//	is read as it was before the statement.

#include "fixture.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const int kThreadCounts[] = { 1, 2, 3, 7 };

// Rows and columns enough to keep seven threads busy.
constexpr int kRows = 1900, kCols = 1000;

class ExprDirect : public ThreadsTest
{
  protected:
    // A registered double tensor of the shape holding the values (repeated as needed).
    Tensor *Named(const std::string &name, const std::vector<int> &dims, int type = TENSOR_DOUBLE)
    {
        std::string size;
        for (int d : dims) {
            size += std::to_string(d) + " ";
        }
        EXPECT_EQ(Eval("ostrel::create " + name + " -type " + ostrel::kTypeFacts[type].name +
                       " -size {" + size + "}"),
                  name);
        return Ostrel_Lookup(interp, name.c_str());
    }

    // Values with the edges among them.
    std::vector<double> Values(int64_t count, unsigned seed)
    {
        const double inf = std::numeric_limits<double>::infinity();
        std::vector<double> edges = { 0.0,    -0.0,    inf,    -inf,   std::nan(""),
                                      5e-324, -5e-324, 1e308,  -1e308, 2.5,
                                      -0.0,   -0.0,    1e-310, 3.0,    -7.0 };
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<double> v(static_cast<size_t>(count));
        for (size_t i = 0; i < v.size(); i++) {
            // Mostly plain values, so that most sums stay finite; edges here and there.
            v[i] = rng() % 97 == 0 ? edges[rng() % edges.size()] : std::ldexp(u(rng), rng() % 40);
        }
        return v;
    }

    static void Put(Tensor *t, const std::vector<double> &v)
    {
        std::memcpy(t->data, v.data(), v.size() * sizeof(double));
    }

    // The first double element whose bits differ, -1 for none. Where two NaN meet in one
    // operation, which of them comes out is the order the instruction takes its operands in,
    // which the compiler chooses (and the product kernel's tiles differ in): any NaN matches
    // any NaN. Every other element, zeros' signs and infinities included, matches bit for bit.
    static int64_t FirstDifference(const std::vector<unsigned char> &got,
                                   const std::vector<unsigned char> &want)
    {
        for (size_t k = 0; k + 8 <= got.size(); k += 8) {
            double g, w;
            std::memcpy(&g, &got[k], 8);
            std::memcpy(&w, &want[k], 8);
            if (std::memcmp(&g, &w, 8) != 0 && !(std::isnan(g) && std::isnan(w))) {
                return static_cast<int64_t>(k / 8);
            }
        }
        return -1;
    }

    // Runs the statement at every thread count from the same starting block of dest, and
    // expects the bytes that want holds.
    void ExpectAtEveryCount(const std::string &statement,
                            Tensor *dest,
                            const std::vector<unsigned char> &start,
                            const std::vector<unsigned char> &want)
    {
        for (int n : kThreadCounts) {
            Threads(n);
            std::memcpy(dest->data, start.data(), start.size());
            ASSERT_EQ(Eval("ostrel::expr {" + statement + "}"), "") << statement;
            ASSERT_EQ(FirstDifference(ElementBytes(dest), want), -1)
              << statement << " at " << n << " threads";
        }
    }
};

TEST_F(ExprDirect, OuterProductsGoStraightIntoEveryAffineSection)
{
    const int m = kRows, n = kCols;
    Tensor *u = Named("u", { m });
    Tensor *v = Named("v", { n });
    const std::vector<double> uv = Values(m, 1), vv = Values(n, 2);
    Put(u, uv);
    Put(v, vv);
    // Destinations with room around the section, filled with a pattern that must survive.
    struct Case
    {
        std::string statement;
        int rows, cols;           // of the destination
        int r0, rstep, c0, cstep; // where u(i) * v(j) lands: row r0 + i*rstep, ...
        bool transposed;          // rows of the destination run over j
    } cases[] = {
        { "C(i,j) = u(i)*v(j)", m, n, 0, 1, 0, 1, false },
        { "C(i=2:1901, j=1998:0:-2) = u(i)*v(j)", m + 3, 2 * n + 1, 2, 1, 1998, -2, false },
        { "C(j,i) = u(i)*v(j)", n, m, 0, 1, 0, 1, true },
        { "C(j=0:1998:2, i=end:4:-1) = u(i)*v(j)", 2 * n, m + 4, m + 3, -1, 0, 2, true },
    };
    for (const Case &c : cases) {
        Tensor *dest = Named("C", { c.rows, c.cols });
        std::vector<double> start(size_t(c.rows) * c.cols);
        for (size_t k = 0; k < start.size(); k++) {
            start[k] = -1000.0 - static_cast<double>(k);
        }
        std::vector<double> want = start;
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < n; j++) {
                int64_t at = c.transposed
                               ? int64_t(c.c0 + j * c.cstep) * c.cols + (c.r0 + i * c.rstep)
                               : int64_t(c.r0 + i * c.rstep) * c.cols + (c.c0 + j * c.cstep);
                want[size_t(at)] = 0.0 + uv[size_t(i)] * vv[size_t(j)];
            }
        }
        Put(dest, start);
        std::vector<unsigned char> startBytes = ElementBytes(dest);
        Put(dest, want);
        std::vector<unsigned char> wantBytes = ElementBytes(dest);
        ExpectAtEveryCount(c.statement, dest, startBytes, wantBytes);
        ASSERT_EQ(Eval("rename C {}"), "");
    }
}

TEST_F(ExprDirect, MatrixProductsGoStraightIntoSections)
{
    // Rows of the destination apart from the product's, transposed, and a stepped section.
    const int m = 120, k = 70, n = 90;
    Tensor *a = Named("A", { m, k });
    Tensor *b = Named("B", { k, n });
    const std::vector<double> av = Values(int64_t(m) * k, 11), bv = Values(int64_t(k) * n, 12);
    Put(a, av);
    Put(b, bv);
    auto product = [&](int i, int j) {
        double s = 0.0;
        for (int p = 0; p < k; p++) {
            s += av[size_t(i) * k + p] * bv[size_t(p) * n + j];
        }
        return s;
    };
    struct Case
    {
        std::string statement;
        int rows, cols;
        std::function<int64_t(int, int)> at; // destination element of product element (i, j)
    } cases[] = {
        { "C(i=3:122, j=5:94) = A(i,p)*B(p,j)",
          m + 5,
          n + 7,
          [&](int i, int j) { return int64_t(i + 3) * (n + 7) + j + 5; } },
        { "C(j, i=end:0:-1) = A(i,p)*B(p,j)",
          n,
          m,
          [&](int i, int j) { return int64_t(j) * m + (m - 1 - i); } },
        { "C(i=0:238:2, j) = A(i,p)*B(p,j)",
          2 * m,
          n,
          [&](int i, int j) { return int64_t(2 * i) * n + j; } },
    };
    for (const Case &c : cases) {
        Tensor *dest = Named("C", { c.rows, c.cols });
        std::vector<double> start(size_t(c.rows) * c.cols, 0.5);
        std::vector<double> want = start;
        for (int i = 0; i < m; i++) {
            for (int j = 0; j < n; j++) {
                want[size_t(c.at(i, j))] = product(i, j);
            }
        }
        Put(dest, want);
        std::vector<unsigned char> wantBytes = ElementBytes(dest);
        Put(dest, start);
        ExpectAtEveryCount(c.statement, dest, ElementBytes(dest), wantBytes);
        ASSERT_EQ(Eval("rename C {}"), "");
    }
}

TEST_F(ExprDirect, ADestinationReadOnTheRightIsReadAsItWas)
{
    // v(i) = M(i,j) * v(j) and C(i,k) = C(i,j) * B(j,k): the product of the old values.
    const int n = 300;
    Tensor *mt = Named("M", { n, n });
    Tensor *v = Named("v", { n });
    const std::vector<double> mv = Values(int64_t(n) * n, 3), vv = Values(n, 4);
    Put(mt, mv);
    Put(v, vv);
    std::vector<double> want(n);
    for (int i = 0; i < n; i++) {
        double acc = 0.0;
        for (int j = 0; j < n; j++) {
            acc += mv[size_t(i) * n + j] * vv[size_t(j)];
        }
        want[size_t(i)] = acc;
    }
    Put(v, want);
    std::vector<unsigned char> wantBytes = ElementBytes(v);
    Put(v, vv);
    ExpectAtEveryCount("v(i) = M(i,j)*v(j)", v, ElementBytes(v), wantBytes);

    // A square matrix times itself, into itself.
    std::vector<double> sq(size_t(n) * n);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < n; k++) {
            double acc = 0.0;
            for (int j = 0; j < n; j++) {
                acc += mv[size_t(i) * n + j] * mv[size_t(j) * n + k];
            }
            sq[size_t(i) * n + k] = acc;
        }
    }
    Put(mt, sq);
    wantBytes = ElementBytes(mt);
    Put(mt, mv);
    ExpectAtEveryCount("M(i,k) = M(i,j)*M(j,k)", mt, ElementBytes(mt), wantBytes);
}

TEST_F(ExprDirect, DestinationsOfOtherTypesAndOperatorsStoreAsBefore)
{
    // Through the temporary: each element converted on store, or combined with the old one.
    Tensor *u = Named("u", { 40 });
    Tensor *v = Named("v", { 30 });
    const std::vector<double> uv = Values(40, 5), vv = Values(30, 6);
    Put(u, uv);
    Put(v, vv);
    for (int type = TENSOR_FLOAT; type <= TENSOR_UNSIGNED; type++) {
        Tensor *c = Named("C", { 40, 30 }, type);
        Tensor *want = Make(type, { 40, 30 });
        for (int i = 0; i < 40; i++) {
            for (int j = 0; j < 30; j++) {
                Ostrel_SetElemValue(static_cast<char *>(want->data) +
                                      (i * 30 + j) * Ostrel_ElemSize(type),
                                    type,
                                    0.0 + uv[size_t(i)] * vv[size_t(j)]);
            }
        }
        ASSERT_EQ(Eval("ostrel::expr {C(i,j) = u(i)*v(j)}"), "");
        EXPECT_TRUE(ElementBytes(c) == ElementBytes(want)) << "type " << type;
        ASSERT_EQ(Eval("rename C {}"), "");
    }
    Tensor *c = Named("C", { 40, 30 });
    std::vector<double> start = Values(1200, 7), want(1200);
    for (int i = 0; i < 40; i++) {
        for (int j = 0; j < 30; j++) {
            want[size_t(i) * 30 + j] =
              start[size_t(i) * 30 + j] - (0.0 + uv[size_t(i)] * vv[size_t(j)]);
        }
    }
    Put(c, want);
    std::vector<unsigned char> wantBytes = ElementBytes(c);
    Put(c, start);
    ExpectAtEveryCount("C(i,j) -= u(i)*v(j)", c, ElementBytes(c), wantBytes);
}

TEST_F(ExprDirect, RowAndColumnSumsAddEachElementsTermsInOrder)
{
    const int m = kRows, k = kCols;
    Tensor *a = Named("A", { m, k });
    Tensor *t3 = Named("T", { 100, 19, 1000 });
    Named("o", { k });
    Named("p", { m });
    ASSERT_EQ(Eval("o = scalar 1; p = scalar 1"), "");
    const std::vector<double> av = Values(int64_t(m) * k, 8), tv = Values(100 * 19 * 1000, 9);
    Put(a, av);
    Put(t3, tv);
    auto at = [&](int i, int j) { return av[size_t(i) * k + j]; };
    auto at3 = [&](int x, int y, int z) { return tv[(size_t(x) * 19 + y) * 1000 + z]; };
    // The plain walk of each statement: its result elements, each summed in order from 0.0.
    struct Case
    {
        std::string statement;
        std::string dest;
        int count;
        std::function<double(int)> element;
    } cases[] = {
        { "r(i) = A(i,j)*o(j)",
          "r",
          m,
          [&](int i) {
              double s = 0.0;
              for (int j = 0; j < k; j++) {
                  s += at(i, j) * 1.0;
              }
              return s;
          } },
        { "r(i) = sum(j: A(i,j))",
          "r",
          m,
          [&](int i) {
              double s = 0.0;
              for (int j = 0; j < k; j++) {
                  s += at(i, j);
              }
              return s;
          } },
        { "r(i) = mean(j: A(i,j))",
          "r",
          m,
          [&](int i) {
              double s = 0.0;
              for (int j = 0; j < k; j++) {
                  s += at(i, j);
              }
              return s / k;
          } },
        { "c(j) = A(i,j)*p(i)",
          "c",
          k,
          [&](int j) {
              double s = 0.0;
              for (int i = 0; i < m; i++) {
                  s += at(i, j) * 1.0;
              }
              return s;
          } },
        { "c(j) = p(i)*A(i,j)",
          "c",
          k,
          [&](int j) {
              double s = 0.0;
              for (int i = 0; i < m; i++) {
                  s += 1.0 * at(i, j);
              }
              return s;
          } },
        { "c(j) = sum(i: A(i,j))",
          "c",
          k,
          [&](int j) {
              double s = 0.0;
              for (int i = 0; i < m; i++) {
                  s += at(i, j);
              }
              return s;
          } },
        { "s(i) = sum(j: A(i=0:end:2, j=5:end:3))",
          "s",
          m / 2,
          [&](int i) {
              double s = 0.0;
              for (int j = 5; j < k; j += 3) {
                  s += at(2 * i, j);
              }
              return s;
          } },
        // Two labels, the last fastest; and sums along a middle index, elements side by side.
        { "q(y) = sum(x,z: T(x,y,z))",
          "q",
          19,
          [&](int y) {
              double s = 0.0;
              for (int x = 0; x < 100; x++) {
                  for (int z = 0; z < 1000; z++) {
                      s += at3(x, y, z);
                  }
              }
              return s;
          } },
        { "w(x,z) = sum(y: T(x,y,z))",
          "w",
          100 * 1000,
          [&](int e) {
              double s = 0.0;
              for (int y = 0; y < 19; y++) {
                  s += at3(e / 1000, y, e % 1000);
              }
              return s;
          } },
    };
    for (const Case &c : cases) {
        Tensor *dest = c.dest == "w" ? Named(c.dest, { 100, 1000 }) : Named(c.dest, { c.count });
        std::vector<double> want(size_t(c.count));
        for (int e = 0; e < c.count; e++) {
            want[size_t(e)] = c.element(e);
        }
        Put(dest, want);
        std::vector<unsigned char> wantBytes = ElementBytes(dest);
        std::vector<double> start(size_t(c.count), 42.0);
        Put(dest, start);
        ExpectAtEveryCount(c.statement, dest, ElementBytes(dest), wantBytes);
        ASSERT_EQ(Eval("rename " + c.dest + " {}"), "");
    }
}

} // namespace

// Element-by-element sums, differences and scalings written straight into the destination,
// against the same right-hand side in parentheses, which goes through a temporary and the
// store. A destination read on the right, a zero divisor, other element types and other
// operators keep the temporary; each must still give what it gave.
TEST_F(ExprDirect, SumsAndScalingsWriteWhatTheTemporaryWould)
{
    const int m = 130, n = 70;
    Tensor *a = Named("A", { m, n });
    Tensor *b = Named("B", { m, n });
    Tensor *t = Named("T", { n, m });
    Tensor *f = Named("F", { m, n }, TENSOR_FLOAT);
    Tensor *u = Named("u", { m });
    Tensor *v = Named("v", { n });
    Tensor *s = Named("S", { n, n });
    Tensor *r = Named("R", { n, n });
    const std::vector<double> av = Values(int64_t(m) * n, 21), bv = Values(int64_t(m) * n, 22);
    Put(a, av);
    Put(b, bv);
    Put(t, Values(int64_t(m) * n, 23));
    Put(u, Values(m, 24));
    Put(v, Values(n, 25));
    Put(r, Values(int64_t(n) * n, 26));
    std::vector<double> fv = Values(int64_t(m) * n, 27);
    for (size_t k = 0; k < fv.size(); k++) {
        static_cast<float *>(f->data)[k] = static_cast<float>(fv[k]);
    }
    const std::vector<double> sv = Values(int64_t(n) * n, 28);

    struct Case
    {
        std::string dest, lhs, rhs;
        std::vector<int> dims; // of the destination; empty: S itself
        int type;
    };
    std::vector<Case> cases = {
        { "C", "C(i,j) =", "A(i,j) + B(i,j)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "A(i,j) - T(j,i)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(j,i) =", "A(i,j) + B(i,j)", { n, m }, TENSOR_DOUBLE },
        { "C", "C(j,i) =", "sum(i,j: T(j,i))*1e-300 + B(i,j)", { n, m }, TENSOR_DOUBLE },
        { "C", "C(i=2:131, j=end:1:-1) =", "A(i,j) * 2.5", { m + 3, n + 1 }, TENSOR_DOUBLE },
        { "C", "C(i=0:end:2, j) =", "3 - A(i,j)", { 2 * m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "1/A(i,j)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "A(i,j)/0", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "A(i,j)/-0.0", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "A(i,j) + B(i,j) - F(i,j)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "-A(i,j) + 2*B(i,j)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "2*u(i)*v(j)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) =", "u(i)*v(j)*-1.5", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) +=", "A(i,j) + B(i,j)", { m, n }, TENSOR_DOUBLE },
        { "C", "C(i,j) *=", "A(i,j) * 3", { m, n }, TENSOR_DOUBLE },
        // The destination read on the right, transposed or shifted.
        { "S", "S(i,j) =", "S(j,i) + R(i,j)", {}, TENSOR_DOUBLE },
        { "S", "S(i,j) =", "R(i,j) - S(j,i)", {}, TENSOR_DOUBLE },
        { "S", "S(i,j) =", "2*S(j,i)", {}, TENSOR_DOUBLE },
        { "S", "S(i=1:69, j) =", "S(i=0:68, j) + 1", {}, TENSOR_DOUBLE },
        { "S", "S(i,j) =", "R(i,j) + S(j,k)*R(k,i)*0", {}, TENSOR_DOUBLE },
    };
    for (int type = TENSOR_FLOAT; type <= TENSOR_UNSIGNED; type++) {
        cases.push_back({ "C", "C(i,j) =", "A(i,j) + B(i,j)", { m, n }, type });
        cases.push_back({ "C", "C(j,i) =", "A(i,j) * 3", { n, m }, type });
    }
    for (const Case &c : cases) {
        Threads(1);
        Tensor *dest = c.dims.empty() ? s : Named(c.dest, c.dims, c.type);
        if (dest == s) {
            Put(s, sv);
        } else {
            std::vector<double> start(Ostrel_NElements(dest));
            for (size_t k = 0; k < start.size(); k++) {
                start[k] = 7.0 - static_cast<double>(k % 1000);
            }
            Fill(dest, start);
        }
        const std::vector<unsigned char> startBytes = ElementBytes(dest);
        ASSERT_EQ(Eval("ostrel::expr {" + c.lhs + " (" + c.rhs + ")}"), "") << c.rhs;
        const std::vector<unsigned char> wantBytes = ElementBytes(dest);
        const std::string statement = c.lhs + " " + c.rhs;
        if (c.type == TENSOR_DOUBLE) {
            ExpectAtEveryCount(statement, dest, startBytes, wantBytes);
        } else {
            std::memcpy(dest->data, startBytes.data(), startBytes.size());
            ASSERT_EQ(Eval("ostrel::expr {" + statement + "}"), "");
            EXPECT_TRUE(ElementBytes(dest) == wantBytes) << statement << " type " << c.type;
        }
        if (dest != s) {
            ASSERT_EQ(Eval("rename C {}"), "");
        }
    }

    // Anchors for the reference: the plain sum element by element, and a destination read
    // transposed on the right is read as it was.
    Tensor *dest = Named("C", { m, n });
    ASSERT_EQ(Eval("ostrel::expr {C(i,j) = A(i,j) + B(i,j)}"), "");
    std::vector<double> want(av.size());
    for (size_t k = 0; k < want.size(); k++) {
        want[k] = av[k] + bv[k];
    }
    std::vector<unsigned char> got = ElementBytes(dest);
    Put(dest, want);
    EXPECT_EQ(FirstDifference(got, ElementBytes(dest)), -1);
    Put(s, sv);
    ASSERT_EQ(Eval("ostrel::expr {S(i,j) = 2*S(j,i)}"), "");
    got = ElementBytes(s);
    std::vector<double> twice(sv.size());
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            twice[size_t(i) * n + j] = 2 * sv[size_t(j) * n + i];
        }
    }
    Put(s, twice);
    EXPECT_EQ(FirstDifference(got, ElementBytes(s)), -1);

    // Large enough to be cut among the threads, along the rows or the reversed columns.
    {
        const int rows = kRows, cols = kCols;
        Tensor *p = Named("P", { rows, cols });
        Tensor *q = Named("Q", { cols, rows });
        Tensor *g = Named("G", { rows, cols });
        const std::vector<double> pv = Values(int64_t(rows) * cols, 31),
                                  qv = Values(int64_t(rows) * cols, 32);
        Put(p, pv);
        Put(q, qv);
        std::vector<double> start(pv.size(), -3.0), diff(pv.size()), scaled(pv.size());
        for (int i = 0; i < rows; i++) {
            for (int j = 0; j < cols; j++) {
                diff[size_t(i) * cols + j] = pv[size_t(i) * cols + j] - qv[size_t(j) * rows + i];
                scaled[size_t(i) * cols + (cols - 1 - j)] = pv[size_t(i) * cols + j] * 0.75;
            }
        }
        Put(g, start);
        const std::vector<unsigned char> startBytes = ElementBytes(g);
        Put(g, diff);
        const std::vector<unsigned char> diffBytes = ElementBytes(g);
        Put(g, scaled);
        const std::vector<unsigned char> scaledBytes = ElementBytes(g);
        ExpectAtEveryCount("G(i,j) = P(i,j) - Q(j,i)", g, startBytes, diffBytes);
        ExpectAtEveryCount("G(i,j) = (P(i,j) - Q(j,i))", g, startBytes, diffBytes);
        ExpectAtEveryCount("G(i, j=end:0:-1) = P(i,j)*0.75", g, startBytes, scaledBytes);
        Threads(1);
        ASSERT_EQ(Eval("rename P {}; rename Q {}; rename G {}"), "");
    }

    // Refusals: the same message as through the temporary, the destination untouched.
    Put(dest, want);
    const std::vector<unsigned char> before = ElementBytes(dest);
    for (const char *rhs : { "A(i,j) + B(j,k)", "A(i,j) + T(i,j)", "A(i,j) + u(i)" }) {
        std::string plain = Eval(std::string("ostrel::expr {C(i,j) = (") + rhs + ")}");
        EXPECT_EQ(Eval(std::string("ostrel::expr {C(i,j) = ") + rhs + "}"), plain) << rhs;
        EXPECT_NE(plain.find("error: "), std::string::npos) << rhs;
    }
    for (const char *lhs : { "C(i,k)", "C(j,i)", "C(i=0:end:2,j)", "Nothere(i,j)" }) {
        std::string plain = Eval(std::string("ostrel::expr {") + lhs + " = (A(i,j) - B(i,j))}");
        EXPECT_EQ(Eval(std::string("ostrel::expr {") + lhs + " = A(i,j) - B(i,j)}"), plain) << lhs;
        EXPECT_NE(plain.find("error: "), std::string::npos) << lhs;
    }
    // A product too large for a temporary is refused as such before the destination's checks.
    Named("L", { 70000 });
    for (const char *rhs : { "L(i)*L(j)", "u(i)*L(j)*L(k)" }) {
        EXPECT_EQ(Eval(std::string("ostrel::expr {C(i,j) = ") + rhs + "}"),
                  "error: Statement too large to compute")
          << rhs;
    }
    EXPECT_TRUE(ElementBytes(dest) == before);
}

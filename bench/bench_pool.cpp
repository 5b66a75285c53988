// bench_pool.cpp --
//
//	Products on the worker pool beside OpenBLAS with the same number of threads, the speed-up
//	from one thread to all, and the single-thread kernels of the other element types, the bare
//	float tile step, the long thin product and the transposing store beside their same-run
//	baselines.

#include "bench.hpp"

#include "ostrel.h"

#include <sched.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#ifdef OSTREL_HAVE_OPENBLAS
#include <cblas.h>
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A registered tensor of random elements (small integers for the integer types, so that the
// products stay in range).
Tensor *
NewTensor(Tcl_Interp *interp, const char *name, const char *type, std::vector<int> dims)
{
    Tensor *t = bench::Create(interp, name, type, dims);
    std::mt19937 rng(static_cast<unsigned>(dims.size() * 7 + dims[0]));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> small(-100, 100);
    int esize = Ostrel_ElemSize(t->type);
    bool integral = t->type != TENSOR_DOUBLE && t->type != TENSOR_FLOAT;
    for (int e = 0; e < Ostrel_NElements(t); e++) {
        double v = integral ? small(rng) : u(rng);
        Ostrel_SetElemValue(static_cast<char *>(t->data) + e * esize, t->type, v);
    }
    return t;
}

#ifdef OSTREL_HAVE_OPENBLAS
// Best time of C = A B for row-major doubles, m x k times k x n, into one C reused by every
// run, or (fresh) into a block allocated for each run as multensor allocates its result: a
// large block comes from fresh pages each time, and writing it first costs a page fault per page.
double
TimeDgemm(const Tensor *a, const Tensor *b, int m, int n, int k, int reps, bool fresh = false)
{
    std::vector<double> reused(fresh ? 0 : static_cast<size_t>(m) * n);
    return bench::Best(
      [&] {
          double *c =
            fresh
              ? reinterpret_cast<double *>(Tcl_Alloc(static_cast<unsigned>(sizeof(double) * m * n)))
              : reused.data();
          cblas_dgemm(CblasRowMajor,
                      CblasNoTrans,
                      CblasNoTrans,
                      m,
                      n,
                      k,
                      1.0,
                      static_cast<const double *>(a->data),
                      k,
                      static_cast<const double *>(b->data),
                      n,
                      0.0,
                      c,
                      n);
          if (fresh) {
              Tcl_Free(reinterpret_cast<char *>(c));
          }
      },
      reps);
}
#endif

#if defined(__x86_64__)
// The bare instruction sequences of the AVX2 product tile (6 x 8 doubles of C in registers, one
// k step: a packed row of B, six broadcast values of A, a multiply and a separate add per four
// lanes), run over operands that stay in the first-level cache: what bounds the float kernel
// on this processor, without the packing and the caches around it. The float step multiplies
// four lanes in single precision and widens the products to double before the add.
#define BENCH_AVX2 __attribute__((target("avx2"), noinline))

// One k step of one tile row: the double kind multiplies in double, the float kind in single
// precision four lanes at a time and widens each product to double; a separate add follows.
template<typename T>
__attribute__((target("avx2"), always_inline)) inline void
TileRow(const T *a, const T *bp, __m256d &lo, __m256d &hi)
{
    if constexpr (std::is_same_v<T, double>) {
        __m256d x = _mm256_broadcast_sd(a);
        lo = _mm256_add_pd(lo, _mm256_mul_pd(x, _mm256_loadu_pd(bp)));
        hi = _mm256_add_pd(hi, _mm256_mul_pd(x, _mm256_loadu_pd(bp + 4)));
    } else {
        __m128 x = _mm_broadcast_ss(a);
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm_mul_ps(x, _mm_loadu_ps(bp))));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm_mul_ps(x, _mm_loadu_ps(bp + 4))));
    }
}

template<typename T>
BENCH_AVX2 void
Tile(int64_t kc, const T *ap, const T *bp, double *c)
{
    __m256d l0 = _mm256_loadu_pd(c), h0 = _mm256_loadu_pd(c + 4), l1 = _mm256_loadu_pd(c + 8);
    __m256d h1 = _mm256_loadu_pd(c + 12), l2 = _mm256_loadu_pd(c + 16);
    __m256d h2 = _mm256_loadu_pd(c + 20), l3 = _mm256_loadu_pd(c + 24);
    __m256d h3 = _mm256_loadu_pd(c + 28), l4 = _mm256_loadu_pd(c + 32);
    __m256d h4 = _mm256_loadu_pd(c + 36), l5 = _mm256_loadu_pd(c + 40);
    __m256d h5 = _mm256_loadu_pd(c + 44);
    for (int64_t p = 0; p < kc; p++, ap += 6, bp += 8) {
        TileRow(ap, bp, l0, h0);
        TileRow(ap + 1, bp, l1, h1);
        TileRow(ap + 2, bp, l2, h2);
        TileRow(ap + 3, bp, l3, h3);
        TileRow(ap + 4, bp, l4, h4);
        TileRow(ap + 5, bp, l5, h5);
    }
    _mm256_storeu_pd(c, l0), _mm256_storeu_pd(c + 4, h0), _mm256_storeu_pd(c + 8, l1);
    _mm256_storeu_pd(c + 12, h1), _mm256_storeu_pd(c + 16, l2), _mm256_storeu_pd(c + 20, h2);
    _mm256_storeu_pd(c + 24, l3), _mm256_storeu_pd(c + 28, h3), _mm256_storeu_pd(c + 32, l4);
    _mm256_storeu_pd(c + 36, h4), _mm256_storeu_pd(c + 40, l5), _mm256_storeu_pd(c + 44, h5);
}

// Prints the float tile's time per k step beside the double tile's.
void
TileBound()
{
    if (!__builtin_cpu_supports("avx2")) {
        return;
    }
    const int64_t kc = 256, reps = 4000;
    std::vector<double> ad(6 * kc), bd(8 * kc), c(48, 0.0);
    std::vector<float> af(6 * kc), bf(8 * kc);
    for (int64_t i = 0; i < 8 * kc; i++) {
        bd[i] = bf[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
        if (i < 6 * kc) {
            ad[i] = af[i] = static_cast<float>(i % 5) * 0.125f - 0.25f;
        }
    }
    double d = bench::Best([&] {
        for (int64_t r = 0; r < reps; r++) {
            Tile<double>(kc, ad.data(), bd.data(), c.data());
        }
    });
    double f = bench::Best([&] {
        for (int64_t r = 0; r < reps; r++) {
            Tile<float>(kc, af.data(), bf.data(), c.data());
        }
    });
    bench::Keep(c.data());
    bench::Report(
      "bare float tile step (cache-resident), 1 thread", f, "bare double tile step", d, 1.15);
}
#endif

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int all = bench::Processors();
    std::printf("processors: %d (ostrel::threads and OpenBLAS set per line)\n", all);

#ifdef OSTREL_HAVE_OPENBLAS
    // Square double products with all processors and with two, against dgemm on as many.
    for (int n : { 1024, 2048 }) {
        Tensor *a = NewTensor(interp, "A", "double", { n, n });
        Tensor *b = NewTensor(interp, "B", "double", { n, n });
        NewTensor(interp, "C", "double", { n, n });
        int reps = n == 1024 ? 7 : 3;
        for (int threads : { all, 2 }) {
            bench::Threads(interp, threads);
            double ours = bench::TimeMultiply(interp, a, b, reps);
            double blas = TimeDgemm(a, b, n, n, n, reps);
            std::string what = "multensor " + std::to_string(n) + "^2 double, " +
                               std::to_string(threads) + " threads";
            std::string base = "dgemm " + std::to_string(threads) + " threads";
            bench::Report(what.c_str(), ours, base.c_str(), blas, 1.2);
            // The command, whose product goes straight into the target C.
            double cmd = bench::TimeScript(interp, "C = multensor A B {1 0}", reps);
            std::string command = "C = multensor A B " + std::to_string(n) + "^2, " +
                                  std::to_string(threads) + " threads";
            bench::Report(command.c_str(), cmd, base.c_str(), blas, 1.2);
            if (threads == 2) {
                // The same product against dgemm writing a fresh result block, as multensor does.
                double fresh = TimeDgemm(a, b, n, n, n, reps, true);
                base += ", fresh C";
                bench::Report(what.c_str(), ours, base.c_str(), fresh, 1.2);
            }
        }
        if (n == 2048) {
            bench::Threads(interp, all);
            double ex = bench::TimeScript(interp, "ostrel::expr {C(i,k) = A(i,j)*B(j,k)}", reps);
            double blas = TimeDgemm(a, b, n, n, n, reps);
            std::string what =
              "expr C(i,k) = A(i,j)*B(j,k) 2048^2, " + std::to_string(all) + " thr";
            std::string base = "dgemm " + std::to_string(all) + " threads";
            bench::Report(what.c_str(), ex, base.c_str(), blas, 1.25);
            bench::Threads(interp, 1);
            double one = bench::TimeMultiply(interp, a, b, 2);
            bench::Report("multensor 2048^2 double, 1 thread",
                          one,
                          "dgemm 1 thread",
                          TimeDgemm(a, b, n, n, n, 2),
                          1.2);
            bench::Threads(interp, all);
            double many = bench::TimeMultiply(interp, a, b, reps);
            double want = 0.7 * std::min(all, 8);
            std::printf("speed-up of multensor 2048^2 double, 1 -> %d threads: %.2f (target >= "
                        "%.2f)%s\n",
                        all,
                        one / many,
                        want,
                        one / many >= want ? "" : "  BELOW TARGET");
        }
        bench::Eval(interp, "rename A {}; rename B {}; rename C {}");
    }
#endif

    // Single-thread kernels of the other element types against the double one.
    bench::Threads(interp, 1);
    {
        const int n = 1024;
        Tensor *a = NewTensor(interp, "A", "double", { n, n });
        Tensor *b = NewTensor(interp, "B", "double", { n, n });
        double dbl = bench::TimeMultiply(interp, a, b, 5);
        const struct
        {
            const char *type;
            double target;
        } kinds[] = { { "float", 1.15 }, { "int", 1.5 }, { "unsigned", 1.5 } };
        for (const auto &kind : kinds) {
            Tensor *x = NewTensor(interp, "X", kind.type, { n, n });
            Tensor *y = NewTensor(interp, "Y", kind.type, { n, n });
            double t = bench::TimeMultiply(interp, x, y, 5);
            std::string what = std::string("multensor 1024^2 ") + kind.type + ", 1 thread";
            bench::Report(what.c_str(), t, "multensor double", dbl, kind.target);
            bench::Eval(interp, "rename X {}; rename Y {}");
        }
        bench::Eval(interp, "rename A {}; rename B {}");
    }
#if defined(__x86_64__)
    TileBound();
#endif

#ifdef OSTREL_HAVE_OPENBLAS
    // A long thin product: 128 x 16384 by 16384 x 128, through two summed names.
    {
        const int n = 128;
        Tensor *a = NewTensor(interp, "A", "double", { n, n, n });
        Tensor *b = NewTensor(interp, "B", "double", { n, n, n });
        NewTensor(interp, "T", "double", { n, n });
        double ex = bench::TimeScript(interp, "ostrel::expr {T(i,l) = A(i,j,k)*B(j,k,l)}", 5);
        double blas = TimeDgemm(a, b, n, n, n * n, 5);
        bench::Report(
          "expr T(i,l) = A(i,j,k)*B(j,k,l) 128^3, 1 thread", ex, "dgemm 1 thread", blas, 1.15);
        bench::Eval(interp, "rename A {}; rename B {}; rename T {}");
    }
#endif

    // The transposing store against a plain tiled transpose.
    {
        const int n = 2000;
        Tensor *b = NewTensor(interp, "B", "double", { n, n });
        Tensor *c = NewTensor(interp, "C", "double", { n, n });
        double ex = bench::TimeScript(interp, "ostrel::expr {C(i,j) = B(j,i)}", 7);
        const double *src = static_cast<const double *>(b->data);
        double *dst = static_cast<double *>(c->data);
        // The best of plain tiled transposes: square tiles, and strips of columns walked a few
        // rows at a time in register blocks. The extent is read at run time, as a routine for
        // any matrix would take it.
        volatile int runtime = n;
        const int m = runtime;
        auto at = [m](int i, int j) { return static_cast<size_t>(i) * m + j; };
        double best = 1e300;
        for (int tile : { 16, 32, 64, 128, 256 }) {
            best = std::min(best,
                            bench::Best(
                              [&] {
                                  for (int i0 = 0; i0 < m; i0 += tile) {
                                      for (int j0 = 0; j0 < m; j0 += tile) {
                                          int i1 = std::min(m, i0 + tile),
                                              j1 = std::min(m, j0 + tile);
                                          for (int i = i0; i < i1; i++) {
                                              for (int j = j0; j < j1; j++) {
                                                  dst[at(i, j)] = src[at(j, i)];
                                              }
                                          }
                                      }
                                  }
                              },
                              7));
        }
        auto blocked = [&](auto side, int strip) {
            constexpr int s = decltype(side)::value;
            for (int j0 = 0; j0 < m; j0 += strip) {
                int j1 = std::min(m, j0 + strip), i = 0;
                for (; i + s <= m; i += s) {
                    int j = j0;
                    for (; j + s <= j1; j += s) {
                        double blk[s][s];
                        for (int a = 0; a < s; a++) {
                            for (int r = 0; r < s; r++) {
                                blk[r][a] = src[at(j + a, i + r)];
                            }
                        }
                        for (int r = 0; r < s; r++) {
                            for (int a = 0; a < s; a++) {
                                dst[at(i + r, j + a)] = blk[r][a];
                            }
                        }
                    }
                    for (; j < j1; j++) {
                        for (int r = 0; r < s; r++) {
                            dst[at(i + r, j)] = src[at(j, i + r)];
                        }
                    }
                }
                for (; i < m; i++) {
                    for (int j = j0; j < j1; j++) {
                        dst[at(i, j)] = src[at(j, i)];
                    }
                }
            }
        };
        for (int strip : { 256, 1024, m }) {
            best = std::min(
              best, bench::Best([&] { blocked(std::integral_constant<int, 2>{}, strip); }, 7));
            best = std::min(
              best, bench::Best([&] { blocked(std::integral_constant<int, 4>{}, strip); }, 7));
            best = std::min(
              best, bench::Best([&] { blocked(std::integral_constant<int, 8>{}, strip); }, 7));
        }
        bench::Report(
          "expr C(i,j) = B(j,i) 2000^2, 1 thread", ex, "best tiled transpose", best, 1.1);
        bench::Eval(interp, "rename B {}; rename C {}");
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

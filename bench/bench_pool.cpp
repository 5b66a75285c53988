// bench_pool.cpp --
//
//	Products on the worker pool beside OpenBLAS with the same number of threads, the speed-up
//	from one thread to all, and the single-thread kernels of the other element types, the long
//	thin product and the transposing store beside their same-run baselines.

#include "bench.hpp"

#include "ostrel.h"

#include <sched.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef OSTREL_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

// A registered tensor of random elements (small integers for the integer types, so that the
// products stay in range).
Tensor *
NewTensor(Tcl_Interp *interp, const char *name, const char *type, std::vector<int> dims)
{
    std::string script = std::string("ostrel::create ") + name + " -type " + type + " -size {";
    for (int d : dims) {
        script += std::to_string(d) + " ";
    }
    bench::Eval(interp, (script + "}").c_str());
    Tensor *t = Ostrel_Lookup(interp, name);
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

void
Threads(Tcl_Interp *interp, int n)
{
    bench::Eval(interp, ("ostrel::threads " + std::to_string(n)).c_str());
#ifdef OSTREL_HAVE_OPENBLAS
    openblas_set_num_threads(n);
#endif
}

// Best time of A x B {1 0} through the C API, result freed.
double
TimeMultiply(Tcl_Interp *interp, Tensor *a, Tensor *b, int reps)
{
    return bench::Best(
      [&] {
          Tensor *operands[2] = { a, b };
          int indices[2] = { 1, 0 };
          Tensor r;
          std::memset(&r, 0, sizeof(r));
          if (OstrelMultiply(interp, operands, indices, &r) != TCL_OK) {
              std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
              std::exit(1);
          }
          Ostrel_FreeData(&r);
      },
      reps);
}

double
TimeScript(Tcl_Interp *interp, const char *script, int reps)
{
    Tcl_Obj *obj = Tcl_NewStringObj(script, -1);
    Tcl_IncrRefCount(obj);
    double t = bench::Best(
      [&] {
          if (Tcl_EvalObjEx(interp, obj, 0) != TCL_OK) {
              std::fprintf(stderr, "%s\nin: %s\n", Tcl_GetStringResult(interp), script);
              std::exit(1);
          }
      },
      reps);
    Tcl_DecrRefCount(obj);
    return t;
}

#ifdef OSTREL_HAVE_OPENBLAS
// Best time of C = A B for row-major doubles, m x k times k x n.
double
TimeDgemm(const Tensor *a, const Tensor *b, int m, int n, int k, int reps)
{
    std::vector<double> c(static_cast<size_t>(m) * n);
    return bench::Best(
      [&] {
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
                      c.data(),
                      n);
      },
      reps);
}
#endif

int
Processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int all = Processors();
    std::printf("processors: %d (ostrel::threads and OpenBLAS set per line)\n", all);

#ifdef OSTREL_HAVE_OPENBLAS
    // Square double products with all processors and with two, against dgemm on as many.
    for (int n : { 1024, 2048 }) {
        Tensor *a = NewTensor(interp, "A", "double", { n, n });
        Tensor *b = NewTensor(interp, "B", "double", { n, n });
        int reps = n == 1024 ? 7 : 3;
        for (int threads : { all, 2 }) {
            Threads(interp, threads);
            double ours = TimeMultiply(interp, a, b, reps);
            double blas = TimeDgemm(a, b, n, n, n, reps);
            std::string what = "multensor " + std::to_string(n) + "^2 double, " +
                               std::to_string(threads) + " threads";
            std::string base = "dgemm " + std::to_string(threads) + " threads";
            bench::Report(what.c_str(), ours, base.c_str(), blas, 1.2);
        }
        if (n == 2048) {
            NewTensor(interp, "C", "double", { n, n });
            Threads(interp, all);
            double ex = TimeScript(interp, "ostrel::expr {C(i,k) = A(i,j)*B(j,k)}", reps);
            double blas = TimeDgemm(a, b, n, n, n, reps);
            std::string what =
              "expr C(i,k) = A(i,j)*B(j,k) 2048^2, " + std::to_string(all) + " thr";
            std::string base = "dgemm " + std::to_string(all) + " threads";
            bench::Report(what.c_str(), ex, base.c_str(), blas, 1.25);
            Threads(interp, 1);
            double one = TimeMultiply(interp, a, b, 2);
            Threads(interp, all);
            double many = TimeMultiply(interp, a, b, reps);
            double want = 0.7 * std::min(all, 8);
            std::printf("speed-up of multensor 2048^2 double, 1 -> %d threads: %.2f (target >= "
                        "%.2f)%s\n",
                        all,
                        one / many,
                        want,
                        one / many >= want ? "" : "  BELOW TARGET");
            bench::Eval(interp, "rename C {}");
        }
        bench::Eval(interp, "rename A {}; rename B {}");
    }
#endif

    // Single-thread kernels of the other element types against the double one.
    Threads(interp, 1);
    {
        const int n = 1024;
        Tensor *a = NewTensor(interp, "A", "double", { n, n });
        Tensor *b = NewTensor(interp, "B", "double", { n, n });
        double dbl = TimeMultiply(interp, a, b, 5);
        const struct
        {
            const char *type;
            double target;
        } kinds[] = { { "float", 1.15 }, { "int", 1.5 }, { "unsigned", 1.5 } };
        for (const auto &kind : kinds) {
            Tensor *x = NewTensor(interp, "X", kind.type, { n, n });
            Tensor *y = NewTensor(interp, "Y", kind.type, { n, n });
            double t = TimeMultiply(interp, x, y, 5);
            std::string what = std::string("multensor 1024^2 ") + kind.type + ", 1 thread";
            bench::Report(what.c_str(), t, "multensor double", dbl, kind.target);
            bench::Eval(interp, "rename X {}; rename Y {}");
        }
        bench::Eval(interp, "rename A {}; rename B {}");
    }

#ifdef OSTREL_HAVE_OPENBLAS
    // A long thin product: 128 x 16384 by 16384 x 128, through two summed names.
    {
        const int n = 128;
        Tensor *a = NewTensor(interp, "A", "double", { n, n, n });
        Tensor *b = NewTensor(interp, "B", "double", { n, n, n });
        NewTensor(interp, "T", "double", { n, n });
        double ex = TimeScript(interp, "ostrel::expr {T(i,l) = A(i,j,k)*B(j,k,l)}", 5);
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
        double ex = TimeScript(interp, "ostrel::expr {C(i,j) = B(j,i)}", 7);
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

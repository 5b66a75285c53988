// bench.hpp --
//
//	A small harness for Ostrel's benchmarks: times a piece of work as the best of several runs
//	and prints it beside a baseline timed in the same run, with their ratio. The machines are
//	shared and noisy, so only the ratio means much.

#ifndef OSTREL_BENCH_HPP
#define OSTREL_BENCH_HPP

#include "ostrel.h"

#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace bench {

// Best wall time in seconds of `reps` runs of f, after one warm-up run.
inline double
Best(const std::function<void()> &f, int reps = 5)
{
    f();
    double best = 1e300;
    for (int r = 0; r < reps; r++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Prints one line: what was measured, Ostrel's time, the baseline's, the ratio and the target.
inline void
Report(const char *what, double ostrelSec, const char *baseline, double baseSec, double target)
{
    double ratio = ostrelSec / baseSec;
    std::printf("%-58s ostrel %9.3f ms | %-22s %9.3f ms | ratio %5.2f (target <= %.2f)%s\n",
                what,
                ostrelSec * 1e3,
                baseline,
                baseSec * 1e3,
                ratio,
                target,
                ratio <= target ? "" : "  ABOVE TARGET");
    std::fflush(stdout);
}

// An interpreter with the package loaded.
inline Tcl_Interp *
NewInterp()
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK) {
        // The script library is not needed for the benchmarks.
    }
    if (Ostrel_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "Ostrel_Init: %s\n", Tcl_GetStringResult(interp));
        std::exit(1);
    }
    return interp;
}

// Evaluates a script, exiting on error.
inline void
Eval(Tcl_Interp *interp, const char *script)
{
    if (Tcl_Eval(interp, script) != TCL_OK) {
        std::fprintf(stderr, "error: %s\nin: %s\n", Tcl_GetStringResult(interp), script);
        std::exit(1);
    }
}

// Keeps the optimiser from dropping a result.
template<typename T>
inline void
Keep(const T *p)
{
    asm volatile("" : : "r"(p) : "memory");
}

// The element block of a double tensor, exiting when there is none.
inline double *
DoubleBlock(Tcl_Interp *interp, const char *name)
{
    Tensor *t = Ostrel_Lookup(interp, name);
    if (!t || t->type != TENSOR_DOUBLE) {
        std::fprintf(stderr, "no double tensor %s\n", name);
        std::exit(1);
    }
    return static_cast<double *>(t->data);
}

} // namespace bench

#ifdef OSTREL_HAVE_OPENBLAS
#include <cblas.h>

namespace bench {

// c = op(a) b with OpenBLAS, row-major, c of n columns (the caller sets its threads): the baseline
// of the product benchmarks. a is m x k, or k x m read transposed.
inline void
Dgemm(bool transposeA,
      int m,
      int n,
      int k,
      const double *a,
      int lda,
      const double *b,
      int ldb,
      double *c)
{
    cblas_dgemm(CblasRowMajor,
                transposeA ? CblasTrans : CblasNoTrans,
                CblasNoTrans,
                m,
                n,
                k,
                1.0,
                a,
                lda,
                b,
                ldb,
                0.0,
                c,
                n);
}

} // namespace bench
#endif

#endif // OSTREL_BENCH_HPP

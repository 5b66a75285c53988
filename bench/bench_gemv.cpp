// bench_gemv.cpp --
//
//	Matrix times vector beside OpenBLAS dgemv in the same run: A x (multensor A X {1 0}, each
//	result a row of A) and x A (multensor X A {0 0}, each result a column), and A x written in
//	index notation, on 1 thread and on all cores. The machine is shared: the rounds alternate,
//	package then OpenBLAS, each taking its best of a few runs, and each line prints the median
//	of the per-round ratios and their spread (lowest and highest). OSTREL_BENCH_ROWS, when
//	set, keeps only the lines whose label holds it.

#include "bench.hpp"

#include "ostrel.h"

#include <sched.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A double tensor of the given extents with random entries, registered as a command of the name
// (so that index notation sees it); the caller keeps the interpreter's record.
Tensor *
NewTensor(Tcl_Interp *interp, const char *name, std::vector<int> dims, unsigned seed)
{
    Tensor *t = bench::Create(interp, name, "double", dims);
    bench::FillUniform(t, seed);
    return t;
}

// Alternating rounds of ours and the baseline; prints medians, the median ratio and its spread.
void
Compare(const std::string &label,
        const std::function<void()> &ours,
        const char *baseline,
        const std::function<void()> &base,
        double goal,
        int reps)
{
    const char *want = std::getenv("OSTREL_BENCH_ROWS");
    if (want && *want && label.find(want) == std::string::npos) {
        return;
    }
    const bench::Rounds q = bench::Alternate(
      9, [&] { return bench::Best(ours, reps); }, [&] { return bench::Best(base, reps); });
    std::printf(
      "%-44s ostrel %8.3f ms  %-22s %8.3f ms  ratio %.2f [%.2f .. %.2f]  (goal <= %.1f)\n",
      label.c_str(),
      q.ours * 1e3,
      baseline,
      q.base * 1e3,
      q.ratio,
      q.low,
      q.high,
      goal);
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int all = bench::Processors();
    for (int n : { 1000, 4000 }) {
        Tensor *a = NewTensor(interp, "A", { n, n }, 1);
        Tensor *x = NewTensor(interp, "X", { n }, 2);
        bench::Eval(interp, ("ostrel::create Y -size " + std::to_string(n)).c_str());
        const double *pa = static_cast<const double *>(a->data);
        const double *px = static_cast<const double *>(x->data);
        std::vector<double> y(static_cast<size_t>(n));
        const int reps = n == 1000 ? 20 : 5;
        Tcl_Obj *stmt = Tcl_NewStringObj("ostrel::expr {Y(i) = A(i,j)*X(j)}", -1);
        Tcl_IncrRefCount(stmt);
        for (int threads : { 1, all }) {
            std::string ns = std::to_string(n), ts = threads == 1 ? "1 thr" : "all cores";
            bench::Eval(interp, ("ostrel::threads " + std::to_string(threads)).c_str());
            const double goal = threads == 1 ? 1.2 : 1.5;
#ifdef OSTREL_HAVE_OPENBLAS
            openblas_set_num_threads(threads);
            auto gemv = [&](bool trans) {
                return [&, trans] {
                    cblas_dgemv(CblasRowMajor,
                                trans ? CblasTrans : CblasNoTrans,
                                n,
                                n,
                                1.0,
                                pa,
                                n,
                                px,
                                1,
                                0.0,
                                y.data(),
                                1);
                };
            };
            Compare(
              "A x " + ns + "^2 {1 0} " + ts,
              [&] { bench::Multiply(interp, a, x, 1, 0); },
              "OpenBLAS dgemv",
              gemv(false),
              goal,
              reps);
            Compare(
              "x A " + ns + "^2 {0 0} " + ts,
              [&] { bench::Multiply(interp, x, a, 0, 0); },
              "OpenBLAS dgemv^T",
              gemv(true),
              goal,
              reps);
            Compare(
              "expr Y(i)=A(i,j)*X(j) " + ns + "^2 " + ts,
              [&] {
                  if (Tcl_EvalObjEx(interp, stmt, 0) != TCL_OK) {
                      std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
                      std::exit(1);
                  }
              },
              "OpenBLAS dgemv",
              gemv(false),
              goal,
              reps);
#else
            (void)goal;
            std::printf("A x %s^2 %s: OpenBLAS not found\n", ns.c_str(), ts.c_str());
#endif
        }
        Tcl_DecrRefCount(stmt);
        bench::Eval(interp, "rename A {}; rename X {}; rename Y {}; ostrel::threads 1");
    }
    Tcl_DeleteInterp(interp);
    return 0;
}

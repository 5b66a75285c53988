// bench.hpp --
//
//	A small harness for Ostrel's benchmarks: times a piece of work as the best of several runs
//	and prints it beside a baseline timed in the same run, with their ratio. The machines are
//	shared and noisy, so only the ratio means much.

#ifndef OSTREL_BENCH_HPP
#define OSTREL_BENCH_HPP

#include "ostrel.h"

#include <tcl.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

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

// Exits with the interpreter's result when a call of the package failed.
inline void
Check(Tcl_Interp *interp, int status)
{
    if (status != TCL_OK) {
        std::fprintf(stderr, "error: %s\n", Tcl_GetStringResult(interp));
        std::exit(1);
    }
}

// A record of the type and extents, not registered, with a zeroed block the caller frees.
inline Tensor
NewRecord(Tcl_Interp *interp, int type, const std::vector<int> &dims)
{
    Tensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = type;
    for (int d : dims) {
        t.dims[t.order++] = d;
    }
    Check(interp, Ostrel_AllocData(interp, &t));
    return t;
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

// The processors this process may run on.
inline int
Processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The median of v: its middle value, or the mean of the middle two.
inline double
Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Alternating rounds of ours and a baseline, each round a best time of each: the median times,
// the median of the per-round ratios and their spread.
struct Rounds
{
    double ours, base;       // median times, in seconds
    double ratio, low, high; // median, lowest and highest ratio ours / base
};

// Runs `rounds` rounds of ours() then base(), each returning a time in seconds.
template<typename F, typename G>
Rounds
Alternate(int rounds, F &&ours, G &&base)
{
    std::vector<double> o, b, r;
    for (int i = 0; i < rounds; i++) {
        double x = ours(), y = base();
        o.push_back(x);
        b.push_back(y);
        r.push_back(x / y);
    }
    return Rounds{ Median(o),
                   Median(b),
                   Median(r),
                   *std::min_element(r.begin(), r.end()),
                   *std::max_element(r.begin(), r.end()) };
}

// Best wall time of `reps` runs of a script, after one warm-up run; exits on error.
inline double
TimeScript(Tcl_Interp *interp, const char *script, int reps)
{
    Tcl_Obj *scriptPtr = Tcl_NewStringObj(script, -1);
    Tcl_IncrRefCount(scriptPtr);
    double t = Best(
      [&] {
          if (Tcl_EvalObjEx(interp, scriptPtr, 0) != TCL_OK) {
              std::fprintf(stderr, "error: %s\nin: %s\n", Tcl_GetStringResult(interp), script);
              std::exit(1);
          }
      },
      reps);
    Tcl_DecrRefCount(scriptPtr);
    return t;
}

// One product of a and b over their indices ia and ib through the C API, as multensor computes
// it (into a fresh block), the result freed; exits on error.
inline void
Multiply(Tcl_Interp *interp, Tensor *a, Tensor *b, int ia = 1, int ib = 0)
{
    Tensor *operands[2] = { a, b };
    int indices[2] = { ia, ib };
    Tensor r;
    std::memset(&r, 0, sizeof(r));
    if (OstrelMultiply(interp, operands, indices, &r) != TCL_OK) {
        std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        std::exit(1);
    }
    Ostrel_FreeData(&r);
}

// Best wall time of `reps` products of a and b (A's index 1 with B's index 0) through the C API.
inline double
TimeMultiply(Tcl_Interp *interp, Tensor *a, Tensor *b, int reps)
{
    return Best([&] { Multiply(interp, a, b); }, reps);
}

// A registered tensor of the type and extents, made by ostrel::create (zeros).
inline Tensor *
Create(Tcl_Interp *interp, const char *name, const char *type, const std::vector<int> &dims)
{
    std::string script = std::string("ostrel::create ") + name + " -type " + type + " -size {";
    for (int d : dims) {
        script += std::to_string(d) + " ";
    }
    Eval(interp, (script + "}").c_str());
    return Ostrel_Lookup(interp, name);
}

// Sets every element to a draw of a uniform [-1, 1] from a generator seeded with `seed`, in
// storage order, through the type's conversion.
inline void
FillUniform(Tensor *t, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int esize = Ostrel_ElemSize(t->type);
    for (int e = 0; e < Ostrel_NElements(t); e++) {
        Ostrel_SetElemValue(static_cast<char *>(t->data) + e * esize, t->type, u(rng));
    }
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

namespace bench {

// Sets the threads of the package and, where it is linked, of OpenBLAS.
inline void
Threads(Tcl_Interp *interp, int n)
{
    Eval(interp, ("ostrel::threads " + std::to_string(n)).c_str());
#ifdef OSTREL_HAVE_OPENBLAS
    openblas_set_num_threads(n);
#endif
}

} // namespace bench

#endif // OSTREL_BENCH_HPP

// bench_gemm.cpp --
//
//	The double matrix product across sizes, on one thread and on every processor, against
//	OpenBLAS dgemm on as many threads in the same run. The two alternate round by round, and
//	each line gives the median of the per-round ratios with their lowest and highest, since
//	the machine is shared. Then the float product of `multensor` beside the same product
//	written in index notation, on the same float tensors. OSTREL_BENCH_SIZES (a list of sizes) and
//	OSTREL_BENCH_ROUNDS narrow a run; by default every size from 256 to 4096 is measured.

#include "bench.hpp"

#include "ostrel.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A registered double or float tensor of random entries in [-1, 1].
Tensor *
NewMatrix(Tcl_Interp *interp, const char *name, const char *type, int n, unsigned seed)
{
    std::string script = std::string("ostrel::create ") + name + " -type " + type + " -size {" +
                         std::to_string(n) + " " + std::to_string(n) + "}";
    bench::Eval(interp, script.c_str());
    Tensor *t = Ostrel_Lookup(interp, name);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int esize = Ostrel_ElemSize(t->type);
    for (int e = 0; e < Ostrel_NElements(t); e++) {
        Ostrel_SetElemValue(static_cast<char *>(t->data) + e * esize, t->type, u(rng));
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

int
Processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Best wall time of `reps` runs of a script, after one warm-up run.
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

// Best wall time of R = A B through the C API, as multensor computes it (fresh result block).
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

struct Ratios
{
    double median, low, high, ours, base;
};

// Alternates `rounds` rounds of ours() and base(), each a best time; the ratios per round.
template<typename F, typename G>
Ratios
Alternate(int rounds, F ours, G base)
{
    std::vector<double> r, o, b;
    for (int i = 0; i < rounds; i++) {
        double x = ours(), y = base();
        o.push_back(x);
        b.push_back(y);
        r.push_back(x / y);
    }
    std::sort(r.begin(), r.end());
    std::sort(o.begin(), o.end());
    std::sort(b.begin(), b.end());
    return Ratios{ r[r.size() / 2], r.front(), r.back(), o[o.size() / 2], b[b.size() / 2] };
}

void
Print(const std::string &what, const char *base, const Ratios &q, double target)
{
    std::printf("%-44s ostrel %9.3f ms | %-16s %9.3f ms | median ratio %5.2f [%4.2f .. %4.2f] "
                "(target <= %.2f)%s\n",
                what.c_str(),
                q.ours * 1e3,
                base,
                q.base * 1e3,
                q.median,
                q.low,
                q.high,
                target,
                q.median <= target ? "" : "  ABOVE TARGET");
    std::fflush(stdout);
}

std::vector<int>
Sizes()
{
    std::vector<int> sizes;
    if (const char *s = std::getenv("OSTREL_BENCH_SIZES")) {
        std::istringstream in(s);
        int n;
        while (in >> n) {
            sizes.push_back(n);
        }
    }
    if (sizes.empty()) {
        sizes = { 256, 512, 768, 1024, 1536, 2048, 3072, 4096 };
    }
    return sizes;
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int all = Processors();
    const char *r = std::getenv("OSTREL_BENCH_ROUNDS");
    const int rounds = r ? std::max(1, std::atoi(r)) : 5;
    std::printf("processors: %d, rounds: %d\n", all, rounds);

#ifdef OSTREL_HAVE_OPENBLAS
    for (int n : Sizes()) {
        Tensor *a = NewMatrix(interp, "A", "double", n, 1);
        Tensor *b = NewMatrix(interp, "B", "double", n, 2);
        // About 0.3 s of work per round on one thread.
        double flops = 2.0 * n * n * static_cast<double>(n);
        for (int threads : { 1, all }) {
            int reps = std::max(1, std::min(20, static_cast<int>(3e10 / flops * threads)));
            Threads(interp, threads);
            std::vector<double> c(static_cast<size_t>(n) * n);
            Ratios q = Alternate(
              rounds,
              [&] { return TimeMultiply(interp, a, b, reps); },
              [&] {
                  return bench::Best(
                    [&] {
                        bench::Dgemm(false,
                                     n,
                                     n,
                                     n,
                                     static_cast<double *>(a->data),
                                     n,
                                     static_cast<double *>(b->data),
                                     n,
                                     c.data());
                    },
                    reps);
              });
            std::string what = "multensor " + std::to_string(n) + "^2 double, " +
                               std::to_string(threads) + (threads == 1 ? " thread" : " threads");
            std::string base = "dgemm " + std::to_string(threads) + " thr";
            Print(what, base.c_str(), q, threads == 1 ? 1.1 : 1.2);
        }
        bench::Eval(interp, "rename A {}; rename B {}");
    }
#endif

    // The float product by the command and by index notation, on the same tensors.
    Threads(interp, 1);
    for (int n : { 256, 512 }) {
        NewMatrix(interp, "A", "float", n, 3);
        NewMatrix(interp, "B", "float", n, 4);
        bench::Eval(interp,
                    ("ostrel::create C -type float -size {" + std::to_string(n) + " " +
                     std::to_string(n) + "}")
                      .c_str());
        int reps = n == 256 ? 50 : 10;
        Ratios q = Alternate(
          rounds,
          [&] { return TimeScript(interp, "C = multensor A B {1 0}", reps); },
          [&] { return TimeScript(interp, "ostrel::expr {C(i,k) = A(i,j)*B(j,k)}", reps); });
        Print(
          "C = multensor A B " + std::to_string(n) + "^2 float, 1 thread", "expr float", q, 1.0);
        bench::Eval(interp, "rename A {}; rename B {}; rename C {}");
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

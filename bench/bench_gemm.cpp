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

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A registered double or float tensor of random entries in [-1, 1].
Tensor *
NewMatrix(Tcl_Interp *interp, const char *name, const char *type, int n, unsigned seed)
{
    Tensor *t = bench::Create(interp, name, type, { n, n });
    bench::FillUniform(t, seed);
    return t;
}

void
Print(const std::string &what, const char *base, const bench::Rounds &q, double target)
{
    std::printf("%-44s ostrel %9.3f ms | %-16s %9.3f ms | median ratio %5.2f [%4.2f .. %4.2f] "
                "(target <= %.2f)%s\n",
                what.c_str(),
                q.ours * 1e3,
                base,
                q.base * 1e3,
                q.ratio,
                q.low,
                q.high,
                target,
                q.ratio <= target ? "" : "  ABOVE TARGET");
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
    const int all = bench::Processors();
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
            bench::Threads(interp, threads);
            std::vector<double> c(static_cast<size_t>(n) * n);
            bench::Rounds q = bench::Alternate(
              rounds,
              [&] { return bench::TimeMultiply(interp, a, b, reps); },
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
    bench::Threads(interp, 1);
    for (int n : { 256, 512 }) {
        NewMatrix(interp, "A", "float", n, 3);
        NewMatrix(interp, "B", "float", n, 4);
        bench::Create(interp, "C", "float", { n, n });
        int reps = n == 256 ? 50 : 10;
        bench::Rounds q = bench::Alternate(
          rounds,
          [&] { return bench::TimeScript(interp, "C = multensor A B {1 0}", reps); },
          [&] { return bench::TimeScript(interp, "ostrel::expr {C(i,k) = A(i,j)*B(j,k)}", reps); });
        Print(
          "C = multensor A B " + std::to_string(n) + "^2 float, 1 thread", "expr float", q, 1.0);
        bench::Eval(interp, "rename A {}; rename B {}; rename C {}");
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

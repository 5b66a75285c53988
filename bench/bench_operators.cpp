// bench_operators.cpp --
//
//	The operator forms of the tensor command, run through Tcl_Eval, beside plain loops over two
//	double arrays: assignment and compound assignment from a tensor operand, and a comparison
//	with a scalar that every element passes (so the whole section is read).

#include "bench.hpp"

#include <cstring>
#include <vector>

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int n = 10000000;
    bench::Eval(interp, "ostrel::create A -size {10000000}");
    bench::Eval(interp, "ostrel::create B -size {10000000}");
    double *a = bench::DoubleBlock(interp, "A");
    double *b = bench::DoubleBlock(interp, "B");
    for (int i = 0; i < n; i++) {
        b[i] = (i % 1000) * 0.5 - 100.0;
    }
    std::vector<double> x(n, 0.0), y(b, b + n);

    // A = tensor B
    {
        double os = bench::Best([&] { bench::Eval(interp, "A = tensor B"); });
        double base = bench::Best([&] {
            double *d = x.data();
            const double *s = y.data();
            for (int i = 0; i < n; i++) {
                d[i] = s[i];
            }
            bench::Keep(d);
        });
        bench::Report("A = tensor B, 10^7 doubles", os, "plain loop", base, 1.5);
    }

    // A += tensor B
    {
        double os = bench::Best([&] { bench::Eval(interp, "A += tensor B"); });
        double base = bench::Best([&] {
            double *d = x.data();
            const double *s = y.data();
            for (int i = 0; i < n; i++) {
                d[i] = d[i] + s[i];
            }
            bench::Keep(d);
        });
        bench::Report("A += tensor B, 10^7 doubles", os, "plain loop", base, 1.5);
    }

    // A < scalar 1e300: true, after reading every element.
    {
        for (int i = 0; i < n; i++) {
            a[i] = y[i];
        }
        bool all = false;
        double os = bench::Best([&] {
            bench::Eval(interp, "A < scalar 1e300");
            all = std::strcmp(Tcl_GetStringResult(interp), "1") == 0;
        });
        if (!all) {
            std::fprintf(stderr, "A < scalar 1e300 was not true\n");
            return 1;
        }
        volatile double limit = 1e300;
        double base = bench::Best([&] {
            const double *p = y.data();
            double lim = limit;
            bool ok = true;
            for (int i = 0; i < n; i++) {
                if (!(p[i] < lim)) {
                    ok = false;
                    break;
                }
            }
            bench::Keep(&ok);
        });
        bench::Report(
          "A < scalar x (all pass), 10^7 doubles", os, "plain loop, early exit", base, 1.5);
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

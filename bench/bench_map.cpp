// bench_map.cpp --
//
//	The element-map subcommands apply, saturate, substitute and sequence over 10^7 doubles, run
//	through Tcl_Eval, beside plain loops doing the same over a copy of the same data. Both sides
//	start from the same values and run the same number of times, so they see the same values.

#include "bench.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sched.h>
#include <string>
#include <vector>

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int n = 10000000;
    bench::Eval(interp, "ostrel::create A -size {10000000}");
    double *a = bench::DoubleBlock(interp, "A");
    std::vector<double> x(n);
    auto reset = [&] {
        for (int i = 0; i < n; i++) {
            a[i] = x[i] = (i % 300) - 20.25;
        }
    };

    // A apply sin
    {
        reset();
        double os = bench::Best([&] { bench::Eval(interp, "A apply sin"); });
        double base = bench::Best([&] {
            double *p = x.data();
            for (int i = 0; i < n; i++) {
                p[i] = std::sin(p[i]);
            }
            bench::Keep(p);
        });
        bench::Report("A apply sin, 10^7 doubles", os, "plain loop of sin", base, 1.1);
    }

    // The exact built-ins, in vector loops, beside plain loops of the C library's function.
    {
        struct Exact
        {
            const char *name;
            double (*f)(double);
        } table[] = {
            { "sqrt", std::sqrt },   { "fabs", std::fabs },   { "floor", std::floor },
            { "round", std::round }, { "trunc", std::trunc },
        };
        for (const Exact &e : table) {
            reset();
            std::string script = std::string("A apply ") + e.name;
            double os = bench::Best([&] { bench::Eval(interp, script.c_str()); });
            double base = bench::Best([&] {
                double *p = x.data();
                for (int i = 0; i < n; i++) {
                    p[i] = e.f(p[i]);
                }
                bench::Keep(p);
            });
            std::string what = script + ", 10^7 doubles";
            std::string loop = std::string("plain loop of ") + e.name;
            bench::Report(what.c_str(), os, loop.c_str(), base, 1.0);
        }
    }

    // Built-ins on every core the process may use, beside one thread: at least 8 times faster
    // on 15 cores, 0.55 times the core count elsewhere.
    {
        cpu_set_t mask;
        int cores = sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : 1;
        char set[64];
        std::snprintf(set, sizeof(set), "ostrel::threads %d", cores);
        for (const char *f : { "sin", "exp", "sqrt", "floor" }) {
            reset();
            std::string script = std::string("A apply ") + f;
            bench::Eval(interp, "ostrel::threads 1");
            double one = bench::Best([&] { bench::Eval(interp, script.c_str()); });
            bench::Eval(interp, set);
            double all = bench::Best([&] { bench::Eval(interp, script.c_str()); });
            bench::Eval(interp, "ostrel::threads 1");
            std::string what = script + ", 10^7 doubles, " + std::to_string(cores) + " threads";
            double target = cores >= 15 ? 1.0 / 8 : 1.0 / std::max(1.0, 0.55 * cores);
            bench::Report(what.c_str(), all, "the same on 1 thread", one, target);
        }
    }

    // A saturate 0 255
    {
        reset();
        volatile double vlo = 0, vhi = 255;
        double os = bench::Best([&] { bench::Eval(interp, "A saturate 0 255"); });
        double base = bench::Best([&] {
            double lo = vlo, hi = vhi;
            double *p = x.data();
            for (int i = 0; i < n; i++) {
                double v = p[i];
                p[i] = v < lo ? lo : (v > hi ? hi : v);
            }
            bench::Keep(p);
        });
        bench::Report("A saturate 0 255, 10^7 doubles", os, "plain loop", base, 1.3);
    }

    // A substitute T, a 256-entry table that keeps the values inside it.
    {
        reset();
        bench::Eval(interp, "ostrel::create T -size {256}");
        double *t = bench::DoubleBlock(interp, "T");
        for (int k = 0; k < 256; k++) {
            t[k] = (k * 7) % 256;
        }
        std::vector<double> table(t, t + 256);
        double os = bench::Best([&] { bench::Eval(interp, "A substitute T"); });
        double base = bench::Best([&] {
            double *p = x.data();
            const double *tab = table.data();
            for (int i = 0; i < n; i++) {
                double v = p[i];
                if (std::isnan(v)) {
                    continue;
                }
                int k = v < 0 ? 0 : (v >= 256 ? 255 : static_cast<int>(v));
                p[i] = tab[k];
            }
            bench::Keep(p);
        });
        bench::Report("A substitute T (256 entries), 10^7 doubles", os, "plain loop", base, 1.3);
    }

    // A sequence
    {
        double os = bench::Best([&] { bench::Eval(interp, "A sequence"); });
        double base = bench::Best([&] {
            double *p = x.data();
            for (int i = 0; i < n; i++) {
                p[i] = i;
            }
            bench::Keep(p);
        });
        bench::Report("A sequence, 10^7 doubles", os, "plain loop", base, 1.3);
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

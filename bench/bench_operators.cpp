// bench_operators.cpp --
//
//	The operator forms of the tensor command, run through Tcl_Eval, beside plain loops over two
//	double arrays: assignment and compound assignment from a tensor operand, and a comparison
//	with a scalar that every element passes (so the whole section is read). Then pairs of two
//	element types neither of which is double, and a double with a short, each beside a plain
//	loop doing the same conversions: each element read as a double, combined in double and
//	stored with the destination's conversion.

#include "bench.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The element block of a tensor of the given type, exiting when there is none.
template<typename T>
T *
Block(Tcl_Interp *interp, const char *name, int type)
{
    Tensor *t = Ostrel_Lookup(interp, name);
    if (!t || t->type != type) {
        std::fprintf(stderr, "no tensor %s of type %d\n", name, type);
        std::exit(1);
    }
    return static_cast<T *>(t->data);
}

// A double stored into an int: truncated, -2^31 where it does not fit or is NaN.
inline int32_t
ToInt(double v)
{
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int32_t>(v) : INT32_MIN;
}

} // namespace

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

    // Mixed pairs, 10^6 elements: int, short, float and double tensors. The int values are
    // reset before each line, and both sides run the same number of times from them.
    const int m = 1000000;
    bench::Eval(interp, "ostrel::create I -type int -size {1000000}");
    bench::Eval(interp, "ostrel::create S -type short -size {1000000}");
    bench::Eval(interp, "ostrel::create F -type float -size {1000000}");
    bench::Eval(interp, "ostrel::create D -size {1000000}");
    int32_t *ti = Block<int32_t>(interp, "I", TENSOR_INT);
    uint16_t *ts = Block<uint16_t>(interp, "S", TENSOR_SHORT);
    float *tf = Block<float>(interp, "F", TENSOR_FLOAT);
    double *td = Block<double>(interp, "D", TENSOR_DOUBLE);
    for (int i = 0; i < m; i++) {
        ts[i] = static_cast<uint16_t>(i % 7);
        tf[i] = static_cast<float>((i % 1000) * 0.25 - 50.0);
    }
    std::vector<int32_t> xi(m);
    std::vector<uint16_t> xs(ts, ts + m);
    std::vector<float> xf(tf, tf + m);
    std::vector<double> xd(m);
    auto resetInts = [&] {
        for (int i = 0; i < m; i++) {
            ti[i] = xi[i] = (i % 2000) * 1000 - 1000000;
            td[i] = xd[i] = (i % 2000) * 0.5;
        }
    };

    // A line of arithmetic: the script on the tensors, the plain loop on the copies, both
    // from the reset values.
    auto arithmetic = [&](const char *script, const char *what, const auto &plain) {
        resetInts();
        double os = bench::Best([&] { bench::Eval(interp, script); });
        double base = bench::Best([&] {
            plain();
            bench::Keep(xi.data());
            bench::Keep(xd.data());
        });
        bench::Report(what, os, "plain loop", base, 1.2);
    };

    // A zero divisor keeps the element.
    arithmetic("I /= tensor S", "I /= tensor S, 10^6 int by short", [&] {
        int32_t *d = xi.data();
        const uint16_t *s = xs.data();
        for (int i = 0; i < m; i++) {
            double y = s[i];
            if (y != 0.0) {
                d[i] = ToInt(d[i] / y);
            }
        }
    });
    arithmetic("I += tensor F", "I += tensor F, 10^6 int with float", [&] {
        int32_t *d = xi.data();
        const float *s = xf.data();
        for (int i = 0; i < m; i++) {
            d[i] = ToInt(static_cast<double>(d[i]) + static_cast<double>(s[i]));
        }
    });
    arithmetic("D += tensor S", "D += tensor S, 10^6 double with short", [&] {
        double *d = xd.data();
        const uint16_t *s = xs.data();
        for (int i = 0; i < m; i++) {
            d[i] = d[i] + static_cast<double>(s[i]);
        }
    });

    // I count where < tensor F
    {
        resetInts();
        long long count = -1;
        double os = bench::Best([&] {
            bench::Eval(interp, "I count where < tensor F");
            count = std::atoll(Tcl_GetStringResult(interp));
        });
        long long plain = 0;
        double base = bench::Best([&] {
            const int32_t *a = xi.data();
            const float *b = xf.data();
            int64_t c = 0;
            for (int i = 0; i < m; i++) {
                c += static_cast<double>(a[i]) < static_cast<double>(b[i]);
            }
            plain = c;
        });
        if (count != plain) {
            std::fprintf(stderr, "I count where < tensor F: %lld, not %lld\n", count, plain);
            return 1;
        }
        bench::Report("I count where < tensor F, 10^6 int, float", os, "plain loop", base, 1.2);
    }

    // I listindices where > tensor S: one element in 2000 matches.
    {
        resetInts();
        for (int i = 0; i < m; i++) {
            ti[i] = xi[i] = (i % 2000) == 0 ? 7 : -(i % 2000);
        }
        std::vector<int> found;
        double os = bench::Best([&] { bench::Eval(interp, "I listindices where > tensor S"); });
        double base = bench::Best([&] {
            const int32_t *a = xi.data();
            const uint16_t *b = xs.data();
            found.clear();
            for (int i = 0; i < m; i++) {
                if (static_cast<double>(a[i]) > static_cast<double>(b[i])) {
                    found.push_back(i);
                }
            }
            bench::Keep(found.data());
        });
        bench::Report(
          "I listindices where > tensor S, 10^6 int, short", os, "plain loop", base, 1.2);
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

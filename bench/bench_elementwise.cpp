// bench_elementwise.cpp --
//
//	The transposing store of ostrel::expr under every operator and for mixed element types,
//	beside the best plain tiled transpose doing the same conversions in the same run; and
//	element-wise work over 10^7 doubles on one thread and on all, beside a plain loop.

#include "bench.hpp"
#include "ostrel.h"

#include <cstdint>

#include <chrono>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <vector>

namespace {

// The store's conversions, written out plainly: doubles truncated toward zero for the integer
// types, the unsigned ones wrapping.
template<typename T>
T
FromDouble(double v)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int32_t>(v) : INT32_MIN;
    } else {
        return v >= -9223372036854775808.0 && v < 9223372036854775808.0
                 ? static_cast<T>(static_cast<int64_t>(v))
                 : T(0);
    }
}

template<int Op>
double
Combine(double x, double y)
{
    switch (Op) {
    case 'c':
        return y;
    case '+':
        return x + y;
    case '-':
        return x - y;
    case '*':
        return x * y;
    default:
        return x / y;
    }
}

// A registered tensor of the given type filled with a simple pattern, no element zero.
Tensor *
NewTensor(Tcl_Interp *interp, const char *name, const char *type, int n0, int n1)
{
    std::string script = std::string("ostrel::create ") + name + " -type " + type + " -size {" +
                         std::to_string(n0) + " " + std::to_string(n1) + "}";
    bench::Eval(interp, script.c_str());
    Tensor *t = Ostrel_Lookup(interp, name);
    int esize = Ostrel_ElemSize(t->type);
    for (int64_t e = 0; e < int64_t(n0) * n1; e++) {
        Ostrel_SetElemValue(
          static_cast<char *>(t->data) + e * esize, t->type, 1.0 + (e * 7919) % 1013 / 64.0);
    }
    return t;
}

// dst(i,j) op= src(j,i) for one element, converting through double as a store does.
template<typename D, typename S, int Op>
inline void
StoreOne(D *dst, const S *src, int64_t n, int64_t i, int64_t j)
{
    double v = src[j * n + i];
    D &e = dst[i * n + j];
    if (Op == '/' && v == 0.0) {
        return;
    }
    e = FromDouble<D>(Combine<Op>(e, v));
}

// A plain tiled transpose: square tiles, walked along the rows of dst or of src.
template<typename D, typename S, int Op>
void
Tiled(D *dst, const S *src, int n, int tile, bool dstRows)
{
    for (int i0 = 0; i0 < n; i0 += tile) {
        for (int j0 = 0; j0 < n; j0 += tile) {
            int i1 = std::min(n, i0 + tile), j1 = std::min(n, j0 + tile);
            if (dstRows) {
                for (int i = i0; i < i1; i++) {
                    for (int j = j0; j < j1; j++) {
                        StoreOne<D, S, Op>(dst, src, n, i, j);
                    }
                }
            } else {
                for (int j = j0; j < j1; j++) {
                    for (int i = i0; i < i1; i++) {
                        StoreOne<D, S, Op>(dst, src, n, i, j);
                    }
                }
            }
        }
    }
}

// A tiled transpose in strips of `strip` columns of dst, each walked M rows at a time in
// blocks of M x M held in locals.
template<typename D, typename S, int Op, int M>
void
Blocked(D *dst, const S *src, int n, int strip)
{
    for (int j0 = 0; j0 < n; j0 += strip) {
        int j1 = std::min(n, j0 + strip);
        int i = 0;
        for (; i + M <= n; i += M) {
            int j = j0;
            for (; j + M <= j1; j += M) {
                double b[M][M];
                for (int a = 0; a < M; a++) {
                    for (int c = 0; c < M; c++) {
                        b[c][a] = src[int64_t(j + a) * n + i + c];
                    }
                }
                for (int c = 0; c < M; c++) {
                    for (int a = 0; a < M; a++) {
                        D &e = dst[int64_t(i + c) * n + j + a];
                        if (Op == '/' && b[c][a] == 0.0) {
                            continue;
                        }
                        e = FromDouble<D>(Combine<Op>(e, b[c][a]));
                    }
                }
            }
            for (; j < j1; j++) {
                for (int c = 0; c < M; c++) {
                    StoreOne<D, S, Op>(dst, src, n, i + c, j);
                }
            }
        }
        for (; i < n; i++) {
            for (int j = j0; j < j1; j++) {
                StoreOne<D, S, Op>(dst, src, n, i, j);
            }
        }
    }
}

// Times several pieces of work in interleaved rounds, so that a busy spell of the shared
// machine falls on all of them alike, and returns the best time of each.
std::vector<double>
Interleaved(const std::vector<std::function<void()>> &work, int rounds)
{
    std::vector<double> best(work.size(), 1e300);
    for (const auto &f : work) {
        f();
    }
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < work.size(); k++) {
            auto t0 = std::chrono::steady_clock::now();
            work[k]();
            std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
            best[k] = std::min(best[k], t.count());
        }
    }
    return best;
}

// The plain tiled transposes dst(i,j) op= src(j,i) of n x n elements: tile sizes, loop orders
// and register blocks, converting through double as a store does. The extent is read at run
// time, as a routine for any matrix would take it.
template<typename D, typename S, int Op>
void
TiledTransposes(D *dst,
                const S *src,
                int extent,
                std::vector<std::function<void()>> *work,
                std::vector<std::string> *names)
{
    volatile int runtime = extent;
    const int n = runtime;
    auto add = [&](std::string name, std::function<void()> f) {
        names->push_back(std::move(name));
        work->push_back([f, dst] {
            f();
            bench::Keep(dst);
        });
    };
    for (int tile : { 16, 32, 64, 128, 256 }) {
        for (bool dstRows : { true, false }) {
            add(std::string("tiles ") + std::to_string(tile) +
                  (dstRows ? " dst rows" : " src rows"),
                [=] { Tiled<D, S, Op>(dst, src, n, tile, dstRows); });
        }
    }
    for (int strip : { 256, 1024, n }) {
        std::string s = " in strips of " + std::to_string(strip);
        add("blocks 2" + s, [=] { Blocked<D, S, Op, 2>(dst, src, n, strip); });
        add("blocks 4" + s, [=] { Blocked<D, S, Op, 4>(dst, src, n, strip); });
        add("blocks 8" + s, [=] { Blocked<D, S, Op, 8>(dst, src, n, strip); });
    }
}

Tcl_Obj *
Script(const std::string &text)
{
    Tcl_Obj *obj = Tcl_NewStringObj(text.c_str(), -1);
    Tcl_IncrRefCount(obj);
    return obj;
}

// C(i,j) op= B(j,i) for each operator Op of the list, B and C 2000 x 2000, beside the plain
// transposes doing the same.
template<typename D, typename S, int... Ops>
void
TransposingStore(Tcl_Interp *interp, const char *dstType, const char *srcType)
{
    const int n = 2000, rounds = 15;
    Tensor *b = NewTensor(interp, "B", srcType, n, n);
    Tensor *c = NewTensor(interp, "C", dstType, n, n);
    const S *src = static_cast<const S *>(b->data);
    D *dst = static_cast<D *>(c->data);
    auto one = [&](auto k) {
        constexpr int kOp = decltype(k)::value;
        std::string word = kOp == 'c' ? "=" : std::string(1, char(kOp)) + "=";
        Tcl_Obj *script = Script("ostrel::expr {C(i,j) " + word + " B(j,i)}");
        std::vector<std::function<void()>> work = { [&] {
            if (Tcl_EvalObjEx(interp, script, 0) != TCL_OK) {
                std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
                std::exit(1);
            }
        } };
        std::vector<std::string> names = { "" };
        TiledTransposes<D, S, kOp>(dst, src, n, &work, &names);
        std::vector<double> t = Interleaved(work, rounds);
        size_t win = 1;
        for (size_t k = 2; k < t.size(); k++) {
            win = t[k] < t[win] ? k : win;
        }
        std::string what = "expr C(i,j) " + word + " B(j,i) 2000^2 " + dstType + " <- " + srcType;
        bench::Report(what.c_str(), t[0], "best tiled transpose", t[win], 1.1);
        std::printf("    (best: %s)\n", names[win].c_str());
        Tcl_DecrRefCount(script);
    };
    (one(std::integral_constant<int, Ops>{}), ...);
    bench::Eval(interp, "rename B {}; rename C {}");
}

// One element-wise command with one thread and with all, beside a plain loop doing the same on
// one thread.
void
ElementWise(Tcl_Interp *interp,
            const char *what,
            const char *script,
            const std::function<void()> &plain)
{
    const int all = bench::Processors(), rounds = 7;
    Tcl_Obj *one = Script("ostrel::threads 1; " + std::string(script));
    Tcl_Obj *many = Script("ostrel::threads " + std::to_string(all) + "; " + script);
    auto eval = [&](Tcl_Obj *obj) {
        return [&interp, obj] {
            if (Tcl_EvalObjEx(interp, obj, 0) != TCL_OK) {
                std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
                std::exit(1);
            }
        };
    };
    std::vector<double> t = Interleaved({ eval(one), eval(many), plain }, rounds);
    std::string line = std::string(what) + ", " + std::to_string(all) + " thr";
    bench::Report(line.c_str(), t[1], "plain loop, 1 thread", t[2], 1.0);
    std::printf("    speed-up from 1 thread (%.3f ms) to %d: %.2f (target >= 1.50)%s\n",
                t[0] * 1e3,
                all,
                t[0] / t[1],
                t[0] / t[1] >= 1.5 ? "" : "  BELOW TARGET");
    Tcl_DecrRefCount(one);
    Tcl_DecrRefCount(many);
    bench::Eval(interp, "ostrel::threads 1");
}

void
ElementWiseAll(Tcl_Interp *interp)
{
    const int n = 10000000;
    bench::Eval(interp, "ostrel::create A -size {10000000}; ostrel::create B -size {10000000}");
    Tensor *a = Ostrel_Lookup(interp, "A");
    Tensor *b = Ostrel_Lookup(interp, "B");
    double *pb = static_cast<double *>(b->data);
    for (int i = 0; i < n; i++) {
        pb[i] = (i % 1000) * 0.5 - 100.0;
    }
    std::vector<double> x(n, 0.0), y(pb, pb + n);
    double *d = x.data();
    const double *s = y.data();
    ElementWise(interp, "A = tensor B 10^7 doubles", "A = tensor B", [&] {
        for (int i = 0; i < n; i++) {
            d[i] = s[i];
        }
        bench::Keep(d);
    });
    ElementWise(interp, "A += tensor B 10^7 doubles", "A += tensor B", [&] {
        for (int i = 0; i < n; i++) {
            d[i] = d[i] + s[i];
        }
        bench::Keep(d);
    });
    volatile double factor = 1.0000001;
    ElementWise(interp, "A *= scalar x 10^7 doubles", "A *= scalar 1.0000001", [&] {
        double f = factor;
        for (int i = 0; i < n; i++) {
            d[i] = d[i] * f;
        }
        bench::Keep(d);
    });
    // A comparison that every element passes, so the whole section is read.
    volatile double limit = 1e300;
    ElementWise(interp, "A < scalar x (all pass) 10^7 doubles", "A < scalar 1e300", [&] {
        double lim = limit;
        bool ok = true;
        for (int i = 0; i < n && ok; i++) {
            ok = s[i] < lim;
        }
        bench::Keep(&ok);
    });
    // Stores of ostrel::expr along the destination.
    ElementWise(interp, "expr A(i) += B(i) 10^7 doubles", "ostrel::expr {A(i) += B(i)}", [&] {
        for (int i = 0; i < n; i++) {
            d[i] = d[i] + s[i];
        }
        bench::Keep(d);
    });
    (void)a;
    bench::Eval(interp, "rename A {}; rename B {}");

    // The transposing store, 2000^2 (4 * 10^6 elements).
    volatile int runtime = 2000;
    const int m = runtime;
    bench::Eval(interp, "ostrel::create B -size {2000 2000}; ostrel::create C -size {2000 2000}");
    std::vector<double> t(size_t(m) * m), u(size_t(m) * m, 1.0);
    ElementWise(
      interp, "expr C(i,j) = B(j,i) 2000^2 doubles", "ostrel::expr {C(i,j) = B(j,i)}", [&] {
          Blocked<double, double, 'c', 4>(t.data(), u.data(), m, 1024);
          bench::Keep(t.data());
      });
    bench::Eval(interp, "rename B {}; rename C {}");
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    bench::Eval(interp, "ostrel::threads 1");
    std::printf("threads: 1\n");

    TransposingStore<double, double, 'c', '+', '-', '*', '/'>(interp, "double", "double");
    TransposingStore<float, double, 'c', '+'>(interp, "float", "double");
    TransposingStore<double, float, 'c', '+'>(interp, "double", "float");
    TransposingStore<int32_t, int32_t, 'c', '+'>(interp, "int", "int");
    TransposingStore<uint8_t, double, 'c'>(interp, "byte", "double");
    // A pair read through a temporary of doubles first.
    TransposingStore<int32_t, float, 'c'>(interp, "int", "float");

    ElementWiseAll(interp);

    Tcl_DeleteInterp(interp);
    return 0;
}

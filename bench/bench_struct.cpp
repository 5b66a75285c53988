// bench_struct.cpp --
//
//	The structural subcommands, run through Tcl_Eval, beside plain loops that make the same
//	move. Every structural change builds a new block and frees the old one, so each baseline
//	does the same: it allocates its destination with malloc (not zero-filled), writes it and
//	frees it. The transpose baseline is the fastest of several plain tiled loops measured in
//	this run. Delete and insert are set against one memcpy of the result's bytes.

#include "bench.hpp"
#include "ostrel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Best time of `reps` runs of work, each followed by an untimed undo; the first run warms up.
template<typename W, typename U>
double
BestUndone(W &&work, U &&undo, int reps = 5)
{
    double best = 1e300;
    for (int r = 0; r <= reps; r++) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        auto t1 = std::chrono::steady_clock::now();
        undo();
        if (r > 0) {
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
    }
    return best;
}

// A plain tiled transpose: d[c * rows + r] = s[r * cols + c].
template<int T>
void
Transpose(double *d, const double *s, int64_t rows, int64_t cols)
{
    for (int64_t r0 = 0; r0 < rows; r0 += T) {
        int64_t r1 = std::min(rows, r0 + T);
        for (int64_t c0 = 0; c0 < cols; c0 += T) {
            int64_t c1 = std::min(cols, c0 + T);
            for (int64_t c = c0; c < c1; c++) {
                for (int64_t r = r0; r < r1; r++) {
                    d[c * rows + r] = s[r * cols + c];
                }
            }
        }
    }
}

// The same with 4 x 4 micro-tiles turned in registers (rows and columns multiples of 4).
template<int T>
void
TransposeMicro(double *d, const double *s, int64_t rows, int64_t cols)
{
    for (int64_t r0 = 0; r0 < rows; r0 += T) {
        int64_t r1 = std::min(rows, r0 + T);
        for (int64_t c0 = 0; c0 < cols; c0 += T) {
            int64_t c1 = std::min(cols, c0 + T);
            for (int64_t r = r0; r < r1; r += 4) {
                for (int64_t c = c0; c < c1; c += 4) {
                    double m[4][4];
                    for (int i = 0; i < 4; i++) {
                        for (int j = 0; j < 4; j++) {
                            m[j][i] = s[(r + i) * cols + c + j];
                        }
                    }
                    for (int j = 0; j < 4; j++) {
                        for (int i = 0; i < 4; i++) {
                            d[(c + j) * rows + r + i] = m[j][i];
                        }
                    }
                }
            }
        }
    }
}

// The best of the plain tiled transposes into a fresh block, over a few tile edges.
double
BestTranspose(const double *src, int64_t rows, int64_t cols)
{
    size_t bytes = static_cast<size_t>(rows * cols) * sizeof(double);
    auto run = [&](void (*kernel)(double *, const double *, int64_t, int64_t)) {
        return bench::Best([&] {
            double *d = static_cast<double *>(std::malloc(bytes));
            kernel(d, src, rows, cols);
            bench::Keep(d);
            std::free(d);
        });
    };
    return std::min({ run(Transpose<16>),
                      run(Transpose<32>),
                      run(Transpose<64>),
                      run(TransposeMicro<32>),
                      run(TransposeMicro<64>) });
}

// A fresh block of the given bytes written by one memcpy.
double
FreshMemcpy(const char *src, size_t bytes)
{
    return bench::Best([&] {
        char *d = static_cast<char *>(std::malloc(bytes));
        std::memcpy(d, src, bytes);
        bench::Keep(d);
        std::free(d);
    });
}

double
WarmMemcpy(const char *src, size_t bytes)
{
    std::vector<char> d(bytes);
    return bench::Best([&] {
        std::memcpy(d.data(), src, bytes);
        bench::Keep(d.data());
    });
}

void
Fill(double *p, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        p[i] = static_cast<double>(i % 9973) * 0.25;
    }
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int64_t side = 4000, n2 = side * side, n3 = 256 * 256 * 256;
    bench::Eval(interp, "ostrel::create M -size {4000 4000}");
    bench::Eval(interp, "ostrel::create C -size {256 256 256}");
    Fill(bench::DoubleBlock(interp, "M"), n2);
    Fill(bench::DoubleBlock(interp, "C"), n3);
    std::vector<double> m(bench::DoubleBlock(interp, "M"), bench::DoubleBlock(interp, "M") + n2);
    std::vector<double> c(bench::DoubleBlock(interp, "C"), bench::DoubleBlock(interp, "C") + n3);

    {
        double os = bench::Best([&] { bench::Eval(interp, "C permuteindices {2 0 1}"); });
        // new[x, y, z] = old[y, z, x]: a transpose of 65536 x 256.
        double base = BestTranspose(c.data(), 256 * 256, 256);
        bench::Report("permuteindices {2 0 1}, 256^3 doubles", os, "tiled loop", base, 1.2);
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "M permuteindices {1 0}"); });
        double base = BestTranspose(m.data(), side, side);
        bench::Report("permuteindices {1 0}, 4000 x 4000 doubles", os, "tiled loop", base, 1.2);
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "M flipindices {0 1}"); });
        double base = bench::Best([&] {
            double *d = static_cast<double *>(std::malloc(n2 * sizeof(double)));
            const double *s = m.data();
            for (int64_t i = 0; i < n2; i++) {
                d[n2 - 1 - i] = s[i];
            }
            bench::Keep(d);
            std::free(d);
        });
        bench::Report("flipindices {0 1}, 4000 x 4000 doubles", os, "reversing loop", base, 1.2);
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "M flipindices {1}"); });
        double base = bench::Best([&] {
            double *d = static_cast<double *>(std::malloc(n2 * sizeof(double)));
            const double *s = m.data();
            for (int64_t r = 0; r < side; r++) {
                for (int64_t i = 0; i < side; i++) {
                    d[r * side + side - 1 - i] = s[r * side + i];
                }
            }
            bench::Keep(d);
            std::free(d);
        });
        bench::Report("flipindices {1}, 4000 x 4000 doubles", os, "reversing loop", base, 1.2);
    }

    // Delete and insert, each timed run undone before the next. The 4000 x 4000 blocks (128 MB)
    // are beyond what the allocator keeps for reuse, so every new block is fresh memory whose
    // first touch costs more than the copy; the 1000 x 1000 blocks (8 MB) are reused, so there
    // the copy itself is measured against the warm memcpy.
    bench::Eval(interp, "ostrel::create S -size {1000 1000}");
    Fill(bench::DoubleBlock(interp, "S"), 1000 * 1000);
    struct Case
    {
        const char *name;
        int64_t side;
        const char *script; // %s: the tensor's name
        const char *undo;
        int64_t rows, cols; // the result's shape
        bool fresh;         // compare with a memcpy into a fresh block
    } cases[] = {
        { "M", side, "delete 0 {10 2000 3999}", "insert 3 0 before 0", side - 3, side, true },
        { "M", side, "delete 1 {10 2000 3999}", "insert 3 1 before 0", side, side - 3, true },
        { "M",
          side,
          "insert 16 0 before 2000",
          "delete 0 {0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15}",
          side + 16,
          side,
          true },
        { "M",
          side,
          "insert 16 1 before 2000",
          "delete 1 {0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15}",
          side,
          side + 16,
          true },
        { "S", 1000, "delete 0 {10 500 999}", "insert 3 0 before 0", 997, 1000, false },
        { "S", 1000, "delete 1 {10 500 999}", "insert 3 1 before 0", 1000, 997, false },
        { "S",
          1000,
          "insert 16 0 before 500",
          "delete 0 {0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15}",
          1016,
          1000,
          false },
        { "S",
          1000,
          "insert 16 1 before 500",
          "delete 1 {0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15}",
          1000,
          1016,
          false },
    };
    {
        std::vector<double> sm(bench::DoubleBlock(interp, "S"),
                               bench::DoubleBlock(interp, "S") + 1000 * 1000);
        double os = bench::Best([&] { bench::Eval(interp, "S permuteindices {1 0}"); });
        double base = BestTranspose(sm.data(), 1000, 1000);
        bench::Report("permuteindices {1 0}, 1000 x 1000 doubles", os, "tiled loop", base, 1.2);
    }
    std::vector<char> from(static_cast<size_t>((side + 16) * side) * sizeof(double), 1);
    for (const Case &k : cases) {
        std::string script = std::string(k.name) + " " + k.script;
        std::string undo = std::string(k.name) + " " + k.undo;
        double os = BestUndone([&] { bench::Eval(interp, script.c_str()); },
                               [&] { bench::Eval(interp, undo.c_str()); });
        size_t bytes = static_cast<size_t>(k.rows * k.cols) * sizeof(double);
        std::string what = script + ", " + std::to_string(k.side) + "^2 doubles";
        if (k.fresh) {
            bench::Report(
              what.c_str(), os, "memcpy, fresh block", FreshMemcpy(from.data(), bytes), 1.5);
        } else {
            bench::Report(
              what.c_str(), os, "memcpy, warm block", WarmMemcpy(from.data(), bytes), 1.5);
        }
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

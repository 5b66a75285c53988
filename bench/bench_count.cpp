// bench_count.cpp --
//
//	Counts and histograms through Tcl_Eval, beside plain loops over the same blocks: the number
//	of elements where a comparison holds, against a loop that adds the comparisons and against
//	the length of the index list a script needed before; histograms of a byte image (varied
//	pixels, and pixels all alike, where one table of counts waits on each increment) and of a
//	short one, against a loop that increments one table.

#include "bench.hpp"

#include <cstdint>
#include <vector>

namespace {

// The element block of a tensor of any type, exiting when there is none.
template<typename T>
T *
Block(Tcl_Interp *interp, const char *name)
{
    Tensor *t = Ostrel_Lookup(interp, name);
    if (!t || !t->data) {
        std::fprintf(stderr, "no tensor %s\n", name);
        std::exit(1);
    }
    return static_cast<T *>(t->data);
}

// A plain histogram: one table, one increment per element.
template<typename T>
void
PlainHistogram(const T *p, int64_t n, std::vector<int64_t> &counts)
{
    std::fill(counts.begin(), counts.end(), 0);
    for (int64_t i = 0; i < n; i++) {
        counts[p[i]]++;
    }
    bench::Keep(counts.data());
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int n = 10000000;
    bench::Eval(interp, "ostrel::create A -size {10000000}");
    double *a = bench::DoubleBlock(interp, "A");
    for (int i = 0; i < n; i++) {
        a[i] = (i % 1000) * 0.5 - 100.0;
    }

    // A count where < scalar 100: a count that the loop adds up.
    {
        volatile double limit = 100.0;
        double os = bench::Best([&] { bench::Eval(interp, "A count where < scalar 100"); });
        double base = bench::Best([&] {
            double lim = limit;
            int64_t c = 0;
            for (int i = 0; i < n; i++) {
                c += a[i] < lim;
            }
            bench::Keep(&c);
        });
        bench::Report("A count where < scalar x, 10^7 doubles", os, "plain loop", base, 1.5);
        double list = bench::Best(
          [&] { bench::Eval(interp, "llength [A listindices {0} where < scalar 100]"); }, 2);
        bench::Report(
          "A count where < scalar x, 10^7 doubles", os, "llength [listindices]", list, 0.2);
    }

    // Histograms of a 4096 x 4096 byte image.
    const int side = 4096;
    const int64_t pixels = int64_t(side) * side;
    bench::Eval(interp, "ostrel::create im -type byte -size {4096 4096}");
    uint8_t *im = Block<uint8_t>(interp, "im");
    std::vector<int64_t> counts(65536);
    uint32_t x = 12345;
    for (int64_t i = 0; i < pixels; i++) {
        x = x * 1103515245u + 12345u;
        im[i] = static_cast<uint8_t>(x >> 24);
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "im histogram"); });
        double base = bench::Best([&] { PlainHistogram(im, pixels, counts); });
        bench::Report("im histogram, 4096 x 4096 bytes, varied", os, "plain loop", base, 1.5);
    }
    for (int64_t i = 0; i < pixels; i++) {
        im[i] = 200;
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "im histogram"); });
        double base = bench::Best([&] { PlainHistogram(im, pixels, counts); });
        bench::Report("im histogram, 4096 x 4096 bytes, all alike", os, "plain loop", base, 1.5);
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "im section {* 100} histogram"); });
        double base = bench::Best([&] {
            std::fill(counts.begin(), counts.begin() + 256, 0);
            for (int64_t r = 0; r < side; r++) {
                counts[im[r * side + 100]]++;
            }
            bench::Keep(counts.data());
        });
        bench::Report("im section {* c} histogram, a column of 4096", os, "plain loop", base, 3.0);
    }

    // A short image of 10^7 elements.
    bench::Eval(interp, "ostrel::create S -type short -size {10000000}");
    uint16_t *s = Block<uint16_t>(interp, "S");
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<uint16_t>(x >> 16);
    }
    {
        double os = bench::Best([&] { bench::Eval(interp, "S histogram"); });
        double base = bench::Best([&] { PlainHistogram(s, n, counts); });
        bench::Report("S histogram, 10^7 shorts", os, "plain loop", base, 1.5);
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

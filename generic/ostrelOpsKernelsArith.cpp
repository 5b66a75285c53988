// ostrelOpsKernelsArith.cpp --
//
//	The run loops of the section arithmetic and the copy, one per operator and pair of element
//	types, and their table. Each element is read as a double, combined in double and stored with
//	the destination's conversion, pair by pair in order. A contiguous run, and a run with a
//	number, each have a form that the compiler vectorises (with its check that the two runs do
//	not overlap too closely); a strided run has its own.

#include "ostrelOpsKernelsFast.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kArithCodes[] = { 'c', '+', '-', '*', '/' };
static_assert(sizeof(kArithCodes) / sizeof(kArithCodes[0]) == kArithCount);

template<int Op, typename D, typename S>
__attribute__((noinline, noclone)) void
ArithRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    using DT = ElemTraits<D>;
    D *d = static_cast<D *>(dv);
    const S *s = static_cast<const S *>(sv);
    if constexpr (std::is_same_v<S, double>) {
        if (ss == 0) {
            double y = *s;
            if constexpr (Op == 'c') {
                D v = DT::FromDouble(y);
                for (int64_t i = 0; i < n; i++) {
                    d[i * sd] = v;
                }
            } else if (sd == 1) {
                for (int64_t i = 0; i < n; i++) {
                    d[i] = DT::FromDouble(Combine<Op>(DT::ToDouble(d[i]), y));
                }
            } else {
                for (int64_t i = 0; i < n; i++) {
                    d[i * sd] = DT::FromDouble(Combine<Op>(DT::ToDouble(d[i * sd]), y));
                }
            }
            return;
        }
    }
    auto loop = [&](int64_t sdd, int64_t sss) {
        for (int64_t i = 0; i < n; i++) {
            double y = ElemTraits<S>::ToDouble(s[i * sss]);
            if constexpr (Op == 'c') {
                d[i * sdd] = DT::FromDouble(y);
            } else {
                d[i * sdd] = DT::FromDouble(Combine<Op>(DT::ToDouble(d[i * sdd]), y));
            }
        }
    };
    if (sd == 1 && ss == 1) {
        loop(1, 1);
    } else {
        loop(sd, ss);
    }
}

template<int Op, typename D, typename S>
struct ArithK
{
    static constexpr ArithRunFn fn = &ArithRun<Op, D, ArithSource<D, S>>;
};

} // namespace

void
ArithConverted(ArithRunFn run,
               int dBytes,
               int sType,
               void *d,
               int64_t sd,
               const void *s,
               int64_t ss,
               int64_t n)
{
    ForEachConverted(sType, s, ss, n, [&](int64_t i, int64_t m, const double *y) {
        run(RunAt(d, i, sd, dBytes), sd, y, 1, m);
        return true;
    });
}

namespace {

// Runs no longer than this take the plain loop of the destination type with doubles, over the
// few doubles of the source: the lanes and chunks cost more than they save on so few.
constexpr int64_t kShortRun = 16;

inline void
ShortByDoubles(ArithPair pair, void *d, int64_t sd, const void *s, int64_t ss, int64_t n)
{
    double y[kShortRun];
    kToDoubles[pair.sType](s, ss, n, y);
    kArithRuns[pair.arith][pair.dType][TENSOR_DOUBLE](d, sd, y, 1, n);
}

__attribute__((noinline)) void
ChunksByDoubles(ArithPair pair, void *d, int64_t sd, const void *s, int64_t ss, int64_t n)
{
    const int arith = pair.arith, dType = pair.dType, sType = pair.sType;
    const DoubleColumn &c = ElemColumn();
    const ToDoublesFn sRead = c.toDoubles[sType], dRead = c.toDoubles[dType];
    const ArithRunFn combine = c.tensor[arith], store = c.store[dType];
    const int dBytes = kTypeFacts[dType].size, sBytes = kTypeFacts[sType].size;
    alignas(64) double x[kConvertChunk], y[kConvertChunk];
    for (int64_t i = 0; i < n; i += kConvertChunk) {
        const int64_t m = std::min(n - i, kConvertChunk);
        void *di = RunAt(d, i, sd, dBytes);
        sRead(RunAt(s, i, ss, sBytes), ss, m, y);
        if (dType == TENSOR_DOUBLE) {
            combine(di, sd, y, 1, m);
        } else if (arith == kArithAssign) {
            store(di, sd, y, 1, m);
        } else {
            dRead(di, sd, m, x);
            combine(x, 1, y, 1, m);
            store(di, sd, x, 1, m);
        }
    }
}

} // namespace

void
ArithByDoubles(ArithPair pair, void *d, int64_t sd, const void *s, int64_t ss, int64_t n)
{
    // A contiguous double destination reads the source in its lanes, or takes the copy straight
    // into its elements; what is left goes through the chunks.
    if (pair.dType == TENSOR_DOUBLE && sd == 1 && ss == 1 && n > kShortRun) {
        const DoubleColumn &c = ElemColumn();
        if (pair.arith == kArithAssign) {
            c.toDoubles[pair.sType](s, 1, n, static_cast<double *>(d));
            return;
        }
        if (c.combineFrom[pair.sType]) {
            const int64_t done = c.combineFrom[pair.sType](pair.arith, d, s, n);
            d = RunAt(d, done, 1, kTypeFacts[TENSOR_DOUBLE].size);
            s = RunAt(s, done, 1, kTypeFacts[pair.sType].size);
            n -= done;
        }
    }
    if (n <= kShortRun) {
        ShortByDoubles(pair, d, sd, s, ss, n);
    } else {
        ChunksByDoubles(pair, d, sd, s, ss, n);
    }
}

const ArithTable kArithRuns =
  kernels::Squares<ArithK, kArithCodes>(std::make_index_sequence<kArithCount>{});

} // namespace ostrel

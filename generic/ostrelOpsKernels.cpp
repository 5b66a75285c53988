// ostrelOpsKernels.cpp --
//
//	The run loops of comparisons and counts, one per relation and pair of element types that
//	has a loop of its own, the index list over the mask loop, the conversion of a run to
//	doubles, and the loops of min/max and histograms, one per type, and their tables. Each
//	comparison loop has a contiguous form (and, when the right operand is a double,
//	a form for a number) that the compiler vectorises, and a strided one; all read the elements
//	as doubles with the types' conversions, exactly as an element-by-element walk does. The
//	arithmetic's loops are in ostrelOpsKernelsArith.cpp.

#include "ostrelOpsKernelsFast.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ostrel {

namespace {

template<typename T>
inline double
ToDouble(T v)
{
    return ElemTraits<T>::ToDouble(v);
}

// The comparison code of a table position.
constexpr int kRelationCodes[] = { '=', '!', '<', 'l', kAlways, kNever };
static_assert(sizeof(kRelationCodes) / sizeof(kRelationCodes[0]) == kRelationCount);

// Elements tested together before the early exit: eight tests fold into one flag without a
// branch each, which keeps a contiguous walk at memory speed. A strided walk is bound by its
// loads and tests one at a time.
constexpr int64_t kGroup = 8;

template<int Op, bool Grouped, typename GetA, typename GetB>
inline bool
AllLoop(GetA a, GetB b, int64_t n)
{
    int64_t i = 0;
    for (; Grouped && i + kGroup <= n; i += kGroup) {
        bool ok = true;
        for (int64_t j = 0; j < kGroup; j++) {
            ok &= Holds<Op>(a(i + j), b(i + j));
        }
        if (!ok) {
            return false;
        }
    }
    for (; i < n; i++) {
        if (!Holds<Op>(a(i), b(i))) {
            return false;
        }
    }
    return true;
}

template<int Op, typename GetA, typename GetB>
inline void
MaskLoop(GetA a, GetB b, int64_t n, uint8_t *__restrict m)
{
    for (int64_t i = 0; i < n; i++) {
        m[i] = Holds<Op>(a(i), b(i));
    }
}

// Calls loop(getA, getB, contiguous) with element readers for the run's layout: both
// contiguous, one a repeated double and the other contiguous (all three with contiguous
// true_type), or both strided. A number stands on the left when the relation swaps operands.
template<typename A, typename B, typename L>
inline decltype(auto)
ByLayout(const void *av, int64_t sa, const void *bv, int64_t sb, L &&loop)
{
    const A *a = static_cast<const A *>(av);
    const B *b = static_cast<const B *>(bv);
    if (sa == 1) {
        auto getA = [a](int64_t i) { return ToDouble(a[i]); };
        if constexpr (std::is_same_v<B, double>) {
            if (sb == 0) {
                double y = *b;
                return loop(
                  getA, [y](int64_t) { return y; }, std::true_type{});
            }
        }
        if (sb == 1) {
            return loop(
              getA, [b](int64_t i) { return ToDouble(b[i]); }, std::true_type{});
        }
    }
    if constexpr (std::is_same_v<A, double>) {
        if (sa == 0 && sb == 1) {
            double x = *a;
            return loop([x](int64_t) { return x; },
                        [b](int64_t i) { return ToDouble(b[i]); },
                        std::true_type{});
        }
    }
    return loop([a, sa](int64_t i) { return ToDouble(a[i * sa]); },
                [b, sb](int64_t i) { return ToDouble(b[i * sb]); },
                std::false_type{});
}

template<int Op, typename A, typename B>
__attribute__((noinline, noclone)) void
MaskRun(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n, uint8_t *m)
{
    if constexpr (Op == kAlways || Op == kNever) {
        std::memset(m, Op == kAlways, static_cast<size_t>(n));
    } else {
        ByLayout<A, B>(
          a, sa, b, sb, [n, m](auto getA, auto getB, auto) { MaskLoop<Op>(getA, getB, n, m); });
    }
}

// The layouts that the all-elements test and the count run in loops of their own: a contiguous
// run against a number, or against a contiguous run of its own type. Other layouts take the
// mask loop a chunk at a time (AllByMask, CountByMask).
template<typename A, typename B>
inline bool
MainLayout(int64_t sa, int64_t sb)
{
    return sa == 1 && ((std::is_same_v<B, double> && sb == 0) || (std::is_same_v<A, B> && sb == 1));
}

// Calls loop(getA, getB) with element readers for a layout that MainLayout accepts.
template<typename A, typename B, typename L>
inline decltype(auto)
ByMainLayout(const void *av, const void *bv, int64_t sb, L &&loop)
{
    const A *a = static_cast<const A *>(av);
    const B *b = static_cast<const B *>(bv);
    auto getA = [a](int64_t i) { return ToDouble(a[i]); };
    if constexpr (std::is_same_v<B, double>) {
        if (sb == 0) {
            double y = *b;
            return loop(getA, [y](int64_t) { return y; });
        }
    }
    return loop(getA, [b](int64_t i) { return ToDouble(b[i]); });
}

// The mask of a walk's chunk: short enough to stay in the first-level cache beside the runs.
constexpr int64_t kMaskChunk = 256;

// Calls chunk(i, k, m) with the mask m of the pairs [i, i + k) of a run, a chunk at a time;
// stops early when chunk returns false.
template<typename F>
inline void
ForEachMaskChunk(MaskRunFn mask,
                 int aBytes,
                 int bBytes,
                 const void *a,
                 int64_t sa,
                 const void *b,
                 int64_t sb,
                 int64_t n,
                 F &&chunk)
{
    uint8_t m[kMaskChunk];
    for (int64_t i = 0; i < n; i += kMaskChunk) {
        int64_t k = n - i < kMaskChunk ? n - i : kMaskChunk;
        mask(RunAt(a, i, sa, aBytes), sa, RunAt(b, i, sb, bBytes), sb, k, m);
        if (!chunk(i, k, static_cast<const uint8_t *>(m))) {
            return;
        }
    }
}

__attribute__((noinline)) bool
AllByMask(MaskRunFn mask,
          int aBytes,
          int bBytes,
          const void *a,
          int64_t sa,
          const void *b,
          int64_t sb,
          int64_t n)
{
    bool all = true;
    ForEachMaskChunk(
      mask, aBytes, bBytes, a, sa, b, sb, n, [&](int64_t, int64_t k, const uint8_t *m) {
          uint8_t every = 1;
          for (int64_t j = 0; j < k; j++) {
              every &= m[j];
          }
          all = every != 0;
          return all;
      });
    return all;
}

__attribute__((noinline)) int64_t
CountByMask(MaskRunFn mask,
            int aBytes,
            int bBytes,
            const void *a,
            int64_t sa,
            const void *b,
            int64_t sb,
            int64_t n)
{
    int64_t count = 0;
    ForEachMaskChunk(
      mask, aBytes, bBytes, a, sa, b, sb, n, [&](int64_t, int64_t k, const uint8_t *m) {
          uint32_t c = 0;
          for (int64_t j = 0; j < k; j++) {
              c += m[j];
          }
          count += c;
          return true;
      });
    return count;
}

template<int Op, typename A, typename B>
__attribute__((noinline, noclone)) bool
AllRun(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n)
{
    if constexpr (Op == kAlways) {
        return true;
    } else if constexpr (Op == kNever) {
        return n == 0;
    } else if (!MainLayout<A, B>(sa, sb)) {
        return AllByMask(&MaskRun<Op, A, B>, sizeof(A), sizeof(B), a, sa, b, sb, n);
    } else {
        return ByMainLayout<A, B>(
          a, b, sb, [n](auto getA, auto getB) { return AllLoop<Op, true>(getA, getB, n); });
    }
}

template<int Op, typename A, typename B>
__attribute__((noinline, noclone)) int64_t
CountRun(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n)
{
    if constexpr (Op == kAlways) {
        return n;
    } else if constexpr (Op == kNever) {
        return 0;
    } else if (!MainLayout<A, B>(sa, sb)) {
        return CountByMask(&MaskRun<Op, A, B>, sizeof(A), sizeof(B), a, sa, b, sb, n);
    } else {
        return ByMainLayout<A, B>(a, b, sb, [n](auto getA, auto getB) {
            int64_t count = 0;
            for (int64_t i = 0; i < n; i++) {
                count += Holds<Op>(getA(i), getB(i));
            }
            return count;
        });
    }
}

template<typename T>
void
ToDoublesRun(const void *v, int64_t s, int64_t n, double *out)
{
    const T *x = static_cast<const T *>(v);
    if (s == 1) {
        for (int64_t i = 0; i < n; i++) {
            out[i] = ToDouble(x[i]);
        }
    } else {
        for (int64_t i = 0; i < n; i++) {
            out[i] = ToDouble(x[i * s]);
        }
    }
}

// Runs at least this long count bytes into four tables in turn, so that a run of equal values
// does not wait on each increment of one count before the next.
constexpr int64_t kSplitHistogramAt = 4096;

template<typename T>
void
HistogramRun(const void *av, int64_t sa, int64_t n, int64_t *counts)
{
    const T *a = static_cast<const T *>(av);
    int64_t i = 0;
    if constexpr (sizeof(T) == 1) {
        if (n >= kSplitHistogramAt) {
            int64_t split[4][256] = {};
            for (; i + 4 <= n; i += 4) {
                split[0][a[i * sa]]++;
                split[1][a[(i + 1) * sa]]++;
                split[2][a[(i + 2) * sa]]++;
                split[3][a[(i + 3) * sa]]++;
            }
            for (int v = 0; v < 256; v++) {
                counts[v] += split[0][v] + split[1][v] + split[2][v] + split[3][v];
            }
        }
    }
    for (; i < n; i++) {
        counts[a[i * sa]]++;
    }
}

// The loops as values, for the tables; a pair without loops of its own holds those of two
// doubles, and the relations that read no element hold one loop for every pair.
template<int Op>
inline constexpr bool kReads = Op != kAlways &&Op != kNever;
template<int Op, typename A, typename B>
using LoopA = std::conditional_t<kReads<Op> && kOwnLoop<A, B>, A, double>;
template<int Op, typename A, typename B>
using LoopB = std::conditional_t<kReads<Op> && kOwnLoop<A, B>, B, double>;
template<int Op, typename A, typename B>
struct AllK
{
    static constexpr AllRunFn fn = &AllRun<Op, LoopA<Op, A, B>, LoopB<Op, A, B>>;
};
template<int Op, typename A, typename B>
struct CountK
{
    static constexpr CountRunFn fn = &CountRun<Op, LoopA<Op, A, B>, LoopB<Op, A, B>>;
};
template<int Op, typename A, typename B>
struct MaskK
{
    static constexpr MaskRunFn fn = &MaskRun<Op, LoopA<Op, A, B>, LoopB<Op, A, B>>;
};
template<typename T>
constexpr HistogramRunFn
HistogramOf()
{
    if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
        return &HistogramRun<T>;
    } else {
        return nullptr;
    }
}
template<size_t... T>
constexpr auto
HistogramTable(std::index_sequence<T...>)
{
    return std::array<HistogramRunFn, kTypeCount>{ HistogramOf<ElemOf<static_cast<int>(T)>>()... };
}
template<size_t... T>
constexpr auto
ToDoublesTable(std::index_sequence<T...>)
{
    return std::array<ToDoublesFn, kTypeCount>{ &ToDoublesRun<ElemOf<static_cast<int>(T)>>... };
}

} // namespace

const RelationTable<AllRunFn> kAllRuns =
  kernels::Squares<AllK, kRelationCodes>(std::make_index_sequence<kRelationCount>{});
const RelationTable<CountRunFn> kCountRuns =
  kernels::Squares<CountK, kRelationCodes>(std::make_index_sequence<kRelationCount>{});
const RelationTable<MaskRunFn> kMaskRuns =
  kernels::Squares<MaskK, kRelationCodes>(std::make_index_sequence<kRelationCount>{});
const TypeTable<HistogramRunFn> kHistogramRuns =
  HistogramTable(std::make_index_sequence<kTypeCount>{});

CmpPair
PairLoops(int row, int first, int second)
{
    const bool own = OwnLoop(first, second);
    CmpPair p{ kAllRuns[row][first][second],
               kMaskRuns[row][first][second],
               kCountRuns[row][first][second],
               kTypeFacts[first].size,
               kTypeFacts[second].size,
               own ? -1 : first,
               own ? -1 : second };
    // A pair through doubles runs over two contiguous chunks: the column's lanes test them,
    // and its count adds up their mask.
    if (!own && row < kRelAlways) {
        p.mask = ElemColumn().mask[row];
    }
    return p;
}

namespace {

// The walk over a chunk of k pairs read as doubles, x and y: 1 or 0 for the all-elements test,
// the count, or 0 after the mask into mi; `held` is room for a count's mask.
int64_t
CmpChunk(const CmpPair &p,
         CmpWalk walk,
         const double *x,
         const double *y,
         int64_t k,
         uint8_t *mi,
         uint8_t *held)
{
    switch (walk) {
    case CmpWalk::kAll:
        return p.all(x, 1, y, 1, k) ? 1 : 0;
    case CmpWalk::kMask:
        p.mask(x, 1, y, 1, k, mi);
        return 0;
    case CmpWalk::kCount:
        break;
    }
    p.mask(x, 1, y, 1, k, held);
    uint32_t count = 0;
    for (int64_t j = 0; j < k; j++) {
        count += held[j];
    }
    return count;
}

// Runs no longer than this are read by the plain conversions into a few doubles: the chunks'
// buffers cost more than they save on so few.
constexpr int64_t kShortRun = 16;

// A strided run: its first element and its step, in elements.
struct ConstRun
{
    const void *at;
    int64_t step;
};

__attribute__((noinline)) int64_t
CmpChunks(const CmpPair &p, CmpWalk walk, ConstRun a, ConstRun b, int64_t n, uint8_t *m)
{
    const DoubleColumn &c = ElemColumn();
    const ToDoublesFn aRead = c.toDoubles[p.convertA], bRead = c.toDoubles[p.convert];
    alignas(64) double x[kConvertChunk], y[kConvertChunk];
    uint8_t held[kConvertChunk];
    int64_t result = walk == CmpWalk::kAll ? 1 : 0;
    for (int64_t i = 0; i < n; i += kConvertChunk) {
        const int64_t k = std::min(n - i, kConvertChunk);
        aRead(RunAt(a.at, i, a.step, p.aBytes), a.step, k, x);
        bRead(RunAt(b.at, i, b.step, p.bBytes), b.step, k, y);
        const int64_t r = CmpChunk(p, walk, x, y, k, walk == CmpWalk::kMask ? m + i : m, held);
        if (walk == CmpWalk::kAll && r == 0) {
            return 0;
        }
        result += walk == CmpWalk::kCount ? r : 0;
    }
    return result;
}

} // namespace

int64_t
CmpConverted(const CmpPair &p,
             CmpWalk walk,
             const void *a,
             int64_t sa,
             const void *b,
             int64_t sb,
             int64_t n,
             uint8_t *m)
{
    if (n > kShortRun) {
        return CmpChunks(p, walk, { a, sa }, { b, sb }, n, m);
    }
    double x[kShortRun], y[kShortRun];
    uint8_t held[kShortRun];
    kToDoubles[p.convertA](a, sa, n, x);
    kToDoubles[p.convert](b, sb, n, y);
    return CmpChunk(p, walk, x, y, n, m, held);
}

void
MatchByMask(const CmpPair &p,
            const void *a,
            int64_t sa,
            const void *b,
            int64_t sb,
            int64_t n,
            int64_t offset,
            int64_t step,
            MatchSink sink)
{
    uint8_t m[kMaskChunk];
    for (int64_t i = 0; i < n; i += kMaskChunk) {
        int64_t k = n - i < kMaskChunk ? n - i : kMaskChunk;
        const void *ai = RunAt(a, i, sa, p.aBytes), *bi = RunAt(b, i, sb, p.bBytes);
        if (p.convert < 0) {
            p.mask(ai, sa, bi, sb, k, m);
        } else {
            CmpConverted(p, CmpWalk::kMask, ai, sa, bi, sb, k, m);
        }
        for (int64_t j = 0; j < k; j++) {
            // Eight pairs without a match are passed over at once.
            uint64_t word;
            if (j + 8 <= k && (std::memcpy(&word, m + j, sizeof word), word == 0)) {
                j += 7;
            } else if (m[j]) {
                sink(offset + (i + j) * step);
            }
        }
    }
}

__attribute__((noinline, noclone)) bool
ForEachConvertedRun(int bType,
                    const void *b,
                    int64_t sb,
                    int64_t n,
                    bool (*chunk)(void *context, int64_t i, int64_t m, const double *y),
                    void *context)
{
    const ToDoublesFn read = ElemColumn().toDoubles[bType];
    alignas(64) double buf[kConvertChunk];
    const char *bp = static_cast<const char *>(b);
    for (int64_t i = 0; i < n; i += kConvertChunk) {
        int64_t m = n - i < kConvertChunk ? n - i : kConvertChunk;
        read(bp + i * sb * kTypeFacts[bType].size, sb, m, buf);
        if (!chunk(context, i, m, buf)) {
            return false;
        }
    }
    return true;
}

const TypeTable<ToDoublesFn> kToDoubles = ToDoublesTable(std::make_index_sequence<kTypeCount>{});

} // namespace ostrel

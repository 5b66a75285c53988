// ostrelOpsKernels.hpp --
//
//	The run loops of the section operations, held in tables of function pointers indexed by
//	operation and element type codes. A run loop treats n elements of a strided run: the left
//	(or destination) at a with a step of sa elements, the right (or source) at b with a step of
//	sb. A number as the right operand is a run of one double with the step 0. Only these loops
//	are instantiated per operation and pair of types (ostrelOpsKernels.cpp for comparisons and
//	min/max, ostrelOpsKernelsArith.cpp for arithmetic); the walks over sections, the index
//	lists, masks, exports and the pool's parts are written once over runs (ostrelOpsCmp.cpp,
//	ostrelOps.cpp).
//
//	A comparison has loops per relation and pair of types for the all-elements test, the
//	count and the mask; the index list takes the mask a chunk at a time (MatchByMask). A pair of
//	different types of which neither is double converts both runs to doubles a chunk at a time
//	and takes the loop of two doubles (kOwnLoop). A new walk over
//	comparisons takes the mask loop a chunk at a time, or a loop and table of its own as the
//	count has: a run-loop template, a K<code, A, B> holder of its address, kernels::Squares
//	over the relation codes and a call in CmpRuns. A loop by element type alone (the
//	histogram) is a TypeTable.

#ifndef OSTREL_OPS_KERNELS_HPP
#define OSTREL_OPS_KERNELS_HPP

#include "ostrelOwn.hpp"
#include "ostrelTypes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ostrel {

// The element type code of a tensor as a table row; an impossible code aborts.
inline int
TypeRow(int type)
{
    if (type < 0 || type >= kTypeCount) {
        Panic("Invalid tensor type %1d\n", type);
    }
    return type;
}

// ---------------------------------------------------------------------------------------------
// Comparisons. The relations in table order; kRelAlways is the unconditional export of "put
// into", kRelNever any code outside the table. x > y is y < x and x >= y is y <= x, under IEEE
// rules too (a NaN fails both forms), so those two relations run the loops of '<' and '<='
// with the operands swapped and have no loops of their own.

enum Relation
{
    kRelEq,
    kRelNe,
    kRelLt,
    kRelLe,
    kRelAlways,
    kRelNever,
    kRelationCount
};

// True when the relation holds between every pair of the run; stops within a few elements of
// the first pair that fails.
using AllRunFn = bool (*)(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n);
// m[i] = 1 where the relation holds for pair i, else 0.
using MaskRunFn =
  void (*)(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n, uint8_t *m);

// Loops by element type, and by pair of types (left or destination first).
template<typename Fn>
using TypeTable = std::array<Fn, kTypeCount>;
template<typename Fn>
using PairTable = std::array<TypeTable<Fn>, kTypeCount>;
template<typename Fn>
using RelationTable = std::array<PairTable<Fn>, kRelationCount>;

// The number of pairs of the run for which the relation holds.
using CountRunFn = int64_t (*)(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n);

extern const RelationTable<AllRunFn> kAllRuns;
extern const RelationTable<MaskRunFn> kMaskRuns;
extern const RelationTable<CountRunFn> kCountRuns;

// What to do with each element where a relation holds, given its element offset, called
// through a pointer: the run loops of a search serve all its uses, and the call comes once per
// match only.
class MatchSink
{
  public:
    template<typename F>
    explicit MatchSink(F &f)
      : context_(&f)
      , call_([](void *context, int64_t offset) { (*static_cast<F *>(context))(offset); })
    {
    }
    void operator()(int64_t offset) const { call_(context_, offset); }

  private:
    void *context_;
    void (*call_)(void *context, int64_t offset);
};

// The loops of a pair of types as the walks call them. A pair of different types of which
// neither is double holds the loops of two doubles, and `convertA` and `convert` name its left
// and right types, whose runs go to them a chunk at a time as doubles; other pairs have -1.
struct CmpPair
{
    AllRunFn all;
    MaskRunFn mask;
    CountRunFn count;
    int aBytes, bBytes; // bytes of an element of each type
    int convertA, convert;
};

// The walks of a pair with a conversion, and the index list of any pair, which takes the mask
// loop a chunk at a time: the call of the sink per match outweighs the second pass.
enum class CmpWalk
{
    kAll,   // returns 1 when the relation holds for every pair, else 0
    kCount, // returns the number of pairs for which it holds
    kMask   // writes the mask into m
};
int64_t CmpConverted(const CmpPair &p,
                     CmpWalk walk,
                     const void *a,
                     int64_t sa,
                     const void *b,
                     int64_t sb,
                     int64_t n,
                     uint8_t *m = nullptr);
// sink(offset + i * step) for each pair i of the run where the relation holds, in order.
void MatchByMask(const CmpPair &p,
                 const void *a,
                 int64_t sa,
                 const void *b,
                 int64_t sb,
                 int64_t n,
                 int64_t offset,
                 int64_t step,
                 MatchSink sink);

// The loops of a relation's table row for a left and a right element type.
CmpPair PairLoops(int row, int first, int second);

// Whether a pair of element type codes has loops of its own (kOwnLoop).
inline bool
OwnLoop(int aType, int bType)
{
    return aType == bType || aType == TENSOR_DOUBLE || bType == TENSOR_DOUBLE;
}

// The loops of a comparison code between a left and a right element type, called with the
// operands in the order they stand in the relation's table.
class CmpRuns
{
  public:
    CmpRuns(int code, int aType, int bType)
    {
        int row = kRelNever;
        switch (code) {
        case '=':
            row = kRelEq;
            break;
        case '!':
            row = kRelNe;
            break;
        case '<':
            row = kRelLt;
            break;
        case '>':
            row = kRelLt;
            swapped_ = true;
            break;
        case 'l':
            row = kRelLe;
            break;
        case 'g':
            row = kRelLe;
            swapped_ = true;
            break;
        case kAlways:
            row = kRelAlways;
            break;
        default:
            break;
        }
        pair_ = PairLoops(row, swapped_ ? bType : aType, swapped_ ? aType : bType);
    }
    bool All(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n) const
    {
        if (swapped_) {
            std::swap(a, b);
            std::swap(sa, sb);
        }
        return pair_.convert < 0 ? pair_.all(a, sa, b, sb, n)
                                 : CmpConverted(pair_, CmpWalk::kAll, a, sa, b, sb, n) != 0;
    }
    void Mask(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n, uint8_t *m) const
    {
        if (swapped_) {
            std::swap(a, b);
            std::swap(sa, sb);
        }
        if (pair_.convert < 0) {
            pair_.mask(a, sa, b, sb, n, m);
        } else {
            CmpConverted(pair_, CmpWalk::kMask, a, sa, b, sb, n, m);
        }
    }
    int64_t Count(const void *a, int64_t sa, const void *b, int64_t sb, int64_t n) const
    {
        if (swapped_) {
            std::swap(a, b);
            std::swap(sa, sb);
        }
        return pair_.convert < 0 ? pair_.count(a, sa, b, sb, n)
                                 : CmpConverted(pair_, CmpWalk::kCount, a, sa, b, sb, n);
    }
    // The offsets are the left's: the run's first at offset, the next ones sa further each.
    void Match(const void *a,
               int64_t sa,
               const void *b,
               int64_t sb,
               int64_t n,
               int64_t offset,
               MatchSink sink) const
    {
        swapped_ ? MatchByMask(pair_, b, sb, a, sa, n, offset, sa, sink)
                 : MatchByMask(pair_, a, sa, b, sb, n, offset, sa, sink);
    }

  private:
    bool swapped_ = false;
    CmpPair pair_;
};

// ---------------------------------------------------------------------------------------------
// Arithmetic: the operator codes in table order.

enum Arith
{
    kArithAssign,
    kArithAdd,
    kArithSub,
    kArithMul,
    kArithDiv,
    kArithCount
};

// The table position of an arithmetic code, -1 for any other code.
inline int
ArithOf(int code)
{
    switch (code) {
    case 'c':
        return kArithAssign;
    case '+':
        return kArithAdd;
    case '-':
        return kArithSub;
    case '*':
        return kArithMul;
    case '/':
        return kArithDiv;
    default:
        return -1;
    }
}

// d[i] = d[i] op s[i] for the n pairs of a run, read and written pair by pair in order, so that
// runs of one tensor that overlap see earlier writes; '/' by zero keeps d[i].
using ArithRunFn = void (*)(void *d, int64_t sd, const void *s, int64_t ss, int64_t n);

using ArithTable = std::array<PairTable<ArithRunFn>, kArithCount>;
extern const ArithTable kArithRuns;

// A source of another type than the destination's, and not double, is another tensor than the
// destination, so no write can change what it holds: it is read a chunk at a time as doubles
// (ArithByDoubles; the expression store's ArithConverted), and its table entries are the
// destination type's loops with doubles.
template<typename D, typename S>
using ArithSource = std::conditional_t<std::is_same_v<D, S>, S, double>;
inline bool
ArithConverts(int dType, int sType)
{
    return sType != dType && sType != TENSOR_DOUBLE;
}
// run, a loop of the destination type with doubles (elements of dBytes), over a source of type
// sType; the expression store's loops take it too.
void ArithConverted(ArithRunFn run,
                    int dBytes,
                    int sType,
                    void *d,
                    int64_t sd,
                    const void *s,
                    int64_t ss,
                    int64_t n);

// ---------------------------------------------------------------------------------------------
// Minima and maxima: the extremes so far and their element offsets. A run replaces them only
// by strictly smaller or larger elements.

struct Extremes
{
    double lo, hi;
    int64_t loAt, hiAt;
};

// Visits the n elements of a run whose first element lies at element offset `offset`.
using MinMaxRunFn = void (*)(const void *a, int64_t sa, int64_t n, int64_t offset, Extremes &e);

// ---------------------------------------------------------------------------------------------
// Histograms: counts[v] += 1 for each element v of a run. Only byte and short elements, whose
// values index a table of 256 or 65536 counts, have a loop; the other rows are null.

using HistogramRunFn = void (*)(const void *a, int64_t sa, int64_t n, int64_t *counts);

extern const TypeTable<HistogramRunFn> kHistogramRuns;

// ---------------------------------------------------------------------------------------------
// Building the tables.

namespace kernels {

// K<code, A, B>::fn for every pair of types, rows by A, columns by B.
template<template<int, typename, typename> class K, int Code, int A, size_t... B>
constexpr auto
Row(std::index_sequence<B...>)
{
    return std::array{ K<Code, ElemOf<A>, ElemOf<static_cast<int>(B)>>::fn... };
}
template<template<int, typename, typename> class K, int Code, size_t... A>
constexpr auto
Square(std::index_sequence<A...>)
{
    return std::array{ Row<K, Code, static_cast<int>(A)>(
      std::make_index_sequence<kTypeCount>{})... };
}
// One square per code of a list, in the list's order.
template<template<int, typename, typename> class K, const auto &Codes, size_t... C>
constexpr auto
Squares(std::index_sequence<C...>)
{
    return std::array{ Square<K, Codes[C]>(std::make_index_sequence<kTypeCount>{})... };
}

} // namespace kernels

// ---------------------------------------------------------------------------------------------
// Pairs of different types, as buffered conversions. Only the pairs of one type, and the pairs
// with a double on either side (a number is a double), have loops of their own; any other pair
// converts a chunk of each run to doubles, as the element walk reads them, in the loops of the
// instruction-set column (ElemColumn), and runs the loop of two doubles over the chunks; an
// arithmetic stores the chunk back with the destination's conversion (ArithByDoubles). The
// expression store's loops take a chunk of the source alone (ForEachConverted). The conversion
// to double is exact, so the results are those of a loop of the pair, and the two runs belong
// to tensors of different types, which never share a block.

template<typename A, typename B>
inline constexpr bool kOwnLoop =
  std::is_same_v<A, B> || std::is_same_v<A, double> || std::is_same_v<B, double>;

// Elements converted at a time: a chunk of doubles stays in the first-level cache.
inline constexpr int64_t kConvertChunk = 512;

// out[i] = the element at v + i * s (in elements), read as a double, for i < n.
using ToDoublesFn = void (*)(const void *v, int64_t s, int64_t n, double *out);
extern const TypeTable<ToDoublesFn> kToDoubles;

// Calls chunk(i, m, doubles) for the runs [i, i + m) of a run of n elements of type bType at b
// with the step sb, each converted to doubles; stops early when chunk returns false. Kept out
// of line with the chunk's work behind a pointer: every pair of types shares this one copy.
bool ForEachConvertedRun(int bType,
                         const void *b,
                         int64_t sb,
                         int64_t n,
                         bool (*chunk)(void *context, int64_t i, int64_t m, const double *y),
                         void *context);

template<typename F>
inline void
ForEachConverted(int bType, const void *b, int64_t sb, int64_t n, F &&chunk)
{
    using C = std::remove_reference_t<F>;
    ForEachConvertedRun(
      bType,
      b,
      sb,
      n,
      [](void *context, int64_t i, int64_t m, const double *y) {
          return (*static_cast<C *>(context))(i, m, y);
      },
      &chunk);
}

// The address of element i of a run with the step s of elements of `bytes` bytes.
inline const void *
RunAt(const void *base, int64_t i, int64_t s, int bytes)
{
    return static_cast<const char *>(base) + i * s * bytes;
}
inline void *
RunAt(void *base, int64_t i, int64_t s, int bytes)
{
    return static_cast<char *>(base) + i * s * bytes;
}

// ---------------------------------------------------------------------------------------------
// Addresses within blocks.

inline const void *
ElemAt(const void *base, int type, int64_t offset)
{
    return static_cast<const char *>(base) + offset * kTypeFacts[type].size;
}

inline void *
ElemAt(void *base, int type, int64_t offset)
{
    return static_cast<char *>(base) + offset * kTypeFacts[type].size;
}

} // namespace ostrel

#endif // OSTREL_OPS_KERNELS_HPP

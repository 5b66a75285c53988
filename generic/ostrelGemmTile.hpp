// ostrelGemmTile.hpp --
//
//	The register tile of the vector columns, written once over an instruction set's lanes: the
//	term-by-term micro-kernel, and the integer kinds' kernel of split 32-bit lane sums. A
//	column (ostrelGemmAvx2.cpp, ostrelGemmAvx512.cpp) supplies a lane set L: its vectors and
//	the handful of instructions the tile takes, and its tile height per kind. Each row of the
//	tile is two vectors of double sums, so a tile is 2 * L::kLanes columns wide.
//
//	Included only by the column files, inside their target region, after every other header:
//	each column compiles its own copy for its own instructions, and everything here has
//	internal linkage, so no copy can stand in for another at link time.
//
//	A lane set provides:
//	  Acc          kLanes double sums;  Load, Store, Add, Mul, Broadcast
//	  Float        kLanes floats;       LoadFloat, BroadcastFloat, MulFloat, Widen (to Acc)
//	  Int          2 * kLanes 32-bit integers;  LoadInt, Broadcast32, MulLo, Add32, Sub32,
//	               Sra16, Srl16, Sll16, and Low/High (a half, as signed values, to Acc),
//	               LowUnsigned/HighUnsigned (a half, as unsigned values, to Acc)
//	  Mask         a lane test;  AllLanes, Integral52 (the lanes that hold an integer of
//	               magnitude at most 2^52), And, All
//	  kMR<K>       the tile height of kind K

#ifndef OSTREL_GEMM_TILE_HPP
#define OSTREL_GEMM_TILE_HPP

namespace ostrel {

namespace {

// The longest k-block whose integer terms the split sums of MicroInteger hold exactly.
constexpr int64_t kSplitKc = 4096;

// One packed row of B (2 * kLanes values) as the tile holds it for a term: two vectors of
// doubles or of floats, or one of 32-bit integers.
template<class L, GemmKind K>
struct Row
{
    typename L::Int v;
};
template<class L>
struct Row<L, GemmKind::kDouble>
{
    typename L::Acc lo, hi;
};
template<class L>
struct Row<L, GemmKind::kFloat>
{
    typename L::Float lo, hi;
};

template<class L, GemmKind K>
inline Row<L, K>
LoadRow(const typename KindTraits<K>::T *bp)
{
    if constexpr (K == GemmKind::kDouble) {
        return { L::Load(bp), L::Load(bp + L::kLanes) };
    } else if constexpr (K == GemmKind::kFloat) {
        return { L::LoadFloat(bp), L::LoadFloat(bp + L::kLanes) };
    } else {
        return { L::LoadInt(bp) };
    }
}

// Adds the terms a * B(p, j) of one C row: the kind's product of the broadcast A value with the
// row, formed lane by lane (double multiply; single multiply then widening; 32-bit wrapping
// multiply then exact conversion as signed or unsigned values), then a separate add into each
// lane's sum.
template<class L, GemmKind K>
inline void
Step(const typename KindTraits<K>::T *a,
     const Row<L, K> &b,
     typename L::Acc &lo,
     typename L::Acc &hi)
{
    if constexpr (K == GemmKind::kDouble) {
        typename L::Acc x = L::Broadcast(*a);
        lo = L::Add(lo, L::Mul(x, b.lo));
        hi = L::Add(hi, L::Mul(x, b.hi));
    } else if constexpr (K == GemmKind::kFloat) {
        typename L::Float x = L::BroadcastFloat(*a);
        lo = L::Add(lo, L::Widen(L::MulFloat(x, b.lo)));
        hi = L::Add(hi, L::Widen(L::MulFloat(x, b.hi)));
    } else {
        typename L::Int prod = L::MulLo(L::Broadcast32(static_cast<int32_t>(*a)), b.v);
        if constexpr (K == GemmKind::kInt32) {
            lo = L::Add(lo, L::Low(prod));
            hi = L::Add(hi, L::High(prod));
        } else {
            static_assert(K == GemmKind::kUInt32, "a kind without a term");
            lo = L::Add(lo, L::LowUnsigned(prod));
            hi = L::Add(hi, L::HighUnsigned(prod));
        }
    }
}

// The term-by-term tile, rows I...: each C row two vectors of sums, held in registers for the
// whole k-block, and each element's terms added one at a time in increasing p.
template<class L, GemmKind K, int... I>
inline void
MicroRows(int64_t kc,
          const typename KindTraits<K>::T *ap,
          const typename KindTraits<K>::T *bp,
          double *c,
          int64_t ldc,
          std::integer_sequence<int, I...>)
{
    constexpr int MR = sizeof...(I);
    typename L::Acc lo[MR] = { L::Load(c + I * ldc)... };
    typename L::Acc hi[MR] = { L::Load(c + I * ldc + L::kLanes)... };
    for (int64_t p = 0; p < kc; p++) {
        const Row<L, K> b = LoadRow<L, K>(bp);
        (Step<L, K>(ap + I, b, lo[I], hi[I]), ...);
        ap += MR;
        bp += 2 * L::kLanes;
    }
    (L::Store(c + I * ldc, lo[I]), ...);
    (L::Store(c + I * ldc + L::kLanes, hi[I]), ...);
}

template<class L, GemmKind K>
void
Micro(int64_t kc,
      const typename KindTraits<K>::T *ap,
      const typename KindTraits<K>::T *bp,
      double *c,
      int64_t ldc)
{
    MicroRows<L, K>(kc, ap, bp, c, ldc, std::make_integer_sequence<int, L::template kMR<K>>{});
}

// True when every element of the MR-row tile at c is an integer of magnitude at most 2^52.
template<class L, int MR>
inline bool
IntegralTile(const double *c, int64_t ldc)
{
    typename L::Mask ok = L::AllLanes();
    for (int i = 0; i < MR; i++) {
        for (int h = 0; h < 2 * L::kLanes; h += L::kLanes) {
            ok = L::And(ok, L::Integral52(L::Load(c + i * ldc + h)));
        }
    }
    return L::All(ok);
}

// Adds the wrapped products a * B(p, j) to one row's lane sums: all 32 bits, wrapping, to
// `wrap`, and the bits from 16 up (shifted as the kind's sign asks) to `hi`.
template<class L, GemmKind K>
inline void
SplitStep(const typename KindTraits<K>::T *a,
          typename L::Int b,
          typename L::Int &wrap,
          typename L::Int &hi)
{
    typename L::Int prod = L::MulLo(L::Broadcast32(static_cast<int32_t>(*a)), b);
    wrap = L::Add32(wrap, prod);
    if constexpr (K == GemmKind::kInt32) {
        hi = L::Add32(hi, L::Sra16(prod));
    } else {
        hi = L::Add32(hi, L::Srl16(prod));
    }
}

// Adds the lane sums to one row of C. Each sum is hi * 2^16 + lo, lo the sum of the low 16 bits
// of its terms: below kSplitKc * 2^16 = 2^28, so it is what remains of `wrap` modulo 2^32 once
// hi * 2^16 is taken away. The sum is below 2^45 in magnitude, exact in double, and so is its
// sum with an integer of C below 2^52.
template<class L>
inline void
SplitFinish(double *row, typename L::Int wrap, typename L::Int hi)
{
    const typename L::Acc scale = L::Broadcast(65536.0);
    typename L::Int lo = L::Sub32(wrap, L::Sll16(hi));
    typename L::Acc s0 = L::Add(L::Mul(L::Low(hi), scale), L::Low(lo));
    typename L::Acc s1 = L::Add(L::Mul(L::High(hi), scale), L::High(lo));
    L::Store(row, L::Add(L::Load(row), s0));
    L::Store(row + L::kLanes, L::Add(L::Load(row + L::kLanes), s1));
}

template<class L, GemmKind K, int... I>
inline void
SplitRows(int64_t kc,
          const typename KindTraits<K>::T *ap,
          const typename KindTraits<K>::T *bp,
          double *c,
          int64_t ldc,
          std::integer_sequence<int, I...>)
{
    constexpr int MR = sizeof...(I);
    typename L::Int wrap[MR] = { (static_cast<void>(I), L::ZeroInt())... };
    typename L::Int hi[MR] = { (static_cast<void>(I), L::ZeroInt())... };
    for (int64_t p = 0; p < kc; p++) {
        typename L::Int b = L::LoadInt(bp);
        (SplitStep<L, K>(ap + I, b, wrap[I], hi[I]), ...);
        ap += MR;
        bp += 2 * L::kLanes;
    }
    (SplitFinish<L>(c + I * ldc, wrap[I], hi[I]), ...);
}

// The micro-kernel of the integer kinds. Every term is an integer below 2^32 in magnitude, so
// while a running sum is an integer below 2^53 in magnitude every addition in double is exact,
// and the sum is the exact integer sum whatever the grouping. When the tile of C holds integers
// of magnitude at most 2^52 (as it does when the product starts from zeros), a k-block of at
// most kSplitKc terms cannot leave that range, and its terms are summed exactly in 32-bit lanes
// instead (two sums per lane that together give the exact sum, see SplitFinish), combined in
// double and added to C once. Any other tile takes the term-by-term kernel.
template<class L, GemmKind K>
void
MicroInteger(int64_t kc,
             const typename KindTraits<K>::T *ap,
             const typename KindTraits<K>::T *bp,
             double *c,
             int64_t ldc)
{
    constexpr int MR = L::template kMR<K>;
    static_assert(kSplitKc * 65536 <= INT32_MAX, "a k-block's parts must fit in 32-bit lanes");
    if (kc > kSplitKc || !IntegralTile<L, MR>(c, ldc)) {
        Micro<L, K>(kc, ap, bp, c, ldc);
        return;
    }
    SplitRows<L, K>(kc, ap, bp, c, ldc, std::make_integer_sequence<int, MR>{});
}

// The column of a lane set: the term-by-term tile for the floating kinds, the split sums for
// the integer kinds.
template<class L>
constexpr GemmColumn
TileColumn()
{
    constexpr int nr = 2 * L::kLanes;
    return GemmColumn{
        { Micro<L, GemmKind::kDouble>, L::template kMR<GemmKind::kDouble>, nr },
        { Micro<L, GemmKind::kFloat>, L::template kMR<GemmKind::kFloat>, nr },
        { MicroInteger<L, GemmKind::kInt32>, L::template kMR<GemmKind::kInt32>, nr },
        { MicroInteger<L, GemmKind::kUInt32>, L::template kMR<GemmKind::kUInt32>, nr },
    };
}

} // namespace

} // namespace ostrel

#endif // OSTREL_GEMM_TILE_HPP

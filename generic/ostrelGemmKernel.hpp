// ostrelGemmKernel.hpp --
//
//	Where the product kernel's framework (ostrelOpsGemm.cpp: blocking, packing, threads) meets
//	its micro-kernels, one file per instruction set (ostrelGemmGeneric.cpp, ostrelGemmAvx2.cpp,
//	ostrelGemmAvx512.cpp). A micro-kernel adds the product of a packed sliver of A (mr rows) and
//	a packed sliver of B (nr columns) over kc terms into an mr x nr tile of C. A new instruction
//	set is one more file that fills a GemmColumn, and one more GemmPath.

#ifndef OSTREL_GEMM_KERNEL_HPP
#define OSTREL_GEMM_KERNEL_HPP

#include "ostrelGemm.hpp"

#include <cstdint>

namespace ostrel {

// The operand type of each kind and how one of its terms is formed, in plain C++: the rule every
// micro-kernel keeps lane by lane.
template<GemmKind K>
struct KindTraits;
template<>
struct KindTraits<GemmKind::kDouble>
{
    using T = double;
    static double Term(double x, double y) { return x * y; }
};
template<>
struct KindTraits<GemmKind::kFloat>
{
    using T = float;
    static double Term(float x, float y) { return static_cast<double>(x * y); }
};
template<>
struct KindTraits<GemmKind::kInt32>
{
    using T = int32_t;
    static double Term(int32_t x, int32_t y)
    {
        return static_cast<double>(
          static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y)));
    }
};
template<>
struct KindTraits<GemmKind::kUInt32>
{
    using T = uint32_t;
    static double Term(uint32_t x, uint32_t y) { return static_cast<double>(x * y); }
};

// C tile (mr x nr at c, row stride ldc) += packed A sliver times packed B sliver over kc terms.
// The A sliver holds, for each p in turn, the mr values A(i, p); the B sliver, for each p in
// turn, the nr values B(p, j). Each element of the tile adds its kc terms one at a time in
// increasing p, in double, to the value it holds, with no fused multiply-add.
template<GemmKind K>
using MicroFn = void (*)(int64_t kc,
                         const typename KindTraits<K>::T *ap,
                         const typename KindTraits<K>::T *bp,
                         double *c,
                         int64_t ldc);

// One micro-kernel and its tile.
template<GemmKind K>
struct GemmMicro
{
    MicroFn<K> fn = nullptr; // null: the column has none for this kind
    int mr = 0, nr = 0;
};

// The largest tile any micro-kernel may have: the framework's edge tiles are this big.
constexpr int kGemmMaxMR = 16;
constexpr int kGemmMaxNR = 32;

// The micro-kernels of one instruction set, one per kind. A kind left empty takes the kernel of
// the next column down (AVX-512 to AVX2 to generic).
struct GemmColumn
{
    GemmMicro<GemmKind::kDouble> d;
    GemmMicro<GemmKind::kFloat> f;
    GemmMicro<GemmKind::kInt32> i;
    GemmMicro<GemmKind::kUInt32> u;

    template<GemmKind K>
    const GemmMicro<K> &Get() const
    {
        if constexpr (K == GemmKind::kDouble) {
            return d;
        } else if constexpr (K == GemmKind::kFloat) {
            return f;
        } else if constexpr (K == GemmKind::kInt32) {
            return i;
        } else {
            static_assert(K == GemmKind::kUInt32, "a kind without a column entry");
            return u;
        }
    }
};

// The columns. Each returns null where its instruction set is not built for this target; the
// framework asks the processor before it takes one.
const GemmColumn *GemmColumnGeneric();
const GemmColumn *GemmColumnAvx2();
const GemmColumn *GemmColumnAvx512();

} // namespace ostrel

#endif // OSTREL_GEMM_KERNEL_HPP

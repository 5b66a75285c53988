// ostrelGemm.hpp --
//
//	The shared product kernel: a cache-blocked, register-tiled matrix product whose every output
//	element adds its terms one at a time in increasing k, in double, to the value it already
//	holds. Used by the tensor products and by index-notation expressions.

#ifndef OSTREL_GEMM_HPP
#define OSTREL_GEMM_HPP

#include <cstdint>

namespace ostrel {

// How one term a * b is formed before it is added in double.
enum class GemmKind
{
    kDouble, // double operands, double product
    kFloat,  // float operands, single-precision product widened to double
    kInt32,  // int32 operands, product wrapped to 32 bits, then converted to double
    kUInt32, // uint32 operands, product wrapped to 32 bits, converted as 0 .. 2^32-1
};

// The operands of one product: C (m x n) and A (m x k) times B (k x n). A(i,p) lies at
// a + i*rsA + p*csA and B(p,j) at b + p*rsB + j*csB (in elements of the kind's operand type);
// C(i,j) at c + i*ldc + j.
struct GemmOperands
{
    int64_t m, n, k;
    const void *a;
    int64_t rsA, csA;
    const void *b;
    int64_t rsB, csB;
    double *c;
    int64_t ldc;
};

// C[i][j] = (...((C[i][j] + t(i,j,0)) + t(i,j,1)) + ...) + t(i,j,k-1), t(i,j,p) = A(i,p) * B(p,j)
// formed by kind, with no fused multiply-add and no reassociation. Starting from C = +0.0 gives
// exactly the sums of the plain loop. Large products are split among the pool's threads
// (PoolThreads). Returns false (C unchanged) when the packing buffers cannot be allocated.
bool GemmAccumulate(GemmKind kind, const GemmOperands &o);

// C = A B: GemmAccumulate from C = +0.0, without reading C first (it may hold anything).
bool GemmProduct(GemmKind kind, const GemmOperands &o);

// The micro-kernel columns the product can run on, one per instruction set. GemmAccumulate
// takes the fastest one the processor has, or the one the environment's OSTREL_ISA names
// (generic, avx2 or avx512, read once) when the processor has it; the others stay reachable so
// that each can be proved against the plain loop.
enum class GemmPath
{
    kPortable, // plain C++ tile, any processor
    kAvx2,     // 256-bit vectors, x86-64 with AVX2
    kAvx512,   // 512-bit vectors, x86-64 with AVX-512F
};

// True when the processor running the program can take the path.
bool GemmPathAvailable(GemmPath path);

// For tests: forces the k-block, the rows of a packed block of A and the columns of a packed
// panel of B (rounded up to whole tiles) for every later product; 0 lets the caches choose.
// The sums never depend on them.
void GemmSetBlocking(int64_t kc, int64_t mc, int64_t nc);

// GemmAccumulate on a chosen path, which must be available, on the calling thread alone.
bool GemmAccumulateOn(GemmPath path, GemmKind kind, const GemmOperands &o);

// GemmAccumulateOn split among at most `threads` threads of the pool. The sums are the same
// whatever the count: each element of C is computed by one thread, its terms in increasing k.
bool GemmAccumulateSplit(GemmPath path, int threads, GemmKind kind, const GemmOperands &o);

} // namespace ostrel

#endif // OSTREL_GEMM_HPP

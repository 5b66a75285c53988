// ostrelGemv.hpp --
//
//	The matrix-vector kernel: every result element is one row of a matrix times a vector, its
//	terms added one at a time in increasing k, in double, from +0.0. Used by the tensor products
//	and by index-notation expressions when one side of a product is a vector.

#ifndef OSTREL_GEMV_HPP
#define OSTREL_GEMV_HPP

#include "ostrel.h"

#include <cstdint>

namespace ostrel {

// The loops the kernel can run on. GemvProduct takes the fastest one the processor has; the
// others stay reachable so that each can be proved against the plain walk.
enum class GemvPath
{
    kPortable, // plain C++, any processor
    kAvx2,     // 256-bit vectors, x86-64 with AVX2
};

// True when the processor running the program can take the path.
bool GemvPathAvailable(GemvPath path);

// One matrix-vector product. The rows are r = o*inner + q for o < outer, q < inner; element
// (r, k) of the matrix lies at a + o*os + q*rs + k*cs and x(k) at x + k*xs, all in elements of
// their types. matrixType and vectorType (type codes) are either equal and one of float, int
// and unsigned, which multiply in their own arithmetic (the single product widened; the 32-bit
// product wrapped, then converted), or vectorType is double and every matrix element is read as
// a double and multiplied in double. vectorFirst says which factor of each term comes first,
// as the product's operands do (it shows only in which NaN a product of two NaNs keeps).
struct GemvProblem
{
    int matrixType, vectorType;
    int64_t outer, inner, d;
    const void *a;
    int64_t os, rs, cs;
    const void *x;
    int64_t xs;
    bool vectorFirst;
};

// y[r] = (((+0.0 + t(r,0)) + t(r,1)) + ...) + t(r,d-1), t(r,k) the product of element (r, k)
// and x(k): no fused multiply-add, no reassociation. The rows are split among at most `threads`
// threads of the pool (0: as many as the size repays, up to the pool's count); each row is one
// thread's, so the sums do not depend on the count. Allocates nothing and cannot fail.
void GemvProduct(const GemvProblem &p, double *y, GemvPath path, int threads);

// GemvProduct on the fastest path, threads as the size repays.
void GemvProduct(const GemvProblem &p, double *y);

// The product of a matrix operand and a vector operand of a tensor product, the vector first
// (vectorFirst) or second: the matrix operand seen as outer x d x inner around its contracted
// index, the vector's d elements contiguous. Writes the outer*inner results into r in the
// result type (the common type when the operands' types are equal, otherwise double) with its
// conversion. False, r untouched, when a temporary cannot be allocated.
bool MultiplyMatrixVector(const Tensor *matrix,
                          int64_t outer,
                          int64_t d,
                          int64_t inner,
                          const Tensor *vector,
                          bool vectorFirst,
                          void *r);

} // namespace ostrel

#endif // OSTREL_GEMV_HPP

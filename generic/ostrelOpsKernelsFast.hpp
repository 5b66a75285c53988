// ostrelOpsKernelsFast.hpp --
//
//	Faster run loops beside the plain ones of ostrelOpsKernelsArith.cpp and
//	ostrelOpsKernels.cpp, each taken only where it stores exactly what the plain loop stores:
//	the element read as a double, combined in double, converted back with its type's rule
//	(rounding for float; truncation, then the low 8, 16 or 32 bits for byte, short and
//	unsigned; -2^31 for an int out of range or NaN). The plain loops stay the reference that
//	the tests compare these with. Integer lanes and the byte table are in
//	ostrelOpsKernelsInt.cpp, the division by a section in ostrelOpsKernelsDiv.cpp, minima and
//	maxima in ostrelOpsKernelsMinMax.cpp.

#ifndef OSTREL_OPS_KERNELS_FAST_HPP
#define OSTREL_OPS_KERNELS_FAST_HPP

#include "ostrelOpsKernels.hpp"

namespace ostrel {

// The operand of a number in integer form, prepared once per operation and shared read-only by
// every run and every thread: the run loop takes it in place of the double.
struct IntScalar
{
    ArithRunFn run = nullptr; // null when no integer loop gives the double loop's bytes
    int64_t k = 0;            // the number as an integer, where the loop uses one
    int64_t bound = 0;        // int elements: the element beyond which a sum leaves the range
    uint8_t table[256] = {};  // byte elements: the new value of each old value
};

// Fills `op` for an arithmetic table position, an element type and a number. Leaves op.run
// null where only the double loop applies.
void PrepareIntScalar(int arith, int type, double value, IntScalar &op);

// A loop for a copy or an arithmetic between two sections that gives the bytes of the double
// loop, or null.
ArithRunFn IntArithRun(int arith, int dType, int sType);

// d[i] = d[i] / s[i], or d[i] as read where s[i] is zero: every quotient is computed and the
// values of the zero divisors' elements are blended back, so the loops vectorise.
extern const PairTable<ArithRunFn> kDivBlendRuns;

// Minima and maxima that test a block of a contiguous run in vector lanes and walk only the
// blocks holding an element beyond the extremes so far.
extern const TypeTable<MinMaxRunFn> kMinMaxBlockRuns;

// The loops on double elements of one instruction-set column, in arithmetic table order.
struct DoubleColumn
{
    ArithRunFn tensor[kArithCount]; // double destination, double source
    ArithRunFn scalar[kArithCount]; // double elements with a number
    MinMaxRunFn minMax;
    TypeTable<ArithRunFn> fromDouble; // doubles copied into integer elements; null for the others
    // The conversions of the pairs of different types that go through doubles (ArithByDoubles,
    // CmpConverted): a run of each type read as doubles, and doubles stored into each type.
    TypeTable<ToDoublesFn> toDoubles;
    TypeTable<ArithRunFn> store;
    // A double destination with a contiguous source of another type, by the source's type: an
    // arithmetic operator (not the copy) over the whole vectors of lanes, returning the
    // elements done; null in the double row and in the generic column.
    TypeTable<int64_t (*)(int arith, void *d, const void *s, int64_t n)> combineFrom;
    // The mask of two runs of doubles under each relation that reads elements, in relation
    // table order.
    MaskRunFn mask[kRelAlways];
};

// An arithmetic table position and the destination and source element types of a pair that
// converts (ArithConverts).
struct ArithPair
{
    int arith, dType, sType;
};

// d = d op s over a run of such a pair: a chunk of the source and one of the destination read
// as doubles, combined by the column's loop on doubles and stored back with the destination's
// conversion. The arithmetic is the pair loop's, element by element.
void ArithByDoubles(ArithPair pair, void *d, int64_t sd, const void *s, int64_t ss, int64_t n);

// The column the element loops on doubles take: the widest the processor runs, or the one
// OSTREL_ISA names (generic, avx2 or avx512) when the processor runs it; read once.
const DoubleColumn &ElemColumn();

} // namespace ostrel

#endif // OSTREL_OPS_KERNELS_FAST_HPP

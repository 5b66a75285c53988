// ostrelOpsKernelsInt.cpp --
//
//	Integer-lane loops for the arithmetic with a number on integer elements, a byte table for
//	every other operation with a number on byte elements, and the copy from doubles to integer
//	elements a block at a time. Each is chosen only under the condition written beside it,
//	under which it stores the same bytes as the double loop: elements are below 2^32 in
//	magnitude, so an integer number of at most 2^52 in magnitude added or subtracted gives a
//	double sum that is exact, hence already truncated, and within the 64-bit range; a product
//	is exact while its magnitude stays within 2^53. An exact integer result r stores, for byte,
//	short and unsigned, the low bits of r, which are the low bits of the element combined with
//	the low bits of the number in modular arithmetic; for int, r itself when it lies within
//	-2^31 .. 2^31-1 and -2^31 otherwise.

#include "ostrelOpsKernelsFast.hpp"
#include "ostrelTypes.hpp"

#include <cmath>
#include <type_traits>

namespace ostrel {

namespace {

// True when v is an integer of magnitude at most `limit` (false for a NaN and the infinities).
bool
IsIntegerWithin(double v, double limit)
{
    return std::fabs(v) <= limit && v == std::trunc(v);
}

// Byte, short, unsigned: d = low bits of (d op k), the number reduced modulo the width. The
// arithmetic runs in 32-bit unsigned lanes, so no intermediate is a signed overflow.
template<int Op, typename T>
void
WrapScalarRun(void *dv, int64_t sd, const void *sv, int64_t, int64_t n)
{
    using W = std::conditional_t<(sizeof(T) < 4), uint32_t, T>;
    const IntScalar &op = *static_cast<const IntScalar *>(sv);
    const W k = static_cast<W>(static_cast<T>(static_cast<uint64_t>(op.k)));
    T *d = static_cast<T *>(dv);
    auto f = [k](T x) {
        if constexpr (Op == '+') {
            return static_cast<T>(W(x) + k);
        } else if constexpr (Op == '-') {
            return static_cast<T>(W(x) - k);
        } else {
            return static_cast<T>(W(x) * k);
        }
    };
    if (sd == 1) {
        for (int64_t i = 0; i < n; i++) {
            d[i] = f(d[i]);
        }
    } else {
        for (int64_t i = 0; i < n; i++) {
            d[i * sd] = f(d[i * sd]);
        }
    }
}

// Int: the exact result where it fits, -2^31 where it does not. A sum or difference is the
// element plus delta (the number or its negation, |delta| <= 2^31), which leaves the range
// exactly when the element lies beyond one bound: above 2^31-1 - delta for a delta of 0 or more,
// below -2^31 - delta for a negative one; the sum is taken modulo 2^32 and stands where it does
// not leave the range. A product with a number of magnitude at most 2^21 is exact in 64 bits.
template<int Op>
void
IntScalarRun(void *dv, int64_t sd, const void *sv, int64_t, int64_t n)
{
    const IntScalar &op = *static_cast<const IntScalar *>(sv);
    int32_t *d = static_cast<int32_t *>(dv);
    const int64_t k = op.k;
    const int32_t bound = static_cast<int32_t>(op.bound);
    const uint32_t delta = static_cast<uint32_t>(static_cast<uint64_t>(k));
    auto f = [k, bound, delta](int32_t x) {
        if constexpr (Op == '>') {
            int32_t s = static_cast<int32_t>(static_cast<uint32_t>(x) + delta);
            return x > bound ? INT32_MIN : s;
        } else if constexpr (Op == '<') {
            int32_t s = static_cast<int32_t>(static_cast<uint32_t>(x) + delta);
            return x < bound ? INT32_MIN : s;
        } else {
            int64_t p = int64_t(x) * k;
            return p >= INT32_MIN && p <= INT32_MAX ? static_cast<int32_t>(p) : INT32_MIN;
        }
    };
    if (sd == 1) {
        for (int64_t i = 0; i < n; i++) {
            d[i] = f(d[i]);
        }
    } else {
        for (int64_t i = 0; i < n; i++) {
            d[i * sd] = f(d[i * sd]);
        }
    }
}

// Byte elements under any operation with any number: the table holds the double loop's result
// for each of the 256 old values, computed with the same conversion.
void
ByteTableRun(void *dv, int64_t sd, const void *sv, int64_t, int64_t n)
{
    const uint8_t *table = static_cast<const IntScalar *>(sv)->table;
    uint8_t *d = static_cast<uint8_t *>(dv);
    for (int64_t i = 0; i < n; i++) {
        d[i * sd] = table[d[i * sd]];
    }
}

template<typename T>
ArithRunFn
WrapScalarFn(int arith)
{
    switch (arith) {
    case kArithAdd:
        return &WrapScalarRun<'+', T>;
    case kArithSub:
        return &WrapScalarRun<'-', T>;
    default:
        return &WrapScalarRun<'*', T>;
    }
}

double
CombineAt(int arith, double x, double y)
{
    switch (arith) {
    case kArithAdd:
        return Combine<'+'>(x, y);
    case kArithSub:
        return Combine<'-'>(x, y);
    case kArithMul:
        return Combine<'*'>(x, y);
    default:
        return Combine<'/'>(x, y);
    }
}

// Doubles into integer elements: a block whose values all lie strictly between -2^31 - 1 and
// 2^31 truncates in 32-bit lanes, whose low bits are those of the 64-bit truncation; a block
// holding any other value (a NaN among them) takes the element conversion.
template<typename D>
void
CopyFromDoubleRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    D *d = static_cast<D *>(dv);
    const double *s = static_cast<const double *>(sv);
    int64_t i = 0;
    if (sd == 1 && ss == 1) {
        constexpr int64_t kBlock = 32;
        for (; i + kBlock <= n; i += kBlock) {
            bool inRange = true;
            for (int64_t j = 0; j < kBlock; j++) {
                inRange &= (s[i + j] > -2147483649.0) & (s[i + j] < 2147483648.0);
            }
            if (inRange) {
                for (int64_t j = 0; j < kBlock; j++) {
                    d[i + j] = static_cast<D>(static_cast<int32_t>(s[i + j]));
                }
            } else {
                for (int64_t j = 0; j < kBlock; j++) {
                    d[i + j] = ElemTraits<D>::FromDouble(s[i + j]);
                }
            }
        }
    }
    for (; i < n; i++) {
        d[i * sd] = ElemTraits<D>::FromDouble(s[i * ss]);
    }
}

} // namespace

void
PrepareIntScalar(int arith, int type, double value, IntScalar &op)
{
    op.run = nullptr;
    if (arith < kArithAdd || arith >= kArithCount) {
        return; // an assignment is a fill already
    }
    bool additive = arith == kArithAdd || arith == kArithSub;
    switch (type) {
    case TENSOR_BYTE:
    case TENSOR_SHORT:
    case TENSOR_UNSIGNED: {
        // Elements below 2^w: a product with a number of magnitude at most 2^(53-w) stays
        // within 2^53.
        int width = kTypeFacts[type].bits;
        double limit = additive ? 4503599627370496.0 : std::ldexp(1.0, 53 - width);
        if (arith != kArithDiv && IsIntegerWithin(value, limit)) {
            op.k = static_cast<int64_t>(value);
            op.run = type == TENSOR_BYTE    ? WrapScalarFn<uint8_t>(arith)
                     : type == TENSOR_SHORT ? WrapScalarFn<uint16_t>(arith)
                                            : WrapScalarFn<uint32_t>(arith);
        } else if (type == TENSOR_BYTE) {
            for (int x = 0; x < 256; x++) {
                op.table[x] = ElemTraits<uint8_t>::FromDouble(CombineAt(arith, x, value));
            }
            op.run = &ByteTableRun;
        }
        break;
    }
    case TENSOR_INT:
        if (additive && IsIntegerWithin(value, 2147483648.0) && value < 2147483648.0) {
            int64_t delta = static_cast<int64_t>(value);
            delta = arith == kArithAdd ? delta : -delta;
            op.k = delta;
            op.bound = delta >= 0 ? INT32_MAX - delta : INT32_MIN - delta;
            op.run = delta >= 0 ? &IntScalarRun<'>'> : &IntScalarRun<'<'>;
        } else if (arith == kArithMul && IsIntegerWithin(value, 2097152.0)) {
            op.k = static_cast<int64_t>(value);
            op.run = &IntScalarRun<'*'>;
        }
        break;
    default:
        break;
    }
}

ArithRunFn
IntArithRun(int arith, int dType, int sType)
{
    if (arith != kArithAssign || sType != TENSOR_DOUBLE) {
        return nullptr;
    }
    switch (dType) {
    case TENSOR_INT:
        return &CopyFromDoubleRun<int32_t>;
    case TENSOR_BYTE:
        return &CopyFromDoubleRun<uint8_t>;
    case TENSOR_SHORT:
        return &CopyFromDoubleRun<uint16_t>;
    case TENSOR_UNSIGNED:
        return &CopyFromDoubleRun<uint32_t>;
    default:
        return nullptr;
    }
}

} // namespace ostrel

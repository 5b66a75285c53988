// ostrelOpsKernelsAvx2.cpp --
//
//	The column of the element loops on doubles in 32-byte lanes, compiled for the
//	processors that have avx2; the library calls it only on those (ostrelOpsKernelsIsa.cpp).

#include "ostrelOpsKernelsFast.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ostrel {
namespace avx2 {

constexpr int kLaneBytes = 32;
#include "ostrelOpsKernelsIsaBody.hpp"

} // namespace avx2

const DoubleColumn *
ElemColumnAvx2()
{
    return &avx2::kColumn;
}

} // namespace ostrel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
namespace ostrel {

const DoubleColumn *
ElemColumnAvx2()
{
    return nullptr;
}

} // namespace ostrel
#endif

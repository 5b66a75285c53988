// ostrelOpsKernelsAvx512.cpp --
//
//	The column of the element loops on doubles in 64-byte lanes, compiled for the
//	processors that have avx512f; the library calls it only on those (ostrelOpsKernelsIsa.cpp).

#include "ostrelOpsKernelsFast.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace ostrel {
namespace avx512 {

constexpr int kLaneBytes = 64;
#include "ostrelOpsKernelsIsaBody.hpp"

} // namespace avx512

const DoubleColumn *
ElemColumnAvx512()
{
    return &avx512::kColumn;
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
ElemColumnAvx512()
{
    return nullptr;
}

} // namespace ostrel
#endif

// ostrelOpsKernelsIsa.cpp --
//
//	The choice of the column of element loops on doubles: the generic one (the plain loops,
//	and the blends of ostrelOpsKernelsDiv.cpp and ostrelOpsKernelsMinMax.cpp, in the baseline
//	instruction set), or one compiled for AVX2 or AVX-512 where the processor has it. The
//	setting OSTREL_ISA (generic, avx2 or avx512), read once, forces a column the processor has,
//	as it does for the products, so that the tests run each against the element walk.

#include "ostrelOpsKernelsFast.hpp"

#include <cstdlib>
#include <cstring>

namespace ostrel {

const DoubleColumn *ElemColumnAvx2();
const DoubleColumn *ElemColumnAvx512();

namespace {

DoubleColumn
GenericColumn()
{
    DoubleColumn c{};
    for (int a = 0; a < kArithCount; a++) {
        c.tensor[a] = kArithRuns[a][TENSOR_DOUBLE][TENSOR_DOUBLE];
        c.scalar[a] = kArithRuns[a][TENSOR_DOUBLE][TENSOR_DOUBLE];
    }
    c.tensor[kArithDiv] = kDivBlendRuns[TENSOR_DOUBLE][TENSOR_DOUBLE];
    c.minMax = kMinMaxBlockRuns[TENSOR_DOUBLE];
    for (int r = 0; r < kRelAlways; r++) {
        c.mask[r] = kMaskRuns[r][TENSOR_DOUBLE][TENSOR_DOUBLE];
    }
    for (int t = 0; t < kTypeCount; t++) {
        c.fromDouble[t] = IntArithRun(kArithAssign, t, TENSOR_DOUBLE);
        c.toDoubles[t] = kToDoubles[t];
        c.store[t] = c.fromDouble[t] ? c.fromDouble[t] : kArithRuns[kArithAssign][t][TENSOR_DOUBLE];
    }
    return c;
}

const DoubleColumn *
Avx2IfRun()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") ? ElemColumnAvx2() : nullptr;
#else
    return nullptr;
#endif
}

const DoubleColumn *
Avx512IfRun()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") ? ElemColumnAvx512() : nullptr;
#else
    return nullptr;
#endif
}

} // namespace

const DoubleColumn &
ElemColumn()
{
    static const DoubleColumn generic = GenericColumn();
    static const DoubleColumn *const chosen = [] {
        const DoubleColumn *avx2 = Avx2IfRun(), *avx512 = Avx512IfRun();
        const DoubleColumn *best = avx512 ? avx512 : avx2 ? avx2 : &generic;
        if (const char *isa = std::getenv("OSTREL_ISA")) {
            if (std::strcmp(isa, "generic") == 0) {
                return &generic;
            }
            if (std::strcmp(isa, "avx2") == 0 && avx2) {
                return avx2;
            }
            if (std::strcmp(isa, "avx512") == 0 && avx512) {
                return avx512;
            }
        }
        return best;
    }();
    return *chosen;
}

} // namespace ostrel

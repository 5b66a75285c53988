// ostrelGemmGeneric.cpp --
//
//	The product kernel's plain C++ column, for any processor: a 6 x 8 tile (4 x 8 for the
//	integer kinds) whose lanes the compiler may vectorise, each lane still owning one element.

#include "ostrelGemmKernel.hpp"

namespace ostrel {

namespace {

constexpr int kNR = 8;

template<GemmKind K, int MR>
void
MicroPortable(int64_t kc,
              const typename KindTraits<K>::T *ap,
              const typename KindTraits<K>::T *bp,
              double *c,
              int64_t ldc)
{
    double acc[MR][kNR];
    for (int i = 0; i < MR; i++) {
        for (int j = 0; j < kNR; j++) {
            acc[i][j] = c[i * ldc + j];
        }
    }
    for (int64_t p = 0; p < kc; p++) {
        for (int i = 0; i < MR; i++) {
            for (int j = 0; j < kNR; j++) {
                acc[i][j] += KindTraits<K>::Term(ap[i], bp[j]);
            }
        }
        ap += MR;
        bp += kNR;
    }
    for (int i = 0; i < MR; i++) {
        for (int j = 0; j < kNR; j++) {
            c[i * ldc + j] = acc[i][j];
        }
    }
}

const GemmColumn kGeneric = {
    { MicroPortable<GemmKind::kDouble, 6>, 6, kNR },
    { MicroPortable<GemmKind::kFloat, 6>, 6, kNR },
    { MicroPortable<GemmKind::kInt32, 4>, 4, kNR },
    { MicroPortable<GemmKind::kUInt32, 4>, 4, kNR },
};

} // namespace

const GemmColumn *
GemmColumnGeneric()
{
    return &kGeneric;
}

} // namespace ostrel

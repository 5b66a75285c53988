// ostrelOps.cpp --
//
//	Section copy and element-wise arithmetic. Every element is read as a double, combined in
//	double and stored back with the destination's conversion. The walks are written once over
//	strided runs of both sections and call the run loop of the operator and the pair of types
//	from its table (ostrelOpsKernels.hpp); stretches come strictly in walk order, so
//	overlapping sections of one tensor see earlier writes exactly as a pair-by-pair walk does.
//
//	Large sections are cut among the pool's threads (ostrelOpsCut.hpp). Each element's new
//	value depends on that element and its operand alone, so the parts give the bytes of one
//	walk; sections of one tensor, which may overlap, are never cut.

#include "ostrelHooks.hpp"
#include "ostrelOpsCut.hpp"
#include "ostrelOpsKernelsFast.hpp"
#include "ostrelShape.hpp"

namespace ostrel {

namespace {

// The shape test shared by the copy and the arithmetic: both sections must reduce to the same
// shape. Returns 1 when there is nothing to move, 0 to go on, -1 after setting a message.
int
CheckPair(Tcl_Interp *interp,
          const Tensor *dest,
          const int *destLow,
          const int *destHigh,
          const Tensor *src,
          const int *srcLow,
          const int *srcHigh)
{
    ReducedShape d = Reduce(dest->order, destLow, destHigh);
    ReducedShape s = Reduce(src->order, srcLow, srcHigh);
    static constexpr ShapeWords kWords = {
        "destination section order (",
        ") does not match source section order (",
        " of destination tensor section (=",
        ") is not equal to corresponding dimension of source tensor section (=",
    };
    if (CheckSameShape(interp, d, s, kWords) != TCL_OK) {
        return -1;
    }
    if (!dest->data || !src->data) {
        return 1;
    }
    for (int k = 0; k < d.order; k++) {
        if (d.dims[k] < 1) {
            return 1;
        }
    }
    return 0;
}

int
CombineSections(Tcl_Interp *interp,
                Tensor *dest,
                int *destLow,
                int *destHigh,
                int op,
                Tensor *src,
                int *srcLow,
                int *srcHigh)
{
    int check = CheckPair(interp, dest, destLow, destHigh, src, srcLow, srcHigh);
    if (check != 0) {
        return check < 0 ? TCL_ERROR : TCL_OK;
    }
    const Cut dCut(dest->order, destLow, destHigh), sCut(src->order, srcLow, srcHigh);
    int dType = TypeRow(dest->type), sType = TypeRow(src->type);
    ArithRunFn run = op == 'c' && sType == TENSOR_DOUBLE ? ElemColumn().fromDouble[dType] : nullptr;
    run = run ? run : IntArithRun(ArithOf(op), dType, sType);
    const bool converts = !run && ArithConverts(dType, sType);
    if (!run) {
        run = dType == TENSOR_DOUBLE && sType == TENSOR_DOUBLE ? ElemColumn().tensor[ArithOf(op)]
              : op == '/'                                      ? kDivBlendRuns[dType][sType]
                          : kArithRuns[ArithOf(op)][dType][sType];
    }
    InParts(dest->data != src->data, dCut, [&](int64_t r0, int64_t r1) {
        PartBounds dp(dest->order, destLow, destHigh, dCut, r0, r1);
        PartBounds sp(src->order, srcLow, srcHigh, sCut, r0, r1);
        StridedWalker dw(dest, dp.low, dp.high);
        StridedWalker sw(src, sp.low, sp.high);
        WalkStridedPair(dw, sw, [&](int64_t dOff, int64_t sd, int64_t sOff, int64_t ss, int64_t n) {
            void *d = ElemAt(dest->data, dType, dOff);
            const void *s = ElemAt(src->data, sType, sOff);
            converts ? ArithByDoubles({ ArithOf(op), dType, sType }, d, sd, s, ss, n)
                     : run(d, sd, s, ss, n);
        });
    });
    return TCL_OK;
}

} // namespace

} // namespace ostrel

using namespace ostrel;

extern "C" int
OstrelCopySection(Tcl_Interp *interp,
                  Tensor *dest,
                  int *destLow,
                  int *destHigh,
                  Tensor *src,
                  int *srcLow,
                  int *srcHigh)
{
    return CombineSections(interp, dest, destLow, destHigh, 'c', src, srcLow, srcHigh);
}

// An unknown operator code changes nothing.
extern "C" int
OstrelOpScalar(Tcl_Interp *, Tensor *t, int *low, int *high, int op, double value)
{
    if (ArithOf(op) < 0 || (op == '/' && value == 0.0)) {
        return TCL_OK;
    }
    if (!t || SectionEmpty(t->order, low, high)) {
        return TCL_OK;
    }
    const Cut cut(t->order, low, high);
    int type = TypeRow(t->type);
    // Integer elements take integer lanes or a byte table where those store the same bytes;
    // the loop then reads the prepared operand in place of the number.
    IntScalar prepared;
    PrepareIntScalar(ArithOf(op), type, value, prepared);
    ArithRunFn run = prepared.run            ? prepared.run
                     : type == TENSOR_DOUBLE ? ElemColumn().scalar[ArithOf(op)]
                                             : kArithRuns[ArithOf(op)][type][TENSOR_DOUBLE];
    const void *operand = prepared.run ? static_cast<const void *>(&prepared) : &value;
    InParts(true, cut, [&](int64_t r0, int64_t r1) {
        PartBounds part(t->order, low, high, cut, r0, r1);
        StridedWalker w(t, part.low, part.high);
        WalkStrided(w, [&](int64_t offset, int64_t sd, int64_t n) {
            run(ElemAt(t->data, type, offset), sd, operand, 0, n);
        });
    });
    return TCL_OK;
}

// An unknown operator code changes nothing (after the shape checks).
extern "C" int
OstrelOpTensor(Tcl_Interp *interp,
               Tensor *dest,
               int *destLow,
               int *destHigh,
               int op,
               Tensor *src,
               int *srcLow,
               int *srcHigh)
{
    if (ArithOf(op) < 0) {
        int check = CheckPair(interp, dest, destLow, destHigh, src, srcLow, srcHigh);
        return check < 0 ? TCL_ERROR : TCL_OK;
    }
    return CombineSections(interp, dest, destLow, destHigh, op, src, srcLow, srcHigh);
}

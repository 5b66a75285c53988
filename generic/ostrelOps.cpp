// ostrelOps.cpp --
//
//	Section copy and element-wise arithmetic. Every element is read as a double, combined in
//	double and stored back with the destination's conversion. The kernels are instantiated per
//	element type (a pair of types for two sections) and run over contiguous stretches of both
//	sections, strictly in walk order, so overlapping sections of one tensor see earlier writes
//	exactly as a pair-by-pair walk does.
//
//	Large sections are cut among the pool's threads (ostrelOpsCut.hpp). Each element's new
//	value depends on that element and its operand alone, so the parts give the bytes of one
//	walk; sections of one tensor, which may overlap, are never cut.

#include "ostrelOpsCut.hpp"

namespace ostrel {

namespace {

template<int Op, typename D>
void
ScalarRun(D *p, int64_t n, double y)
{
    using Traits = ElemTraits<D>;
    if constexpr (Op == 'c') {
        D v = Traits::FromDouble(y);
        for (int64_t i = 0; i < n; i++) {
            p[i] = v;
        }
    } else {
        for (int64_t i = 0; i < n; i++) {
            p[i] = Traits::FromDouble(Combine<Op>(Traits::ToDouble(p[i]), y));
        }
    }
}

// One stretch of a two-section operation. d and s may overlap when both lie in one tensor, so
// each element is read and written in order.
template<int Op, typename D, typename S>
void
PairRun(D *d, const S *s, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        double y = ElemTraits<S>::ToDouble(s[i]);
        if constexpr (Op == 'c') {
            d[i] = ElemTraits<D>::FromDouble(y);
        } else {
            d[i] = ElemTraits<D>::FromDouble(Combine<Op>(ElemTraits<D>::ToDouble(d[i]), y));
        }
    }
}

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
    DispatchOp(op, [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchPair(dest->type, src->type, [&](auto dTag, auto sTag) {
            using D = decltype(dTag);
            using S = decltype(sTag);
            D *dBase = static_cast<D *>(dest->data);
            const S *sBase = static_cast<const S *>(src->data);
            InParts(dest->data != src->data, dCut, [&](int64_t r0, int64_t r1) {
                PartBounds dp(dest->order, destLow, destHigh, dCut, r0, r1);
                PartBounds sp(src->order, srcLow, srcHigh, sCut, r0, r1);
                SectionWalker dw(dest, dp.low, dp.high);
                SectionWalker sw(src, sp.low, sp.high);
                WalkPair(dw, sw, [&](int64_t dOff, int64_t sOff, int64_t n) {
                    PairRun<Op>(dBase + dOff, sBase + sOff, n);
                });
            });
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
    if (!IsArithCode(op) || (op == '/' && value == 0.0)) {
        return TCL_OK;
    }
    if (!t || SectionEmpty(t->order, low, high)) {
        return TCL_OK;
    }
    const Cut cut(t->order, low, high);
    DispatchOp(op, [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchType(t->type, [&](auto tag) {
            using D = decltype(tag);
            D *base = static_cast<D *>(t->data);
            InParts(true, cut, [&](int64_t r0, int64_t r1) {
                PartBounds part(t->order, low, high, cut, r0, r1);
                SectionWalker w(t, part.low, part.high);
                WalkRuns(
                  w, [&](int64_t offset, int64_t n) { ScalarRun<Op>(base + offset, n, value); });
            });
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
    if (!IsArithCode(op)) {
        int check = CheckPair(interp, dest, destLow, destHigh, src, srcLow, srcHigh);
        return check < 0 ? TCL_ERROR : TCL_OK;
    }
    return CombineSections(interp, dest, destLow, destHigh, op, src, srcLow, srcHigh);
}

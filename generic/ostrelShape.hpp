// ostrelShape.hpp --
//
//	Shapes and sections: strides, reduced shapes, positions, overlaps, bounds. The walks through
//	them (odometers, planes, the section walker) are in ostrelWalk.hpp. Nothing here is
//	exported.

#ifndef OSTREL_SHAPE_HPP
#define OSTREL_SHAPE_HPP

#include "ostrel.h"

#include <cstdint>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Shapes.

// Row-major element strides of a shape. Beside an extent 0 the others may multiply past 64 bits;
// such strides address no element, and wrap rather than overflow.
template<typename D>
inline void
RowMajorStrides(int order, const D *dims, int64_t *strides)
{
    uint64_t s = 1;
    for (int k = order - 1; k >= 0; k--) {
        strides[k] = static_cast<int64_t>(s);
        s *= static_cast<uint64_t>(dims[k]);
    }
}

// The reduced shape of a section: extents of the indices spanning more than one position.
struct ReducedShape
{
    int order = 0;                   // section order
    int dims[MAX_TENSOR_ORDER] = {}; // kept extents
    int kept[MAX_TENSOR_ORDER] = {}; // index number of each kept extent
};

inline ReducedShape
Reduce(int order, const int *low, const int *high)
{
    ReducedShape r;
    OstrelSectionDims(order, low, high, &r.order, r.dims, r.kept);
    return r;
}

// How two reduced shapes differ, for the callers' own messages.
struct ShapeMatch
{
    bool same = true;
    bool orders = false; // the orders differ; otherwise extent `index` differs
    int index = 0;
};

inline ShapeMatch
MatchShapes(const ReducedShape &a, const ReducedShape &b)
{
    ShapeMatch m;
    if (a.order != b.order) {
        m.same = false;
        m.orders = true;
        return m;
    }
    for (int k = 0; k < a.order; k++) {
        if (a.dims[k] != b.dims[k]) {
            m.same = false;
            m.index = k;
            return m;
        }
    }
    return m;
}

inline bool
SectionEmpty(int order, const int *low, const int *high)
{
    for (int k = 0; k < order; k++) {
        if (high[k] < low[k]) {
            return true;
        }
    }
    return false;
}

// Reads a position along an index whose last position is `last` (its extent less one): an
// integer exactly as Tcl_GetIntFromObj reads it, or one of Tcl's index forms end, end+N, end-N,
// M+N and M-N, where end is `last`. The position may lie outside the index: the caller checks
// it. Any other word leaves the interpreter's integer message and code.
int GetPosition(Tcl_Interp *interp, Tcl_Obj *wordPtr, int64_t last, int64_t *pos);

// True when the blocks of two tensors share a byte: records may describe one block, whole or in
// part.
inline bool
Overlap(const Tensor *x, const Tensor *y)
{
    if (!x->data || !y->data) {
        return false;
    }
    auto bytes = [](const Tensor *t) {
        uintptr_t n = 1;
        for (int k = 0; k < t->order; k++) {
            n *= static_cast<uintptr_t>(t->dims[k]);
        }
        return n * static_cast<uintptr_t>(Ostrel_ElemSize(t->type));
    };
    uintptr_t px = reinterpret_cast<uintptr_t>(x->data);
    uintptr_t py = reinterpret_cast<uintptr_t>(y->data);
    return px < py + bytes(y) && py < px + bytes(x);
}

// Sets whole-tensor bounds.
inline void
WholeBounds(const Tensor *t, int *low, int *high)
{
    for (int k = 0; k < t->order; k++) {
        low[k] = 0;
        high[k] = t->dims[k] - 1;
    }
}

// Whether the section low ... high of t is empty or one run of contiguous elements; for one run,
// *first is the element offset of its first element (-1 for an empty section).
bool OneRun(const Tensor *t, const int *low, const int *high, int64_t *first);

} // namespace ostrel

#endif // OSTREL_SHAPE_HPP

// ostrelOpsCut.hpp --
//
//	Element-wise work over large sections on the worker pool. A section is cut along its first
//	index that spans more than one position (two sections of one reduced shape along their
//	first kept indices, which have one extent); each part is a section of its own, walked in
//	storage order by one thread, and every element belongs to exactly one part.

#ifndef OSTREL_OPS_CUT_HPP
#define OSTREL_OPS_CUT_HPP

#include "ostrelInt.hpp"
#include "ostrelPool.hpp"

namespace ostrel {

// Where a section is cut: the index (-1 for a single element, never cut), the rows along it
// and the elements of the section.
struct Cut
{
    int index = -1;
    int rows = 1;
    int64_t count = 1;

    Cut(int order, const int *low, const int *high)
    {
        ReducedShape r = Reduce(order, low, high);
        for (int k = 0; k < r.order; k++) {
            count *= r.dims[k];
        }
        if (r.order > 0) {
            index = r.kept[0];
            rows = r.dims[0];
        }
    }
};

// The bounds of the part of a section that holds the rows r0 .. r1-1 of its cut.
struct PartBounds
{
    int low[MAX_TENSOR_ORDER];
    int high[MAX_TENSOR_ORDER];

    PartBounds(int order, const int *lo, const int *hi, const Cut &cut, int64_t r0, int64_t r1)
    {
        for (int k = 0; k < order; k++) {
            low[k] = lo[k];
            high[k] = hi[k];
        }
        if (cut.index >= 0) {
            low[cut.index] = lo[cut.index] + static_cast<int>(r0);
            high[cut.index] = lo[cut.index] + static_cast<int>(r1) - 1;
        }
    }
};

// Calls part(r0, r1) for consecutive ranges of the rows of a cut, together covering them all, on
// the pool's threads when the section repays it (the pool keeps small ones on the calling
// thread); a section that may not be cut is one part.
template<typename F>
void
InParts(bool mayCut, const Cut &cut, F &&part)
{
    if (!mayCut || cut.rows < 2) {
        part(int64_t(0), int64_t(cut.rows));
        return;
    }
    PoolRows(cut.rows, cut.count / cut.rows, part);
}

} // namespace ostrel

#endif // OSTREL_OPS_CUT_HPP

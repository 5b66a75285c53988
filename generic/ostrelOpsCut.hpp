// ostrelOpsCut.hpp --
//
//	Element-wise work over large sections on the worker pool. A section is cut along its first
//	index that spans more than one position (two sections of one reduced shape along their
//	first kept indices, which have one extent); each part is a section of its own, walked in
//	storage order by one thread, and every element belongs to exactly one part.

#ifndef OSTREL_OPS_CUT_HPP
#define OSTREL_OPS_CUT_HPP

#include "ostrelOpsKernels.hpp"
#include "ostrelPool.hpp"
#include "ostrelShape.hpp"
#include "ostrelWalk.hpp"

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

// Visits a section in storage order a strided run at a time: a run follows the last index that
// spans more than one position, with that index's step, and takes in the indices before it
// while the block lays their positions out one run after another (whole trailing rows fold
// into one contiguous run; a column is one run with the row length as its step). The
// remaining kept indices are stepped by an odometer; the walker yields element offsets.
class StridedWalker
{
  public:
    StridedWalker(const Tensor *t, const int *low, const int *high)
    {
        int n = t->order;
        for (int k = 0; k < n; k++) {
            if (high[k] < low[k]) {
                empty_ = true;
            }
        }
        if (empty_ || (n > 0 && t->data == nullptr)) {
            empty_ = true;
            return;
        }
        int64_t stride[MAX_TENSOR_ORDER];
        RowMajorStrides(n, t->dims, stride);
        int kept[MAX_TENSOR_ORDER], m = 0;
        for (int k = 0; k < n; k++) {
            first_ += low[k] * stride[k];
            if (high[k] > low[k]) {
                kept[m++] = k;
            }
        }
        int outer = 0;
        int extents[MAX_TENSOR_ORDER] = {};
        int64_t steps[MAX_TENSOR_ORDER] = {};
        if (m > 0) {
            auto extent = [&](int k) { return static_cast<int64_t>(high[k]) - low[k] + 1; };
            int q = m - 1;
            runStride_ = stride[kept[q]];
            runLength_ = extent(kept[q]);
            while (q > 0 && stride[kept[q - 1]] == runLength_ * runStride_) {
                q--;
                runLength_ *= extent(kept[q]);
            }
            outer = q;
            for (int j = 0; j < outer; j++) {
                extents[j] = static_cast<int>(extent(kept[j]));
                steps[j] = stride[kept[j]];
            }
        }
        offset_ = first_;
        const int64_t *const strides[1] = { steps };
        odometer_ = Odometer<1>(outer, extents, strides);
    }

    bool Empty() const { return empty_; }
    int64_t Offset() const { return offset_; }       // element offset of the current run
    int64_t RunLength() const { return runLength_; } // elements in each run
    int64_t RunStride() const { return runStride_; } // step between them, in elements

    // Steps to the next run; false once the last has been passed.
    bool NextRun()
    {
        if (!odometer_.Next()) {
            return false;
        }
        offset_ = first_ + odometer_.Offset();
        return true;
    }

  private:
    bool empty_ = false;
    int64_t runLength_ = 1;
    int64_t runStride_ = 1;
    int64_t first_ = 0;
    int64_t offset_ = 0;
    Odometer<1> odometer_;
};

// Calls f(offset, stride, n) for each run of a section; a callback returning false stops the
// walk, which then returns false.
template<typename F>
bool
WalkStrided(StridedWalker &w, F &&f)
{
    if (w.Empty()) {
        return true;
    }
    do {
        if (!Continue(f, w.Offset(), w.RunStride(), w.RunLength())) {
            return false;
        }
    } while (w.NextRun());
    return true;
}

// Walks two sections of equal element counts, neither empty, in step: f(offsetA, strideA,
// offsetB, strideB, n) for each stretch of n pairs that lies in one run of each. Stretches come
// in storage order; a callback returning false stops the walk, which then returns false.
template<typename F>
bool
WalkStridedPair(StridedWalker &a, StridedWalker &b, F &&f)
{
    const int64_t sa = a.RunStride(), sb = b.RunStride();
    int64_t leftA = a.RunLength(), leftB = b.RunLength();
    int64_t offA = a.Offset(), offB = b.Offset();
    for (;;) {
        int64_t n = leftA < leftB ? leftA : leftB;
        if (!Continue(f, offA, sa, offB, sb, n)) {
            return false;
        }
        leftA -= n;
        leftB -= n;
        offA += n * sa;
        offB += n * sb;
        if (leftA == 0) {
            if (!a.NextRun()) {
                return true;
            }
            leftA = a.RunLength();
            offA = a.Offset();
        }
        if (leftB == 0) {
            if (!b.NextRun()) {
                return true;
            }
            leftB = b.RunLength();
            offB = b.Offset();
        }
    }
}

} // namespace ostrel

#endif // OSTREL_OPS_CUT_HPP

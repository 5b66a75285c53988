// ostrelWalk.hpp --
//
//	Walks through shapes and sections: the odometers that step through a shape, planes walked in
//	tiles, and the section walker that hands out contiguous runs. Nothing here is exported.

#ifndef OSTREL_WALK_HPP
#define OSTREL_WALK_HPP

#include "ostrelShape.hpp"

#include <cstdint>
#include <type_traits>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Odometers.

// Steps through the positions of an m-index shape in row-major order (the last index fastest),
// keeping N element offsets in step: offset q advances by strides[q][k] along index k. The
// index is kept apart from the blocks it addresses: only offsets come out.
template<int N>
class Odometer
{
  public:
    Odometer() = default;
    Odometer(int m, const int *dims, const int64_t *const *strides)
      : m_(m)
    {
        for (int k = 0; k < m; k++) {
            dims_[k] = dims[k];
            for (int q = 0; q < N; q++) {
                stride_[q][k] = strides[q][k];
            }
        }
    }
    const int64_t *Offsets() const { return off_; }
    int64_t Offset(int q = 0) const { return off_[q]; }
    int Position(int k) const { return idx_[k]; }

    // Steps to the next position; false, back at the first, once the last has been passed.
    bool Next()
    {
        for (int k = m_ - 1; k >= 0; k--) {
            if (++idx_[k] < dims_[k]) {
                for (int q = 0; q < N; q++) {
                    off_[q] += stride_[q][k];
                }
                return true;
            }
            for (int q = 0; q < N; q++) {
                off_[q] -= (dims_[k] - 1) * stride_[q][k];
            }
            idx_[k] = 0;
        }
        return false;
    }

  private:
    int m_ = 0;
    int dims_[MAX_TENSOR_ORDER] = {};
    int idx_[MAX_TENSOR_ORDER] = {};
    int64_t stride_[N][MAX_TENSOR_ORDER] = {};
    int64_t off_[N] = {};
};

// Calls f(offsets) for every position of an m-index shape in row-major order; m = 0 gives one
// call. See Odometer.
template<int N, typename F>
void
ForEachPosition(int m, const int *dims, const int64_t *const *strides, F &&f)
{
    Odometer<N> o(m, dims, strides);
    do {
        f(o.Offsets());
    } while (o.Next());
}

// Side of the square tiles a transposed walk takes, in elements.
inline constexpr int64_t kTile = 32;

// Plans the walk of a shape of order >= 1 read by N strided operands. When the operand whose
// strides are `lead` is read along the last index with a step above 1, and some index p lies
// closer together in it, the walk goes by planes of index p and the last index, which the
// caller walks in tiles: planes(offsets, p) for every position of the other indices. Otherwise
// it goes by rows: rows(offsets) for every position of all indices but the last.
template<int N, typename Rows, typename Planes>
void
WalkPlanes(int order,
           const int *dims,
           const int64_t *const *strides,
           const int64_t *lead,
           Rows &&rows,
           Planes &&planes)
{
    auto magnitude = [](int64_t s) { return s < 0 ? -s : s; };
    const int last = order - 1;
    int p = -1;
    if (magnitude(lead[last]) > 1 && dims[last] >= 8) {
        for (int k = 0; k < last; k++) {
            if (dims[k] > 1 && magnitude(lead[k]) < magnitude(lead[last]) &&
                (p < 0 || magnitude(lead[k]) < magnitude(lead[p]))) {
                p = k;
            }
        }
    }
    if (p < 0) {
        ForEachPosition<N>(last, dims, strides, rows);
        return;
    }
    int otherDims[MAX_TENSOR_ORDER];
    int64_t other[N][MAX_TENSOR_ORDER];
    int m = 0;
    for (int k = 0; k < last; k++) {
        if (k != p) {
            otherDims[m] = dims[k];
            for (int q = 0; q < N; q++) {
                other[q][m] = strides[q][k];
            }
            m++;
        }
    }
    const int64_t *otherStrides[N];
    for (int q = 0; q < N; q++) {
        otherStrides[q] = other[q];
    }
    ForEachPosition<N>(m, otherDims, otherStrides, [&](const int64_t *off) { planes(off, p); });
}

// ---------------------------------------------------------------------------------------------
// Walking sections as runs of contiguous elements.
//
// A section walker visits the elements of a section in storage order, a run at a time: a run is
// a stretch of elements contiguous in the block. Trailing indices that cover their whole extent
// fold into one longer run. The odometer over the remaining leading indices is kept apart from
// the block it addresses: the walker yields element offsets.

class SectionWalker
{
  public:
    SectionWalker(const Tensor *t, const int *low, const int *high);

    bool Empty() const { return empty_; }
    int64_t Offset() const { return offset_; }       // element offset of the current run
    int64_t RunLength() const { return runLength_; } // elements in each run
    int64_t Count() const { return count_; }         // elements in the section
    // Index of the current run's first element.
    const int *Index() const
    {
        for (int k = 0; k < outer_; k++) {
            index_[k] = low_[k] + odometer_.Position(k);
        }
        return index_;
    }

    // Steps to the next run; false once the last run has been passed.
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
    int outer_ = 0; // indices stepped by the odometer: 0 .. outer_-1
    int64_t runLength_ = 1;
    int64_t count_ = 0;
    int64_t first_ = 0; // element offset of the first run
    int64_t offset_ = 0;
    int low_[MAX_TENSOR_ORDER] = {};
    mutable int index_[MAX_TENSOR_ORDER] = {};
    Odometer<1> odometer_;
};

// Calls f(args...); true unless f returns a bool that is false, so walks can stop early.
template<typename F, typename... Args>
inline bool
Continue(F &f, Args... args)
{
    if constexpr (std::is_void_v<std::invoke_result_t<F &, Args...>>) {
        f(args...);
        return true;
    } else {
        return f(args...);
    }
}

// Calls f(offset, n) for each run of one section; a callback returning false stops the walk,
// which then returns false.
template<typename F>
bool
WalkRuns(SectionWalker &w, F &&f)
{
    if (w.Empty()) {
        return true;
    }
    do {
        if (!Continue(f, w.Offset(), w.RunLength())) {
            return false;
        }
    } while (w.NextRun());
    return true;
}

} // namespace ostrel

#endif // OSTREL_WALK_HPP

// ostrelOpsStruct.cpp --
//
//	Index rearrangement: flipping and permuting the indices of a tensor, and swapping,
//	permuting, deleting and inserting slices along one index. Elements move bit for bit in
//	their own width, never through a conversion. Every operation but the swap builds the new
//	contents in a second block and installs it only once every check and the allocation have
//	succeeded, so a failure leaves the tensor as it was; the swap works in place.
//
//	Index moves are first reduced to their essentials: indices of extent 1 drop out, and
//	neighbouring indices that move together merge into one, so a transpose of any order becomes
//	a walk over contiguous runs (when the last index stays last) or over cache-sized tiles of a
//	two-index transpose (when it does not). Slice moves are runs of whole slices copied with
//	memcpy.

#include "ostrelOwn.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>

namespace ostrel {

namespace {

// Allocates a block for a shape without filling it: the caller writes every byte. Fails with
// "tensor is too large" when the element count or byte size does not fit, or with the
// allocation message.
int
NewBlock(Tcl_Interp *interp, int type, int order, const int *dims, TclBlock<char> *block)
{
    int64_t count = 1;
    if (CheckSize(type, order, dims, &count) != SizeCheck::kOk) {
        return SizeError(interp, SizeCheck::kTooLarge);
    }
    if (count == 0) {
        block->reset();
        return TCL_OK;
    }
    size_t bytes = static_cast<size_t>(count) * Ostrel_ElemSize(type);
    block->reset(FreshBlock(AttemptAlloc(bytes), bytes));
    if (!*block) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    return TCL_OK;
}

// Replaces the tensor's block and dimensions.
void
Install(Tensor *t, TclBlock<char> &block, const int *dims)
{
    Ostrel_FreeData(t);
    t->data = block.release();
    std::memcpy(t->dims, dims, sizeof(int) * static_cast<size_t>(t->order));
}

// An odometer over several indices that keeps an element offset into two blocks, each with
// its own (possibly negative) stride per index.
struct DualWalk
{
    int n = 0;
    int64_t extent[MAX_TENSOR_ORDER] = {};
    int64_t srcStride[MAX_TENSOR_ORDER] = {};
    int64_t dstStride[MAX_TENSOR_ORDER] = {};
    int64_t at[MAX_TENSOR_ORDER] = {};
    int64_t src = 0; // offset into the source block
    int64_t dst = 0; // offset into the destination block

    void Add(int64_t e, int64_t s, int64_t d)
    {
        extent[n] = e;
        srcStride[n] = s;
        dstStride[n] = d;
        n++;
    }

    // Steps to the next position; false once every position has been visited.
    bool Next()
    {
        for (int k = n - 1; k >= 0; k--) {
            if (++at[k] < extent[k]) {
                src += srcStride[k];
                dst += dstStride[k];
                return true;
            }
            at[k] = 0;
            src -= (extent[k] - 1) * srcStride[k];
            dst -= (extent[k] - 1) * dstStride[k];
        }
        return false;
    }
};

// Row-major strides of a shape, in elements.
void
Strides(int n, const int64_t *dims, int64_t *stride)
{
    int64_t s = 1;
    for (int k = n - 1; k >= 0; k--) {
        stride[k] = s;
        s *= dims[k];
    }
}

// Checks that every entry names an index of the tensor and none repeats, marking them in flags;
// the first failing entry is reported.
int
CheckIndexNumbers(Tcl_Interp *interp,
                  const Tensor *t,
                  const int *list,
                  int count,
                  const char *rangeMessage,
                  const char *repeatTail,
                  bool *flags)
{
    for (int i = 0; i < count; i++) {
        int v = list[i];
        if (v < 0 || v >= t->order) {
            Fail(interp, kIndex, rangeMessage);
            return Explain(interp,
                           "item ",
                           i,
                           " of the list is ",
                           v,
                           "; the tensor's indices are 0 ",
                           kEllipsis,
                           " ",
                           t->order - 1);
        }
        if (flags[v]) {
            Fail(interp, kIndex, "Index ", v, repeatTail);
            int first = 0;
            while (list[first] != v) {
                first++;
            }
            return Explain(interp,
                           "item ",
                           i,
                           " of the list repeats ",
                           v,
                           ", which item ",
                           first,
                           " holds already");
        }
        flags[v] = true;
    }
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// Flipping.

template<typename U>
void
ReverseRun(U *d, const U *s, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        d[n - 1 - i] = s[i];
    }
}

// Writes into dst the flip of src over the merged indices: extent e[k], reversed where flip[k].
template<typename U>
void
FlipKernel(U *dst, const U *src, int n, const int64_t *e, const bool *flip)
{
    int64_t stride[MAX_TENSOR_ORDER];
    Strides(n, e, stride);
    DualWalk walk;
    for (int k = 0; k < n - 1; k++) {
        walk.Add(e[k], stride[k], flip[k] ? -stride[k] : stride[k]);
        if (flip[k]) {
            walk.dst += (e[k] - 1) * stride[k];
        }
    }
    int64_t run = e[n - 1];
    do {
        if (flip[n - 1]) {
            ReverseRun(dst + walk.dst, src + walk.src, run);
        } else {
            std::memcpy(dst + walk.dst, src + walk.src, static_cast<size_t>(run) * sizeof(U));
        }
    } while (walk.Next());
}

// ---------------------------------------------------------------------------------------------
// Permuting indices.

// A permutation of indices reduced to its essentials: indices of extent 1 dropped and indices
// that stay neighbours in the same order merged. New index j is old index perm[j].
struct Permutation
{
    int n = 0;
    int64_t dims[MAX_TENSOR_ORDER] = {}; // old extents, in old order
    int perm[MAX_TENSOR_ORDER] = {};
};

Permutation
Simplify(const Tensor *t, const int *perm)
{
    // Old indices that remain, renumbered densely.
    int renumber[MAX_TENSOR_ORDER];
    int kept = 0;
    for (int k = 0; k < t->order; k++) {
        renumber[k] = t->dims[k] == 1 ? -1 : kept++;
    }
    int order[MAX_TENSOR_ORDER]; // the new order over the renumbered indices
    int n = 0;
    for (int j = 0; j < t->order; j++) {
        if (renumber[perm[j]] >= 0) {
            order[n++] = renumber[perm[j]];
        }
    }
    int64_t extent[MAX_TENSOR_ORDER];
    for (int k = 0; k < t->order; k++) {
        if (renumber[k] >= 0) {
            extent[renumber[k]] = t->dims[k];
        }
    }
    // Groups of neighbouring new positions whose old indices are consecutive, numbered in new
    // order, and the group of each old index.
    int groupOf[MAX_TENSOR_ORDER];
    int groups = 0;
    for (int j = 0; j < n; j++) {
        if (j == 0 || order[j] != order[j - 1] + 1) {
            groups++;
        }
        groupOf[order[j]] = groups - 1;
    }
    // Each group is a run of old indices too; its rank among those runs is its old position.
    Permutation p;
    p.n = groups;
    int rank[MAX_TENSOR_ORDER];
    int g = -1;
    for (int k = 0; k < n; k++) {
        if (k == 0 || groupOf[k] != groupOf[k - 1]) {
            g++;
            rank[groupOf[k]] = g;
            p.dims[g] = 1;
        }
        p.dims[g] *= extent[k];
    }
    for (int j = 0; j < groups; j++) {
        p.perm[j] = rank[j];
    }
    return p;
}

// Tile edges of a two-index transpose: a tile of each block stays in the first-level cache, and
// a micro-tile of M x M elements is turned in registers so that both its reads and its writes
// are runs of M.
template<typename U>
struct Tiles
{
    static constexpr int64_t T = sizeof(U) >= 4 ? 32 : 64;
    static constexpr int M = sizeof(U) >= 8 ? 4 : 8;
};

// dst[c * dstStride + r] = src[r * srcStride + c] for r < rows, c < cols, a tile at a time.
template<typename U>
void
TransposeTiles(U *dst,
               const U *src,
               int64_t rows,
               int64_t cols,
               int64_t srcStride,
               int64_t dstStride)
{
    constexpr int64_t T = Tiles<U>::T;
    constexpr int M = Tiles<U>::M;
    for (int64_t r0 = 0; r0 < rows; r0 += T) {
        int64_t r1 = std::min(rows, r0 + T);
        for (int64_t c0 = 0; c0 < cols; c0 += T) {
            int64_t c1 = std::min(cols, c0 + T);
            int64_t r = r0;
            for (; r + M <= r1; r += M) {
                int64_t c = c0;
                for (; c + M <= c1; c += M) {
                    U turned[M][M];
                    for (int i = 0; i < M; i++) {
                        for (int j = 0; j < M; j++) {
                            turned[j][i] = src[(r + i) * srcStride + c + j];
                        }
                    }
                    for (int j = 0; j < M; j++) {
                        for (int i = 0; i < M; i++) {
                            dst[(c + j) * dstStride + r + i] = turned[j][i];
                        }
                    }
                }
                for (; c < c1; c++) {
                    for (int i = 0; i < M; i++) {
                        dst[c * dstStride + r + i] = src[(r + i) * srcStride + c];
                    }
                }
            }
            for (; r < r1; r++) {
                for (int64_t c = c0; c < c1; c++) {
                    dst[c * dstStride + r] = src[r * srcStride + c];
                }
            }
        }
    }
}

template<typename U>
void
PermuteKernel(U *dst, const U *src, const Permutation &p)
{
    int n = p.n;
    int64_t oldStride[MAX_TENSOR_ORDER], newDims[MAX_TENSOR_ORDER], newStride[MAX_TENSOR_ORDER];
    for (int j = 0; j < n; j++) {
        newDims[j] = p.dims[p.perm[j]];
    }
    Strides(n, p.dims, oldStride);
    Strides(n, newDims, newStride);
    int last = p.perm[n - 1]; // old index that ends up last
    DualWalk walk;
    if (last == n - 1) {
        // The last index stays last: whole runs along it.
        for (int j = 0; j < n - 1; j++) {
            walk.Add(newDims[j], oldStride[p.perm[j]], newStride[j]);
        }
        size_t bytes = static_cast<size_t>(p.dims[n - 1]) * sizeof(U);
        do {
            std::memcpy(dst + walk.dst, src + walk.src, bytes);
        } while (walk.Next());
        return;
    }
    // Otherwise a two-index transpose between the old last index and the new last one, once
    // for every position of the other indices.
    int64_t toNewStride = 0; // new stride of the old last index
    for (int j = 0; j < n; j++) {
        if (p.perm[j] == n - 1) {
            toNewStride = newStride[j];
        } else if (j != n - 1) {
            walk.Add(newDims[j], oldStride[p.perm[j]], newStride[j]);
        }
    }
    do {
        TransposeTiles(dst + walk.dst,
                       src + walk.src,
                       p.dims[last],
                       p.dims[n - 1],
                       oldStride[last],
                       toNewStride);
    } while (walk.Next());
}

// ---------------------------------------------------------------------------------------------
// Slices along one index.

// The layout of a tensor around index q: outer blocks, each holding extent slices of slice
// bytes.
struct Slices
{
    int64_t outer = 1;
    int64_t extent = 0;
    int64_t slice = 0; // bytes in one slice of one outer block
};

Slices
SliceLayout(const Tensor *t, int q)
{
    Slices s;
    for (int k = 0; k < q; k++) {
        s.outer *= t->dims[k];
    }
    s.extent = t->dims[q];
    s.slice = Ostrel_ElemSize(t->type);
    for (int k = q + 1; k < t->order; k++) {
        s.slice *= t->dims[k];
    }
    return s;
}

// Builds the result one outer block at a time, so each block of the source is read while it is
// in cache: pieces(emit) lays out one outer block by calling emit(from, n) for each run of n
// slices in order, copied from slice `from` of the source block, or zero slices when from < 0.
template<typename P>
void
Assemble(char *dst, const Slices &d, const char *src, const Slices &s, P &&pieces)
{
    size_t slice = static_cast<size_t>(d.slice);
    for (int64_t o = 0; o < d.outer; o++) {
        char *out = dst + o * d.extent * d.slice;
        const char *in = src ? src + o * s.extent * s.slice : nullptr; // none: zeros only
        pieces([&](int64_t from, int64_t n) {
            if (n <= 0) {
                return;
            }
            size_t bytes = static_cast<size_t>(n) * slice;
            if (from < 0) {
                std::memset(out, 0, bytes);
            } else {
                std::memcpy(out, in + from * s.slice, bytes);
            }
            out += bytes;
        });
    }
}

// Exchanges two byte ranges through a buffer on the stack.
void
SwapBytes(char *a, char *b, int64_t n)
{
    char buf[4096];
    while (n > 0) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(n, sizeof(buf)));
        std::memcpy(buf, a, chunk);
        std::memcpy(a, b, chunk);
        std::memcpy(b, buf, chunk);
        a += chunk;
        b += chunk;
        n -= static_cast<int64_t>(chunk);
    }
}

} // namespace

} // namespace ostrel

using namespace ostrel;

extern "C" int
OstrelFlipIndices(Tcl_Interp *interp, Tensor *t, int *indices, int count)
{
    if (count > t->order) {
        Fail(interp, kIndex, "number of flipped indices exceeds tensor order");
        return Explain(interp, "the list has ", count, " items; the tensor has order ", t->order);
    }
    bool flags[MAX_TENSOR_ORDER] = {};
    if (CheckIndexNumbers(interp,
                          t,
                          indices,
                          count,
                          "indices to be flipped must be >= 0 and less than the tensor order",
                          " is repeated in list of indices to be flipped",
                          flags) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!t->data) {
        return TCL_OK;
    }
    // Reversing neighbouring indices together is reversing their merged index; indices of
    // extent 1 read the same either way.
    int n = 0;
    int64_t extent[MAX_TENSOR_ORDER];
    bool flip[MAX_TENSOR_ORDER];
    bool any = false;
    for (int k = 0; k < t->order; k++) {
        if (t->dims[k] == 1) {
            continue;
        }
        if (n > 0 && flip[n - 1] == flags[k]) {
            extent[n - 1] *= t->dims[k];
        } else {
            extent[n] = t->dims[k];
            flip[n++] = flags[k];
        }
        any = any || flags[k];
    }
    if (!any) {
        return TCL_OK;
    }
    TclBlock<char> block;
    if (NewBlock(interp, t->type, t->order, t->dims, &block) != TCL_OK) {
        return TCL_ERROR;
    }
    DispatchWidth(Ostrel_ElemSize(t->type), [&](auto tag) {
        using U = decltype(tag);
        FlipKernel(
          reinterpret_cast<U *>(block.get()), static_cast<const U *>(t->data), n, extent, flip);
    });
    Install(t, block, t->dims);
    return TCL_OK;
}

extern "C" int
OstrelPermuteIndices(Tcl_Interp *interp, Tensor *t, int *perm, int count)
{
    if (count != t->order) {
        Fail(interp, kIndex, "length of list of permuted indices must equal tensor order");
        return Explain(interp, "the list has ", count, " items; the tensor has order ", t->order);
    }
    bool seen[MAX_TENSOR_ORDER] = {};
    if (CheckIndexNumbers(interp,
                          t,
                          perm,
                          count,
                          "indices in permutation list must be >= 0 and less than the tensor order",
                          " is repeated in list of permuted indices",
                          seen) != TCL_OK) {
        return TCL_ERROR;
    }
    int newDims[MAX_TENSOR_ORDER];
    for (int j = 0; j < t->order; j++) {
        newDims[j] = t->dims[perm[j]];
    }
    // Without a block (an extent 0) the other extents may multiply past any count: nothing is
    // simplified then.
    Permutation p;
    p.n = 0;
    if (t->data) {
        p = Simplify(t, perm);
    }
    bool moves = false;
    for (int j = 0; j < p.n; j++) {
        moves = moves || p.perm[j] != j;
    }
    if (!t->data || !moves) {
        // The elements keep their storage order; only the shape changes.
        std::memcpy(t->dims, newDims, sizeof(int) * static_cast<size_t>(t->order));
        return TCL_OK;
    }
    TclBlock<char> block;
    if (NewBlock(interp, t->type, t->order, newDims, &block) != TCL_OK) {
        return TCL_ERROR;
    }
    DispatchWidth(Ostrel_ElemSize(t->type), [&](auto tag) {
        using U = decltype(tag);
        PermuteKernel(reinterpret_cast<U *>(block.get()), static_cast<const U *>(t->data), p);
    });
    Install(t, block, newDims);
    return TCL_OK;
}

extern "C" int
OstrelSwap(Tcl_Interp *, Tensor *t, int q, int *pair)
{
    if (!t->data || pair[0] == pair[1]) {
        return TCL_OK;
    }
    Slices s = SliceLayout(t, q);
    char *base = static_cast<char *>(t->data);
    for (int64_t o = 0; o < s.outer; o++) {
        char *block = base + o * s.extent * s.slice;
        SwapBytes(block + pair[0] * s.slice, block + pair[1] * s.slice, s.slice);
    }
    return TCL_OK;
}

extern "C" int
OstrelPermute(Tcl_Interp *interp, Tensor *t, int q, int *perm)
{
    if (!t->data) {
        return TCL_OK;
    }
    TclBlock<char> block;
    if (NewBlock(interp, t->type, t->order, t->dims, &block) != TCL_OK) {
        return TCL_ERROR;
    }
    Slices s = SliceLayout(t, q);
    const char *src = static_cast<const char *>(t->data);
    // New slice i is old slice perm[i]; slices that stay neighbours move as one run.
    Assemble(block.get(), s, src, s, [&](auto emit) {
        for (int64_t i = 0; i < s.extent;) {
            int64_t n = 1;
            while (i + n < s.extent && perm[i + n] == perm[i] + n) {
                n++;
            }
            emit(perm[i], n);
            i += n;
        }
    });
    Install(t, block, t->dims);
    return TCL_OK;
}

extern "C" int
OstrelDelete(Tcl_Interp *interp, Tensor *t, int q, int count, int *list)
{
    if (!t->data) {
        return TCL_OK;
    }
    if (count >= t->dims[q]) {
        Ostrel_FreeData(t);
        t->dims[q] = 0;
        return TCL_OK;
    }
    int newDims[MAX_TENSOR_ORDER];
    std::memcpy(newDims, t->dims, sizeof(newDims));
    newDims[q] = t->dims[q] - count;
    TclBlock<char> block;
    if (NewBlock(interp, t->type, t->order, newDims, &block) != TCL_OK) {
        return TCL_ERROR;
    }
    std::sort(list, list + count);
    Slices s = SliceLayout(t, q);
    Slices d = s;
    d.extent = newDims[q];
    const char *src = static_cast<const char *>(t->data);
    // Runs of kept slices between the deleted positions, then the run after the last one.
    Assemble(block.get(), d, src, s, [&](auto emit) {
        int64_t prev = -1;
        for (int i = 0; i <= count; i++) {
            int64_t v = i < count ? list[i] : s.extent;
            emit(prev + 1, v - prev - 1);
            prev = v;
        }
    });
    Install(t, block, newDims);
    return TCL_OK;
}

extern "C" int
OstrelInsert(Tcl_Interp *interp, Tensor *t, int count, int q, int pos)
{
    if (count == 0) {
        return TCL_OK;
    }
    int64_t extent = static_cast<int64_t>(t->dims[q]) + count;
    if (extent > INT32_MAX) {
        return SizeError(interp, SizeCheck::kTooLarge);
    }
    int newDims[MAX_TENSOR_ORDER];
    std::memcpy(newDims, t->dims, sizeof(newDims));
    newDims[q] = static_cast<int>(extent);
    TclBlock<char> block;
    if (NewBlock(interp, t->type, t->order, newDims, &block) != TCL_OK) {
        return TCL_ERROR;
    }
    if (block) {
        Slices s = SliceLayout(t, q);
        Slices d = s;
        d.extent = extent;
        const char *src = static_cast<const char *>(t->data);
        Assemble(block.get(), d, src, s, [&](auto emit) {
            emit(0, pos);
            emit(-1, count);
            emit(pos, s.extent - pos);
        });
    }
    Install(t, block, newDims);
    return TCL_OK;
}

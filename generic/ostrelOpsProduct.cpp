// ostrelOpsProduct.cpp --
//
//	Contraction, multiplication and outer product. Each builds a new tensor into a record the
//	caller supplies: every check runs first, the block is allocated last, and a failure leaves
//	the record without a block. The operand forms of "=" may instead hand in the target: a
//	double tensor of the result's dimensions apart from the operands takes the result in its own
//	block, written only once nothing can fail.
//
//	A sum starts at +0.0 and adds its terms one at a time, in increasing k, in double; the loops
//	here may visit elements in any order that keeps each sum's own order, which is what lets
//	them vectorise across result elements.

#include "ostrelGemm.hpp"
#include "ostrelGemv.hpp"
#include "ostrelHooks.hpp"
#include "ostrelOpsKernels.hpp"
#include "ostrelOpsSums.hpp"
#include "ostrelOwn.hpp"
#include "ostrelPool.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace ostrel {

namespace {

// The element count, 1 for order 0.
int64_t
Count(const Tensor *t)
{
    int64_t n = 1;
    for (int q = 0; q < t->order; q++) {
        n *= t->dims[q];
    }
    return n;
}

// Moves a finished result into the caller's record, which then owns the block.
int
HandOver(ScratchTensor &out, Tensor *result)
{
    *result = static_cast<const Tensor &>(out);
    out.Release();
    return TCL_OK;
}

// True when the result out describes may be formed in into's own block: both double, the same
// dimensions, an element to write, and no operand (b may be null) sharing into's record or bytes.
bool
TakesResult(const Tensor *into, const Tensor &out, const Tensor *a, const Tensor *b)
{
    if (!into || !into->data || out.type != TENSOR_DOUBLE || into->type != TENSOR_DOUBLE ||
        into->order != out.order || !std::equal(out.dims, out.dims + out.order, into->dims)) {
        return false;
    }
    for (const Tensor *operand : { a, b }) {
        if (operand && (operand == into || Overlap(operand, into))) {
            return false;
        }
    }
    return true;
}

// Gives the result of out's type and dimensions its block: into's when it takes the result,
// otherwise a fresh one of out's; cleared when the product adds into it. *block is null for a
// result without an element.
int
Place(Tcl_Interp *interp,
      ScratchTensor &out,
      Tensor *into,
      const Tensor *a,
      const Tensor *b,
      bool clear,
      void **block,
      bool *direct)
{
    *direct = TakesResult(into, out, a, b);
    if (!*direct) {
        int code = clear ? Ostrel_AllocData(interp, &out) : AllocDataUncleared(interp, &out);
        *block = out.data;
        return code;
    }
    *block = into->data;
    if (clear) {
        std::memset(into->data, 0, static_cast<size_t>(Count(into)) * sizeof(double));
    }
    return TCL_OK;
}

// Ends a product whose sums are all in place.
int
Finish(ScratchTensor &out, Tensor *result, bool direct)
{
    return direct ? TCL_OK : HandOver(out, result);
}

// Sets the message for a temporary that could not be allocated and returns TCL_ERROR.
int
NoMemory(Tcl_Interp *interp)
{
    return Fail(interp, kNoMem, kNoMemory);
}

// ---------------------------------------------------------------------------------------------
// Multiplication.

// An operand seen as outer x d x inner: the indices before the contracted one, the contracted
// one, and those after it, each group flattened in storage order.
struct Split
{
    int64_t outer = 1, d = 1, inner = 1;
};

Split
SplitAt(const Tensor *t, int index)
{
    Split s;
    for (int q = 0; q < t->order; q++) {
        if (q < index) {
            s.outer *= t->dims[q];
        } else if (q > index) {
            s.inner *= t->dims[q];
        }
    }
    s.d = t->dims[index];
    return s;
}

// A matrix operand of the kernel: element (r, c) at p + r*rs + c*cs, pointing either into the
// tensor's own block or into a copy laid out for the kernel.
template<typename T>
struct MatrixView
{
    const T *p = nullptr;
    int64_t rs = 0, cs = 0;
    TclBlock<T> copy;
};

// The first operand as an m x d matrix, m = outer*inner. Its element (row, k) lies at
// (row / inner) * d * inner + k * inner + row % inner: plain strides when either group is
// empty, otherwise (or when the element type must change) a row-major copy. False when the copy
// cannot be allocated.
template<typename Dst, typename Src>
bool
ViewFirst(const Src *src, Split s, MatrixView<Dst> &v)
{
    if constexpr (std::is_same_v<Dst, Src>) {
        if (s.inner == 1) {
            v.p = src, v.rs = s.d, v.cs = 1;
            return true;
        }
        if (s.outer == 1) {
            v.p = src, v.rs = 1, v.cs = s.inner;
            return true;
        }
    }
    v.copy = AttemptBlock<Dst>(s.outer * s.inner * s.d);
    if (!v.copy) {
        return false;
    }
    Dst *dst = v.copy.get();
    for (int64_t o = 0; o < s.outer; o++) {
        const Src *slab = src + o * s.d * s.inner;
        Dst *rows = dst + o * s.inner * s.d;
        for (int64_t k = 0; k < s.d; k++) {
            for (int64_t q = 0; q < s.inner; q++) {
                rows[q * s.d + k] =
                  static_cast<Dst>(ElemTraits<Src>::ToDouble(slab[k * s.inner + q]));
            }
        }
    }
    v.p = dst, v.rs = s.d, v.cs = 1;
    return true;
}

// The second operand as a d x n matrix, n = outer*inner. Its element (k, col) lies at
// (col / inner) * d * inner + k * inner + col % inner.
template<typename Dst, typename Src>
bool
ViewSecond(const Src *src, Split s, MatrixView<Dst> &v)
{
    if constexpr (std::is_same_v<Dst, Src>) {
        if (s.outer == 1) {
            v.p = src, v.rs = s.inner, v.cs = 1;
            return true;
        }
        if (s.inner == 1) {
            v.p = src, v.rs = 1, v.cs = s.d;
            return true;
        }
    }
    int64_t n = s.outer * s.inner;
    v.copy = AttemptBlock<Dst>(n * s.d);
    if (!v.copy) {
        return false;
    }
    Dst *dst = v.copy.get();
    for (int64_t o = 0; o < s.outer; o++) {
        const Src *slab = src + o * s.d * s.inner;
        for (int64_t k = 0; k < s.d; k++) {
            Dst *row = dst + k * n + o * s.inner;
            for (int64_t q = 0; q < s.inner; q++) {
                row[q] = static_cast<Dst>(ElemTraits<Src>::ToDouble(slab[k * s.inner + q]));
            }
        }
    }
    v.p = dst, v.rs = n, v.cs = 1;
    return true;
}

// The kernel kind that forms a same-type product in the operands' own arithmetic; pairs that
// multiply as doubles (byte, short, mixed types) go through the double kind on exact copies.
template<typename T>
constexpr bool kNativeKind = std::is_same_v<T, double> || std::is_same_v<T, float> ||
                             std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>;

template<typename T>
constexpr GemmKind
KindOf()
{
    if constexpr (std::is_same_v<T, float>) {
        return GemmKind::kFloat;
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return GemmKind::kInt32;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return GemmKind::kUInt32;
    } else {
        return GemmKind::kDouble;
    }
}

// Result rows summed at a time when the result is not double: the double sums of that many rows
// are held before they are stored.
constexpr int64_t kChunkElements = int64_t(1) << 20;

// Computes the m x n result R from the views: straight into R's block when it is double,
// otherwise through a zeroed double buffer a chunk of rows at a time, each finished sum stored
// with R's conversion. False when memory runs short.
template<typename Op, typename R>
bool
ProductInto(GemmKind kind,
            int64_t m,
            int64_t n,
            int64_t d,
            const MatrixView<Op> &a,
            const MatrixView<Op> &b,
            R *r)
{
    if constexpr (std::is_same_v<R, double>) {
        return GemmProduct(kind, { m, n, d, a.p, a.rs, a.cs, b.p, b.rs, b.cs, r, n });
    } else {
        int64_t rows = std::max<int64_t>(1, std::min(m, kChunkElements / n));
        TclBlock<double> sums = AttemptBlock<double>(rows * n);
        if (!sums) {
            return false;
        }
        for (int64_t r0 = 0; r0 < m; r0 += rows) {
            int64_t mr = std::min(rows, m - r0);
            double *c = sums.get();
            std::fill(c, c + mr * n, 0.0);
            if (!GemmAccumulate(kind,
                                { mr, n, d, a.p + r0 * a.rs, a.rs, a.cs, b.p, b.rs, b.cs, c, n })) {
                return false;
            }
            R *out = r + r0 * n;
            for (int64_t e = 0; e < mr * n; e++) {
                out[e] = ElemTraits<R>::FromDouble(c[e]);
            }
        }
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Contraction.

// Result elements summed together over k where they lie apart in memory, each pass over k
// touching this many sums, so that they stay in the first-level cache.
constexpr int64_t kContractRun = 512;

// Adds T[base + k*diag + j*step] to row[j] for j in [j0, j1), in increasing k for every j, each
// sum from the value it holds. Sums along elements side by side take steps of k along memory;
// sums whose own terms lie side by side (diag 1) go eight at a time, each chain on its own.
template<typename T>
void
ContractRow(const T *src,
            int64_t base,
            int64_t diag,
            int64_t d,
            int64_t step,
            int64_t j0,
            int64_t j1,
            double *row)
{
    if (step == 1) {
        AddSteps(row + j0, j1 - j0, src + base + j0, diag, d);
        return;
    }
    int64_t j = j0;
    if (diag == 1) {
        for (; j + 8 <= j1; j += 8) {
            double acc[8];
            for (int q = 0; q < 8; q++) {
                acc[q] = row[j + q];
            }
            if constexpr (std::is_same_v<T, double>) {
                AddEightRows()(acc, src + base + j * step, step, d, nullptr);
            } else {
                AddEightRowsPlain<T>(acc, src + base + j * step, step, d, nullptr);
            }
            for (int q = 0; q < 8; q++) {
                row[j + q] = acc[q];
            }
        }
    }
    for (int64_t b0 = j; b0 < j1; b0 += kContractRun) {
        int64_t jn = std::min(kContractRun, j1 - b0);
        double *sums = row + b0;
        for (int64_t k = 0; k < d; k++) {
            const T *t = src + base + k * diag + b0 * step;
            for (int64_t i = 0; i < jn; i++) {
                sums[i] += ElemTraits<T>::ToDouble(t[i * step]);
            }
        }
    }
}

} // namespace

} // namespace ostrel

using namespace ostrel;

int
ostrel::ContractInto(Tcl_Interp *interp,
                     Tensor *t,
                     int count,
                     int *indices,
                     Tensor *into,
                     Tensor *result,
                     bool *direct)
{
    if (count < 1) {
        return Fail(interp, kIndex, "Empty index list");
    }
    if (count > t->order) {
        return Fail(interp, kIndex, "Length of index list is greater than tensor order");
    }
    bool listed[MAX_TENSOR_ORDER] = {};
    for (int p = 0; p < count; p++) {
        int q = indices[p];
        if (q < 0 || q >= t->order) {
            Fail(interp, kIndex, "Index #", p, " is out of range");
            return Explain(interp,
                           "item ",
                           p,
                           " of the index list is ",
                           q,
                           "; the tensor's indices are 0 ",
                           kEllipsis,
                           " ",
                           t->order - 1);
        }
        if (listed[q]) {
            Fail(interp, kIndex, "Index #", p, " is a duplicate of a previous index");
            return Explain(interp, "item ", p, " of the index list repeats ", q);
        }
        listed[q] = true;
    }
    int64_t d = t->dims[indices[0]];
    for (int p = 1; p < count; p++) {
        if (t->dims[indices[p]] != d) {
            Fail(interp, kShape, "selected indices do not all have the same dimension");
            return Explain(interp,
                           "index ",
                           indices[0],
                           " has extent ",
                           d,
                           " and index ",
                           indices[p],
                           " extent ",
                           t->dims[indices[p]],
                           " (the tensor is ",
                           DimsText(t->order, t->dims),
                           ")");
        }
    }

    // A tensor without a block is read nowhere; its strides might not fit, and stay 0.
    int64_t stride[MAX_TENSOR_ORDER] = {};
    if (t->data) {
        RowMajorStrides(t->order, t->dims, stride);
    }
    ScratchTensor out(TENSOR_DOUBLE);
    int64_t keptStride[MAX_TENSOR_ORDER];
    int64_t diag = 0;
    for (int q = 0; q < t->order; q++) {
        if (listed[q]) {
            diag += stride[q];
        } else {
            keptStride[out.order] = stride[q];
            out.dims[out.order++] = t->dims[q];
        }
    }
    void *block;
    if (Place(interp, out, into, t, nullptr, true, &block, direct) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!block || d == 0) {
        return Finish(out, result, *direct); // no element, or every sum empty: zeros
    }

    double *r = static_cast<double *>(block);
    DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        const T *src = static_cast<const T *>(t->data);
        if (out.order == 0) {
            double sum = 0.0;
            for (int64_t k = 0; k < d; k++) {
                sum += ElemTraits<T>::ToDouble(src[k * diag]);
            }
            r[0] = sum;
            return;
        }
        // The last result index runs along a row, cut into parts when there are fewer rows
        // than the threads want; each part is one thread's, its base read from its row's
        // number as a position of the other result indices.
        int last = out.order - 1;
        int64_t len = out.dims[last];
        int64_t rows = len == 0 ? 0 : Count(&out) / len;
        const int width = PoolThreads();
        const int64_t wanted = width > 1 ? 4 * static_cast<int64_t>(width) : 1;
        int64_t cuts = rows >= wanted ? 1 : (wanted + rows - 1) / std::max<int64_t>(rows, 1);
        cuts = std::max<int64_t>(1, std::min(cuts, len / 64));
        PoolRows(rows * cuts, len / cuts * d, [&](int64_t p0, int64_t p1) {
            for (int64_t p = p0; p < p1; p++) {
                const int64_t i = p / cuts, c = p % cuts;
                int64_t base = 0;
                for (int64_t q = last - 1, rest = i; q >= 0; q--) {
                    base += (rest % out.dims[q]) * keptStride[q];
                    rest /= out.dims[q];
                }
                ContractRow(src,
                            base,
                            diag,
                            d,
                            keptStride[last],
                            len * c / cuts,
                            len * (c + 1) / cuts,
                            r + i * len);
            }
        });
    });
    return Finish(out, result, *direct);
}

// Sums a tensor over the listed indices, all set equal, into a new double tensor whose indices
// are the unlisted ones in increasing order. Leaves the reason in the interpreter on failure.
extern "C" int
OstrelContract(Tcl_Interp *interp, Tensor *t, int count, int *indices, Tensor *result)
{
    bool direct;
    return ContractInto(interp, t, count, indices, nullptr, result, &direct);
}

int
ostrel::MultiplyInto(Tcl_Interp *interp,
                     Tensor *tensors[2],
                     int indices[2],
                     Tensor *into,
                     Tensor *result,
                     bool *direct)
{
    static const char *const kWhich[] = { "first", "second" };
    for (int w = 0; w < 2; w++) {
        if (indices[w] < 0 || indices[w] >= tensors[w]->order) {
            Fail(interp, kIndex, "Index # out of range for ", kWhich[w], " tensor");
            return Explain(interp,
                           "index ",
                           indices[w],
                           " of the ",
                           kWhich[w],
                           " tensor; its indices are 0 ",
                           kEllipsis,
                           " ",
                           tensors[w]->order - 1);
        }
    }
    const Tensor *a = tensors[0], *b = tensors[1];
    int ia = indices[0], ib = indices[1];
    ScratchTensor out(a->type == b->type ? a->type : TENSOR_DOUBLE);
    if (a->order + b->order - 2 > MAX_TENSOR_ORDER) {
        Fail(interp, kShape, "Order of tensor product exceeds limit");
        return Explain(interp,
                       "the product has order ",
                       a->order + b->order - 2,
                       "; a tensor has at most ",
                       MAX_TENSOR_ORDER);
    }
    if (a->dims[ia] != b->dims[ib]) {
        Fail(interp, kShape, "Dimensions of contracted indices do not match");
        return Explain(interp,
                       "index ",
                       ia,
                       " of the first tensor (",
                       DimsText(a->order, a->dims),
                       ") has extent ",
                       a->dims[ia],
                       ", index ",
                       ib,
                       " of the second (",
                       DimsText(b->order, b->dims),
                       ") ",
                       b->dims[ib]);
    }
    for (int q = 0; q < a->order; q++) {
        if (q != ia) {
            out.dims[out.order++] = a->dims[q];
        }
    }
    for (int q = 0; q < b->order; q++) {
        if (q != ib) {
            out.dims[out.order++] = b->dims[q];
        }
    }
    // Every element is written below, so the block need not be cleared first.
    void *block;
    if (Place(interp, out, into, a, b, false, &block, direct) != TCL_OK) {
        return TCL_ERROR;
    }
    if (block && a->dims[ia] == 0) {
        // Every sum is empty: zeros.
        std::memset(block, 0, static_cast<size_t>(Count(&out)) * Ostrel_ElemSize(out.type));
    }
    if (!block || a->dims[ia] == 0) {
        return Finish(out, result, *direct);
    }
    // The operands' other extents multiply to the result's count, so they fit here; beside an
    // extent 0 of the result they need not.
    Split sa = SplitAt(a, ia), sb = SplitAt(b, ib);

    int64_t m = sa.outer * sa.inner, n = sb.outer * sb.inner;
    if ((m == 1) != (n == 1)) {
        // A matrix times a vector, on either side: the matrix is read where it lies.
        bool done = n == 1 ? MultiplyMatrixVector(a, sa.outer, sa.d, sa.inner, b, false, block)
                           : MultiplyMatrixVector(b, sb.outer, sb.d, sb.inner, a, true, block);
        return done ? Finish(out, result, *direct) : NoMemory(interp);
    }
    bool ok = DispatchPair(a->type, b->type, [&](auto ta, auto tb) {
        using A = decltype(ta);
        using B = decltype(tb);
        constexpr bool native = std::is_same_v<A, B> && kNativeKind<A>;
        using Op = std::conditional_t<native, A, double>;
        using R = std::conditional_t<std::is_same_v<A, B>, A, double>;
        MatrixView<Op> va, vb;
        if (!ViewFirst(static_cast<const A *>(a->data), sa, va) ||
            !ViewSecond(static_cast<const B *>(b->data), sb, vb)) {
            return false;
        }
        // The kernel allocates all it needs before it writes the result.
        return ProductInto(
          native ? KindOf<A>() : GemmKind::kDouble, m, n, sa.d, va, vb, static_cast<R *>(block));
    });
    if (!ok) {
        return NoMemory(interp); // out frees the block
    }
    return Finish(out, result, *direct);
}

// Multiplies two tensors contracted over one index of each. The result's indices are the first
// operand's others followed by the second's; its type is the operands' common type, or double
// when they differ. Leaves the reason in the interpreter on failure.
extern "C" int
OstrelMultiply(Tcl_Interp *interp, Tensor *tensors[2], int indices[2], Tensor *result)
{
    bool direct;
    return MultiplyInto(interp, tensors, indices, nullptr, result, &direct);
}

int
ostrel::OuterInto(Tcl_Interp *interp,
                  Tensor *tensors[2],
                  Tensor *into,
                  Tensor *result,
                  bool *direct)
{
    const Tensor *a = tensors[0], *b = tensors[1];
    if (a->order + b->order > MAX_TENSOR_ORDER) {
        Fail(interp, kShape, "dimension of outer product is too large");
        return Explain(interp,
                       "the product has order ",
                       a->order + b->order,
                       "; a tensor has at most ",
                       MAX_TENSOR_ORDER);
    }
    ScratchTensor out(TENSOR_DOUBLE);
    for (int q = 0; q < a->order; q++) {
        out.dims[out.order++] = a->dims[q];
    }
    for (int q = 0; q < b->order; q++) {
        out.dims[out.order++] = b->dims[q];
    }
    // Every element is written below.
    void *block;
    if (Place(interp, out, into, a, b, false, &block, direct) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!block) {
        return Finish(out, result, *direct);
    }
    int64_t na = Count(a), nb = Count(b);
    double *r = static_cast<double *>(block);
    // A row is B as doubles times its element of A: B of another type is converted into the
    // row, which is then scaled (x * y and y * x are the same double).
    const int aType = TypeRow(a->type), bType = TypeRow(b->type);
    const ToDoublesFn aToDoubles = kToDoubles[aType], bToDoubles = kToDoubles[bType];
    const double *pb = static_cast<const double *>(b->data);
    PoolRows(na, nb, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; i++) {
            double x;
            aToDoubles(ElemAt(a->data, aType, i), 1, 1, &x);
            double *row = r + i * nb;
            if (bType == TENSOR_DOUBLE) {
                for (int64_t j = 0; j < nb; j++) {
                    row[j] = x * pb[j];
                }
            } else {
                bToDoubles(b->data, 1, nb, row);
                for (int64_t j = 0; j < nb; j++) {
                    row[j] = x * row[j];
                }
            }
        }
    });
    return Finish(out, result, *direct);
}

// Forms the outer product R[a, b] = A[a] * B[b] in double. Leaves the reason in the interpreter
// on failure.
extern "C" int
OstrelOuterProduct(Tcl_Interp *interp, Tensor *tensors[2], Tensor *result)
{
    bool direct;
    return OuterInto(interp, tensors, nullptr, result, &direct);
}

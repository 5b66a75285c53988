// ostrelExprEval.cpp --
//
//	The evaluator of the expression language. Every tensor reference becomes a value of doubles
//	whose indices carry the names written in the expression; operators combine the values by
//	index name under the summation convention: a name repeated within one reference is summed
//	(a trace), a name shared by the two operands of a product or quotient is summed, and a sum
//	or difference matches its operands' indices by name. sum(...) and mean(...) sum a value over
//	the names they list, each(...) marks names that products match position by position instead
//	of summing, and calls apply a function element by element.
//
//	Results are exactly those of visiting every combination of names and adding each term to
//	its result element in the odometer order of the summed names, in double. Within that rule
//	the work is arranged for speed: a section of a double tensor is read in place rather than
//	copied, other sections are converted once into a temporary, a trace is summed while the
//	tensor is read, a product of two values is laid out as a row-major matrix product for the
//	shared kernel, which adds each element's terms in that order, and large element-by-element
//	combinations are cut among the pool's threads.

#include "ostrelExpr.hpp"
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
#include "ostrelWalk.hpp"

#include <cmath>

namespace ostrel {

namespace {

// The element count of a temporary of the extents, or -1 when it is too large to have: the
// allocator takes sizes up to kMaxBlockBytes.
int64_t
TempCount(int order, const int64_t *dims)
{
    int64_t count = 1;
    for (int k = 0; k < order; k++) {
        if (dims[k] > INT32_MAX || __builtin_mul_overflow(count, dims[k], &count)) {
            return -1;
        }
    }
    return count > static_cast<int64_t>(kMaxBlockBytes / sizeof(double)) ? -1 : count;
}

} // namespace

int
AllocTemp(Tcl_Interp *interp, ExprValue *v, int order, const int64_t *dims, bool zero)
{
    const int64_t count = TempCount(order, dims);
    if (count < 0) {
        return Fail(interp, kShape, kTooLarge);
    }
    TclBlock<double> block = AttemptBlock<double>(count);
    if (!block) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    if (zero) {
        std::memset(block.get(), 0, static_cast<size_t>(count) * sizeof(double));
    }
    v->isScalar = false;
    v->order = order;
    for (int k = 0; k < order; k++) {
        v->dims[k] = static_cast<int>(dims[k]);
    }
    v->count = count;
    v->data = std::move(block);
    v->elems = v->data.get();
    v->borrowed = nullptr;
    RowMajorStrides(order, v->dims, v->strides);
    return TCL_OK;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Loops over values.

// Strides that repeat one element along every index: a scalar as an operand.
constexpr int64_t kRepeat[MAX_TENSOR_ORDER] = {};

inline int64_t
Magnitude(int64_t s)
{
    return s < 0 ? -s : s;
}

// The blocks of an element-by-element combination and their strides along the shape's indices.
struct ZipOperands
{
    double *dst;
    const int64_t *ds;
    const double *a;
    const int64_t *sa;
    const double *b;
    const int64_t *sb;
};

// The run loop of an element-by-element combination over a block of rows: for r < rows and
// t < n, d[r * dr + t * td] = F(x[r * xr + t * ta], y[r * yr + t * tb]). One loop per function
// serves every walk; the walks below reach it through a pointer.
struct ZipBlockArgs
{
    int64_t rows, n;
    double *d;
    int64_t dr, td;
    const double *x;
    int64_t xr, ta;
    const double *y;
    int64_t yr, tb;
};
using ZipRunFn = void (*)(const ZipBlockArgs &z);

template<double (*F)(double, double)>
void
ZipRun(const ZipBlockArgs &z)
{
    const int64_t n = z.n, td = z.td, ta = z.ta, tb = z.tb;
    for (int64_t r = 0; r < z.rows; r++) {
        double *d = z.d + r * z.dr;
        const double *x = z.x + r * z.xr;
        const double *y = z.y + r * z.yr;
        if (td != 1) {
            for (int64_t t = 0; t < n; t++) {
                d[t * td] = F(x[t * ta], y[t * tb]);
            }
        } else if (ta == 1 && tb == 1) {
            for (int64_t t = 0; t < n; t++) {
                d[t] = F(x[t], y[t]);
            }
        } else if (ta == 1 && tb == 0) {
            for (int64_t t = 0; t < n; t++) {
                d[t] = F(x[t], y[0]);
            }
        } else if (ta == 0 && tb == 1) {
            for (int64_t t = 0; t < n; t++) {
                d[t] = F(x[0], y[t]);
            }
        } else {
            for (int64_t t = 0; t < n; t++) {
                d[t] = F(x[t * ta], y[t * tb]);
            }
        }
    }
}

double
ZipFirst(double a, double)
{
    return a;
}

double
ZipNegate(double a, double)
{
    return -a;
}

double
ZipPow(double a, double b)
{
    return std::pow(a, b);
}

double
ZipMin(double a, double b)
{
    return std::fmin(a, b);
}

double
ZipMax(double a, double b)
{
    return std::fmax(a, b);
}

// The run loop of an arithmetic code ('c', '+', '-', '*' or '/') as Combine computes it.
ZipRunFn
CombineRun(int op)
{
    return DispatchOp(op, [](auto k) -> ZipRunFn { return &ZipRun<&Combine<decltype(k)::value>>; });
}

// ZipStrided (below) on the calling thread, for a shape of order >= 1. Every element is computed
// on its own, so the loops may run in any order: an operand walked across its storage order is
// taken in tiles that stay in cache.
void
ZipPart(const ZipOperands &z, int order, const int *dims, ZipRunFn run)
{
    double *const dst = z.dst;
    const double *const a = z.a, *const b = z.b;
    const int64_t *const ds = z.ds, *const sa = z.sa, *const sb = z.sb;
    const int last = order - 1;
    const int64_t *const strides[3] = { ds, sa, sb };
    // The operand read or written with the largest step along the last index decides the tiling.
    const int64_t *worst = Magnitude(sa[last]) >= Magnitude(sb[last]) ? sa : sb;
    if (Magnitude(ds[last]) > Magnitude(worst[last])) {
        worst = ds;
    }
    WalkPlanes<3>(
      order,
      dims,
      strides,
      worst,
      [&](const int64_t *off) {
          run({ 1,
                dims[last],
                dst + off[0],
                0,
                ds[last],
                a + off[1],
                0,
                sa[last],
                b + off[2],
                0,
                sb[last] });
      },
      [&](const int64_t *off, int p) {
          // Square tiles over the plane of index p and the last index.
          const int64_t np = dims[p], nq = dims[last];
          const int64_t dp = ds[p], dq = ds[last], ap = sa[p], aq = sa[last], bp = sb[p],
                        bq = sb[last];
          for (int64_t p0 = 0; p0 < np; p0 += kTile) {
              int64_t p1 = p0 + kTile < np ? p0 + kTile : np;
              for (int64_t q0 = 0; q0 < nq; q0 += kTile) {
                  int64_t q1 = q0 + kTile < nq ? q0 + kTile : nq;
                  run({ p1 - p0,
                        q1 - q0,
                        dst + off[0] + p0 * dp + q0 * dq,
                        dp,
                        dq,
                        a + off[1] + p0 * ap + q0 * aq,
                        ap,
                        aq,
                        b + off[2] + p0 * bp + q0 * bq,
                        bp,
                        bq });
              }
          }
      });
}

// dst[offset of e in dst] = op(a[offset of e in a], b[offset of e in b]) for every element e of
// a shape, op being the run loop's function, index k lying at stride ds[k] in dst, sa[k] in a and
// sb[k] in b (0 repeats one element); dst's positions are distinct. dst may be a itself when sa
// equals ds. Every element is computed on its own, so a large shape is cut along its first index
// of more than one position and the pool's threads take the parts: they give the bytes of one
// walk.
void
ZipStrided(const ZipOperands &z, int order, const int *dims, ZipRunFn run)
{
    if (order == 0) {
        run({ 1, 1, z.dst, 0, 1, z.a, 0, 1, z.b, 0, 1 });
        return;
    }
    int cut = -1;
    int64_t count = 1;
    for (int k = 0; k < order; k++) {
        count *= dims[k];
        cut = cut < 0 && dims[k] > 1 ? k : cut;
    }
    if (cut < 0 || count < 2 * kElementsPerThread) {
        ZipPart(z, order, dims, run);
        return;
    }
    PoolRows(dims[cut], count / dims[cut], [&](int64_t r0, int64_t r1) {
        int part[MAX_TENSOR_ORDER];
        std::memcpy(part, dims, sizeof(int) * static_cast<size_t>(order));
        part[cut] = static_cast<int>(r1 - r0);
        const ZipOperands from = { z.dst + r0 * z.ds[cut], z.ds, z.a + r0 * z.sa[cut], z.sa,
                                   z.b + r0 * z.sb[cut],   z.sb };
        ZipPart(from, order, part, run);
    });
}

// ZipStrided into dst in the row-major order of the shape.
void
Zip(double *dst,
    int order,
    const int *dims,
    const double *a,
    const int64_t *sa,
    const double *b,
    const int64_t *sb,
    ZipRunFn run)
{
    int64_t ds[MAX_TENSOR_ORDER];
    RowMajorStrides(order, dims, ds);
    ZipStrided({ dst, ds, a, sa, b, sb }, order, dims, run);
}

// Copies src into dst in the row-major order of a shape whose index k lies at stride
// srcStrides[k] in src.
void
Permute(const double *src, int order, const int *dims, const int64_t *srcStrides, double *dst)
{
    Zip(dst, order, dims, src, srcStrides, src, kRepeat, &ZipRun<&ZipFirst>);
}

// ---------------------------------------------------------------------------------------------
// Loading sections.

// Resolves "end" in the ranges of a source reference against its tensor, checks that every
// position lies inside the tensor and sets the extents. Leaves the range message on failure.
int
ResolveSource(Tcl_Interp *interp, SectionRef *s, const Tensor *t)
{
    for (int k = 0; k < s->count; k++) {
        int dim = t->dims[k];
        int64_t low = INT64_MAX, high = INT64_MIN, extent = 0;
        for (int r = 0; r < s->indices[k].nRanges; r++) {
            IndexRange &range = s->indices[k].ranges[r];
            range.Resolve(dim);
            RangeSpan span = SpanOf(range.first, range.last, range.step);
            range.count = span.count;
            low = span.low < low ? span.low : low;
            high = span.high > high ? span.high : high;
            extent += span.count;
        }
        // An index of extent 0 has no position at all: "end" there is -1, refused as well.
        if (high >= dim || low < 0) {
            Fail(
              interp, kIndex, "Index out of range (max = ", high, ", max allowed =", dim - 1, ")");
            if (dim == 0) {
                return Explain(interp,
                               "label ",
                               s->indices[k].name,
                               " of ",
                               s->name,
                               " (index ",
                               k,
                               ") has no position: its extent is 0");
            }
            return Explain(interp,
                           "label ",
                           s->indices[k].name,
                           " of ",
                           s->name,
                           " (index ",
                           k,
                           ") reaches position ",
                           high >= dim ? high : low,
                           "; it must lie in 0 ",
                           kEllipsis,
                           " ",
                           dim - 1);
        }
        if (extent > INT32_MAX) {
            return Fail(interp, kShape, kTooLarge);
        }
        s->indices[k].extent = extent;
    }
    return TCL_OK;
}

// The contractions of one reference: pairs of equal names, found first pair first.
struct ContractPlan
{
    int nFree = 0;
    int free[MAX_TENSOR_ORDER]; // written positions of the indices that stay, in order
    int nPairs = 0;
    int pairA[MAX_TENSOR_ORDER]; // written positions of each contracted pair, innermost first
    int pairB[MAX_TENSOR_ORDER];
};

// Finds the contractions: take the first pair of equal names (by the first index, then the
// second), drop both and look again. Leaves a message when a pair spans different extents.
int
PlanContractions(Tcl_Interp *interp, const SectionRef &s, ContractPlan *plan)
{
    int cur[MAX_TENSOR_ORDER];
    int n = s.count;
    for (int k = 0; k < n; k++) {
        cur[k] = k;
    }
    for (;;) {
        int i = 0, j = 0;
        bool found = false;
        for (i = 0; i < n && !found; i++) {
            for (j = i + 1; j < n; j++) {
                if (std::strcmp(s.indices[cur[i]].name, s.indices[cur[j]].name) == 0) {
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
        if (!found) {
            break;
        }
        int a = cur[i], b = cur[j];
        if (s.indices[a].extent != s.indices[b].extent) {
            Fail(interp, kShape, "Contraction dimensions don't match");
            return Explain(interp,
                           "label ",
                           s.indices[a].name,
                           " of ",
                           s.name,
                           " spans ",
                           s.indices[a].extent,
                           " positions at index ",
                           a,
                           " and ",
                           s.indices[b].extent,
                           " at index ",
                           b);
        }
        plan->pairA[plan->nPairs] = a;
        plan->pairB[plan->nPairs] = b;
        plan->nPairs++;
        int m = 0;
        for (int k = 0; k < n; k++) {
            if (k != i && k != j) {
                cur[m++] = cur[k];
            }
        }
        n = m;
    }
    plan->nFree = n;
    std::memcpy(plan->free, cur, sizeof(int) * static_cast<size_t>(n));
    return TCL_OK;
}

// Sums of a reference with contracted pairs: each result element is the sum over the last
// pair of the sums over the pair before, and so on, each started at 0.0 and added in the
// order of the pair's positions: the pairs are contracted one after the other.
struct ContractedSum
{
    const void *src;
    int type; // the tensor's element type: doubles are read in place, others converted
    IndexCursor a[MAX_TENSOR_ORDER], b[MAX_TENSOR_ORDER];
    int64_t sa[MAX_TENSOR_ORDER], sb[MAX_TENSOR_ORDER];

    double Element(int64_t o) const
    {
        if (type == TENSOR_DOUBLE) {
            return static_cast<const double *>(src)[o];
        }
        double x;
        kToDoubles[type](static_cast<const char *>(src) + o * Ostrel_ElemSize(type), 1, 1, &x);
        return x;
    }

    // The innermost pair when each of its indices has one range: its positions make one run of
    // n elements with the step `step` from `o`, added in the run's order.
    double RunSum(int64_t o, int64_t step, int64_t n) const
    {
        double acc = 0.0;
        if (type == TENSOR_DOUBLE) {
            const double *p = static_cast<const double *>(src) + o;
            for (int64_t t = 0; t < n; t++) {
                acc += p[t * step];
            }
            return acc;
        }
        ForEachConverted(type,
                         static_cast<const char *>(src) + o * Ostrel_ElemSize(type),
                         step,
                         n,
                         [&](int64_t, int64_t m, const double *y) {
                             for (int64_t t = 0; t < m; t++) {
                                 acc += y[t];
                             }
                             return true;
                         });
        return acc;
    }

    double Sum(int level, int64_t offset)
    {
        IndexCursor &ca = a[level], &cb = b[level];
        if (level == 0 && ca.nRanges == 1 && cb.nRanges == 1) {
            const IndexRange &ra = ca.ranges[0], &rb = cb.ranges[0];
            return RunSum(offset + ra.first * sa[0] + rb.first * sb[0],
                          ra.step * sa[0] + rb.step * sb[0],
                          ra.count);
        }
        ca.Reset();
        cb.Reset();
        double acc = 0.0;
        bool more;
        do {
            int64_t o = offset + ca.pos * sa[level] + cb.pos * sb[level];
            acc += level == 0 ? Element(o) : Sum(level - 1, o);
            more = ca.Next();
            cb.Next();
        } while (more);
        return acc;
    }
};

thread_local EvalScope *tCurrentScope = nullptr;

// Records a tensor that a statement calling functions of the apply table reads, and preserves
// its record until the statement ends. Leaves a message when memory is short.
int
NoteUsed(Tcl_Interp *interp, const SectionRef *s, Tensor *t)
{
    EvalScope *scope = EvalScope::Current();
    if (!scope || !scope->guard) {
        return TCL_OK;
    }
    UsedTensor u;
    u.tensor = t;
    u.ref = s;
    u.data = t->data;
    u.type = t->type;
    u.order = t->order;
    std::memcpy(u.dims, t->dims, sizeof(u.dims));
    if (!scope->used.Push(u)) {
        return Fail(interp, kNoMem, kNoParseMemory);
    }
    Tcl_Preserve(t);
    return TCL_OK;
}

// After a function of the apply table has run: every tensor the statement has read must still
// be the tensor of its name, with the block, type and shape it had. A value may still read that
// block, so a change ends the statement before anything reads it again.
int
CheckUsed(Tcl_Interp *interp)
{
    EvalScope *scope = EvalScope::Current();
    if (!scope) {
        return TCL_OK;
    }
    for (int64_t k = 0; k < scope->used.Size(); k++) {
        const UsedTensor &u = scope->used.Data()[k];
        const Tensor *t = u.tensor;
        bool same = LookupSection(interp, *u.ref) == t && t->data == u.data && t->type == u.type &&
                    t->order == u.order &&
                    std::memcmp(t->dims, u.dims, sizeof(int) * static_cast<size_t>(u.order)) == 0;
        if (!same) {
            Fail(interp,
                 kValue,
                 "Tensor \"",
                 u.ref->name,
                 "\" was deleted or changed by a function called in the expression");
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// Loads a source reference into a value: its tensor's section as doubles, repeated names
// summed. With typedView, an affine section of a tensor of another element type stays a typed
// view of its block. Leaves the message of the first failing check.
int
LoadSection(Tcl_Interp *interp, SectionRef *s, ExprValue *v, bool typedView = false)
{
    Tensor *t = LookupSection(interp, *s);
    if (!t) {
        Fail(interp, kName, "Tensor \"", s->name, "\" does not exist");
        return ExplainNoTensor(interp, s->nameObj);
    }
    s->tensor = t;
    if (NoteUsed(interp, s, t) != TCL_OK) {
        return TCL_ERROR;
    }
    if (t->order != s->count) {
        Fail(interp,
             kShape,
             "Order of tensor \"",
             s->name,
             "\" (= ",
             t->order,
             ") ",
             "doesn't match number of indices (= ",
             s->count,
             ")");
        return Explain(interp,
                       s->name,
                       " is written with ",
                       s->count,
                       s->count == 1 ? " index" : " indices",
                       " but has order ",
                       t->order,
                       " (",
                       DimsText(t->order, t->dims),
                       ")");
    }
    if (ResolveSource(interp, s, t) != TCL_OK) {
        return TCL_ERROR;
    }
    ContractPlan plan;
    if (PlanContractions(interp, *s, &plan) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t strides[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, strides);

    if (plan.nPairs > 0) {
        int64_t dims[MAX_TENSOR_ORDER];
        for (int k = 0; k < plan.nFree; k++) {
            dims[k] = s->indices[plan.free[k]].extent;
        }
        double scalar = 0.0;
        double *out = &scalar;
        if (plan.nFree > 0) {
            if (AllocTemp(interp, v, plan.nFree, dims, false) != TCL_OK) {
                return TCL_ERROR;
            }
            for (int k = 0; k < plan.nFree; k++) {
                v->names[k] = s->indices[plan.free[k]].name;
            }
            out = v->data.get();
        }
        {
            ContractedSum sum;
            sum.src = t->data;
            sum.type = t->type;
            for (int p = 0; p < plan.nPairs; p++) {
                int ia = plan.pairA[p], ib = plan.pairB[p];
                sum.a[p].ranges = s->indices[ia].ranges;
                sum.a[p].nRanges = s->indices[ia].nRanges;
                sum.b[p].ranges = s->indices[ib].ranges;
                sum.b[p].nRanges = s->indices[ib].nRanges;
                sum.sa[p] = strides[ia];
                sum.sb[p] = strides[ib];
            }
            IndexCursor cur[MAX_TENSOR_ORDER];
            for (int k = 0; k < plan.nFree; k++) {
                cur[k].ranges = s->indices[plan.free[k]].ranges;
                cur[k].nRanges = s->indices[plan.free[k]].nRanges;
                cur[k].Reset();
            }
            int64_t e = 0;
            for (;;) {
                int64_t base = 0;
                for (int k = 0; k < plan.nFree; k++) {
                    base += cur[k].pos * strides[plan.free[k]];
                }
                out[e++] = sum.Sum(plan.nPairs - 1, base);
                int k = plan.nFree - 1;
                while (k >= 0 && !cur[k].Next()) {
                    k--;
                }
                if (k < 0) {
                    break;
                }
            }
        }
        if (plan.nFree == 0) {
            v->SetScalar(scalar);
        }
        return TCL_OK;
    }

    if (s->count == 0) {
        v->SetScalar(Ostrel_GetElemValue(t->data, t->type));
        return TCL_OK;
    }
    // Doubles walked with one range per index need no copy: the value reads them in place.
    bool view = t->type == TENSOR_DOUBLE || typedView;
    for (int k = 0; k < s->count && view; k++) {
        view = s->indices[k].nRanges == 1;
    }
    if (view) {
        int64_t first = 0;
        v->isScalar = false;
        v->order = s->count;
        v->count = 1;
        for (int k = 0; k < s->count; k++) {
            const IndexRange &range = s->indices[k].ranges[0];
            first += range.first * strides[k];
            v->strides[k] = range.step * strides[k];
            v->dims[k] = static_cast<int>(s->indices[k].extent);
            v->names[k] = s->indices[k].name;
            v->count *= s->indices[k].extent;
        }
        const char *base = static_cast<const char *>(t->data) + first * Ostrel_ElemSize(t->type);
        if (t->type == TENSOR_DOUBLE) {
            v->elems = reinterpret_cast<const double *>(base);
        } else {
            v->typed = base;
            v->typedType = t->type;
        }
        v->borrowed = t->data;
        return TCL_OK;
    }
    int64_t extents[MAX_TENSOR_ORDER];
    for (int k = 0; k < s->count; k++) {
        extents[k] = s->indices[k].extent;
    }
    if (AllocTemp(interp, v, s->count, extents, false) != TCL_OK) {
        return TCL_ERROR;
    }
    for (int k = 0; k < s->count; k++) {
        v->names[k] = s->indices[k].name;
    }
    int64_t ordStrides[MAX_TENSOR_ORDER];
    RowMajorStrides(v->order, v->dims, ordStrides);
    double *out = v->data.get();
    const char *src = static_cast<const char *>(t->data);
    const int64_t size = Ostrel_ElemSize(t->type);
    const ToDoublesFn toDoubles = kToDoubles[t->type];
    const bool doubles = t->type == TENSOR_DOUBLE;
    WalkSection(*s,
                strides,
                ordStrides,
                [&](int64_t off, int64_t stride, int64_t ordOff, int64_t, int64_t n) {
                    double *o = out + ordOff;
                    if (doubles && stride == 1) {
                        std::memcpy(o, src + off * size, static_cast<size_t>(n) * sizeof(double));
                    } else {
                        toDoubles(src + off * size, stride, n, o);
                    }
                });
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// Combining values.

// Gives a value a fresh temporary with the other's shape and names.
int
AllocLike(Tcl_Interp *interp, ExprValue *v, const ExprValue &shape)
{
    int64_t dims[MAX_TENSOR_ORDER];
    for (int k = 0; k < shape.order; k++) {
        dims[k] = shape.dims[k];
    }
    if (AllocTemp(interp, v, shape.order, dims, false) != TCL_OK) {
        return TCL_ERROR;
    }
    std::memcpy(v->names, shape.names, sizeof(v->names));
    return TCL_OK;
}

// Replaces a tensor value by op(value element, x element), x addressed by xs along the
// value's indices: in place when the value owns its temporary, into a new one for a view.
int
ZipInto(Tcl_Interp *interp, ExprValue *v, const double *x, const int64_t *xs, ZipRunFn op)
{
    if (v->Owns()) {
        Zip(v->data.get(), v->order, v->dims, v->elems, v->strides, x, xs, op);
        return TCL_OK;
    }
    ExprValue out;
    if (AllocLike(interp, &out, *v) != TCL_OK) {
        return TCL_ERROR;
    }
    Zip(out.data.get(), v->order, v->dims, v->elems, v->strides, x, xs, op);
    v->MoveFrom(out);
    return TCL_OK;
}

// The strides of the right tensor value along the left's indices, matched by name: both must
// carry the same names with the same extents. Leaves the matching message on failure.
int
MatchOperands(Tcl_Interp *interp, const ExprValue *left, const ExprValue *right, int64_t *rs)
{
    if (left->order != right->order) {
        Fail(interp, kShape, "Tensor orders don't match");
        return Explain(
          interp, "the terms have ", left->order, " and ", right->order, " free indices");
    }
    for (int k = 0; k < left->order; k++) {
        int m = 0;
        while (m < right->order && std::strcmp(left->names[k], right->names[m]) != 0) {
            m++;
        }
        if (m == right->order) {
            Fail(interp, kIndex, "Index \"", left->names[k], "\" has no match.");
            return Explain(interp,
                           "label ",
                           left->names[k],
                           " is a free index of one term but not of the other");
        }
        if (left->dims[k] != right->dims[m]) {
            Fail(interp, kShape, "Dimension mismatch for index \"", left->names[k], "\"");
            return Explain(interp,
                           "label ",
                           left->names[k],
                           " spans ",
                           left->dims[k],
                           " positions in one term and ",
                           right->dims[m],
                           " in the other");
        }
        rs[k] = right->strides[m];
    }
    return TCL_OK;
}

// Combines two values element by element with op(left element, right element). Two tensors
// must carry the same names with the same extents; the result keeps the left's index order.
// Leaves the matching message on failure.
int
CombineWith(Tcl_Interp *interp, ExprValue *left, const ExprValue *right, ZipRunFn op)
{
    if (!left->IsTensor() && !right->IsTensor()) {
        double r;
        op({ 1, 1, &r, 0, 1, &left->scalar, 0, 1, &right->scalar, 0, 1 });
        left->SetScalar(r);
        return TCL_OK;
    }
    if (!right->IsTensor()) {
        double s = right->scalar;
        return ZipInto(interp, left, &s, kRepeat, op);
    }
    if (!left->IsTensor()) {
        // The scalar spreads over the right's shape and names.
        double s = left->scalar;
        if (AllocLike(interp, left, *right) != TCL_OK) {
            return TCL_ERROR;
        }
        Zip(
          left->data.get(), left->order, left->dims, &s, kRepeat, right->elems, right->strides, op);
        return TCL_OK;
    }
    int64_t rs[MAX_TENSOR_ORDER];
    if (MatchOperands(interp, left, right, rs) != TCL_OK) {
        return TCL_ERROR;
    }
    return ZipInto(interp, left, right->elems, rs, op);
}

// Combines two values element by element: '+', '-', '*' or '/', a zero divisor leaving the
// dividend.
int
CombineValues(Tcl_Interp *interp, ExprValue *left, const ExprValue *right, char op)
{
    if (op == '/' && !right->IsTensor() && right->scalar == 0.0) {
        return TCL_OK;
    }
    return CombineWith(interp, left, right, CombineRun(op));
}

// Whether an each(...) being evaluated marks the label.
bool
IsMarked(const char *label)
{
    EvalScope *scope = EvalScope::Current();
    for (const MarkFrame *m = scope ? scope->marks : nullptr; m; m = m->outer) {
        for (int k = 0; k < m->count; k++) {
            if (std::strcmp(m->labels[k], label) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Moves an odometer over the names before the last one, of extents ext, on by one position:
// offset i moves by strides[i][k] along name k. False once it has gone round, every offset
// back where it started.
template<int N>
inline bool
StepOdometer(int last, const int *ext, int *pos, const int64_t *const *strides, int64_t *off)
{
    int k = last - 1;
    while (k >= 0 && ++pos[k] == ext[k]) {
        for (int i = 0; i < N; i++) {
            off[i] -= strides[i][k] * (ext[k] - 1);
        }
        pos[k] = 0;
        k--;
    }
    if (k < 0) {
        return false;
    }
    for (int i = 0; i < N; i++) {
        off[i] += strides[i][k];
    }
    return true;
}

// The product or quotient of a and b over n listed names of extents ext, added into c: an
// odometer over all the names, the last fastest, that adds each term to the result element of
// its position (name k of a, b and c lying at strides sa[k], sb[k] and sc[k], 0 where the name
// is absent or summed). Each result element thus adds its terms in the odometer order of the
// summed names, as the summation convention does.
template<char Op>
void
OdometerProduct(int n,
                const int *ext,
                const int64_t *sa,
                const int64_t *sb,
                const int64_t *sc,
                const double *a,
                const double *b,
                double *c)
{
    for (int k = 0; k < n; k++) {
        if (ext[k] == 0) {
            return;
        }
    }
    const int last = n - 1;
    const int64_t len = ext[last], ta = sa[last], tb = sb[last], tc = sc[last];
    int pos[MAX_TENSOR_ORDER] = {};
    const int64_t *const strides[3] = { sa, sb, sc };
    int64_t off[3] = {};
    do {
        const double *x = a + off[0];
        const double *y = b + off[1];
        double *z = c + off[2];
        for (int64_t t = 0; t < len; t++) {
            z[t * tc] += Combine<Op>(x[t * ta], y[t * tb]);
        }
    } while (StepOdometer<3>(last, ext, pos, strides, off));
}

// The stride that steps through the indices idx[0..n) of a shape together, as one row-major
// index, if their strides allow it (indices of extent 1 never matter).
bool
CollapseStride(const int *dims, const int64_t *strides, const int *idx, int n, int64_t *stride)
{
    bool any = false;
    int64_t expect = 0;
    *stride = 1;
    for (int t = n - 1; t >= 0; t--) {
        int k = idx[t];
        if (dims[k] == 1) {
            continue;
        }
        if (!any) {
            *stride = strides[k];
            any = true;
        } else if (strides[k] != expect) {
            return false;
        }
        expect = strides[k] * dims[k];
    }
    return true;
}

bool
GroupStride(const ExprValue &v, const int *idx, int n, int64_t *stride)
{
    return CollapseStride(v.dims, v.strides, idx, n, stride);
}

// Lays out a tensor value as the matrix whose rows run over the indices rowIdx and whose
// columns run over colIdx (each group in the given order), for the product kernel. When the
// strides of each group combine into one, the value is used where it lies, transposed or not;
// otherwise it is permuted into scratch. Sets the matrix and its row and column strides.
int
LayOutMatrix(Tcl_Interp *interp,
             const ExprValue &v,
             const int *rowIdx,
             int nRow,
             const int *colIdx,
             int nCol,
             int64_t cols,
             TclBlock<double> *scratch,
             const double **matrix,
             int64_t *rowStride,
             int64_t *colStride)
{
    if (GroupStride(v, rowIdx, nRow, rowStride) && GroupStride(v, colIdx, nCol, colStride)) {
        *matrix = v.elems;
        return TCL_OK;
    }
    int64_t permStrides[MAX_TENSOR_ORDER];
    int permDims[MAX_TENSOR_ORDER];
    for (int k = 0; k < nRow; k++) {
        permDims[k] = v.dims[rowIdx[k]];
        permStrides[k] = v.strides[rowIdx[k]];
    }
    for (int k = 0; k < nCol; k++) {
        permDims[nRow + k] = v.dims[colIdx[k]];
        permStrides[nRow + k] = v.strides[colIdx[k]];
    }
    *scratch = AttemptBlock<double>(v.count);
    if (!*scratch) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    Permute(v.elems, v.order, permDims, permStrides, scratch->get());
    *matrix = scratch->get();
    *rowStride = cols;
    *colStride = 1;
    return TCL_OK;
}

// A product or quotient with matched names: the listed names that are not summed, matched ones
// included, are the result's, in list order; the summed ones are added in their odometer order.
int
BatchProduct(Tcl_Interp *interp,
             ExprValue *left,
             const ExprValue *right,
             char op,
             int nNames,
             const char *const *names,
             const int *extents,
             const int *inRight,
             const bool *summed)
{
    int64_t resultDims[MAX_TENSOR_ORDER];
    int resultOrder = 0;
    int64_t work = 1;
    for (int i = 0; i < nNames; i++) {
        if (__builtin_mul_overflow(work, extents[i], &work)) {
            return Fail(interp, kShape, kTooLarge);
        }
        if (!summed[i]) {
            resultDims[resultOrder++] = extents[i];
        }
    }
    ExprValue result;
    if (AllocTemp(interp, &result, resultOrder, resultDims, true) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t sa[MAX_TENSOR_ORDER], sb[MAX_TENSOR_ORDER], sc[MAX_TENSOR_ORDER];
    int r = 0;
    for (int i = 0; i < nNames; i++) {
        sa[i] = i < left->order ? left->strides[i] : 0;
        sb[i] = inRight[i] >= 0 ? right->strides[inRight[i]] : 0;
        if (summed[i]) {
            sc[i] = 0;
        } else {
            sc[i] = result.strides[r];
            result.names[r] = names[i];
            r++;
        }
    }
    if (op == '*') {
        OdometerProduct<'*'>(
          nNames, extents, sa, sb, sc, left->elems, right->elems, result.data.get());
    } else {
        OdometerProduct<'/'>(
          nNames, extents, sa, sb, sc, left->elems, right->elems, result.data.get());
    }
    left->MoveFrom(result);
    return TCL_OK;
}

// c[i * ldc] for i in [i0, i1): the sum over p = 0 .. k-1, in increasing p from 0.0, of
// a[i * rsA + p * csA] * x[p * incx]. Several rows are summed at once, each in its own chain, so
// the additions of one row need not wait for each other; every row's terms keep their order.
void
MatVecRows(int64_t i0,
           int64_t i1,
           int64_t k,
           const double *a,
           int64_t rsA,
           int64_t csA,
           const double *x,
           int64_t incx,
           double *c,
           int64_t ldc)
{
    if (rsA == 1 && csA != 1) {
        // Rows side by side, sums apart: a block of rows at a time.
        constexpr int64_t kBlock = 512;
        double acc[kBlock];
        for (int64_t b0 = i0; b0 < i1; b0 += kBlock) {
            const int64_t w = b0 + kBlock < i1 ? kBlock : i1 - b0;
            for (int64_t t = 0; t < w; t++) {
                acc[t] = 0.0;
            }
            for (int64_t p = 0; p < k; p++) {
                const double xp = x[p * incx];
                const double *col = a + p * csA + b0;
                for (int64_t t = 0; t < w; t++) {
                    acc[t] += col[t] * xp;
                }
            }
            for (int64_t t = 0; t < w; t++) {
                c[(b0 + t) * ldc] = acc[t];
            }
        }
        return;
    }
    constexpr int kRows = 8;
    if (csA == 1 && incx == 1) {
        const AddEightRowsFn add = AddEightRows();
        int64_t i = i0;
        for (; i + kRows <= i1; i += kRows) {
            double acc[kRows] = {};
            add(acc, a + i * rsA, rsA, k, x);
            for (int q = 0; q < kRows; q++) {
                c[(i + q) * ldc] = acc[q];
            }
        }
        i0 = i;
    }
    auto rows = [&](auto stepA, auto stepX) {
        const int64_t sa = stepA, sx = stepX;
        int64_t i = i0;
        for (; i + kRows <= i1; i += kRows) {
            const double *r = a + i * rsA;
            double acc[kRows] = {};
            for (int64_t p = 0; p < k; p++) {
                const double xp = x[p * sx];
                for (int q = 0; q < kRows; q++) {
                    acc[q] += r[q * rsA + p * sa] * xp;
                }
            }
            for (int q = 0; q < kRows; q++) {
                c[(i + q) * ldc] = acc[q];
            }
        }
        for (; i < i1; i++) {
            const double *r = a + i * rsA;
            double acc = 0.0;
            for (int64_t p = 0; p < k; p++) {
                acc += r[p * sa] * x[p * sx];
            }
            c[i * ldc] = acc;
        }
    };
    if (csA == 1 && incx == 1) {
        rows(std::integral_constant<int64_t, 1>{}, std::integral_constant<int64_t, 1>{});
    } else {
        rows(csA, incx);
    }
}

// MatVecRows over all m rows, split among the pool's threads when the matrix repays it. Sums
// side by side go to the matrix-vector kernel, which adds the same terms a * x in the same order.
void
MatVec(int64_t m,
       int64_t k,
       const double *a,
       int64_t rsA,
       int64_t csA,
       const double *x,
       int64_t incx,
       double *c,
       int64_t ldc)
{
    if (ldc == 1) {
        const GemvProblem p{
            TENSOR_DOUBLE, TENSOR_DOUBLE, 1, m, k, a, 0, rsA, csA, x, incx, false
        };
        GemvProduct(p, c);
        return;
    }
    PoolRows(
      m, k, [&](int64_t i0, int64_t i1) { MatVecRows(i0, i1, k, a, rsA, csA, x, incx, c, ldc); });
}

// C = A B as GemmProduct computes it, C(i,j) at c + i*ldc + j: a product with one column or
// one row is a matrix times a vector, which has a kernel of its own (b * a equals a * b, so a
// single row is the transposed product). Returns false when scratch cannot be allocated.
bool
ProductInto(int64_t m,
            int64_t n,
            int64_t k,
            const double *a,
            int64_t rsA,
            int64_t csA,
            const double *b,
            int64_t rsB,
            int64_t csB,
            double *c,
            int64_t ldc)
{
    if (n == 1) {
        MatVec(m, k, a, rsA, csA, b, rsB, c, ldc);
        return true;
    }
    if (k == 1 && csB == 1) {
        // An outer product: each element is its one term added to +0.0.
        PoolRows(m, n, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; i++) {
                const double x = a[i * rsA];
                double *ci = c + i * ldc;
                for (int64_t j = 0; j < n; j++) {
                    ci[j] = 0.0 + x * b[j];
                }
            }
        });
        return true;
    }
    if (m == 1) {
        MatVec(n, k, b, csB, rsB, a, csA, c, 1);
        return true;
    }
    return GemmProduct(GemmKind::kDouble, { m, n, k, a, rsA, csA, b, rsB, csB, c, ldc });
}

// A product or quotient of two tensor values under the summation convention, laid out by its
// names: names shared by both are summed, the others stay free (the left's, then the right's).
struct ProductPlan
{
    int nNames = 0;
    const char *names[MAX_TENSOR_ORDER];
    int extents[MAX_TENSOR_ORDER];
    int inRight[MAX_TENSOR_ORDER]; // index of each listed name in the right, or -1
    bool summed[MAX_TENSOR_ORDER] = {};
    bool batch = false; // some shared name is matched, not summed
    // The matrix product: rows over the left's free indices, the inner dimension over the summed
    // names in list order, columns over the right's free indices.
    int aRow[MAX_TENSOR_ORDER], aCol[MAX_TENSOR_ORDER], bRow[MAX_TENSOR_ORDER],
      bCol[MAX_TENSOR_ORDER];
    int nARow = 0, nSum = 0, nBCol = 0;
    int64_t m = 1, k = 1, n = 1;
    // The result's indices: the rows' names, then the columns'.
    int resultOrder = 0;
    int64_t resultDims[MAX_TENSOR_ORDER];
    const char *resultNames[MAX_TENSOR_ORDER];
};

// Lays out the product of two tensor values. Leaves the message of the first failing check.
int
PlanProduct(Tcl_Interp *interp, const ExprValue *left, const ExprValue *right, ProductPlan *p)
{
    // Distinct names: the left's in order, then the right's that are new.
    for (int k = 0; k < left->order; k++) {
        p->names[p->nNames] = left->names[k];
        p->extents[p->nNames] = left->dims[k];
        p->inRight[p->nNames] = -1;
        p->nNames++;
    }
    for (int k = 0; k < right->order; k++) {
        int m = 0;
        while (m < p->nNames && std::strcmp(p->names[m], right->names[k]) != 0) {
            m++;
        }
        if (m < p->nNames) {
            if (p->extents[m] != right->dims[k]) {
                Fail(interp, kShape, "Dimension mismatch");
                return Explain(interp,
                               "label ",
                               p->names[m],
                               " spans ",
                               p->extents[m],
                               " positions in one factor and ",
                               right->dims[k],
                               " in the next");
            }
            p->summed[m] = true;
            p->inRight[m] = k;
            continue;
        }
        if (p->nNames == MAX_TENSOR_ORDER) {
            Fail(interp, kShape, "Too many index names in term");
            return Explain(
              interp, "the product has more than ", MAX_TENSOR_ORDER, " distinct labels");
        }
        p->names[p->nNames] = right->names[k];
        p->extents[p->nNames] = right->dims[k];
        p->inRight[p->nNames] = k;
        p->nNames++;
    }
    // A shared name that an each(...) marks is matched position by position, not summed.
    for (int i = 0; i < p->nNames; i++) {
        if (p->summed[i] && IsMarked(p->names[i])) {
            p->summed[i] = false;
            p->batch = true;
        }
    }
    if (p->batch) {
        return TCL_OK;
    }
    for (int i = 0; i < p->nNames; i++) {
        if (p->summed[i]) {
            p->aCol[p->nSum] = i; // listed left names come first, at their own positions
            p->bRow[p->nSum] = p->inRight[i];
            p->nSum++;
            p->k *= p->extents[i];
        } else if (i < left->order) {
            p->aRow[p->nARow++] = i;
            p->m *= p->extents[i];
        } else {
            p->bCol[p->nBCol++] = p->inRight[i];
            p->n *= p->extents[i];
        }
        if (!p->summed[i]) {
            p->resultDims[p->resultOrder] = p->extents[i];
            p->resultNames[p->resultOrder] = p->names[i];
            p->resultOrder++;
        }
    }
    int64_t work;
    if (__builtin_mul_overflow(p->m, p->n, &work) || __builtin_mul_overflow(work, p->k, &work)) {
        return Fail(interp, kShape, kTooLarge);
    }
    return TCL_OK;
}

// Computes a planned product (not a batch) into c, whose element (i, j) of the matrix product
// lies at c + i * rowStride + j * colStride, one of the two strides being 1; c may hold
// anything. Quotients add into c, which must hold zeros, and take a colStride of 1. Leaves a
// message when scratch cannot be allocated; c is then unchanged.
int
ComputeProduct(Tcl_Interp *interp,
               const ProductPlan &p,
               const ExprValue &left,
               const ExprValue &right,
               char op,
               double *c,
               int64_t rowStride,
               int64_t colStride)
{
    TclBlock<double> aScratch, bScratch;
    const double *a, *b;
    int64_t rsA, csA, rsB, csB;
    if (LayOutMatrix(
          interp, left, p.aRow, p.nARow, p.aCol, p.nSum, p.k, &aScratch, &a, &rsA, &csA) !=
          TCL_OK ||
        LayOutMatrix(
          interp, right, p.bRow, p.nSum, p.bCol, p.nBCol, p.n, &bScratch, &b, &rsB, &csB) !=
          TCL_OK) {
        return TCL_ERROR;
    }
    const int64_t m = p.m, n = p.n, k = p.k;
    bool done;
    if (op != '*') {
        // Quotients: each element still adds its terms in increasing p, from 0.0.
        for (int64_t i = 0; i < m; i++) {
            double *ci = c + i * rowStride;
            for (int64_t q = 0; q < k; q++) {
                double x = a[i * rsA + q * csA];
                const double *bq = b + q * rsB;
                for (int64_t j = 0; j < n; j++) {
                    ci[j] += Combine<'/'>(x, bq[j * csB]);
                }
            }
        }
        done = true;
    } else if (colStride == 1) {
        done = ProductInto(m, n, k, a, rsA, csA, b, rsB, csB, c, rowStride);
    } else {
        // The transposed product: its terms b * a equal a * b.
        done = ProductInto(n, m, k, b, csB, rsB, a, csA, rsA, c, colStride);
    }
    if (!done) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    return TCL_OK;
}

// The product or quotient of two tensor values under the summation convention. Replaces the
// left value by the result, a tensor even when every name is summed. Leaves the message of the
// first failing check.
int
MultiplyTensors(Tcl_Interp *interp, ExprValue *left, const ExprValue *right, char op)
{
    ProductPlan p;
    if (PlanProduct(interp, left, right, &p) != TCL_OK) {
        return TCL_ERROR;
    }
    if (p.batch) {
        return BatchProduct(
          interp, left, right, op, p.nNames, p.names, p.extents, p.inRight, p.summed);
    }
    // The result is sized (and refused when too large) before any scratch is taken.
    ExprValue result;
    if (AllocTemp(interp, &result, p.resultOrder, p.resultDims, op != '*') != TCL_OK) {
        return TCL_ERROR;
    }
    std::memcpy(
      result.names, p.resultNames, sizeof(const char *) * static_cast<size_t>(p.resultOrder));
    if (ComputeProduct(interp, p, *left, *right, op, result.data.get(), p.n, 1) != TCL_OK) {
        return TCL_ERROR;
    }
    left->MoveFrom(result);
    return TCL_OK;
}

// A product or quotient: scalars combine element by element, two tensors by the summation
// convention.
int
MultiplyValues(Tcl_Interp *interp, ExprValue *left, const ExprValue *right, char op)
{
    if (left->IsTensor() && right->IsTensor()) {
        return MultiplyTensors(interp, left, right, op);
    }
    return CombineValues(interp, left, right, op);
}

int EvalFactor(Tcl_Interp *interp, Factor *f, ExprValue *out);

// Folds the links after the head of a term or an expression into *out: each link's operand is
// evaluated into a value of its own, then combined into *out under the operator before it, the
// last one by combineLast. Kept apart from the head's evaluation so that the operand's value
// takes stack space only where there is more than one link.
template<typename Node, typename EvalLink, typename CombineLink, typename CombineLast>
__attribute__((noinline)) int
FoldLinks(Tcl_Interp *interp,
          Node *head,
          ExprValue *out,
          EvalLink evalLink,
          CombineLink combine,
          CombineLast combineLast)
{
    ExprValue right;
    char op = head->op;
    for (Node *node = head->next; node; node = node->next) {
        if (evalLink(node, &right) != TCL_OK) {
            return TCL_ERROR;
        }
        int code =
          node->next ? combine(interp, out, &right, op) : combineLast(interp, out, &right, op);
        right.Clear();
        if (code != TCL_OK) {
            return TCL_ERROR;
        }
        op = node->op;
    }
    return TCL_OK;
}

// Evaluates a chain of links, a term or an expression, into *out: the head link's operand,
// then the others folded in, the last by combineLast.
template<typename Node, typename EvalLink, typename CombineLink, typename CombineLast>
int
EvalChain(Tcl_Interp *interp,
          Node *head,
          ExprValue *out,
          EvalLink evalLink,
          CombineLink combine,
          CombineLast combineLast)
{
    if (evalLink(head, out) != TCL_OK) {
        return TCL_ERROR;
    }
    return head->next ? FoldLinks(interp, head, out, evalLink, combine, combineLast) : TCL_OK;
}

// The operand of a term's link and of an expression's link.
auto
FactorLink(Tcl_Interp *interp)
{
    return [interp](TermNode *node, ExprValue *v) { return EvalFactor(interp, node->factor, v); };
}

int EvalTerm(Tcl_Interp *interp, TermNode *head, ExprValue *out);

auto
TermLink(Tcl_Interp *interp)
{
    return [interp](ExprNode *node, ExprValue *v) { return EvalTerm(interp, node->term, v); };
}

// Evaluates a term into *out.
int
EvalTerm(Tcl_Interp *interp, TermNode *head, ExprValue *out)
{
    return EvalChain(interp, head, out, FactorLink(interp), MultiplyValues, MultiplyValues);
}

// A call of a function of one argument: the argument's value, each element replaced by the
// function of it. A function of the apply table may run scripts; it is called only on the
// value's own temporary, and every tensor the statement has read is checked once it is done.
__attribute__((noinline)) int
EvalCallOne(Tcl_Interp *interp, Factor *f, ExprValue *out)
{
    ApplyFunc fn =
      f->call == CALL_ABS ? static_cast<ApplyFunc>(std::fabs) : FindApplyFunc(f->callName);
    if (!fn) {
        Fail(interp, kName, "unknown function \"", f->callName, "\" in expression");
        return Explain(interp, "no function ", f->callName, " is in the table of apply");
    }
    if (EvalExpression(interp, f->args[0], out) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!out->IsTensor()) {
        out->scalar = fn(out->scalar);
    } else {
        if (Materialize(interp, out) != TCL_OK) {
            return TCL_ERROR;
        }
        double *e = out->data.get();
        for (int64_t k = 0; k < out->count; k++) {
            e[k] = fn(e[k]);
        }
    }
    return f->call == CALL_APPLY ? CheckUsed(interp) : TCL_OK;
}

// A call of a function of two arguments, combined element by element as a sum combines them.
__attribute__((noinline)) int
EvalCallTwo(Tcl_Interp *interp, Factor *f, ExprValue *out)
{
    ExprValue right;
    if (EvalExpression(interp, f->args[0], out) != TCL_OK ||
        EvalExpression(interp, f->args[1], &right) != TCL_OK) {
        return TCL_ERROR;
    }
    switch (f->call) {
    case CALL_POW:
        return CombineWith(interp, out, &right, &ZipRun<&ZipPow>);
    case CALL_MIN:
        return CombineWith(interp, out, &right, &ZipRun<&ZipMin>);
    default:
        return CombineWith(interp, out, &right, &ZipRun<&ZipMax>);
    }
}

// Result elements of a sum whose chains are added side by side; where they lie side by side in
// memory each step adds a stretch of it, whole lines or blocks of at least this many.
constexpr int64_t kSumsSideBySide = 8;
constexpr int64_t kSumsSideBySideInMemory = 512;

// sum(labels: body) and mean(labels: body): the body's value with the labels summed away, each
// result element adding its terms from 0.0 in the odometer order of the labels as written (the
// last fastest); a mean then divides by the number of summed positions (a count of 0 leaves
// the sum, 0). Summing every label of the body gives a scalar.
__attribute__((noinline)) int
EvalReduce(Tcl_Interp *interp, Factor *f, ExprValue *out)
{
    if (EvalExpression(interp, f->paren, out) != TCL_OK) {
        return TCL_ERROR;
    }
    int at[MAX_TENSOR_ORDER];
    bool taken[MAX_TENSOR_ORDER] = {};
    for (int k = 0; k < f->nLabels; k++) {
        int m = 0;
        while (out->IsTensor() && m < out->order && std::strcmp(out->names[m], f->labels[k]) != 0) {
            m++;
        }
        if (!out->IsTensor() || m == out->order) {
            Fail(interp,
                 kIndex,
                 "Index \"",
                 f->labels[k],
                 "\" of ",
                 f->kind == FACTOR_SUM ? "sum" : "mean",
                 " is not a free index of its expression");
            return TCL_ERROR;
        }
        at[k] = m;
        taken[m] = true;
    }
    int64_t freeDims[MAX_TENSOR_ORDER];
    int freeAt[MAX_TENSOR_ORDER];
    int nFree = 0;
    for (int m = 0; m < out->order; m++) {
        if (!taken[m]) {
            freeAt[nFree] = m;
            freeDims[nFree++] = out->dims[m];
        }
    }
    // Summed extents and strides; the count of summed positions.
    const int nSum = f->nLabels;
    int ext[MAX_TENSOR_ORDER];
    int64_t stride[MAX_TENSOR_ORDER];
    double count = 1.0;
    bool empty = out->count == 0;
    for (int k = 0; k < nSum; k++) {
        ext[k] = out->dims[at[k]];
        stride[k] = out->strides[at[k]];
        count *= ext[k];
    }
    const double *src = out->elems;
    const bool mean = f->kind == FACTOR_MEAN;
    // Calls stretch(off) for each stretch of the last label's positions, from base, in the
    // odometer order of the labels before it.
    auto eachStretch = [&](int64_t base, auto &&stretch) {
        int pos[MAX_TENSOR_ORDER] = {};
        const int64_t *strides = stride;
        int64_t off = base;
        do {
            stretch(off);
        } while (StepOdometer<1>(nSum - 1, ext, pos, &strides, &off));
    };
    // The sums of w result elements whose first terms lie at base + r * across, r < w: each
    // its own chain from 0.0 in the odometer order of the labels, taken side by side so that
    // no chain waits for another.
    auto sumsAt = [&](int64_t base, int64_t across, int64_t w, double *sums)
      __attribute__((noinline))
    {
        constexpr int64_t kSide = kSumsSideBySide;
        double acc[kSide] = {};
        if (!empty && across == 1) {
            // Elements side by side: each step of the odometer adds a stretch of memory.
            for (int64_t r = 0; r < w; r++) {
                sums[r] = 0.0;
            }
            const int64_t len = ext[nSum - 1], step = stride[nSum - 1];
            eachStretch(base, [&](int64_t off) { AddSteps(sums, w, src + off, step, len); });
            for (int64_t r = 0; r < w && mean; r++) {
                sums[r] = Combine<'/'>(sums[r], count);
            }
            return;
        }
        const AddEightRowsFn addRows = AddEightRows();
        if (!empty) {
            const int64_t len = ext[nSum - 1], step = stride[nSum - 1];
            eachStretch(base, [&](int64_t off) {
                if (w == kSide && step == 1) {
                    addRows(acc, src + off, across, len, nullptr);
                } else if (w == kSide) {
                    for (int64_t t = 0; t < len; t++) {
                        const double *x = src + off + t * step;
                        for (int64_t r = 0; r < kSide; r++) {
                            acc[r] += x[r * across];
                        }
                    }
                } else {
                    for (int64_t t = 0; t < len; t++) {
                        const double *x = src + off + t * step;
                        for (int64_t r = 0; r < w; r++) {
                            acc[r] += x[r * across];
                        }
                    }
                }
            });
        }
        for (int64_t r = 0; r < w; r++) {
            sums[r] = mean ? Combine<'/'>(acc[r], count) : acc[r];
        }
    };
    if (nFree == 0) {
        double total;
        sumsAt(0, 0, 1, &total);
        out->SetScalar(total);
        return TCL_OK;
    }
    ExprValue result;
    if (AllocTemp(interp, &result, nFree, freeDims, false) != TCL_OK) {
        return TCL_ERROR;
    }
    for (int k = 0; k < nFree; k++) {
        result.names[k] = out->names[freeAt[k]];
    }
    // The result in lines along its last index, each line in blocks of elements summed side by
    // side; the blocks are shared among the pool's threads.
    double *dst = result.data.get();
    const int64_t line = freeDims[nFree - 1];
    const int64_t across = out->strides[freeAt[nFree - 1]];
    // Elements side by side in memory are summed in wide blocks, others eight at a time.
    int64_t side = kSumsSideBySide;
    if (across == 1) {
        // Whole lines, unless there are too few of them to share among the threads.
        const int width = PoolThreads();
        const int64_t lines = line == 0 ? 0 : result.count / line,
                      wanted = width > 1 ? 4 * width : 1;
        side = lines >= wanted ? line : (line * lines + wanted - 1) / wanted;
        side = std::max<int64_t>(std::min<int64_t>(line, kSumsSideBySideInMemory), side);
        side = std::max<int64_t>(side, 1);
    }
    const int64_t perLine = line == 0 ? 0 : (line + side - 1) / side;
    const int64_t blocks = result.count == 0 ? 0 : result.count / line * perLine;
    const int64_t terms = result.count == 0 ? 0 : out->count / result.count;
    PoolRows(blocks, side * terms, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; b++) {
            int64_t l = b / perLine, j0 = (b % perLine) * side;
            // The line's first element: its position along the other free indices.
            int64_t base = j0 * across;
            for (int k = nFree - 2; k >= 0; k--) {
                base += (l % freeDims[k]) * out->strides[freeAt[k]];
                l /= freeDims[k];
            }
            int64_t w = line - j0 < side ? line - j0 : side;
            sumsAt(base, across, w, dst + (b / perLine) * line + j0);
        }
    });
    out->MoveFrom(result);
    return TCL_OK;
}

// each(labels: body): the body evaluated with the labels marked.
__attribute__((noinline)) int
EvalEach(Tcl_Interp *interp, Factor *f, ExprValue *out)
{
    EvalScope *scope = EvalScope::Current();
    if (!scope) {
        EvalScope local(false);
        return EvalEach(interp, f, out);
    }
    MarkFrame frame{ f->labels, f->nLabels, scope->marks };
    scope->marks = &frame;
    int code = EvalExpression(interp, f->paren, out);
    scope->marks = frame.outer;
    return code;
}

// Evaluates a factor into *out.
int
EvalFactor(Tcl_Interp *interp, Factor *f, ExprValue *out)
{
    switch (f->kind) {
    case FACTOR_NUMBER:
        out->SetScalar(f->number);
        return TCL_OK;
    case FACTOR_NEGATE:
        if (EvalFactor(interp, f->negated, out) != TCL_OK) {
            return TCL_ERROR;
        }
        if (out->IsTensor()) {
            const double unused = 0.0;
            return ZipInto(interp, out, &unused, kRepeat, &ZipRun<&ZipNegate>);
        }
        out->scalar = -out->scalar;
        return TCL_OK;
    case FACTOR_PAREN:
        return EvalExpression(interp, f->paren, out);
    case FACTOR_SECTION:
        return LoadSection(interp, f->section, out);
    case FACTOR_CALL:
        return f->nArgs == 1 ? EvalCallOne(interp, f, out) : EvalCallTwo(interp, f, out);
    case FACTOR_SUM:
    case FACTOR_MEAN:
        return EvalReduce(interp, f, out);
    case FACTOR_EACH:
        return EvalEach(interp, f, out);
    }
    return TCL_OK;
}

} // namespace

EvalScope::EvalScope(bool guardUsed)
  : guard(guardUsed)
  , outer_(tCurrentScope)
{
    tCurrentScope = this;
}

EvalScope::~EvalScope()
{
    tCurrentScope = outer_;
    for (int64_t k = 0; k < used.Size(); k++) {
        Tcl_Release(used[k].tensor);
    }
}

EvalScope *
EvalScope::Current()
{
    return tCurrentScope;
}

int
Materialize(Tcl_Interp *interp, ExprValue *v)
{
    if (!v->IsTensor() || v->Owns()) {
        return TCL_OK;
    }
    ExprValue out;
    if (AllocLike(interp, &out, *v) != TCL_OK) {
        return TCL_ERROR;
    }
    if (v->typed) {
        // The elements a load would have converted, in the row-major order of the value.
        int64_t ordStrides[MAX_TENSOR_ORDER];
        RowMajorStrides(v->order, v->dims, ordStrides);
        const int64_t *const strides[2] = { v->strides, ordStrides };
        double *o = out.data.get();
        const char *src = static_cast<const char *>(v->typed);
        const int64_t size = Ostrel_ElemSize(v->typedType);
        const ToDoublesFn toDoubles = kToDoubles[v->typedType];
        const int last = v->order - 1;
        const int64_t n = v->dims[last], step = v->strides[last];
        ForEachPosition<2>(last, v->dims, strides, [&](const int64_t *off) {
            toDoubles(src + off[0] * size, step, n, o + off[1]);
        });
    } else {
        Permute(v->elems, v->order, v->dims, v->strides, out.data.get());
    }
    v->MoveFrom(out);
    return TCL_OK;
}

namespace {

// Whether a value must be read whole before anything is written into the destination: it reads
// the destination's block, or it is a typed view, which only the store reads.
bool
ReadsTarget(const ExprValue &v, const DirectTarget *direct)
{
    return v.IsTensor() && (v.typed || v.borrowed == direct->block);
}

// The last link of a right-hand side that sums, subtracts or scales element by element, written
// straight into the destination when it takes the value (see DirectTarget): every element is
// op(left element, right element) as CombineValues computes it, stored once as a double is
// stored. Otherwise as CombineValues.
int
CombineIntoTarget(Tcl_Interp *interp,
                  ExprValue *left,
                  const ExprValue *right,
                  char op,
                  DirectTarget *direct)
{
    const bool lt = left->IsTensor(), rt = right->IsTensor();
    if ((!lt && !rt) || ReadsTarget(*left, direct) || ReadsTarget(*right, direct) ||
        (op == '/' && !rt && right->scalar == 0.0)) {
        return CombineValues(interp, left, right, op);
    }
    // The result takes the left tensor's indices, or the right's beside a scalar.
    const ExprValue &shape = lt ? *left : *right;
    const double ls = left->scalar, rsc = right->scalar;
    int64_t matched[MAX_TENSOR_ORDER];
    const int64_t *sb = rt ? right->strides : kRepeat;
    if (lt && rt) {
        if (MatchOperands(interp, left, right, matched) != TCL_OK) {
            return TCL_ERROR;
        }
        sb = matched;
    }
    double *base = nullptr;
    int64_t strides[MAX_TENSOR_ORDER];
    if (shape.count < 1) {
        return CombineValues(interp, left, right, op);
    }
    if (direct->Locate(interp, shape.order, shape.names, shape.dims, &base, strides) != TCL_OK) {
        return TCL_ERROR;
    }
    // A destination whose rows run across the value's last index takes the value through a
    // temporary: the store writes it in blocks along the destination's rows, where element by
    // element the writes would go down its columns.
    const int last = shape.order - 1;
    for (int k = 0; k < last && base && shape.dims[last] > 1; k++) {
        if (shape.dims[k] > 1 && std::llabs(strides[k]) < std::llabs(strides[last])) {
            base = nullptr;
        }
    }
    if (!base) {
        return CombineValues(interp, left, right, op);
    }
    const double *x = lt ? left->elems : &ls;
    const double *y = rt ? right->elems : &rsc;
    const int64_t *sa = lt ? left->strides : kRepeat;
    ZipStrided({ base, strides, x, sa, y, sb }, shape.order, shape.dims, CombineRun(op));
    direct->written = true;
    left->Clear();
    return TCL_OK;
}

// The last link of a term, written straight into the destination when it takes the value: a
// product of two tensors by the product kernel itself, a tensor scaled by a number as
// CombineIntoTarget writes it. Otherwise as MultiplyValues.
int
MultiplyIntoTarget(Tcl_Interp *interp,
                   ExprValue *left,
                   const ExprValue *right,
                   char op,
                   DirectTarget *direct)
{
    if (!left->IsTensor() || !right->IsTensor()) {
        return CombineIntoTarget(interp, left, right, op, direct);
    }
    if (op != '*' || ReadsTarget(*left, direct) || ReadsTarget(*right, direct)) {
        return MultiplyValues(interp, left, right, op);
    }
    ProductPlan p;
    if (PlanProduct(interp, left, right, &p) != TCL_OK) {
        return TCL_ERROR;
    }
    // A result too large for a temporary is refused as the temporary refuses it, before the
    // destination is looked at.
    if (TempCount(p.resultOrder, p.resultDims) < 0) {
        return MultiplyValues(interp, left, right, op);
    }
    double *base = nullptr;
    int64_t strides[MAX_TENSOR_ORDER];
    int dims[MAX_TENSOR_ORDER];
    for (int k = 0; k < p.resultOrder; k++) {
        dims[k] = static_cast<int>(p.resultDims[k]);
    }
    if (!p.batch &&
        direct->Locate(interp, p.resultOrder, p.resultNames, dims, &base, strides) != TCL_OK) {
        return TCL_ERROR;
    }
    // The rows of the matrix product are the result's first nARow indices, its columns the
    // others; each group must step through the destination as one index.
    int rowIdx[MAX_TENSOR_ORDER], colIdx[MAX_TENSOR_ORDER];
    for (int k = 0; k < p.resultOrder; k++) {
        (k < p.nARow ? rowIdx[k] : colIdx[k - p.nARow]) = k;
    }
    int64_t rowStride, colStride;
    if (base && CollapseStride(dims, strides, rowIdx, p.nARow, &rowStride) &&
        CollapseStride(dims, strides, colIdx, p.nBCol, &colStride) && rowStride > 0 &&
        colStride > 0 && (colStride == 1 || rowStride == 1)) {
        if (p.n == 1) {
            colStride = 1;
        } else if (p.m == 1) {
            rowStride = 1;
        }
        if (ComputeProduct(interp, p, *left, *right, '*', base, rowStride, colStride) != TCL_OK) {
            return TCL_ERROR;
        }
        direct->written = true;
        left->Clear();
        return TCL_OK;
    }
    return MultiplyValues(interp, left, right, op);
}

} // namespace

int
EvalStoredExpression(Tcl_Interp *interp, ExprNode *head, ExprValue *out, DirectTarget *direct)
{
    TermNode *term = head->term;
    if (!head->next && !term->next && term->factor->kind == FACTOR_SECTION) {
        return LoadSection(interp, term->factor->section, out, true);
    }
    // The last link goes through into(..., direct), which writes it straight into the target.
    auto last = [direct](auto into) {
        return [direct, into](Tcl_Interp *ip, ExprValue *l, const ExprValue *r, char op) {
            return into(ip, l, r, op, direct);
        };
    };
    if (!direct || !TakesDirectTarget(head)) {
        return EvalExpression(interp, head, out);
    }
    if (head->next) {
        return EvalChain(
          interp, head, out, TermLink(interp), CombineValues, last(CombineIntoTarget));
    }
    return EvalChain(
      interp, term, out, FactorLink(interp), MultiplyValues, last(MultiplyIntoTarget));
}

int
EvalExpression(Tcl_Interp *interp, ExprNode *head, ExprValue *out)
{
    return EvalChain(interp, head, out, TermLink(interp), CombineValues, CombineValues);
}

} // namespace ostrel

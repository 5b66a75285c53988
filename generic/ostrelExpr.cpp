// ostrelExpr.cpp --
//
//	The ostrel::expr command: tokenises and parses every statement of an invocation before any
//	runs, then executes the statements in order, each writing its right-hand side into a
//	section of its destination tensor under "=", "+=", "-=", "*=" or "/=". The parse of a
//	one-argument script is kept with the script's value for the next run.

#include "ostrelExpr.hpp"
#include "ostrelErrorCode.hpp"
#include "ostrelOpsKernels.hpp"
#include "ostrelOwn.hpp"
#include "ostrelPool.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"
#include "ostrelWalk.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ostrel {

namespace {

// Where a statement stands in its script, for explanations: "; in statement 2" when the script
// has more than one.
struct StatementPlace
{
    int number = 1;
    int total = 1;
};

FixedText<40>
PlaceText(const StatementPlace &place)
{
    FixedText<40> text;
    if (place.total > 1) {
        text << "; in statement ";
        text.Int(place.number);
    }
    return text;
}

// Explains a destination range that reaches outside its index: the label, the tensor and
// index, the position reached and the positions there are.
int
ExplainDestRange(Tcl_Interp *interp,
                 const SectionRef *d,
                 int k,
                 int64_t reached,
                 const StatementPlace &place)
{
    int dim = d->tensor->dims[k];
    if (dim == 0) {
        return Explain(interp,
                       "label ",
                       d->indices[k].name,
                       " of ",
                       d->name,
                       " (index ",
                       k,
                       ") has no position: its extent is 0",
                       PlaceText(place));
    }
    return Explain(interp,
                   "label ",
                   d->indices[k].name,
                   " of ",
                   d->name,
                   " (index ",
                   k,
                   ") reaches position ",
                   reached,
                   "; it must lie in 0 ",
                   kEllipsis,
                   " ",
                   dim - 1,
                   PlaceText(place));
}

// Finds the destination's tensor, checks its indices against the tensor's order and extents,
// and resolves "end". Leaves the message of the first failing check.
int
PrepareDestination(Tcl_Interp *interp, SectionRef *d, const StatementPlace &place)
{
    Tensor *t = LookupSection(interp, *d);
    if (!t) {
        Fail(interp, kName, "Tensor \"", d->name, "\" does not exist");
        Tcl_CmdInfo info;
        return Explain(interp,
                       "the destination ",
                       d->name,
                       Tcl_GetCommandInfo(interp, d->name, &info)
                         ? " is a command, but not a tensor"
                         : " names no command",
                       PlaceText(place));
    }
    d->tensor = t;
    if (d->count != t->order) {
        Fail(interp,
             kShape,
             "Number of indices (=",
             d->count,
             ") does not match tensor order (=",
             t->order,
             ")");
        return Explain(interp,
                       d->name,
                       " is written with ",
                       d->count,
                       d->count == 1 ? " index" : " indices",
                       " but has order ",
                       t->order,
                       " (",
                       DimsText(t->order, t->dims),
                       ")",
                       PlaceText(place));
    }
    for (int k = 0; k < d->count; k++) {
        for (int r = 0; r < d->indices[k].nRanges; r++) {
            const IndexRange &range = d->indices[k].ranges[r];
            int64_t reached = SpanOf(range.writtenFirst, range.writtenLast, range.step).high;
            if (reached >= t->dims[k]) {
                Fail(interp, kIndex, "Index ", k + 1, " has an out-of-range index");
                return ExplainDestRange(interp, d, k, reached, place);
            }
        }
    }
    // With "end" resolved, every position must still lie inside: an index of extent 0 has
    // none, and "end" there would be -1.
    for (int k = 0; k < d->count; k++) {
        int dim = t->dims[k];
        int64_t extent = 0;
        for (int r = 0; r < d->indices[k].nRanges; r++) {
            IndexRange &range = d->indices[k].ranges[r];
            range.Resolve(dim);
            RangeSpan span = SpanOf(range.first, range.last, range.step);
            if (span.low < 0 || span.high >= dim) {
                Fail(interp, kIndex, "Index ", k + 1, " has an out-of-range index");
                return ExplainDestRange(interp, d, k, span.low < 0 ? span.low : span.high, place);
            }
            range.count = span.count;
            extent += span.count;
        }
        d->indices[k].extent = extent;
    }
    return TCL_OK;
}

// Stores one operand into an element under the operator: combines in double and converts on
// store; a zero divisor writes nothing.
template<typename T, int Op>
inline void
StoreOne(T &elem, double v)
{
    if constexpr (Op == 'c') {
        elem = ElemTraits<T>::FromDouble(v);
    } else {
        if (Op == '/' && v == 0.0) {
            return;
        }
        elem = ElemTraits<T>::FromDouble(Combine<Op>(ElemTraits<T>::ToDouble(elem), v));
    }
}

// Stores n operands, x[t * xs] read as doubles, into elements e[t * es].
template<typename T, typename S, int Op>
inline void
StoreStrided(T *e, int64_t es, const S *x, int64_t xs, int64_t n)
{
    for (int64_t t = 0; t < n; t++) {
        StoreOne<T, Op>(e[t * es], ElemTraits<S>::ToDouble(x[t * xs]));
    }
}

// StoreStrided with the common strides made known to the compiler. Kept out of line: the plane
// kernel calls it for its edges.
template<typename T, typename S, int Op>
__attribute__((noinline)) void
StoreRun(void *elems, int64_t es, const void *operands, int64_t xs, int64_t n)
{
    T *e = static_cast<T *>(elems);
    const S *x = static_cast<const S *>(operands);
    if (es == 1 && xs == 1) {
        StoreStrided<T, S, Op>(e, 1, x, 1, n);
    } else if (es == 1 && xs == 0) {
        StoreStrided<T, S, Op>(e, 1, x, 0, n);
    } else {
        StoreStrided<T, S, Op>(e, es, x, xs, n);
    }
}

// A transposing store goes through its plane in strips of kStripColumns destination columns.
// Within a strip it writes a few destination rows at a time, block by block of B x B elements,
// each block read as B short runs of the operand: the operand's lines of a strip stay in cache
// until the next rows have used them, and the destination is written along its rows.
constexpr int64_t kStripColumns = 1024;

// A plain copy into a destination of this many bytes or more writes its double blocks past the
// caches: the lines are written whole, block after block, and the destination is too large to
// be read again from the caches, so fetching each line before it is overwritten would only
// double the traffic.
constexpr int64_t kStreamBytes = int64_t(16) << 20;

// The side of the blocks, as measured: blocks of 4 x 4 for plain copies into elements at least
// as wide as the operands (and for quotients), where the compiler moves whole blocks at once;
// 2 x 2 where each element is read, combined or narrowed on its own.
template<typename T, typename S, int Op>
constexpr int64_t
BlockSide()
{
    return (Op == 'c' || Op == '/') && sizeof(T) >= sizeof(S) ? 4 : 2;
}

// Whether StorePlane<T, S, Op> can write its blocks past the caches: plain copies into doubles,
// each block row two aligned pairs.
template<typename T, typename S, int Op>
constexpr bool
CanStream()
{
#ifdef __SSE2__
    return Op == 'c' && std::is_same_v<T, double> && BlockSide<T, S, Op>() == 4;
#else
    return false;
#endif
}

// Stores the np x nq positions of a plane whose element (p, q) lies at e[p * ep + q * eq] and
// whose operand lies at x[p * xp + q * xq], the operand lying closer together along p. Every
// element is computed on its own, so the order of the blocks changes no result. Blocks are
// taken where the destination's rows and the operand's columns are contiguous; other planes go
// row by row within each strip. With stream, blocks whose rows lie on 16-byte boundaries are
// written past the caches (CanStream), which changes no byte written.
template<typename T, typename S, int Op>
void
StorePlane(void *elems,
           int64_t ep,
           int64_t eq,
           const void *operands,
           int64_t xp,
           int64_t xq,
           int64_t np,
           int64_t nq,
           bool stream)
{
    constexpr int64_t B = BlockSide<T, S, Op>();
    T *e = static_cast<T *>(elems);
    const S *x = static_cast<const S *>(operands);
    const bool blocks = eq == 1 && xp == 1;
    stream = stream && blocks && reinterpret_cast<uintptr_t>(e) % 16 == 0 && ep % 2 == 0;
    for (int64_t q0 = 0; q0 < nq; q0 += kStripColumns) {
        const int64_t q1 = q0 + kStripColumns < nq ? q0 + kStripColumns : nq;
        int64_t p = 0;
        for (; blocks && p + B <= np; p += B) {
            T *er = e + p * ep;
            const S *xr = x + p;
            int64_t q = q0;
            for (; q + B <= q1; q += B) {
                double b[B][B];
                for (int64_t a = 0; a < B; a++) {
                    for (int64_t c = 0; c < B; c++) {
                        b[c][a] = ElemTraits<S>::ToDouble(xr[c + (q + a) * xq]);
                    }
                }
#ifdef __SSE2__
                if constexpr (CanStream<T, S, Op>()) {
                    if (stream) {
                        for (int64_t c = 0; c < B; c++) {
                            double *row = reinterpret_cast<double *>(er + c * ep + q);
                            _mm_stream_pd(row, _mm_loadu_pd(b[c]));
                            _mm_stream_pd(row + 2, _mm_loadu_pd(b[c] + 2));
                        }
                        continue;
                    }
                }
#endif
                for (int64_t c = 0; c < B; c++) {
                    for (int64_t a = 0; a < B; a++) {
                        StoreOne<T, Op>(er[c * ep + q + a], b[c][a]);
                    }
                }
            }
            for (; q < q1; q++) {
                StoreRun<T, S, Op>(er + q, ep, xr + q * xq, 1, B);
            }
        }
        for (; p < np; p++) {
            StoreRun<T, S, Op>(e + p * ep + q0 * eq, eq, x + p * xp + q0 * xq, xq, q1 - q0);
        }
    }
#ifdef __SSE2__
    // The blocks written past the caches are seen before anything the caller writes next.
    if (CanStream<T, S, Op>() && stream) {
        _mm_sfence();
    }
#endif
}

// The kernels of one destination type, operand type and operator. The walks that call them are
// written once for all: only the element loops are made per type.
struct StoreKernels
{
    int destSize;    // bytes of a destination element
    int operandSize; // bytes of an operand
    void (*run)(void *e, int64_t es, const void *x, int64_t xs, int64_t n);
    void (*plane)(void *e,
                  int64_t ep,
                  int64_t eq,
                  const void *x,
                  int64_t xp,
                  int64_t xq,
                  int64_t np,
                  int64_t nq,
                  bool stream);
    // Under an arithmetic operator, the operands' type when it is not double: `run` is the
    // operator's loop of the destination type with doubles, and the operands go to it a chunk
    // at a time as doubles (ArithConverted): they are never the destination's own block. -1
    // otherwise.
    int convert;

    void Run(void *e, int64_t es, const void *x, int64_t xs, int64_t n) const
    {
        if (convert < 0) {
            run(e, es, x, xs, n);
        } else {
            ArithConverted(run, destSize, convert, e, es, x, xs, n);
        }
    }
};

template<typename T, typename S>
StoreKernels
KernelsOf(int op)
{
    return DispatchOp(op, [&](auto tag) {
        constexpr int kOp = decltype(tag)::value;
        StoreKernels k{};
        k.destSize = static_cast<int>(sizeof(T));
        k.operandSize = static_cast<int>(sizeof(S));
        k.plane = StorePlane<T, S, kOp>;
        if constexpr (kOp == 'c' || std::is_same_v<S, double>) {
            k.run = StoreRun<T, S, kOp>;
            k.convert = -1;
        } else {
            k.run = StoreRun<T, double, kOp>;
            k.convert = ElemTraits<S>::code;
        }
        return k;
    });
}

// Whether the store reads operands of operandType straight into destType elements: doubles
// into any type, any type into doubles, and every type into its own. Other pairs are converted
// into a temporary of doubles first, which keeps the kernels few.
bool
HasStoreKernels(int destType, int operandType)
{
    return operandType == TENSOR_DOUBLE || destType == TENSOR_DOUBLE || operandType == destType;
}

// The kernels of a pair that HasStoreKernels accepts.
StoreKernels
KernelsFor(int destType, int operandType, int op)
{
    if (operandType == TENSOR_DOUBLE) {
        return DispatchType(destType,
                            [&](auto tag) { return KernelsOf<decltype(tag), double>(op); });
    }
    if (destType == TENSOR_DOUBLE) {
        return DispatchType(operandType,
                            [&](auto tag) { return KernelsOf<double, decltype(tag)>(op); });
    }
    return DispatchType(destType, [&](auto tag) {
        using T = decltype(tag);
        return KernelsOf<T, T>(op);
    });
}

// Stores the operands x, of element type xType and addressed by the ordinal strides xStrides (all
// zero for a scalar), into the destination section. A destination with one range per index is
// an affine section, walked by rows, or by planes in blocks when x lies across it; range sets
// are walked position by position.
void
StoreSection(const SectionRef &d, int op, const void *x, int xType, const int64_t *xStrides)
{
    const Tensor *t = d.tensor;
    const StoreKernels kernels = KernelsFor(t->type, xType, op);
    char *elems = static_cast<char *>(t->data);
    const char *from = static_cast<const char *>(x);
    auto destAt = [&](int64_t off) { return elems + off * kernels.destSize; };
    auto operandAt = [&](int64_t off) { return from + off * kernels.operandSize; };
    int64_t strides[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, strides);
    bool affine = true;
    int64_t base = 0, steps[MAX_TENSOR_ORDER];
    int extents[MAX_TENSOR_ORDER];
    for (int k = 0; k < d.count && affine; k++) {
        affine = d.indices[k].nRanges == 1;
        if (affine) {
            const IndexRange &range = d.indices[k].ranges[0];
            base += range.first * strides[k];
            steps[k] = range.step * strides[k];
            extents[k] = static_cast<int>(range.count);
        }
    }
    if (!affine) {
        WalkSection(d,
                    strides,
                    xStrides,
                    [&](int64_t off, int64_t stride, int64_t xOff, int64_t xs, int64_t n) {
                        kernels.Run(destAt(off), stride, operandAt(xOff), xs, n);
                    });
        return;
    }
    if (d.count == 0) {
        kernels.Run(destAt(base), 1, from, 0, 1);
        return;
    }
    // A large affine section is cut along its first index of more than one position, and the
    // pool's threads store the parts: every element is written once, from an operand that is
    // never the destination's own block, so the parts give the bytes of one walk.
    int cut = -1;
    int64_t count = 1;
    for (int k = 0; k < d.count; k++) {
        count *= extents[k];
        cut = cut < 0 && extents[k] > 1 ? k : cut;
    }
    const int last = d.count - 1;
    const bool stream = count * kernels.destSize >= kStreamBytes;
    const int64_t *const walkStrides[2] = { steps, xStrides };
    auto part = [&](int64_t r0, int64_t r1) {
        int dims[MAX_TENSOR_ORDER];
        std::memcpy(dims, extents, sizeof(int) * static_cast<size_t>(d.count));
        int64_t dBase = base, xBase = 0;
        if (cut >= 0) {
            dims[cut] = static_cast<int>(r1 - r0);
            dBase += r0 * steps[cut];
            xBase = r0 * xStrides[cut];
        }
        WalkPlanes<2>(
          d.count,
          dims,
          walkStrides,
          xStrides,
          [&](const int64_t *off) {
              kernels.Run(destAt(dBase + off[0]),
                          steps[last],
                          operandAt(xBase + off[1]),
                          xStrides[last],
                          dims[last]);
          },
          [&](const int64_t *off, int p) {
              void *e = destAt(dBase + off[0]);
              const void *xp = operandAt(xBase + off[1]);
              kernels.plane(e,
                            steps[p],
                            steps[last],
                            xp,
                            xStrides[p],
                            xStrides[last],
                            dims[p],
                            dims[last],
                            stream);
          });
    };
    if (cut < 0) {
        part(0, 1);
    } else {
        PoolRows(extents[cut], count / extents[cut], part);
    }
}

// Writes a scalar into every position of the destination.
void
AssignScalar(const SectionRef &d, int op, double x)
{
    if (op == '/' && x == 0.0) {
        return;
    }
    int64_t zero[MAX_TENSOR_ORDER] = {};
    StoreSection(d, op, &x, TENSOR_DOUBLE, zero);
}

// The first tensor, in the order the statement is written, whose reference carries the label;
// null when none does.
const char *LabelOwner(const ExprNode *head, const char *label);

const char *
FactorLabelOwner(const Factor *f, const char *label)
{
    switch (f->kind) {
    case FACTOR_SECTION:
        for (int k = 0; k < f->section->count; k++) {
            if (std::strcmp(f->section->indices[k].name, label) == 0) {
                return f->section->name;
            }
        }
        return nullptr;
    case FACTOR_NEGATE:
        return FactorLabelOwner(f->negated, label);
    case FACTOR_CALL:
        for (int a = 0; a < f->nArgs; a++) {
            if (const char *owner = LabelOwner(f->args[a], label)) {
                return owner;
            }
        }
        return nullptr;
    case FACTOR_PAREN:
    case FACTOR_SUM:
    case FACTOR_MEAN:
    case FACTOR_EACH:
        return LabelOwner(f->paren, label);
    default:
        return nullptr;
    }
}

const char *
LabelOwner(const ExprNode *head, const char *label)
{
    for (const ExprNode *e = head; e; e = e->next) {
        for (const TermNode *t = e->term; t; t = t->next) {
            if (const char *owner = FactorLabelOwner(t->factor, label)) {
                return owner;
            }
        }
    }
    return nullptr;
}

// The free indices of a value with the tensors they come from: "i, j of A, k of B", or "no free
// index". Built in Tcl's memory, as the explanation is.
Tcl_Obj *
FreeIndexText(int order, const char *const *names, const ExprNode *expr)
{
    Tcl_Obj *textPtr = Tcl_NewObj();
    if (order == 0) {
        Tcl_AppendToObj(textPtr, "no free index", -1);
        return textPtr;
    }
    Tcl_AppendToObj(textPtr, order == 1 ? "free index " : "free indices ", -1);
    for (int m = 0; m < order; m++) {
        if (m > 0) {
            Tcl_AppendToObj(textPtr, ", ", 2);
        }
        Tcl_AppendToObj(textPtr, names[m], -1);
        const char *owner = LabelOwner(expr, names[m]);
        const char *next = m + 1 < order ? LabelOwner(expr, names[m + 1]) : nullptr;
        if (owner && (!next || std::strcmp(owner, next) != 0)) {
            Tcl_AppendStringsToObj(textPtr, " of ", owner, nullptr);
        }
    }
    return textPtr;
}

// Matches the destination's indices by name with those of a value of the given order, names
// and extents: map[i] is the value's index of destination index i. Leaves the message of the
// first failing check. expr is the statement's right-hand side, which explanations name the
// value's indices from.
int
MatchValue(Tcl_Interp *interp,
           const SectionRef &d,
           int order,
           const char *const *names,
           const int *dims,
           int *map,
           const ExprNode *expr,
           const StatementPlace &place)
{
    if (d.count != order) {
        Fail(interp, kShape, "Tensors are different order");
        ObjRef free(FreeIndexText(order, names, expr));
        return Explain(interp,
                       d.name,
                       " has ",
                       d.count,
                       d.count == 1 ? " index" : " indices",
                       ", the value has ",
                       free.get(),
                       PlaceText(place));
    }
    for (int i = 0; i < d.count; i++) {
        int m = 0;
        while (m < order && std::strcmp(d.indices[i].name, names[m]) != 0) {
            m++;
        }
        if (m == order) {
            Fail(interp, kIndex, "Unmatched tensor index name!!!");
            ObjRef free(FreeIndexText(order, names, expr));
            return Explain(interp,
                           "label ",
                           d.indices[i].name,
                           " of ",
                           d.name,
                           " is not among the value's ",
                           free.get(),
                           PlaceText(place));
        }
        if (d.indices[i].extent != dims[m]) {
            Fail(interp, kShape, "Range extents don't match");
            const char *owner = LabelOwner(expr, names[m]);
            return Explain(interp,
                           "label ",
                           d.indices[i].name,
                           " spans ",
                           d.indices[i].extent,
                           " positions in ",
                           d.name,
                           " and ",
                           dims[m],
                           owner ? " in " : " in the value",
                           owner ? owner : "",
                           PlaceText(place));
        }
        map[i] = m;
    }
    for (int i = 0; i < d.count; i++) {
        for (int j = 0; j < i; j++) {
            if (std::strcmp(d.indices[i].name, d.indices[j].name) == 0) {
                Fail(interp, kIndex, "Duplicate index name \"", d.indices[i].name, "\"");
                return Explain(interp,
                               "label ",
                               d.indices[i].name,
                               " stands for indices ",
                               j,
                               " and ",
                               i,
                               " of ",
                               d.name,
                               PlaceText(place));
            }
        }
    }
    return TCL_OK;
}

// Writes a tensor value into the destination, matching indices by name. Leaves the message of
// the first failing check (or of a failed copy); nothing is written then.
int
AssignValue(Tcl_Interp *interp,
            const SectionRef &d,
            int op,
            ExprValue &v,
            const ExprNode *expr,
            const StatementPlace &place)
{
    int map[MAX_TENSOR_ORDER];
    if (MatchValue(interp, d, v.order, v.names, v.dims, map, expr, place) != TCL_OK) {
        return TCL_ERROR;
    }
    // A value still reading the destination's own block is copied before anything is written,
    // and so is a typed view that the store cannot read directly.
    bool copy =
      v.borrowed == d.tensor->data || (v.typed && !HasStoreKernels(d.tensor->type, v.typedType));
    if (copy && Materialize(interp, &v) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t xStrides[MAX_TENSOR_ORDER];
    for (int i = 0; i < d.count; i++) {
        xStrides[i] = v.strides[map[i]];
    }
    StoreSection(d, op, v.StoreElems(), v.StoreType(), xStrides);
    return TCL_OK;
}

// The destination of a "=" statement as a direct target: a double tensor's affine section,
// whose positions are all distinct, takes a value that does not read its block, each element
// written once as the store would write it (a double is stored as it is). The checks are those
// the store makes, in the same order.
class StatementTarget : public DirectTarget
{
  public:
    StatementTarget(Tcl_Interp *interp, ExprStatement *st, const StatementPlace &place)
      : st_(st)
      , place_(place)
    {
        // Only a right-hand side that may go straight into the destination needs its block.
        Tensor *t = nullptr;
        if (st->op == 'c' && TakesDirectTarget(st->expr)) {
            t = LookupSection(interp, *st->dest);
        }
        block = t ? t->data : nullptr;
    }

    int Locate(Tcl_Interp *interp,
               int order,
               const char *const *names,
               const int *dims,
               double **base,
               int64_t *strides) override
    {
        *base = nullptr;
        SectionRef &d = *st_->dest;
        int map[MAX_TENSOR_ORDER];
        if (PrepareDestination(interp, &d, place_) != TCL_OK ||
            MatchValue(interp, d, order, names, dims, map, st_->expr, place_) != TCL_OK) {
            return TCL_ERROR;
        }
        const Tensor *t = d.tensor;
        if (st_->op != 'c' || t->type != TENSOR_DOUBLE || !t->data || t->data != block) {
            return TCL_OK;
        }
        int64_t tStrides[MAX_TENSOR_ORDER];
        RowMajorStrides(t->order, t->dims, tStrides);
        int64_t first = 0;
        for (int i = 0; i < d.count; i++) {
            if (d.indices[i].nRanges != 1) {
                return TCL_OK;
            }
            const IndexRange &range = d.indices[i].ranges[0];
            first += range.first * tStrides[i];
            strides[map[i]] = range.step * tStrides[i];
        }
        *base = static_cast<double *>(t->data) + first;
        return TCL_OK;
    }

  private:
    ExprStatement *st_;
    const StatementPlace &place_;
};

// Runs one statement: the whole right-hand side first, then the destination's checks, then the
// writes. Leaves the message of the first failure, having written nothing.
int
ExecuteStatement(Tcl_Interp *interp, ExprStatement *st, const StatementPlace &place)
{
    // Declared first, so that it ends after the value: the records it preserves may hold the
    // blocks the value reads.
    EvalScope scope(st->callsApply);
    ExprValue v;
    StatementTarget target(interp, st, place);
    if (EvalStoredExpression(interp, st->expr, &v, st->op == 'c' ? &target : nullptr) != TCL_OK) {
        // The right-hand side's own explanation, or the destination's when the value went
        // straight into it, says more than where.
        return Explain(interp,
                       "in the right-hand side of the statement that writes ",
                       st->dest->name,
                       PlaceText(place));
    }
    if (target.written) {
        return TCL_OK;
    }
    if (PrepareDestination(interp, st->dest, place) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!v.IsTensor()) {
        AssignScalar(*st->dest, st->op, v.scalar);
        return TCL_OK;
    }
    return AssignValue(interp, *st->dest, st->op, v, st->expr, place);
}

// The parse of a one-argument invocation, kept as the internal form of the argument's value so
// that running the same script again skips the lexer and the parser. It holds only syntax: the
// tensors are looked up and every statement checked against them on each run.
// A function called by a statement may run scripts that run the same script value again, or
// give the value another internal form; a parse in use is therefore never run twice at once, and
// is freed only once its run is over.
struct ParsedScript
{
    Arena arena;
    ExprStatement *first = nullptr;
    int running = 0;       // runs in progress
    bool orphaned = false; // the value has let it go; the last run frees it
};

void
DeleteParsedScript(ParsedScript *parsed)
{
    parsed->~ParsedScript();
    Free(parsed);
}

void
FreeParsedScript(Tcl_Obj *objPtr)
{
    ParsedScript *parsed = static_cast<ParsedScript *>(objPtr->internalRep.twoPtrValue.ptr1);
    if (parsed->running > 0) {
        parsed->orphaned = true;
    } else {
        DeleteParsedScript(parsed);
    }
    TclStorageWrites writes;
    objPtr->typePtr = nullptr;
}

// A copy of the value parses again when it is run.
void
DupParsedScript(Tcl_Obj *, Tcl_Obj *)
{
}

const Tcl_ObjType kParsedScriptType = { "ostrel::expr",
                                        FreeParsedScript,
                                        DupParsedScript,
                                        nullptr,
                                        nullptr };

// Runs the statements in order; each one's temporaries are released before the next one runs.
int
ExecuteStatements(Tcl_Interp *interp, ExprStatement *first)
{
    StatementPlace place;
    place.total = 0;
    for (ExprStatement *st = first; st; st = st->next) {
        place.total++;
    }
    for (ExprStatement *st = first; st; st = st->next, place.number++) {
        if (ExecuteStatement(interp, st, place) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// The parse of a script value: the one kept with it, or a new one that is then kept. Null after
// leaving the lexer's or parser's message; a failed parse is not kept.
ParsedScript *
ParsedScriptOf(Tcl_Interp *interp, Tcl_Obj *const objv[])
{
    Tcl_Obj *scriptPtr = objv[1];
    if (scriptPtr->typePtr == &kParsedScriptType) {
        return static_cast<ParsedScript *>(scriptPtr->internalRep.twoPtrValue.ptr1);
    }
    if (CheckExprArgs(interp, 2, objv) != TCL_OK) {
        return nullptr;
    }
    void *block = AttemptAlloc(sizeof(ParsedScript));
    if (!block) {
        Fail(interp, kNoMem, kNoParseMemory);
        return nullptr;
    }
    ParsedScript *parsed = new (block) ParsedScript();
    if (ParseStatements(interp, 2, objv, &parsed->arena, &parsed->first) != TCL_OK) {
        parsed->~ParsedScript();
        Free(block);
        return nullptr;
    }
    // The string was made by the lexer; only the old internal form goes.
    if (scriptPtr->typePtr && scriptPtr->typePtr->freeIntRepProc) {
        scriptPtr->typePtr->freeIntRepProc(scriptPtr);
    }
    TclStorageWrites writes;
    scriptPtr->internalRep.twoPtrValue.ptr1 = parsed;
    scriptPtr->internalRep.twoPtrValue.ptr2 = nullptr;
    scriptPtr->typePtr = &kParsedScriptType;
    return parsed;
}

} // namespace

} // namespace ostrel

// ostrel::expr ?statement ; statement ...?
static int
ExprCmdBody(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    using namespace ostrel;
    bool running = objc == 2 && objv[1]->typePtr == &kParsedScriptType &&
                   static_cast<ParsedScript *>(objv[1]->internalRep.twoPtrValue.ptr1)->running > 0;
    if (objc == 2 && !running) {
        ParsedScript *parsed = ParsedScriptOf(interp, objv);
        if (!parsed) {
            return TCL_ERROR;
        }
        parsed->running++;
        int code = ExecuteStatements(interp, parsed->first);
        if (--parsed->running == 0 && parsed->orphaned) {
            DeleteParsedScript(parsed);
        }
        return code;
    }
    if (CheckExprArgs(interp, objc, objv) != TCL_OK) {
        return TCL_ERROR;
    }
    Arena arena;
    ExprStatement *statements;
    if (ParseStatements(interp, objc, objv, &arena, &statements) != TCL_OK) {
        return TCL_ERROR;
    }
    return ExecuteStatements(interp, statements);
}

// Leaves -errorcode {OSTREL class} on failure, as every command of the package does.
extern "C" int
OstrelExprCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return ostrel::FinishCommand(interp, ExprCmdBody(interp, objc, objv));
}

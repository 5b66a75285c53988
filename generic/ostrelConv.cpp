// ostrelConv.cpp --
//
//	The ostrel::expr command: tokenises and parses every statement of an invocation before any
//	runs, then executes the statements in order, each writing its right-hand side into a
//	section of its destination tensor under "=", "+=", "-=", "*=" or "/=". The parse of a
//	one-argument script is kept with the script's value for the next run.

#include "ostrelConv.hpp"
#include "ostrelErrorCode.hpp"

namespace ostrel {

namespace {

// Finds the destination's tensor, checks its indices against the tensor's order and extents,
// and resolves "end". Leaves the message of the first failing check.
int
PrepareDestination(Tcl_Interp *interp, SectionRef *d)
{
    Tensor *t = Ostrel_Lookup(interp, d->name);
    if (!t) {
        return Fail(interp, "Tensor \"", d->name, "\" does not exist");
    }
    d->tensor = t;
    if (d->count != t->order) {
        return Fail(interp,
                    "Number of indices (=",
                    d->count,
                    ") does not match tensor order (=",
                    t->order,
                    ")");
    }
    for (int k = 0; k < d->count; k++) {
        for (int r = 0; r < d->indices[k].nRanges; r++) {
            const IndexRange &range = d->indices[k].ranges[r];
            if (SpanOf(range.writtenFirst, range.writtenLast, range.step).high >= t->dims[k]) {
                return Fail(interp, "Index ", k + 1, " has an out-of-range index");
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
                return Fail(interp, "Index ", k + 1, " has an out-of-range index");
            }
            range.count = span.count;
            extent += span.count;
        }
        d->indices[k].extent = extent;
    }
    return TCL_OK;
}

// Stores n operands, x[t * xs], into elements e[t * es] under the operator; a zero divisor
// writes nothing. Combines in double and converts on store.
template<typename T, int Op>
inline void
StoreRun(T *e, int64_t es, const double *x, int64_t xs, int64_t n)
{
    for (int64_t t = 0; t < n; t++) {
        double v = x[t * xs];
        T &elem = e[t * es];
        if constexpr (Op == 'c') {
            elem = ElemTraits<T>::FromDouble(v);
        } else {
            if (Op == '/' && v == 0.0) {
                continue;
            }
            elem = ElemTraits<T>::FromDouble(Combine<Op>(ElemTraits<T>::ToDouble(elem), v));
        }
    }
}

// Walks the destination and stores the operands: x addressed by the ordinal strides xStrides
// (all zero for a scalar). A destination with one range per index is an affine section, walked
// in tiles when x lies across it; range sets are walked position by position.
void
StoreSection(const SectionRef &d, int op, const double *x, const int64_t *xStrides)
{
    const Tensor *t = d.tensor;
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
    DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        T *elems = static_cast<T *>(t->data);
        DispatchOp(op, [&](auto k) {
            constexpr int kOp = decltype(k)::value;
            auto run = [&](int64_t off, int64_t xOff, int64_t n, int64_t stride, int64_t xs) {
                if (stride == 1 && xs == 1) {
                    StoreRun<T, kOp>(elems + off, 1, x + xOff, 1, n);
                } else if (stride == 1 && xs == 0) {
                    StoreRun<T, kOp>(elems + off, 1, x + xOff, 0, n);
                } else {
                    StoreRun<T, kOp>(elems + off, stride, x + xOff, xs, n);
                }
            };
            if (affine) {
                TiledRuns(d.count,
                          extents,
                          steps,
                          xStrides,
                          [&](int64_t off, int64_t xOff, int64_t n, int64_t stride, int64_t xs) {
                              run(base + off, xOff, n, stride, xs);
                          });
            } else {
                WalkSection(d,
                            strides,
                            xStrides,
                            [&](int64_t off, int64_t stride, int64_t xOff, int64_t xs, int64_t n) {
                                run(off, xOff, n, stride, xs);
                            });
            }
        });
    });
}

// Writes a scalar into every position of the destination.
void
AssignScalar(const SectionRef &d, int op, double x)
{
    if (op == '/' && x == 0.0) {
        return;
    }
    int64_t zero[MAX_TENSOR_ORDER] = {};
    StoreSection(d, op, &x, zero);
}

// Writes a tensor value into the destination, matching indices by name. Leaves the message of
// the first failing check (or of a failed copy); nothing is written then.
int
AssignValue(Tcl_Interp *interp, const SectionRef &d, int op, ExprValue &v)
{
    if (d.count != v.order) {
        return Fail(interp, "Tensors are different order");
    }
    int map[MAX_TENSOR_ORDER];
    for (int i = 0; i < d.count; i++) {
        int m = 0;
        while (m < v.order && std::strcmp(d.indices[i].name, v.names[m]) != 0) {
            m++;
        }
        if (m == v.order) {
            return Fail(interp, "Unmatched tensor index name!!!");
        }
        if (d.indices[i].extent != v.dims[m]) {
            return Fail(interp, "Range extents don't match");
        }
        map[i] = m;
    }
    for (int i = 0; i < d.count; i++) {
        for (int j = 0; j < i; j++) {
            if (std::strcmp(d.indices[i].name, d.indices[j].name) == 0) {
                return Fail(interp, "Duplicate index name \"", d.indices[i].name, "\"");
            }
        }
    }
    // A value still reading the destination's own block is copied before anything is written.
    if (v.borrowed == d.tensor->data && Materialize(interp, &v) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t xStrides[MAX_TENSOR_ORDER];
    for (int i = 0; i < d.count; i++) {
        xStrides[i] = v.strides[map[i]];
    }
    StoreSection(d, op, v.elems, xStrides);
    return TCL_OK;
}

// Runs one statement: the whole right-hand side first, then the destination's checks, then the
// writes. Leaves the message of the first failure, having written nothing.
int
ExecuteStatement(Tcl_Interp *interp, ExprStatement *st)
{
    ExprValue v;
    if (EvalExpression(interp, st->expr, &v) != TCL_OK) {
        return TCL_ERROR;
    }
    if (PrepareDestination(interp, st->dest) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!v.IsTensor()) {
        AssignScalar(*st->dest, st->op, v.scalar);
        return TCL_OK;
    }
    return AssignValue(interp, *st->dest, st->op, v);
}

// The parse of a one-argument invocation, kept as the internal form of the argument's value so
// that running the same script again skips the lexer and the parser. It holds only syntax: the
// tensors are looked up and every statement checked against them on each run.
struct ParsedScript
{
    Arena arena;
    ExprStatement *first = nullptr;
};

void
FreeParsedScript(Tcl_Obj *objPtr)
{
    ParsedScript *parsed = static_cast<ParsedScript *>(objPtr->internalRep.twoPtrValue.ptr1);
    parsed->~ParsedScript();
    Tcl_Free(reinterpret_cast<char *>(parsed));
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
    for (ExprStatement *st = first; st; st = st->next) {
        if (ExecuteStatement(interp, st) != TCL_OK) {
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
    void *block = Tcl_AttemptAlloc(sizeof(ParsedScript));
    if (!block) {
        Fail(interp, kNoParseMemory);
        return nullptr;
    }
    ParsedScript *parsed = new (block) ParsedScript();
    if (ParseStatements(interp, 2, objv, &parsed->arena, &parsed->first) != TCL_OK) {
        parsed->~ParsedScript();
        Tcl_Free(static_cast<char *>(block));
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
int
ostrel::ExprCmdBody(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    using namespace ostrel;
    if (objc == 2) {
        ParsedScript *parsed = ParsedScriptOf(interp, objv);
        return parsed ? ExecuteStatements(interp, parsed->first) : TCL_ERROR;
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

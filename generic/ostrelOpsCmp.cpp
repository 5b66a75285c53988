// ostrelOpsCmp.cpp --
//
//	Comparisons of a section with a number or with a section of another tensor, searches for the
//	positions where a comparison holds, minima and maxima, boolean masks and the export of
//	elements into array variables. Elements are compared as doubles under IEEE rules (a NaN on
//	either side fails every relation but "!="). The kernels are instantiated per element type,
// or 	per pair of types for two sections, and walk the sections as contiguous runs.

#include "ostrelInt.hpp"

#include <iterator>

namespace ostrel {

namespace {

// Code of the relation that always holds (the unconditional export of "put into").
constexpr int kAlways = 't';
// Code standing for any relation outside the table: it never holds.
constexpr int kNever = 0;

template<int Op>
inline bool
Holds(double x, double y)
{
    if constexpr (Op == '=') {
        return x == y;
    } else if constexpr (Op == '!') {
        return x != y;
    } else if constexpr (Op == '<') {
        return x < y;
    } else if constexpr (Op == '>') {
        return x > y;
    } else if constexpr (Op == 'g') {
        return x >= y;
    } else if constexpr (Op == 'l') {
        return x <= y;
    } else if constexpr (Op == kAlways) {
        return true;
    } else {
        return false;
    }
}

// Calls f with the comparison code as a compile-time constant; a code outside the table becomes
// the relation that never holds.
template<typename F>
decltype(auto)
DispatchCmp(int op, F &&f)
{
    switch (op) {
    case '=':
        return f(std::integral_constant<int, '='>{});
    case '!':
        return f(std::integral_constant<int, '!'>{});
    case '<':
        return f(std::integral_constant<int, '<'>{});
    case '>':
        return f(std::integral_constant<int, '>'>{});
    case 'g':
        return f(std::integral_constant<int, 'g'>{});
    case 'l':
        return f(std::integral_constant<int, 'l'>{});
    case kAlways:
        return f(std::integral_constant<int, kAlways>{});
    default:
        return f(std::integral_constant<int, kNever>{});
    }
}

template<typename T>
inline double
ToDouble(T v)
{
    return ElemTraits<T>::ToDouble(v);
}

// Elements tested together before the early exit: eight tests fold into one flag without a
// branch each, which keeps the walk at memory speed.
constexpr int64_t kGroup = 8;

// True when the relation holds between every element of the run and y; stops within a group
// of the first element that fails.
template<int Op, typename T>
bool
RunHoldsScalar(const T *p, int64_t n, double y)
{
    int64_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        bool ok = true;
        for (int64_t j = 0; j < kGroup; j++) {
            ok &= Holds<Op>(ToDouble(p[i + j]), y);
        }
        if (!ok) {
            return false;
        }
    }
    for (; i < n; i++) {
        if (!Holds<Op>(ToDouble(p[i]), y)) {
            return false;
        }
    }
    return true;
}

// True when the relation holds between every pair of a stretch, grouped as above.
template<int Op, typename A, typename B>
bool
RunHoldsPair(const A *a, const B *b, int64_t n)
{
    int64_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        bool ok = true;
        for (int64_t j = 0; j < kGroup; j++) {
            ok &= Holds<Op>(ToDouble(a[i + j]), ToDouble(b[i + j]));
        }
        if (!ok) {
            return false;
        }
    }
    for (; i < n; i++) {
        if (!Holds<Op>(ToDouble(a[i]), ToDouble(b[i]))) {
            return false;
        }
    }
    return true;
}

// Element strides of a tensor's indices, so that an element offset turns back into an index.
struct Strides
{
    int64_t s[MAX_TENSOR_ORDER] = {};

    explicit Strides(const Tensor *t)
    {
        int64_t stride = 1;
        for (int k = t->order - 1; k >= 0; k--) {
            s[k] = stride;
            stride *= t->dims[k];
        }
    }
    int IndexAt(const Tensor *t, int64_t offset, int k) const
    {
        return static_cast<int>((offset / s[k]) % t->dims[k]);
    }
};

// Writes an integer in decimal at out (at most 20 characters, no terminator) and returns the
// end. Written out here rather than taken from <charconv>, whose digit table would be exported
// from the library by some compilers.
char *
FormatInt(char *out, int64_t v)
{
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) {
        *out++ = '-';
    }
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

// Appends an integer as one list element.
void
AppendInt(Tcl_DString *ds, int64_t v)
{
    char buf[24];
    *FormatInt(buf, v) = '\0';
    Tcl_DStringAppendElement(ds, buf);
}

// Collects the selected coordinates of matching elements into a dynamic string that becomes
// the interpreter result.
class IndexLister
{
  public:
    IndexLister(const Tensor *t, const int *components, int count)
      : t_(t)
      , strides_(t)
      , components_(components)
      , count_(count)
    {
        Tcl_DStringInit(&ds_);
    }
    IndexLister(const IndexLister &) = delete;
    IndexLister &operator=(const IndexLister &) = delete;
    ~IndexLister() { Tcl_DStringFree(&ds_); }

    // Appends the coordinates of the element at this offset of the tensor's block.
    void Add(int64_t offset)
    {
        if (count_ == 1) {
            AppendInt(&ds_, strides_.IndexAt(t_, offset, components_[0]));
        } else if (count_ > 1) {
            Tcl_DStringStartSublist(&ds_);
            for (int i = 0; i < count_; i++) {
                AppendInt(&ds_, strides_.IndexAt(t_, offset, components_[i]));
            }
            Tcl_DStringEndSublist(&ds_);
        }
    }
    void SetResult(Tcl_Interp *interp) { Tcl_DStringResult(interp, &ds_); }

  private:
    const Tensor *t_;
    Strides strides_;
    const int *components_;
    int count_;
    Tcl_DString ds_;
};

bool
ComponentsInRange(const Tensor *t, const int *components, int count)
{
    for (int i = 0; i < count; i++) {
        if (components[i] < 0 || components[i] >= t->order) {
            return false;
        }
    }
    return true;
}

// The shape test of the two-section comparisons: both sections must reduce to the same shape.
int
CheckCmpShapes(Tcl_Interp *interp,
               const Tensor *t,
               const int *low,
               const int *high,
               const Tensor *other,
               const int *otherLow,
               const int *otherHigh)
{
    ReducedShape a = Reduce(t->order, low, high);
    ReducedShape b = Reduce(other->order, otherLow, otherHigh);
    if (a.order != b.order) {
        return Fail(interp,
                    "tensor section order (",
                    a.order,
                    ") does not match order of tensor being compared to (",
                    b.order,
                    ")");
    }
    for (int k = 0; k < a.order; k++) {
        if (a.dims[k] != b.dims[k]) {
            return Fail(interp,
                        "dimension of index ",
                        k,
                        " of tensor section (=",
                        a.dims[k],
                        ") is not equal to corresponding dimension of tensor section being "
                        "compared to (=",
                        b.dims[k],
                        ")");
        }
    }
    return TCL_OK;
}

// True when there is no element to visit: no block, or an empty section.
bool
NothingToVisit(const Tensor *t, const int *low, const int *high)
{
    return !t->data || SectionEmpty(t->order, low, high);
}

// Gives a mask record the byte type and a section's reduced shape, and allocates it.
int
AllocMask(Tcl_Interp *interp, Tensor *mask, const ReducedShape &shape)
{
    mask->type = TENSOR_BYTE;
    mask->order = shape.order;
    for (int k = 0; k < shape.order; k++) {
        mask->dims[k] = shape.dims[k];
    }
    mask->data = nullptr;
    return Ostrel_AllocData(interp, mask);
}

// Condition codes of "put into", in the order of their words, as comparison codes.
constexpr int kPutConditions[] = { kAlways, '=', '!', '>', 'g', '<', 'l' };

} // namespace

} // namespace ostrel

using namespace ostrel;

// ---------------------------------------------------------------------------------------------
// Comparisons and index searches.

extern "C" int
OstrelCmpScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, double value)
{
    bool all = true;
    if (!NothingToVisit(t, low, high)) {
        SectionWalker w(t, low, high);
        all = DispatchCmp(op, [&](auto opTag) {
            constexpr int Op = decltype(opTag)::value;
            return DispatchType(t->type, [&](auto tag) {
                using T = decltype(tag);
                const T *base = static_cast<const T *>(t->data);
                return WalkRuns(w, [&](int64_t offset, int64_t n) {
                    return RunHoldsScalar<Op>(base + offset, n, value);
                });
            });
        });
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(all));
    return TCL_OK;
}

extern "C" int
OstrelCmpTensor(Tcl_Interp *interp,
                Tensor *t,
                int *low,
                int *high,
                int op,
                Tensor *other,
                int *otherLow,
                int *otherHigh)
{
    if (CheckCmpShapes(interp, t, low, high, other, otherLow, otherHigh) != TCL_OK) {
        return TCL_ERROR;
    }
    bool all = true;
    if (!NothingToVisit(t, low, high) && other->data) {
        SectionWalker a(t, low, high);
        SectionWalker b(other, otherLow, otherHigh);
        all = DispatchCmp(op, [&](auto opTag) {
            constexpr int Op = decltype(opTag)::value;
            return DispatchPair(t->type, other->type, [&](auto aTag, auto bTag) {
                using A = decltype(aTag);
                using B = decltype(bTag);
                const A *aBase = static_cast<const A *>(t->data);
                const B *bBase = static_cast<const B *>(other->data);
                return WalkPair(a, b, [&](int64_t offA, int64_t offB, int64_t n) {
                    return RunHoldsPair<Op>(aBase + offA, bBase + offB, n);
                });
            });
        });
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(all));
    return TCL_OK;
}

extern "C" int
OstrelListIndicesScalar(Tcl_Interp *interp,
                        Tensor *t,
                        int *low,
                        int *high,
                        int *components,
                        int ncomponents,
                        int op,
                        double value)
{
    if (NothingToVisit(t, low, high)) {
        Tcl_SetObjResult(interp, Tcl_NewObj());
        return TCL_OK;
    }
    if (!ComponentsInRange(t, components, ncomponents)) {
        return Fail(interp, "tensor index component number out of range");
    }
    IndexLister lister(t, components, ncomponents);
    SectionWalker w(t, low, high);
    DispatchCmp(op, [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchType(t->type, [&](auto tag) {
            using T = decltype(tag);
            const T *base = static_cast<const T *>(t->data);
            WalkRuns(w, [&](int64_t offset, int64_t n) {
                const T *p = base + offset;
                for (int64_t i = 0; i < n; i++) {
                    if (Holds<Op>(ToDouble(p[i]), value)) {
                        lister.Add(offset + i);
                    }
                }
            });
        });
    });
    lister.SetResult(interp);
    return TCL_OK;
}

extern "C" int
OstrelListIndicesTensor(Tcl_Interp *interp,
                        Tensor *t,
                        int *low,
                        int *high,
                        int *components,
                        int ncomponents,
                        int op,
                        Tensor *other,
                        int *otherLow,
                        int *otherHigh)
{
    if (CheckCmpShapes(interp, t, low, high, other, otherLow, otherHigh) != TCL_OK) {
        return TCL_ERROR;
    }
    if (NothingToVisit(t, low, high) || !other->data) {
        Tcl_SetObjResult(interp, Tcl_NewObj());
        return TCL_OK;
    }
    if (!ComponentsInRange(t, components, ncomponents)) {
        return Fail(interp, "tensor index component number out of range");
    }
    IndexLister lister(t, components, ncomponents);
    SectionWalker a(t, low, high);
    SectionWalker b(other, otherLow, otherHigh);
    DispatchCmp(op, [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchPair(t->type, other->type, [&](auto aTag, auto bTag) {
            using A = decltype(aTag);
            using B = decltype(bTag);
            const A *aBase = static_cast<const A *>(t->data);
            const B *bBase = static_cast<const B *>(other->data);
            WalkPair(a, b, [&](int64_t offA, int64_t offB, int64_t n) {
                for (int64_t i = 0; i < n; i++) {
                    if (Holds<Op>(ToDouble(aBase[offA + i]), ToDouble(bBase[offB + i]))) {
                        lister.Add(offA + i);
                    }
                }
            });
        });
    });
    lister.SetResult(interp);
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// Minima and maxima.

extern "C" int
OstrelMinMax(Tcl_Interp *interp, Tensor *t, int *low, int *high, int indices)
{
    if (NothingToVisit(t, low, high)) {
        if (!indices) {
            Tcl_Obj *listPtr = Tcl_NewObj();
            Tcl_ListObjAppendElement(nullptr, listPtr, Tcl_NewDoubleObj(1.0));
            Tcl_ListObjAppendElement(nullptr, listPtr, Tcl_NewDoubleObj(0.0));
            Tcl_SetObjResult(interp, listPtr);
            return TCL_OK;
        }
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        for (int s = 0; s < 2; s++) {
            Tcl_DStringStartSublist(&ds);
            for (int k = 0; k < t->order; k++) {
                AppendInt(&ds, -1);
            }
            Tcl_DStringEndSublist(&ds);
        }
        Tcl_DStringResult(interp, &ds);
        return TCL_OK;
    }

    // Both extremes start at the first element; only strictly smaller or larger elements
    // replace them, so ties keep the earliest position and a NaN replaces nothing.
    SectionWalker w(t, low, high);
    int64_t minOff = w.Offset(), maxOff = w.Offset();
    DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        const T *base = static_cast<const T *>(t->data);
        T lo = base[minOff], hi = base[maxOff];
        WalkRuns(w, [&](int64_t offset, int64_t n) {
            const T *p = base + offset;
            for (int64_t i = 0; i < n; i++) {
                if (p[i] > hi) {
                    hi = p[i];
                    maxOff = offset + i;
                }
                if (p[i] < lo) {
                    lo = p[i];
                    minOff = offset + i;
                }
            }
        });
    });

    int esize = Ostrel_ElemSize(t->type);
    const char *base = static_cast<const char *>(t->data);
    if (!indices) {
        Tcl_Obj *listPtr = Tcl_NewObj();
        Tcl_ListObjAppendElement(
          nullptr, listPtr, Tcl_NewDoubleObj(Ostrel_GetElemValue(base + minOff * esize, t->type)));
        Tcl_ListObjAppendElement(
          nullptr, listPtr, Tcl_NewDoubleObj(Ostrel_GetElemValue(base + maxOff * esize, t->type)));
        Tcl_SetObjResult(interp, listPtr);
        return TCL_OK;
    }
    Strides strides(t);
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    for (int64_t offset : { minOff, maxOff }) {
        Tcl_DStringStartSublist(&ds);
        for (int k = 0; k < t->order; k++) {
            AppendInt(&ds, strides.IndexAt(t, offset, k));
        }
        Tcl_DStringEndSublist(&ds);
    }
    Tcl_DStringResult(interp, &ds);
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// Boolean masks.

extern "C" int
OstrelBoolScalar(Tcl_Interp *interp,
                 Tensor *t,
                 int *low,
                 int *high,
                 int op,
                 double value,
                 Tensor *mask)
{
    if (AllocMask(interp, mask, Reduce(t->order, low, high)) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!mask->data || !t->data) {
        return TCL_OK;
    }
    uint8_t *m = static_cast<uint8_t *>(mask->data);
    SectionWalker w(t, low, high);
    DispatchCmp(op, [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchType(t->type, [&](auto tag) {
            using T = decltype(tag);
            const T *base = static_cast<const T *>(t->data);
            WalkRuns(w, [&](int64_t offset, int64_t n) {
                const T *p = base + offset;
                for (int64_t i = 0; i < n; i++) {
                    m[i] = Holds<Op>(ToDouble(p[i]), value);
                }
                m += n;
            });
        });
    });
    return TCL_OK;
}

extern "C" int
OstrelBoolTensor(Tcl_Interp *interp,
                 Tensor *t,
                 int *low,
                 int *high,
                 Tensor *other,
                 int *otherLow,
                 int *otherHigh,
                 int op,
                 Tensor *mask)
{
    ReducedShape a = Reduce(t->order, low, high);
    ReducedShape b = Reduce(other->order, otherLow, otherHigh);
    mask->order = a.order;
    for (int k = 0; k < a.order; k++) {
        mask->dims[k] = a.dims[k];
    }
    bool same = a.order == b.order;
    for (int k = 0; same && k < a.order; k++) {
        same = a.dims[k] == b.dims[k];
    }
    if (!same) {
        mask->data = nullptr;
        return Fail(interp, "Tensors in \"boolean\" comparison must be the same size");
    }
    if (AllocMask(interp, mask, a) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!mask->data || !t->data || !other->data) {
        return TCL_OK;
    }
    uint8_t *m = static_cast<uint8_t *>(mask->data);
    SectionWalker wa(t, low, high);
    SectionWalker wb(other, otherLow, otherHigh);
    DispatchCmp(op, [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchPair(t->type, other->type, [&](auto aTag, auto bTag) {
            using A = decltype(aTag);
            using B = decltype(bTag);
            const A *aBase = static_cast<const A *>(t->data);
            const B *bBase = static_cast<const B *>(other->data);
            WalkPair(wa, wb, [&](int64_t offA, int64_t offB, int64_t n) {
                for (int64_t i = 0; i < n; i++) {
                    m[i] = Holds<Op>(ToDouble(aBase[offA + i]), ToDouble(bBase[offB + i]));
                }
                m += n;
            });
        });
    });
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// Export to array variables.
//
// The names and values of all chosen elements are built before the first variable is set: the
// traces that setting a variable fires may run scripts that change or delete the tensor, and
// the export must not read its block after that.

extern "C" void
OstrelPutIntoArray(Tcl_Interp *interp,
                   Tensor *t,
                   int *low,
                   int *high,
                   Tcl_Obj *arrayName,
                   int condition,
                   double value,
                   int *offsets)
{
    if (condition < 0 || condition >= static_cast<int>(std::size(kPutConditions))) {
        return;
    }
    if (NothingToVisit(t, low, high)) {
        return;
    }
    ObjRef pairs(Tcl_NewObj());
    Strides strides(t);
    int esize = Ostrel_ElemSize(t->type);
    SectionWalker w(t, low, high);
    DispatchCmp(kPutConditions[condition], [&](auto opTag) {
        constexpr int Op = decltype(opTag)::value;
        DispatchType(t->type, [&](auto tag) {
            using T = decltype(tag);
            const T *base = static_cast<const T *>(t->data);
            WalkRuns(w, [&](int64_t offset, int64_t n) {
                for (int64_t i = 0; i < n; i++) {
                    if (!Holds<Op>(ToDouble(base[offset + i]), value)) {
                        continue;
                    }
                    // Indices and offsets are added in 64 bits: an offset near the int range
                    // gives the exact sum, not a wrapped one.
                    char name[MAX_TENSOR_ORDER * 22];
                    char *out = name;
                    for (int k = 0; k < t->order; k++) {
                        if (k > 0) {
                            *out++ = ',';
                        }
                        int64_t v =
                          static_cast<int64_t>(strides.IndexAt(t, offset + i, k)) + offsets[k];
                        out = FormatInt(out, v);
                    }
                    Tcl_ListObjAppendElement(
                      nullptr, pairs.get(), Tcl_NewStringObj(name, static_cast<int>(out - name)));
                    Tcl_ListObjAppendElement(
                      nullptr,
                      pairs.get(),
                      Ostrel_GetElemObj(reinterpret_cast<const char *>(base) + (offset + i) * esize,
                                        t->type));
                }
            });
        });
    });

    int count;
    Tcl_Obj **items;
    Tcl_ListObjGetElements(nullptr, pairs.get(), &count, &items);
    for (int i = 0; i + 1 < count; i += 2) {
        // A refused element (a scalar variable of that name, a trace's veto) is skipped.
        Tcl_ObjSetVar2(interp, arrayName, items[i], items[i + 1], 0);
    }
}

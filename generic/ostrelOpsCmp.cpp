// ostrelOpsCmp.cpp --
//
//	Comparisons of a section with a number or with a section of another tensor, searches for the
//	positions where a comparison holds, minima and maxima, boolean masks and the export of
//	elements into array variables. Elements are compared as doubles under IEEE rules (a NaN on
//	either side fails every relation but "!="). The kernels are instantiated per element type,
//	or per pair of types for two sections, and walk the sections as contiguous runs. Whether a
//	relation holds over a large section is asked of its parts on the pool's threads
//	(ostrelOpsCut.hpp): the answer is the same whichever part finds the first failing element.

#include "ostrelOpsCut.hpp"

#include <atomic>

namespace ostrel {

namespace {

template<typename T>
inline double
ToDouble(T v)
{
    return ElemTraits<T>::ToDouble(v);
}

// A number compared with every element: reads like a run of elements that repeats it.
struct Repeat
{
    double value;
    double operator[](int64_t) const { return value; }
};

// The right-hand value at position i of a run: an element as a double, or the number.
template<typename B>
inline double
At(const B *b, int64_t i)
{
    return ToDouble(b[i]);
}
inline double
At(const Repeat &b, int64_t)
{
    return b.value;
}

// The right-hand side i positions further on.
template<typename B>
inline const B *
Skip(const B *b, int64_t i)
{
    return b + i;
}
inline const Repeat &
Skip(const Repeat &b, int64_t)
{
    return b;
}

// The right-hand side of a comparison: a number, or a section walked in step with the left.
// Visit walks the left section under a comparison code, calling
// kernel(opTag, a, b, offset, n) for each stretch of n elements: a the left's typed elements,
// b the right's (or a Repeat), offset the left's element offset. A kernel returning false
// stops the walk, which then returns false.
struct ScalarSide
{
    double value;

    bool Empty() const { return false; }
    template<typename K>
    bool Visit(int op, const Tensor *t, const int *low, const int *high, K &&kernel) const
    {
        SectionWalker w(t, low, high);
        Repeat y{ value };
        return DispatchCmp(op, [&](auto opTag) {
            return DispatchType(t->type, [&](auto tag) {
                using A = decltype(tag);
                const A *base = static_cast<const A *>(t->data);
                return WalkRuns(w, [&](int64_t offset, int64_t n) {
                    return kernel(opTag, base + offset, y, offset, n);
                });
            });
        });
    }
    // Visit over the part of the left section holding the rows r0 .. r1-1 of its cut.
    template<typename K>
    bool VisitPart(int op,
                   const Tensor *t,
                   const int *low,
                   const int *high,
                   const Cut &cut,
                   int64_t r0,
                   int64_t r1,
                   K &&kernel) const
    {
        PartBounds part(t->order, low, high, cut, r0, r1);
        return Visit(op, t, part.low, part.high, kernel);
    }
};

struct SectionSide
{
    const Tensor *t;
    const int *low;
    const int *high;

    bool Empty() const { return !t->data; }
    template<typename K>
    bool Visit(int op, const Tensor *a, const int *aLow, const int *aHigh, K &&kernel) const
    {
        SectionWalker wa(a, aLow, aHigh);
        SectionWalker wb(t, low, high);
        return DispatchCmp(op, [&](auto opTag) {
            return DispatchPair(a->type, t->type, [&](auto aTag, auto bTag) {
                using A = decltype(aTag);
                using B = decltype(bTag);
                const A *aBase = static_cast<const A *>(a->data);
                const B *bBase = static_cast<const B *>(t->data);
                return WalkPair(wa, wb, [&](int64_t offA, int64_t offB, int64_t n) {
                    return kernel(opTag, aBase + offA, bBase + offB, offA, n);
                });
            });
        });
    }
    // Visit over the part of both sections holding the rows r0 .. r1-1 of their cuts.
    template<typename K>
    bool VisitPart(int op,
                   const Tensor *a,
                   const int *aLow,
                   const int *aHigh,
                   const Cut &cut,
                   int64_t r0,
                   int64_t r1,
                   K &&kernel) const
    {
        PartBounds aPart(a->order, aLow, aHigh, cut, r0, r1);
        PartBounds bPart(t->order, low, high, Cut(t->order, low, high), r0, r1);
        SectionSide side{ t, bPart.low, bPart.high };
        return side.Visit(op, a, aPart.low, aPart.high, kernel);
    }
};

// Elements tested together before the early exit: eight tests fold into one flag without a
// branch each, which keeps the walk at memory speed.
constexpr int64_t kGroup = 8;

// True when the relation holds between every pair of a stretch; stops within a group of the
// first pair that fails.
template<int Op, typename A, typename B>
bool
RunHolds(const A *a, const B &b, int64_t n)
{
    int64_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        bool ok = true;
        for (int64_t j = 0; j < kGroup; j++) {
            ok &= Holds<Op>(ToDouble(a[i + j]), At(b, i + j));
        }
        if (!ok) {
            return false;
        }
    }
    for (; i < n; i++) {
        if (!Holds<Op>(ToDouble(a[i]), At(b, i))) {
            return false;
        }
    }
    return true;
}

// Element strides of a tensor's indices, so that an element offset turns back into an index.
struct Strides
{
    int64_t s[MAX_TENSOR_ORDER] = {};

    explicit Strides(const Tensor *t) { RowMajorStrides(t->order, t->dims, s); }
    int IndexAt(const Tensor *t, int64_t offset, int k) const
    {
        return static_cast<int>((offset / s[k]) % t->dims[k]);
    }
};

// Collects the selected coordinates of matching elements as the text of a list.
class IndexLister
{
  public:
    IndexLister(const Tensor *t, const int *components, int count)
      : t_(t)
      , strides_(t)
      , components_(components)
      , count_(count)
    {
    }

    // Appends the coordinates of the element at this offset of the tensor's block.
    void Add(int64_t offset)
    {
        if (count_ == 1) {
            text_.Int(strides_.IndexAt(t_, offset, components_[0]));
        } else if (count_ > 1) {
            text_.StartSublist();
            for (int i = 0; i < count_; i++) {
                text_.Int(strides_.IndexAt(t_, offset, components_[i]));
            }
            text_.EndSublist();
        }
    }
    int SetResult(Tcl_Interp *interp) { return text_.SetResult(interp); }

    // The longest text one match can add, for a quick bound on the whole list.
    int64_t MaxPerMatch() const
    {
        int64_t n = count_ > 1 ? 3 : 1;
        for (int i = 0; i < count_; i++) {
            n += DecimalDigits(t_->dims[components_[i]]) + 1;
        }
        return n;
    }
    // The length a match at this offset adds after `matches` earlier ones. A component listed
    // many times is counted through its multiplicity, so the cost is one step per index.
    int64_t LengthAt(int64_t offset, int64_t matches, const int64_t *times) const
    {
        if (count_ == 0) {
            return 0;
        }
        int64_t n = (matches > 0 ? 1 : 0) + (count_ > 1 ? 2 : 0) + (count_ - 1);
        for (int k = 0; k < t_->order; k++) {
            if (times[k]) {
                n += times[k] * DecimalDigits(strides_.IndexAt(t_, offset, k));
            }
        }
        return n;
    }

  private:
    const Tensor *t_;
    Strides strides_;
    const int *components_;
    int count_;
    ListText text_;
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
    static constexpr ShapeWords kWords = {
        "tensor section order (",
        ") does not match order of tensor being compared to (",
        " of tensor section (=",
        ") is not equal to corresponding dimension of tensor section being compared to (=",
    };
    return CheckSameShape(interp, a, b, kWords);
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

// Whether the relation holds for every element; sets the boolean result.
template<typename Side>
int
CmpAll(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, const Side &rhs)
{
    bool all = true;
    if (!NothingToVisit(t, low, high) && !rhs.Empty()) {
        // A part stops at its first failing stretch, and the others within kCheckEvery elements
        // once one has failed.
        constexpr int64_t kCheckEvery = 1 << 14;
        std::atomic<bool> failed{ false };
        auto holds = [&](auto opTag, const auto *a, const auto &b, int64_t, int64_t n) {
            for (int64_t i = 0; i < n; i += kCheckEvery) {
                int64_t m = n - i < kCheckEvery ? n - i : kCheckEvery;
                if (failed.load(std::memory_order_relaxed) ||
                    !RunHolds<decltype(opTag)::value>(a + i, Skip(b, i), m)) {
                    return false;
                }
            }
            return true;
        };
        const Cut cut(t->order, low, high);
        InParts(true, cut, [&](int64_t r0, int64_t r1) {
            if (!rhs.VisitPart(op, t, low, high, cut, r0, r1, holds)) {
                failed.store(true, std::memory_order_relaxed);
            }
        });
        all = !failed.load();
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(all));
    return TCL_OK;
}

// What to do with each matching element, called through a pointer: the typed kernels of a
// search are instantiated once for all its uses, and the call comes once per match only.
class MatchSink
{
  public:
    template<typename F>
    explicit MatchSink(F &f)
      : context_(&f)
      , call_([](void *context, int64_t offset) { (*static_cast<F *>(context))(offset); })
    {
    }
    void operator()(int64_t offset) const { call_(context_, offset); }

  private:
    void *context_;
    void (*call_)(void *context, int64_t offset);
};

// Calls sink(offset) for the left offset of every pair where the relation holds, in walk order.
template<typename Side>
void
ForEachMatch(int op,
             const Tensor *t,
             const int *low,
             const int *high,
             const Side &rhs,
             MatchSink sink)
{
    rhs.Visit(
      op, t, low, high, [&](auto opTag, const auto *a, const auto &b, int64_t offset, int64_t n) {
          constexpr int Op = decltype(opTag)::value;
          for (int64_t i = 0; i < n; i++) {
              if (Holds<Op>(ToDouble(a[i]), At(b, i))) {
                  sink(offset + i);
              }
          }
      });
}

// The positions where the relation holds, as a list of the chosen components. A list whose
// text could pass the string limit is measured before it is built.
template<typename Side>
int
ListIndices(Tcl_Interp *interp,
            Tensor *t,
            int *low,
            int *high,
            int *components,
            int ncomponents,
            int op,
            const Side &rhs)
{
    if (NothingToVisit(t, low, high) || rhs.Empty()) {
        Tcl_SetObjResult(interp, Tcl_NewObj());
        return TCL_OK;
    }
    if (!ComponentsInRange(t, components, ncomponents)) {
        Fail(interp, "tensor index component number out of range");
        return Explain(interp,
                       "a component list names indices 0 ",
                       kEllipsis,
                       " ",
                       t->order - 1,
                       " of the tensor");
    }
    IndexLister lister(t, components, ncomponents);
    SectionWalker sizer(t, low, high);
    // The text grows to at most twice its length and is then copied into the result; a large
    // bound is replaced by the measured length before either limit refuses the list.
    constexpr int64_t kTextCopies = 3;
    int64_t bound;
    bool overflow = __builtin_mul_overflow(sizer.Count(), lister.MaxPerMatch(), &bound);
    if (overflow || bound > kMaxStringLength ||
        CheckResultMemory(interp, kTextCopies * bound) != TCL_OK) {
        int64_t times[MAX_TENSOR_ORDER] = {};
        for (int i = 0; i < ncomponents; i++) {
            times[components[i]]++;
        }
        int64_t length = 0, matches = 0;
        auto measure = [&](int64_t offset) {
            if (length <= kMaxStringLength) {
                length += lister.LengthAt(offset, matches++, times);
            }
        };
        ForEachMatch(op, t, low, high, rhs, MatchSink(measure));
        if (length > kMaxStringLength) {
            return Fail(interp, kResultTooLarge);
        }
        if (CheckResultMemory(interp, kTextCopies * length) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    auto add = [&](int64_t offset) { lister.Add(offset); };
    ForEachMatch(op, t, low, high, rhs, MatchSink(add));
    return lister.SetResult(interp);
}

// A byte mask of the left section's reduced shape: 1 where the relation holds.
template<typename Side>
int
BoolMask(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, const Side &rhs, Tensor *mask)
{
    if (AllocMask(interp, mask, Reduce(t->order, low, high)) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!mask->data || !t->data || rhs.Empty()) {
        return TCL_OK;
    }
    uint8_t *m = static_cast<uint8_t *>(mask->data);
    rhs.Visit(op, t, low, high, [&](auto opTag, const auto *a, const auto &b, int64_t, int64_t n) {
        constexpr int Op = decltype(opTag)::value;
        for (int64_t i = 0; i < n; i++) {
            m[i] = Holds<Op>(ToDouble(a[i]), At(b, i));
        }
        m += n;
    });
    return TCL_OK;
}

} // namespace

} // namespace ostrel

using namespace ostrel;

// ---------------------------------------------------------------------------------------------
// Comparisons and index searches.

extern "C" int
OstrelCmpScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, double value)
{
    return CmpAll(interp, t, low, high, op, ScalarSide{ value });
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
    return CmpAll(interp, t, low, high, op, SectionSide{ other, otherLow, otherHigh });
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
    return ListIndices(interp, t, low, high, components, ncomponents, op, ScalarSide{ value });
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
    return ListIndices(
      interp, t, low, high, components, ncomponents, op, SectionSide{ other, otherLow, otherHigh });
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
        ListText text;
        for (int s = 0; s < 2; s++) {
            text.StartSublist();
            for (int k = 0; k < t->order; k++) {
                text.Int(-1);
            }
            text.EndSublist();
        }
        return text.SetResult(interp);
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
    ListText text;
    for (int64_t offset : { minOff, maxOff }) {
        text.StartSublist();
        for (int k = 0; k < t->order; k++) {
            text.Int(strides.IndexAt(t, offset, k));
        }
        text.EndSublist();
    }
    return text.SetResult(interp);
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
    return BoolMask(interp, t, low, high, op, ScalarSide{ value }, mask);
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
    mask->order = a.order;
    for (int k = 0; k < a.order; k++) {
        mask->dims[k] = a.dims[k];
    }
    ReducedShape b = Reduce(other->order, otherLow, otherHigh);
    ShapeMatch match = MatchShapes(a, b);
    if (!match.same) {
        mask->data = nullptr;
        Fail(interp, "Tensors in \"boolean\" comparison must be the same size");
        return ExplainShapes(interp, a, b, match.orders ? -1 : match.index);
    }
    return BoolMask(interp, t, low, high, op, SectionSide{ other, otherLow, otherHigh }, mask);
}

namespace ostrel {

int
PutIntoArray(Tcl_Interp *interp,
             Tensor *t,
             int *low,
             int *high,
             Tcl_Obj *arrayName,
             int condition,
             double value,
             int *offsets)
{
    if (condition < 0 || condition >= kPutConditionCount) {
        return TCL_OK;
    }
    if (NothingToVisit(t, low, high)) {
        return TCL_OK;
    }
    int op = kPutConditions[condition].code;
    ScalarSide rhs{ value };
    // The section's size bounds the matches; they are counted when the bound is not enough.
    int64_t matches = SectionWalker(t, low, high).Count();
    bool counted = op == kAlways;
    auto countMatches = [&] {
        matches = 0;
        auto count = [&](int64_t) { matches++; };
        ForEachMatch(op, t, low, high, rhs, MatchSink(count));
        counted = true;
    };
    // Names and values alternate in one list, which must stay within the list limit.
    if (matches > kMaxListLength / 2 && !counted) {
        countMatches();
    }
    if (matches > kMaxListLength / 2) {
        return Fail(interp, kResultTooLarge);
    }
    // Each match makes a name and a value, two places in the list as it grows, and an array
    // element: a variable in a hash entry and its share of the bucket array.
    int64_t nameLength = 0;
    for (int k = 0; k < t->order; k++) {
        nameLength += DecimalDigits(std::abs(static_cast<int64_t>(offsets[k])) + t->dims[k]) + 2;
    }
    constexpr int64_t kListPlaces = 4 * sizeof(Tcl_Obj *), kElement = 128 + 16;
    int64_t perMatch = 2 * kObjBytes + StringBytes(nameLength) + kListPlaces + kElement;
    if (CheckResultMemory(interp, matches * perMatch) != TCL_OK) {
        if (counted) {
            return TCL_ERROR;
        }
        countMatches();
        if (CheckResultMemory(interp, matches * perMatch) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    ObjRef pairs(Tcl_NewObj());
    Strides strides(t);
    int esize = Ostrel_ElemSize(t->type);
    const char *base = static_cast<const char *>(t->data);
    auto exportOne = [&](int64_t offset) {
        // Indices and offsets are added in 64 bits: an offset near the int range gives the
        // exact sum, not a wrapped one.
        char name[MAX_TENSOR_ORDER * 22];
        char *out = name;
        for (int k = 0; k < t->order; k++) {
            if (k > 0) {
                *out++ = ',';
            }
            out = FormatInt(out, static_cast<int64_t>(strides.IndexAt(t, offset, k)) + offsets[k]);
        }
        Tcl_ListObjAppendElement(
          nullptr, pairs.get(), Tcl_NewStringObj(name, static_cast<int>(out - name)));
        Tcl_ListObjAppendElement(
          nullptr, pairs.get(), Ostrel_GetElemObj(base + offset * esize, t->type));
    };
    ForEachMatch(op, t, low, high, rhs, MatchSink(exportOne));

    int count;
    Tcl_Obj **items;
    Tcl_ListObjGetElements(nullptr, pairs.get(), &count, &items);
    for (int i = 0; i + 1 < count; i += 2) {
        // A refused element (a scalar variable of that name, a trace's veto) is skipped.
        Tcl_ObjSetVar2(interp, arrayName, items[i], items[i + 1], 0);
    }
    return TCL_OK;
}

} // namespace ostrel

// A condition number outside the table exports nothing; an export too large to list leaves
// its message in the interpreter and sets no variable.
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
    PutIntoArray(interp, t, low, high, arrayName, condition, value, offsets);
}

// ostrelOpsCmp.cpp --
//
//	Comparisons of a section with a number or with a section of another tensor, searches for the
//	positions where a comparison holds and counts of them, histograms of byte and short
//	sections, minima and maxima, boolean masks and the export of elements into array variables.
//	Elements are compared as doubles under IEEE rules (a NaN on either side fails every relation
//	but "!="). The walks are written once over strided runs and call the run loops of the
//	relation and the types through their tables (ostrelOpsKernels.hpp); searches and exports
//	take the mask loop a buffer at a time. Whether a relation holds over a large section, and
//	how often, is asked of its parts on the pool's threads (ostrelOpsCut.hpp): the answer is the
//	same whichever part finds the first failing element, and counts add in any order.

#include "ostrelHooks.hpp"
#include "ostrelOpsCut.hpp"
#include "ostrelOpsKernelsFast.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"
#include "ostrelWalk.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ostrel {

namespace {

// The right-hand side of a comparison: a number (no tensor), or a section walked in step with
// the left. A number reads as a run of one double with the step 0.
struct Side
{
    const Tensor *t = nullptr;
    const int *low = nullptr;
    const int *high = nullptr;
    double value = 0.0;

    bool Empty() const { return t && !t->data; }
    int Type() const { return t ? TypeRow(t->type) : TENSOR_DOUBLE; }
};

Side
ScalarSide(double value)
{
    Side side;
    side.value = value;
    return side;
}

Side
SectionSide(const Tensor *t, const int *low, const int *high)
{
    Side side;
    side.t = t;
    side.low = low;
    side.high = high;
    return side;
}

// Walks the left section and the right side in step, calling f(offset, sa, b, sb, n) for each
// stretch of n pairs: the left's elements from element offset `offset` with the step sa, the
// right's from b with the step sb. A callback returning false stops the walk, which then
// returns false.
template<typename F>
bool
VisitStretches(const Tensor *a, const int *aLow, const int *aHigh, const Side &rhs, F &&f)
{
    StridedWalker wa(a, aLow, aHigh);
    if (!rhs.t) {
        const double *y = &rhs.value;
        return WalkStrided(
          wa, [&](int64_t off, int64_t sa, int64_t n) { return f(off, sa, y, int64_t(0), n); });
    }
    if (wa.Empty()) {
        return true;
    }
    StridedWalker wb(rhs.t, rhs.low, rhs.high);
    const void *bBase = rhs.t->data;
    int bType = rhs.Type();
    return WalkStridedPair(
      wa, wb, [&](int64_t offA, int64_t sa, int64_t offB, int64_t sb, int64_t n) {
          return f(offA, sa, ElemAt(bBase, bType, offB), sb, n);
      });
}

// As VisitStretches over the part of both sections holding the rows r0 .. r1-1 of their cuts.
template<typename F>
bool
VisitPart(const Tensor *a,
          const int *aLow,
          const int *aHigh,
          const Side &rhs,
          const Cut &cut,
          int64_t r0,
          int64_t r1,
          F &&f)
{
    PartBounds aPart(a->order, aLow, aHigh, cut, r0, r1);
    if (!rhs.t) {
        return VisitStretches(a, aPart.low, aPart.high, rhs, f);
    }
    PartBounds bPart(rhs.t->order, rhs.low, rhs.high, Cut(rhs.t->order, rhs.low, rhs.high), r0, r1);
    return VisitStretches(a, aPart.low, aPart.high, SectionSide(rhs.t, bPart.low, bPart.high), f);
}

// The right side i steps further on.
inline const void *
Advance(const void *b, int type, int64_t sb, int64_t i)
{
    return ElemAt(b, type, i * sb);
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
int
CmpAll(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, const Side &rhs)
{
    bool all = true;
    if (!NothingToVisit(t, low, high) && !rhs.Empty()) {
        int aType = TypeRow(t->type), bType = rhs.Type();
        const CmpRuns runs(op, aType, bType);
        // A part stops at its first failing stretch, and the others within kCheckEvery elements
        // once one has failed.
        constexpr int64_t kCheckEvery = 1 << 14;
        std::atomic<bool> failed{ false };
        auto holds = [&](int64_t off, int64_t sa, const void *b, int64_t sb, int64_t n) {
            for (int64_t i = 0; i < n; i += kCheckEvery) {
                int64_t m = n - i < kCheckEvery ? n - i : kCheckEvery;
                if (failed.load(std::memory_order_relaxed) ||
                    !runs.All(
                      ElemAt(t->data, aType, off + i * sa), sa, Advance(b, bType, sb, i), sb, m)) {
                    return false;
                }
            }
            return true;
        };
        const Cut cut(t->order, low, high);
        InParts(true, cut, [&](int64_t r0, int64_t r1) {
            if (!VisitPart(t, low, high, rhs, cut, r0, r1, holds)) {
                failed.store(true, std::memory_order_relaxed);
            }
        });
        all = !failed.load();
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(all));
    return TCL_OK;
}

// The number of elements (pairs) where the relation holds, as a wide integer result. A large
// section is counted in parts on the pool's threads and the parts' counts added.
int
CountWhere(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, const Side &rhs)
{
    std::atomic<int64_t> total{ 0 };
    if (!NothingToVisit(t, low, high) && !rhs.Empty()) {
        int aType = TypeRow(t->type), bType = rhs.Type();
        const CmpRuns runs(op, aType, bType);
        const Cut cut(t->order, low, high);
        InParts(true, cut, [&](int64_t r0, int64_t r1) {
            int64_t count = 0;
            VisitPart(t,
                      low,
                      high,
                      rhs,
                      cut,
                      r0,
                      r1,
                      [&](int64_t off, int64_t sa, const void *b, int64_t sb, int64_t n) {
                          count += runs.Count(ElemAt(t->data, aType, off), sa, b, sb, n);
                      });
            total.fetch_add(count, std::memory_order_relaxed);
        });
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(total.load())));
    return TCL_OK;
}

// Calls sink(offset) for the left offset of every pair where the relation holds, in walk order.
void
ForEachMatch(int op,
             const Tensor *t,
             const int *low,
             const int *high,
             const Side &rhs,
             MatchSink sink)
{
    int aType = TypeRow(t->type), bType = rhs.Type();
    const CmpRuns runs(op, aType, bType);
    VisitStretches(
      t, low, high, rhs, [&](int64_t off, int64_t sa, const void *b, int64_t sb, int64_t n) {
          runs.Match(ElemAt(t->data, aType, off), sa, b, sb, n, off, sink);
      });
}

// The positions where the relation holds, as a list of the chosen components. A list whose
// text could pass the string limit is measured before it is built.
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
        Fail(interp, kIndex, "tensor index component number out of range");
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
            return Fail(interp, kShape, kResultTooLarge);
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
int
BoolMask(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, const Side &rhs, Tensor *mask)
{
    if (AllocMask(interp, mask, Reduce(t->order, low, high)) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!mask->data || !t->data || rhs.Empty()) {
        return TCL_OK;
    }
    int aType = TypeRow(t->type), bType = rhs.Type();
    const CmpRuns runs(op, aType, bType);
    uint8_t *m = static_cast<uint8_t *>(mask->data);
    VisitStretches(
      t, low, high, rhs, [&](int64_t off, int64_t sa, const void *b, int64_t sb, int64_t n) {
          runs.Mask(ElemAt(t->data, aType, off), sa, b, sb, n, m);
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
    return CmpAll(interp, t, low, high, op, ScalarSide(value));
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
    return CmpAll(interp, t, low, high, op, SectionSide(other, otherLow, otherHigh));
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
    return ListIndices(interp, t, low, high, components, ncomponents, op, ScalarSide(value));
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
      interp, t, low, high, components, ncomponents, op, SectionSide(other, otherLow, otherHigh));
}

// ---------------------------------------------------------------------------------------------
// Counts.

extern "C" int
OstrelCountScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op, double value)
{
    return CountWhere(interp, t, low, high, op, ScalarSide(value));
}

extern "C" int
OstrelCountTensor(Tcl_Interp *interp,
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
    return CountWhere(interp, t, low, high, op, SectionSide(other, otherLow, otherHigh));
}

// One pass over the section into a table of counts by value, then the table as a list of wide
// integers. The byte table lives on the stack; the short one is allocated.
extern "C" int
OstrelHistogram(Tcl_Interp *interp, Tensor *t, int *low, int *high)
{
    int type = TypeRow(t->type);
    HistogramRunFn run = kHistogramRuns[type];
    if (!run) {
        Fail(interp,
             kType,
             "histogram takes a byte or short tensor, not a tensor of type \"",
             kTypeFacts[type].name,
             "\"");
        return Explain(interp,
                       "a histogram counts the values 0 ",
                       kEllipsis,
                       " 255 of a byte tensor or 0 ",
                       kEllipsis,
                       " 65535 of a short one; ostrel::create -type converts a copy");
    }
    const int values = 1 << kTypeFacts[type].bits;
    int64_t onStack[256];
    TclBlock<int64_t> allocated;
    int64_t *counts = onStack;
    if (values > 256) {
        allocated = AttemptBlock<int64_t>(values);
        if (!allocated) {
            return Fail(interp, kNoMem, kNoMemory);
        }
        counts = allocated.get();
    }
    if (CheckResultMemory(interp, values * kObjBytes + ListRepBytes(values)) != TCL_OK) {
        return TCL_ERROR;
    }
    std::fill(counts, counts + values, int64_t(0));
    StridedWalker w(t, low, high);
    WalkStrided(w, [&](int64_t off, int64_t sa, int64_t n) {
        run(ElemAt(t->data, type, off), sa, n, counts);
    });
    // Most counts of a short image are small, zero above all: one object serves every
    // occurrence of a small count, as lrepeat shares its element, so the list costs little more
    // than its own array.
    constexpr int64_t kSharedCounts = 1024;
    Tcl_Obj *shared[kSharedCounts] = {};
    Tcl_Obj *listPtr = Tcl_NewListObj(0, nullptr);
    for (int v = 0; v < values; v++) {
        int64_t c = counts[v];
        Tcl_Obj *countPtr;
        if (c < kSharedCounts) {
            if (!shared[c]) {
                shared[c] = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(c));
            }
            countPtr = shared[c];
        } else {
            countPtr = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(c));
        }
        Tcl_ListObjAppendElement(nullptr, listPtr, countPtr);
    }
    Tcl_SetObjResult(interp, listPtr);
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
    int type = TypeRow(t->type);
    StridedWalker w(t, low, high);
    double first = Ostrel_GetElemValue(ElemAt(t->data, type, w.Offset()), type);
    Extremes e{ first, first, w.Offset(), w.Offset() };
    MinMaxRunFn run = type == TENSOR_DOUBLE ? ElemColumn().minMax : kMinMaxBlockRuns[type];
    WalkStrided(w, [&](int64_t off, int64_t sa, int64_t n) {
        run(ElemAt(t->data, type, off), sa, n, off, e);
    });
    int64_t minOff = e.loAt, maxOff = e.hiAt;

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
    return BoolMask(interp, t, low, high, op, ScalarSide(value), mask);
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
        Fail(interp, kShape, "Tensors in \"boolean\" comparison must be the same size");
        return ExplainShapes(interp, a, b, match.orders ? -1 : match.index);
    }
    return BoolMask(interp, t, low, high, op, SectionSide(other, otherLow, otherHigh), mask);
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
    Side rhs = ScalarSide(value);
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
        return Fail(interp, kShape, kResultTooLarge);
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

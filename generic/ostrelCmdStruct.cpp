// ostrelCmdStruct.cpp --
//
//	The tensor command's structural subcommands: flipindices, permuteindices, reshape, swap,
//	permute, delete and insert. They stand right after the tensor's name and take no
//	cross-section, so each reads its words from w1 on. Everything here reads words and reports
//	argument errors before the one call that changes the tensor; the element moves live in the
//	operations files.

#include "ostrelHooks.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>

namespace ostrel {

namespace {

// Dimension names, in table order: the first two name dimension 0, the others dimension 1.
const char *const kDimensionNames[] = {
    "row", "rows", "col", "cols", "column", "columns", nullptr
};

// Reads a dimension number: an integer in 0 .. 15, or a dimension name. Leaves "Dimension number
// out of range" or the interpreter's lookup message on failure.
int
ReadDimension(Tcl_Interp *interp, Tcl_Obj *wordPtr, int *dim)
{
    if (Tcl_GetIntFromObj(nullptr, wordPtr, dim) == TCL_OK) {
        if (*dim < 0 || *dim >= MAX_TENSOR_ORDER) {
            Fail(interp, kIndex, "Dimension number out of range");
            return Explain(interp,
                           "dimension ",
                           *dim,
                           " names no index; a tensor's indices are 0 ",
                           kEllipsis,
                           " ",
                           MAX_TENSOR_ORDER - 1);
        }
        return TCL_OK;
    }
    int which;
    if (Tcl_GetIndexFromObjStruct(
          interp, wordPtr, kDimensionNames, sizeof(char *), "dimension name", TCL_EXACT, &which) !=
        TCL_OK) {
        return ExplainWord(interp, "dimension name", wordPtr, TableOf(kDimensionNames));
    }
    *dim = which < 2 ? 0 : 1;
    return TCL_OK;
}

// Reads a dimension number that must also be an index of the tensor: a larger one names an
// extent the tensor does not have.
int
ReadTensorDimension(Tcl_Interp *interp, const Tensor *t, Tcl_Obj *wordPtr, int *dim)
{
    if (ReadDimension(interp, wordPtr, dim) != TCL_OK) {
        return TCL_ERROR;
    }
    if (*dim >= t->order) {
        Fail(interp, kIndex, "Dimension number out of range");
        return ExplainDimension(interp, *dim, t->order);
    }
    return TCL_OK;
}

// Reads a list of positions along an index whose last position is `last`: the elements of the
// order-one tensor the word names, each truncated toward zero (a value beyond the integers reads
// as the most negative one), or else a list of positions (integers or index forms, see
// GetPosition). A tensor name wins over reading the word as a list. A position of an index form
// that lies beyond the integers is refused as it is read.
int
ReadIndexList(Tcl_Interp *interp, Tcl_Obj *wordPtr, int64_t last, TclBlock<int> *list, int *count)
{
    if (const Tensor *named = Ostrel_Lookup(interp, Tcl_GetString(wordPtr))) {
        if (named->order != 1) {
            Fail(interp, kShape, "index list must be order-one tensor");
            return Explain(interp, "the tensor ", Quoted(wordPtr), " has order ", named->order);
        }
        int n = named->dims[0];
        *list = AttemptBlock<int>(n);
        if (!*list) {
            return Fail(interp, kNoMem, "out of storage");
        }
        int *out = list->get();
        DispatchType(named->type, [&](auto tag) {
            using T = decltype(tag);
            const T *elem = static_cast<const T *>(named->data);
            for (int i = 0; i < n; i++) {
                out[i] = ElemTraits<int32_t>::FromDouble(ElemTraits<T>::ToDouble(elem[i]));
            }
        });
        *count = n;
        return TCL_OK;
    }
    int n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, wordPtr, &n, &items) != TCL_OK) {
        return Explain(interp, "the list ", Quoted(wordPtr), " is not a well-formed list");
    }
    *list = AttemptBlock<int>(n);
    if (!*list) {
        return Fail(interp, kNoMem, "out of storage");
    }
    for (int i = 0; i < n; i++) {
        int64_t pos;
        if (GetPosition(interp, items[i], last, &pos) != TCL_OK) {
            return Explain(interp,
                           "item ",
                           i,
                           " of the list, ",
                           Quoted(items[i]),
                           ", is no position: a position is an integer, end, end-N, end+N, M+N "
                           "or M-N");
        }
        if (pos < INT32_MIN || pos > INT32_MAX) {
            Fail(interp, kIndex, "Index ", items[i], " at position ", i, " is out of range");
            return Explain(interp, "item ", i, " of the list is ", pos, ", beyond the integers");
        }
        (*list)[i] = static_cast<int>(pos);
    }
    *count = n;
    return TCL_OK;
}

// Checks that the values of a list of positions along index dim are distinct and lie in 0 ..
// max, reporting the first position, in list order, that holds a value out of range or one
// seen before. The check sorts the values rather than keeping a flag per possible value, so its
// memory follows the list's length, not the extent.
int
CheckIndexSet(Tcl_Interp *interp, const int *list, int count, int64_t max, int dim)
{
    TclBlock<int64_t> keys = AttemptBlock<int64_t>(count);
    if (!keys) {
        return Fail(interp, kNoMem, "out of storage");
    }
    // Value and position of each entry before the first one out of range; after sorting, an
    // entry whose value equals its predecessor's comes later in the list and is a duplicate.
    int bad = count, n = 0;
    for (int i = 0; i < count; i++) {
        if (list[i] < 0 || list[i] > max) {
            bad = i;
            break;
        }
        keys[n++] = (static_cast<int64_t>(list[i]) << 32) | i;
    }
    std::sort(keys.get(), keys.get() + n);
    for (int i = 1; i < n; i++) {
        if ((keys[i] >> 32) == (keys[i - 1] >> 32)) {
            bad = std::min(bad, static_cast<int>(keys[i] & 0xffffffff));
        }
    }
    if (bad == count) {
        return TCL_OK;
    }
    int v = list[bad];
    bool outside = v < 0 || v > max;
    Fail(interp,
         kIndex,
         "Index ",
         v,
         " at position ",
         bad,
         outside ? " is out of range" : " is a duplicate");
    if (!outside) {
        int first = 0;
        while (list[first] != v) {
            first++;
        }
        return Explain(interp,
                       "item ",
                       bad,
                       " of the list repeats ",
                       v,
                       ", which item ",
                       first,
                       " holds already");
    }
    if (max < 0) {
        return Explain(
          interp, "item ", bad, " of the list is ", v, "; index ", dim, " has extent 0");
    }
    return Explain(interp,
                   "item ",
                   bad,
                   " of the list is ",
                   v,
                   "; along index ",
                   dim,
                   " it must lie in 0 ",
                   kEllipsis,
                   " ",
                   max);
}

// The two index-reordering subcommands: one list of at most 16 index numbers.
int
IndexListCmd(Tcl_Interp *interp,
             Tensor *t,
             int objc,
             Tcl_Obj *const objv[],
             const char *word,
             int (*operation)(Tcl_Interp *, Tensor *, int *, int))
{
    if (objc != 3) {
        Fail(interp, kArgs, "tensor ", word, " command must be followed by exactly one argument");
        return ExplainExtraWords(interp, objv[1], objc, objv, 2, 1);
    }
    int count, list[MAX_TENSOR_ORDER];
    if (OstrelGetDims(interp, objv[2], &count, list) != TCL_OK) {
        return TCL_ERROR;
    }
    return operation(interp, t, list, count) == TCL_OK ? TCL_OK : TCL_ERROR;
}

// The dimension number and index list of swap, permute and delete, read in that order.
struct SliceArgs
{
    int dim = 0;
    int count = 0;
    TclBlock<int> list;
};

int
ReadSliceArgs(Tcl_Interp *interp,
              Tensor *t,
              int objc,
              Tcl_Obj *const objv[],
              const char *usage,
              SliceArgs *args)
{
    if (objc != 4) {
        Fail(interp, kArgs, usage);
        return ExplainExtraWords(interp, objv[1], objc, objv, 2, 2);
    }
    if (ReadTensorDimension(interp, t, objv[2], &args->dim) != TCL_OK) {
        return TCL_ERROR;
    }
    return ReadIndexList(
      interp, objv[3], int64_t{ t->dims[args->dim] } - 1, &args->list, &args->count);
}

} // namespace

// tensor flipindices indexList
int
FlipIndicesCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    return IndexListCmd(interp, t, objc, objv, "flipindices", OstrelFlipIndices);
}

// tensor permuteindices indexList
int
PermuteIndicesCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    return IndexListCmd(interp, t, objc, objv, "permuteindices", OstrelPermuteIndices);
}

// tensor reshape dimList
//
// The elements keep their storage order and are read in the new shape; the block is not
// touched.
int
ReshapeCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    if (objc != 3) {
        Fail(interp, kArgs, "tensor reshape command must be followed by exactly one argument");
        return ExplainExtraWords(interp, objv[1], objc, objv, 2, 1);
    }
    int order, dims[MAX_TENSOR_ORDER];
    if (OstrelGetDims(interp, objv[2], &order, dims) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t newCount = 0, oldCount = 0;
    if (CheckSize(t->type, order, dims, &newCount) != SizeCheck::kOk) {
        SizeError(interp, SizeCheck::kTooLarge);
        return Explain(interp,
                       "the new shape ",
                       DimsText(order, dims),
                       " holds more elements than a tensor can");
    }
    CheckSize(t->type, t->order, t->dims, &oldCount);
    if (newCount != oldCount) {
        Fail(interp, kShape, "reshape tensor command changes tensor size");
        return Explain(interp,
                       "the new shape ",
                       DimsText(order, dims),
                       " holds ",
                       newCount,
                       " elements, the tensor (",
                       DimsText(t->order, t->dims),
                       ") ",
                       oldCount);
    }
    t->order = order;
    std::memcpy(t->dims, dims, sizeof(int) * static_cast<size_t>(order));
    return TCL_OK;
}

// tensor swap dim pairList
int
SwapCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    SliceArgs a;
    if (ReadSliceArgs(interp, t, objc, objv, "Usage: <tensor> swap <index> <swapList>", &a) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    if (a.count != 2) {
        Fail(interp, kValue, "swap list must contain exactly two elements");
        return Explain(interp, "the swap list has ", a.count, a.count == 1 ? " item" : " items");
    }
    if (CheckIndexSet(interp, a.list.get(), a.count, t->dims[a.dim] - 1, a.dim) != TCL_OK) {
        return TCL_ERROR;
    }
    return OstrelSwap(interp, t, a.dim, a.list.get());
}

// tensor permute dim permList
int
PermuteCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    SliceArgs a;
    if (ReadSliceArgs(interp, t, objc, objv, "Usage: <tensor> permute <index> <permuteList>", &a) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    if (a.count != t->dims[a.dim]) {
        Fail(interp, kShape, "length of permute list doesn't match tensor size");
        return Explain(interp,
                       "the permute list has ",
                       a.count,
                       a.count == 1 ? " item" : " items",
                       "; index ",
                       a.dim,
                       " has extent ",
                       t->dims[a.dim]);
    }
    if (CheckIndexSet(interp, a.list.get(), a.count, a.count - 1, a.dim) != TCL_OK) {
        return TCL_ERROR;
    }
    return OstrelPermute(interp, t, a.dim, a.list.get());
}

// tensor delete dim deleteList
int
DeleteCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    SliceArgs a;
    if (ReadSliceArgs(interp, t, objc, objv, "Usage: <tensor> delete <index> <deleteList>", &a) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    if (CheckIndexSet(interp, a.list.get(), a.count, t->dims[a.dim] - 1, a.dim) != TCL_OK) {
        return TCL_ERROR;
    }
    return OstrelDelete(interp, t, a.dim, a.count, a.list.get());
}

// tensor insert num dim before|after pos
//
// pos is a position along the index (an integer, end, end-N, M+N...); the num new zero slices go
// before or after that slice.
int
InsertCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    if (objc != 6) {
        Fail(interp, kArgs, "Usage: <tensor> insert <num> <index> {before|after} <pos>");
        return Explain(interp,
                       "\"insert\" takes four words but ",
                       objc - 2,
                       objc == 3 ? " follows it" : " follow it");
    }
    int num;
    if (Tcl_GetIntFromObj(interp, objv[2], &num) != TCL_OK) {
        return Explain(interp, "the count ", Quoted(objv[2]), " is no integer");
    }
    if (num < 0) {
        Fail(interp, kValue, "Cannot insert a negative number of items!");
        return Explain(interp, "the count is ", num);
    }
    if (num == 0) {
        return TCL_OK;
    }
    int dim;
    if (ReadDimension(interp, objv[3], &dim) != TCL_OK) {
        return TCL_ERROR;
    }
    if (dim >= t->order) {
        Fail(interp, kIndex, "out-of-range dimension number");
        return ExplainDimension(interp, dim, t->order);
    }
    bool after = WordIs(objv[4], "after");
    if (!after && !WordIs(objv[4], "before")) {
        Fail(interp, kArgs, "Usage: <tensorName> insert <num> <dimNumber> {before|after} <pos>");
        constexpr const char *kWhere[] = { "before", "after" };
        return ExplainWord(interp, "keyword", objv[4], TableOf(kWhere));
    }
    int64_t pos;
    if (GetPosition(interp, objv[5], int64_t{ t->dims[dim] } - 1, &pos) != TCL_OK) {
        return Explain(interp,
                       "the position ",
                       Quoted(objv[5]),
                       " is no position: a position is an integer, end, end-N, end+N, M+N or M-N");
    }
    int64_t given = pos;
    if (after) {
        pos++;
    }
    if (pos < 0 || pos > t->dims[dim]) {
        Fail(interp, kIndex, "insertion position out of range");
        return Explain(interp,
                       "the position is ",
                       given,
                       "; along index ",
                       dim,
                       " of extent ",
                       t->dims[dim],
                       after ? " \"after\" takes -1 " : " \"before\" takes 0 ",
                       kEllipsis,
                       " ",
                       after ? t->dims[dim] - 1 : t->dims[dim]);
    }
    return OstrelInsert(interp, t, num, dim, static_cast<int>(pos));
}

} // namespace ostrel

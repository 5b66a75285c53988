// ostrelGetNumArr.cpp --
//
//	Float and double arrays for other extensions, from the name of an order-1 tensor or from a
//	list of numbers. A tensor of the array's own element type lends its block; everything else
//	is converted into a new block from Tcl_AttemptAlloc that the caller frees.

#include "ostrelHooks.hpp"
#include "ostrelOwn.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <cctype>

namespace ostrel {

namespace {

// Texts shorter than this make lists too small to be worth measuring.
constexpr int64_t kSmallText = int64_t(1) << 18;

// Whether the memory can be had for the list object of a text: its copy of the text, and for
// each word an object, a place in the list and a string of its own. Words are counted as runs
// of characters between white space, never fewer than the list's elements.
bool
ListFits(const char *value, int64_t *needed)
{
    int64_t length = static_cast<int64_t>(std::strlen(value));
    *needed = 0;
    if (length < kSmallText) {
        return true;
    }
    int64_t words = 0;
    for (int64_t i = 0; i < length; i++) {
        bool blank = std::isspace(static_cast<unsigned char>(value[i]));
        bool started = i == 0 || std::isspace(static_cast<unsigned char>(value[i - 1]));
        words += !blank && started;
    }
    int64_t perWord = kObjBytes + 2 * static_cast<int64_t>(sizeof(Tcl_Obj *)) + StringBytes(0);
    int64_t bytes = StringBytes(length) + ListRepBytes(words) + words * perWord + 2 * length;
    *needed = bytes;
    return MemoryAvailable(bytes);
}

// Explains an array block that could not be had: 'an array of 3 doubles, 24 bytes, could not be
// had'.
template<typename T>
int
ExplainArrayMemory(Tcl_Interp *interp, int64_t count)
{
    return Explain(interp,
                   "an array of ",
                   count,
                   sizeof(T) == sizeof(double) ? " doubles, " : " floats, ",
                   count * static_cast<int64_t>(sizeof(T)),
                   " bytes, could not be had");
}

template<typename T>
int
GetArray(Tcl_Interp *interp, const char *value, T **array, int *count, int *mustFree)
{
    constexpr int kLentType = ElemTraits<T>::code;
    if (Tensor *t = Ostrel_Lookup(interp, value)) {
        if (t->order != 1) {
            Fail(interp, kShape, "array must be order 1 tensor");
            return Explain(interp,
                           Quoted(std::string_view(value)),
                           " is a tensor of shape ",
                           DimsText(t->order, t->dims),
                           "; an array is an order-1 tensor or a list of numbers");
        }
        *count = t->dims[0];
        if (t->type == kLentType) {
            *array = static_cast<T *>(t->data);
            *mustFree = 0;
            return TCL_OK;
        }
        TclBlock<T> block = AttemptBlock<T>(*count);
        if (!block) {
            *mustFree = 0;
            Fail(interp, kNoMem, "out of memory");
            return ExplainArrayMemory<T>(interp, *count);
        }
        // Every element type converts through its double value, which is exact; a float array
        // then rounds once to the nearest float.
        DispatchType(t->type, [&](auto tag) {
            using S = decltype(tag);
            const S *src = static_cast<const S *>(t->data);
            T *dst = block.get();
            for (int i = 0; i < *count; i++) {
                dst[i] = static_cast<T>(ElemTraits<S>::ToDouble(src[i]));
            }
        });
        *array = block.release();
        *mustFree = 1;
        return TCL_OK;
    }
    // A list object keeps the split and the number parsing to Tcl's own messages, and frees the
    // split words on every path. Tcl makes the copy of the text and an object for each word with
    // an allocator that cannot fail, so a long text is measured first.
    int64_t needed;
    if (!ListFits(value, &needed)) {
        Fail(interp, kNoMem, "out of memory");
        return Explain(interp,
                       "the list's ",
                       static_cast<int64_t>(std::strlen(value)),
                       " bytes of text would take about ",
                       needed,
                       " bytes as Tcl objects, which could not be had");
    }
    ObjRef listPtr(Tcl_NewStringObj(value, -1));
    int n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, listPtr.get(), &n, &items) != TCL_OK) {
        return Explain(interp, "the value names no tensor and is no list");
    }
    *count = n;
    TclBlock<T> block = AttemptBlock<T>(n);
    if (!block) {
        *mustFree = 0;
        Fail(interp, kNoMem, "out of memory");
        return ExplainArrayMemory<T>(interp, n);
    }
    for (int i = 0; i < n; i++) {
        double v;
        if (Tcl_GetDoubleFromObj(interp, items[i], &v) != TCL_OK) {
            *mustFree = 0;
            return ExplainListItem(interp, i, items[i], false);
        }
        block[i] = static_cast<T>(v);
    }
    *array = block.release();
    *mustFree = 1;
    return TCL_OK;
}

} // namespace

} // namespace ostrel

extern "C" int
Ostrel_GetFloatArray(Tcl_Interp *interp,
                     const char *value,
                     float **array,
                     int *count,
                     int *mustFree)
{
    return ostrel::GetArray(interp, value, array, count, mustFree);
}

extern "C" int
Ostrel_GetDoubleArray(Tcl_Interp *interp,
                      const char *value,
                      double **array,
                      int *count,
                      int *mustFree)
{
    return ostrel::GetArray(interp, value, array, count, mustFree);
}

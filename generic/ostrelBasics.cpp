// ostrelBasics.cpp --
//
//	The tensor core: element types and their conversions, element blocks, the index odometer,
//	cross-section specifications and dimension lists, and conversion between tensors and nested
//	lists.

#include "ostrelInt.hpp"

#include <algorithm>
#include <limits>

namespace ostrel {

void
Panic(const char *format, int value)
{
    std::fprintf(stderr, format, value);
    std::fflush(stderr);
    std::abort();
}

namespace {

// An unshared empty string object with room for `length` bytes, taken with an allocation that
// can fail; null when it cannot be had. Text goes in with Tcl_AppendToObj, which then takes no
// more memory: Tcl writes its own string storage, whose blocks its allocator hands from thread
// to thread under locks of its own.
Tcl_Obj *
AttemptStringRoom(int64_t length)
{
    Tcl_Obj *objPtr = Tcl_NewObj();
    if (!Tcl_AttemptSetObjLength(objPtr, static_cast<int>(length))) {
        TclStorageWrites writes;
        Tcl_DecrRefCount(objPtr);
        return nullptr;
    }
    Tcl_SetObjLength(objPtr, 0);
    return objPtr;
}

} // namespace

int
SetMessage(Tcl_Interp *interp, const MessagePiece *pieces, size_t n)
{
    int64_t total = 0;
    for (size_t i = 0; i < n; i++) {
        total += static_cast<int64_t>(pieces[i].View().size());
    }
    if (total > kMaxStringLength) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(kResultTooLarge, -1));
        return TCL_ERROR;
    }
    Tcl_Obj *objPtr = AttemptStringRoom(total);
    if (!objPtr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(kNoMemory, -1));
        return TCL_ERROR;
    }
    for (size_t i = 0; i < n; i++) {
        std::string_view v = pieces[i].View();
        Tcl_AppendToObj(objPtr, v.data(), static_cast<int>(v.size()));
    }
    Tcl_SetObjResult(interp, objPtr);
    return TCL_ERROR;
}

int
CheckSameShape(Tcl_Interp *interp,
               const ReducedShape &a,
               const ReducedShape &b,
               const ShapeWords &words)
{
    ShapeMatch match = MatchShapes(a, b);
    if (match.orders) {
        return Fail(interp, words.order, a.order, words.orderVs, b.order, ")");
    }
    if (!match.same) {
        int k = match.index;
        return Fail(
          interp, "dimension of index ", k, words.dim, a.dims[k], words.dimVs, b.dims[k], ")");
    }
    return TCL_OK;
}

int
ListText::SetResult(Tcl_Interp *interp)
{
    if (failed_) {
        return Fail(interp, tooLarge_ ? kResultTooLarge : kNoMemory);
    }
    // The result's own copy of the text is allocated so that a failure is a message.
    Tcl_Obj *objPtr = AttemptStringRoom(Length());
    if (!objPtr) {
        return Fail(interp, kNoMemory);
    }
    Tcl_AppendToObj(objPtr, text_.Data(), static_cast<int>(Length()));
    Tcl_SetObjResult(interp, objPtr);
    return TCL_OK;
}

namespace {

// Bytes Tcl's allocator takes for a block of n bytes: a header, then a power of two for the
// small blocks it keeps in buckets, the size itself for the large ones it takes from the system.
int64_t
AllocatorBytes(int64_t n)
{
    constexpr int64_t kHeader = 16, kLargestBucket = 16384;
    n += kHeader;
    if (n > kLargestBucket) {
        return n + kHeader;
    }
    int64_t bucket = kHeader;
    while (bucket < n) {
        bucket *= 2;
    }
    return bucket;
}

// Smaller results are built unchecked: memory that short would fail the interpreter anyway.
constexpr int64_t kProbeThreshold = INT64_C(16) << 20;
// The probe asks for the estimate and a part more, so the script is left room to go on.
constexpr int64_t kProbeSpareShift = 4;
constexpr int64_t kProbeSpare = INT64_C(4) << 20;

} // namespace

int64_t
ListRepBytes(int64_t n)
{
    return AllocatorBytes(16 + n * static_cast<int64_t>(sizeof(Tcl_Obj *)));
}

int64_t
StringBytes(int64_t n)
{
    return AllocatorBytes(n + 1);
}

int
CheckResultMemory(Tcl_Interp *interp, int64_t bytes)
{
    return MemoryAvailable(bytes) ? TCL_OK : Fail(interp, kNoResultMemory);
}

bool
MemoryAvailable(int64_t bytes)
{
    if (bytes < kProbeThreshold) {
        return true;
    }
    // The memory is asked for in a few large blocks, all held at once; more than the blocks can
    // hold is more than any machine has.
    constexpr int kMaxChunks = 128;
    constexpr int64_t kMinChunk = INT64_C(1) << 30;
    constexpr int64_t kMaxChunk = INT64_C(1) << 31;
    int64_t want = bytes + (bytes >> kProbeSpareShift) + kProbeSpare;
    int64_t chunk = want / kMaxChunks + 1;
    chunk = chunk < kMinChunk ? kMinChunk : chunk;
    if (chunk > kMaxChunk) {
        return false;
    }
    char *chunks[kMaxChunks];
    int held = 0;
    bool enough = true;
    while (want > 0) {
        int64_t size = want < chunk ? want : chunk;
        char *p = Tcl_AttemptAlloc(static_cast<unsigned>(size));
        if (!p) {
            enough = false;
            break;
        }
        // The block must really be taken: a compiler may drop an allocation whose block is
        // only freed.
        __asm__ __volatile__("" : : "r"(p) : "memory");
        chunks[held++] = p;
        want -= size;
    }
    while (held > 0) {
        Tcl_Free(chunks[--held]);
    }
    return enough;
}

SizeCheck
CheckSize(int type, int order, const int *dims, int64_t *count)
{
    uint32_t wrapped = 1;
    int64_t exact = 1;
    bool overflow = false;
    for (int k = 0; k < order; k++) {
        wrapped *= static_cast<uint32_t>(dims[k]);
        if (dims[k] < 0) {
            overflow = true;
        } else if (!overflow) {
            exact *= dims[k];
            if (exact > INT32_MAX) {
                overflow = true;
            }
        }
    }
    bool hasZero = false;
    for (int k = 0; k < order; k++) {
        hasZero = hasZero || dims[k] == 0;
    }
    if (static_cast<int32_t>(wrapped) < 0) {
        return SizeCheck::kNegative;
    }
    if (hasZero) {
        *count = 0;
        return SizeCheck::kOk;
    }
    if (overflow || exact * Ostrel_ElemSize(type) > INT32_MAX) {
        return SizeCheck::kTooLarge;
    }
    *count = exact;
    return SizeCheck::kOk;
}

int
SizeError(Tcl_Interp *interp, SizeCheck check)
{
    return Fail(interp,
                check == SizeCheck::kNegative ? "Number of tensor elements is negative!"
                                              : "tensor is too large");
}

SectionWalker::SectionWalker(const Tensor *t, const int *low, const int *high)
{
    int n = t->order;
    count_ = 1;
    for (int k = n - 1; k >= 0; k--) {
        if (high[k] < low[k]) {
            empty_ = true;
        }
    }
    // The extents of a section that is not empty multiply to at most the tensor's count; those
    // of an empty one, beside its 0, may be anything.
    for (int k = n - 1; k >= 0 && !empty_; k--) {
        count_ *= static_cast<int64_t>(high[k]) - low[k] + 1;
    }
    if (empty_ || (n > 0 && t->data == nullptr)) {
        empty_ = true;
        count_ = 0;
        return;
    }
    // Fold trailing indices into one run while the indices behind them cover their extents.
    int k = n - 1;
    runLength_ = n > 0 ? static_cast<int64_t>(high[k]) - low[k] + 1 : 1;
    while (k > 0 && low[k] == 0 && high[k] == t->dims[k] - 1) {
        k--;
        runLength_ *= static_cast<int64_t>(high[k]) - low[k] + 1;
    }
    outer_ = n > 0 ? k : 0;
    int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(n, t->dims, stride);
    int extents[MAX_TENSOR_ORDER];
    for (int j = 0; j < n; j++) {
        low_[j] = low[j];
        index_[j] = low[j];
        extents[j] = high[j] - low[j] + 1;
        first_ += low[j] * stride[j];
    }
    offset_ = first_;
    const int64_t *const strides[1] = { stride };
    odometer_ = Odometer<1>(outer_, extents, strides);
}

bool
IsNaNWord(Tcl_Obj *objPtr, double *value)
{
    double d;
    if (Tcl_GetDoubleFromObj(nullptr, objPtr, &d) == TCL_OK) {
        return false;
    }
    // A word that Tcl parses as a NaN is left with its double representation; the getter refuses
    // only its value.
    static const Tcl_ObjType *const kDoubleType = Tcl_GetObjType("double");
    if (!kDoubleType || objPtr->typePtr != kDoubleType ||
        !std::isnan(objPtr->internalRep.doubleValue)) {
        return false;
    }
    *value =
      std::copysign(std::numeric_limits<double>::quiet_NaN(), objPtr->internalRep.doubleValue);
    return true;
}

int
GetListDouble(Tcl_Interp *interp, Tcl_Obj *objPtr, double *value)
{
    if (Tcl_GetDoubleFromObj(nullptr, objPtr, value) == TCL_OK || IsNaNWord(objPtr, value)) {
        return TCL_OK;
    }
    return Tcl_GetDoubleFromObj(interp, objPtr, value);
}

namespace {

// Splits a list object; leaves the interpreter's list message on failure.
int
SplitList(Tcl_Interp *interp, Tcl_Obj *listPtr, int *count, Tcl_Obj ***items)
{
    return Tcl_ListObjGetElements(interp, listPtr, count, items);
}

template<typename T>
Tcl_Obj *
NewElemObj(T v)
{
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        return Tcl_NewDoubleObj(v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // An unsigned element reads back as its unsigned value, 0 to 2^32 - 1.
        return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v));
    } else {
        return Tcl_NewIntObj(static_cast<int>(v));
    }
}

// Reads one list item into an element of type T; leaves the interpreter's number message. A NaN
// word is stored as NaN, into an integer type converted as any NaN is.
template<typename T>
inline int
ReadItem(Tcl_Interp *interp, Tcl_Obj *itemPtr, T *elem)
{
    if constexpr (std::is_same_v<T, double>) {
        return GetListDouble(interp, itemPtr, elem);
    } else if constexpr (std::is_same_v<T, float>) {
        double d;
        if (GetListDouble(interp, itemPtr, &d) != TCL_OK) {
            return TCL_ERROR;
        }
        *elem = static_cast<float>(d);
        return TCL_OK;
    } else {
        int i;
        if (Tcl_GetIntFromObj(nullptr, itemPtr, &i) != TCL_OK) {
            double nan;
            if (IsNaNWord(itemPtr, &nan)) {
                *elem = ElemTraits<T>::FromDouble(nan);
                return TCL_OK;
            }
            return Tcl_GetIntFromObj(interp, itemPtr, &i);
        }
        *elem = static_cast<T>(static_cast<uint32_t>(i));
        return TCL_OK;
    }
}

// Fills level k of a nested list into the block at elem; returns the next element pointer, or
// null after setting a message.
template<typename T>
T *
FillLevel(Tcl_Interp *interp, Tcl_Obj *listPtr, const Tensor *t, int k, T *elem)
{
    int count;
    Tcl_Obj **items;
    if (SplitList(interp, listPtr, &count, &items) != TCL_OK) {
        return nullptr;
    }
    if (count != t->dims[k]) {
        Fail(interp, "incorrect number of items in row of tensor");
        return nullptr;
    }
    if (k == t->order - 1) {
        for (int j = 0; j < count; j++) {
            if (ReadItem(interp, items[j], elem + j) != TCL_OK) {
                return nullptr;
            }
        }
        return elem + count;
    }
    for (int j = 0; j < count; j++) {
        elem = FillLevel(interp, items[j], t, k + 1, elem);
        if (!elem) {
            return nullptr;
        }
    }
    return elem;
}

} // namespace

namespace {

// Tcl's blanks around a word.
bool
IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one integer of an index form: a word of its own as Tcl_GetIntFromObj reads it, with no
// blank inside the form.
bool
ReadFormInteger(std::string_view text, int64_t *value)
{
    if (text.empty() || std::any_of(text.begin(), text.end(), IsBlank)) {
        return false;
    }
    ObjRef wordPtr(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
    int v;
    if (Tcl_GetIntFromObj(nullptr, wordPtr.get(), &v) != TCL_OK) {
        return false;
    }
    *value = v;
    return true;
}

// Reads Tcl's index forms end, end+N, end-N, M+N and M-N, blanks allowed around the word only.
bool
ReadIndexForm(std::string_view text, int64_t last, int64_t *pos)
{
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    int64_t base, offset;
    std::string_view rest;
    if (text.substr(0, 3) == "end") {
        base = last;
        rest = text.substr(3);
        if (rest.empty()) {
            *pos = last;
            return true;
        }
    } else {
        // The operator is the first sign after the first character, which may be M's own sign.
        size_t op = text.size() < 2 ? std::string_view::npos : text.find_first_of("+-", 1);
        if (op == std::string_view::npos || !ReadFormInteger(text.substr(0, op), &base)) {
            return false;
        }
        rest = text.substr(op);
    }
    if ((rest[0] != '+' && rest[0] != '-') || !ReadFormInteger(rest.substr(1), &offset)) {
        return false;
    }
    *pos = rest[0] == '+' ? base + offset : base - offset;
    return true;
}

} // namespace

int
GetPosition(Tcl_Interp *interp, Tcl_Obj *wordPtr, int64_t last, int64_t *pos)
{
    int value;
    if (Tcl_GetIntFromObj(nullptr, wordPtr, &value) == TCL_OK) {
        *pos = value;
        return TCL_OK;
    }
    int length;
    const char *text = Tcl_GetStringFromObj(wordPtr, &length);
    if (ReadIndexForm(std::string_view(text, static_cast<size_t>(length)), last, pos)) {
        return TCL_OK;
    }
    // Any other word fails as it always has, with the interpreter's own message and code.
    return Tcl_GetIntFromObj(interp, wordPtr, &value);
}

} // namespace ostrel

using namespace ostrel;

// ---------------------------------------------------------------------------------------------
// Element types.

extern "C" int
Ostrel_ElemSize(int type)
{
    static constexpr int kSizes[] = { 8, 4, 4, 1, 2, 4 };
    if (type < TENSOR_DOUBLE || type > TENSOR_UNSIGNED) {
        Panic("Invalid tensor type %1d\n", type);
    }
    return kSizes[type];
}

extern "C" double
Ostrel_GetElemValue(const void *elem, int type)
{
    return DispatchType(type, [&](auto tag) {
        using T = decltype(tag);
        return ElemTraits<T>::ToDouble(*static_cast<const T *>(elem));
    });
}

extern "C" void
Ostrel_SetElemValue(void *elem, int type, double value)
{
    DispatchType(type, [&](auto tag) {
        using T = decltype(tag);
        *static_cast<T *>(elem) = ElemTraits<T>::FromDouble(value);
    });
}

extern "C" Tcl_Obj *
Ostrel_GetElemObj(const void *elem, int type)
{
    return DispatchType(type, [&](auto tag) {
        using T = decltype(tag);
        return NewElemObj(*static_cast<const T *>(elem));
    });
}

// ---------------------------------------------------------------------------------------------
// Records.

extern "C" int
Ostrel_NElements(const Tensor *t)
{
    uint32_t n = 1;
    for (int k = 0; k < t->order; k++) {
        n *= static_cast<uint32_t>(t->dims[k]);
    }
    return static_cast<int>(n);
}

extern "C" void *
Ostrel_GetElemPtr(const Tensor *t, const int index[])
{
    int64_t offset = 0;
    for (int k = 0; k < t->order; k++) {
        offset = offset * t->dims[k] + index[k];
    }
    return static_cast<char *>(t->data) + offset * Ostrel_ElemSize(t->type);
}

int
ostrel::AllocDataUncleared(Tcl_Interp *interp, Tensor *t)
{
    if (t->type < 0 || t->type > TENSOR_UNSIGNED) {
        Panic("Invalid tensor type %1d\n", t->type);
    }
    if (t->order < 0 || t->order > MAX_TENSOR_ORDER) {
        Panic("Illegal tensor order %1d\n", t->order);
    }
    int64_t count = 1;
    SizeCheck check = CheckSize(t->type, t->order, t->dims, &count);
    if (check != SizeCheck::kOk) {
        return SizeError(interp, check);
    }
    if (count == 0) {
        t->data = nullptr;
        return TCL_OK;
    }
    size_t bytes = static_cast<size_t>(count) * Ostrel_ElemSize(t->type);
    t->data = ostrel::FreshBlock(Tcl_AttemptAlloc(static_cast<unsigned>(bytes)), bytes);
    if (!t->data) {
        return Fail(interp, kNoMemory);
    }
    return TCL_OK;
}

extern "C" int
Ostrel_AllocData(Tcl_Interp *interp, Tensor *t)
{
    if (AllocDataUncleared(interp, t) != TCL_OK) {
        return TCL_ERROR;
    }
    if (t->data) {
        std::memset(
          t->data, 0, static_cast<size_t>(Ostrel_NElements(t)) * Ostrel_ElemSize(t->type));
    }
    return TCL_OK;
}

extern "C" void
Ostrel_FreeData(Tensor *t)
{
    if (t->data) {
        Tcl_Free(static_cast<char *>(t->data));
        t->data = nullptr;
    }
}

extern "C" int
Ostrel_NextIndex(int n, const int low[], const int high[], int index[])
{
    for (int k = n - 1; k >= 0; k--) {
        if (index[k] < high[k]) {
            index[k]++;
            return 1;
        }
        index[k] = low[k];
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Cross-sections and dimension lists.

extern "C" int
OstrelGetSectionIndex(Tcl_Interp *interp, Tcl_Obj *spec, const Tensor *t, int low[], int high[])
{
    int count;
    Tcl_Obj **items;
    if (SplitList(interp, spec, &count, &items) != TCL_OK) {
        return TCL_ERROR;
    }
    if (count != t->order) {
        return Fail(interp, "order of cross-section does not match order of tensor");
    }
    for (int k = 0; k < count; k++) {
        if (std::strcmp(Tcl_GetString(items[k]), "*") == 0) {
            low[k] = 0;
            high[k] = t->dims[k] - 1;
            continue;
        }
        int n;
        Tcl_Obj **bounds;
        if (SplitList(interp, items[k], &n, &bounds) != TCL_OK) {
            return TCL_ERROR;
        }
        if (n != 1 && n != 2) {
            return Fail(interp,
                        "each item in a tensor cross-section must have one or two elements");
        }
        int64_t last = int64_t{ t->dims[k] } - 1, pos;
        if (GetPosition(interp, bounds[0], last, &pos) != TCL_OK) {
            return TCL_ERROR;
        }
        if (pos < 0 || pos > last) {
            return Fail(interp, "low index ", k, " in tensor cross-section is out of range");
        }
        low[k] = high[k] = static_cast<int>(pos);
        if (n == 2) {
            if (GetPosition(interp, bounds[1], last, &pos) != TCL_OK) {
                return TCL_ERROR;
            }
            if (pos < 0 || pos > last) {
                return Fail(interp, "high index ", k, " in tensor cross-section is out of range");
            }
            high[k] = static_cast<int>(pos);
            if (high[k] < low[k]) {
                return Fail(interp,
                            "for index ",
                            k,
                            " of tensor cross-section, high index is less than low index");
            }
        }
    }
    return TCL_OK;
}

extern "C" int
OstrelGetDims(Tcl_Interp *interp, Tcl_Obj *list, int *count, int dims[])
{
    Tcl_Obj **items;
    if (SplitList(interp, list, count, &items) != TCL_OK) {
        return TCL_ERROR;
    }
    if (*count > MAX_TENSOR_ORDER) {
        return Fail(interp, "too many tensor indices");
    }
    for (int i = 0; i < *count; i++) {
        if (Tcl_GetIntFromObj(interp, items[i], &dims[i]) != TCL_OK) {
            return TCL_ERROR;
        }
        if (dims[i] < 0) {
            return Fail(interp, "negative tensor indices not allowed");
        }
    }
    return TCL_OK;
}

extern "C" int
Ostrel_CheckIndex(Tcl_Interp *interp, const Tensor *t, const int index[])
{
    for (int k = 0; k < t->order; k++) {
        if (index[k] < 0 || index[k] >= t->dims[k]) {
            return Fail(interp, "tensor index ", k, " out of range");
        }
    }
    return TCL_OK;
}

extern "C" void
OstrelSectionDims(int order,
                  const int low[],
                  const int high[],
                  int *sectionOrder,
                  int sectionDims[],
                  int keptIndex[])
{
    int n = 0;
    for (int k = 0; k < order; k++) {
        if (high[k] < low[k]) {
            sectionDims[0] = 0;
            keptIndex[0] = 0;
            *sectionOrder = 1;
            return;
        }
        if (low[k] < high[k]) {
            sectionDims[n] = high[k] - low[k] + 1;
            keptIndex[n] = k;
            n++;
        }
    }
    *sectionOrder = n;
}

// ---------------------------------------------------------------------------------------------
// Nested lists.

extern "C" int
OstrelGet(Tcl_Interp *interp, Tcl_Obj *list, Tensor *t)
{
    if (t->type < 0 || t->type > TENSOR_UNSIGNED) {
        std::fputs("OstrelGet called with tensor that has invalid type\n", stderr);
        std::abort();
    }
    // The shape follows the first item at every level; a level holding one number is the
    // innermost.
    Tcl_Obj *currentPtr = list;
    int depth = 0;
    Tcl_Obj *numberPtr = nullptr;
    for (;;) {
        int count;
        Tcl_Obj **items;
        if (SplitList(interp, currentPtr, &count, &items) != TCL_OK) {
            return TCL_ERROR;
        }
        if (count == 0) {
            break;
        }
        double d;
        if (count == 1 && GetListDouble(nullptr, items[0], &d) == TCL_OK) {
            numberPtr = items[0];
            break;
        }
        if (depth == MAX_TENSOR_ORDER) {
            return Fail(interp, "Maximum tensor order exceeded");
        }
        t->dims[depth++] = count;
        currentPtr = items[0];
    }
    t->order = depth;
    if (Ostrel_AllocData(interp, t) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!t->data) {
        return TCL_OK;
    }
    int status = DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        T *elem = static_cast<T *>(t->data);
        if (t->order == 0) {
            // A single number is an order-0 tensor holding it; the empty list holds 0.
            return numberPtr ? ReadItem(interp, numberPtr, elem) : TCL_OK;
        }
        return FillLevel(interp, list, t, 0, elem) ? TCL_OK : TCL_ERROR;
    });
    if (status != TCL_OK) {
        Ostrel_FreeData(t);
    }
    return status;
}

extern "C" int
OstrelPutSection(Tcl_Interp *interp, const Tensor *t, const int low[], const int high[])
{
    ReducedShape shape = Reduce(t->order, low, high);
    SectionWalker walker(t, low, high);
    int64_t count = walker.Count();
    if (count == 0) {
        Tcl_SetObjResult(interp, Tcl_NewObj());
        return TCL_OK;
    }
    if (shape.order == 0) {
        Tcl_SetObjResult(interp,
                         Ostrel_GetElemObj(static_cast<const char *>(t->data) +
                                             walker.Offset() * Ostrel_ElemSize(t->type),
                                           t->type));
        return TCL_OK;
    }
    for (int level = 0; level < shape.order; level++) {
        if (shape.dims[level] > kMaxListLength) {
            return Fail(interp, kResultTooLarge);
        }
    }
    // Element objects in storage order, then grouped into lists from the innermost level out.
    TclBlock<Tcl_Obj *> objs = AttemptBlock<Tcl_Obj *>(count);
    if (!objs) {
        return Fail(interp, kNoMemory);
    }
    int64_t bytes = count * kObjBytes;
    for (int64_t level = shape.order - 1, lists = count; level >= 0; level--) {
        lists /= shape.dims[level];
        bytes += lists * (kObjBytes + ListRepBytes(shape.dims[level]));
    }
    if (CheckResultMemory(interp, bytes) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj **out = objs.get();
    DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        const T *base = static_cast<const T *>(t->data);
        WalkRuns(walker, [&](int64_t offset, int64_t n) {
            const T *p = base + offset;
            for (int64_t i = 0; i < n; i++) {
                *out++ = NewElemObj(p[i]);
            }
        });
    });
    int64_t items = count;
    for (int level = shape.order - 1; level >= 0; level--) {
        int64_t width = shape.dims[level];
        int64_t lists = items / width;
        Tcl_Obj **objv = objs.get();
        for (int64_t i = 0; i < lists; i++) {
            objv[i] = Tcl_NewListObj(static_cast<int>(width), objv + i * width);
        }
        items = lists;
    }
    Tcl_SetObjResult(interp, objs[0]);
    return TCL_OK;
}

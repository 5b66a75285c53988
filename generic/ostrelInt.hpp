// ostrelInt.hpp --
//
//	Internal C++ helpers shared by Ostrel's subsystems: owned references and blocks, element
//	traits and type dispatch, reduced shapes, the section walker that hands out contiguous runs,
//	and the message builder. Nothing here is exported.

#ifndef OSTREL_INT_HPP
#define OSTREL_INT_HPP

#include "ostrel.h"
#include "ostrelAlloc.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Writes into Tcl's storage.

#if defined(__SANITIZE_THREAD__)
#define OSTREL_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_RACE_DETECTOR 1
#endif
#endif

#ifdef OSTREL_RACE_DETECTOR
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#endif

// Spans code that writes into blocks Tcl's allocator owns: reference counts, hash entries, the
// internal forms of values. That allocator hands freed blocks from thread to thread under locks
// of its own, which a race detector cannot see in a Tcl not built for it: a block written here
// by one thread and reused by another would read as a race. Under ThreadSanitizer these writes
// are kept out of its record, as Tcl's own writes are; elsewhere the span is nothing.
class TclStorageWrites
{
  public:
#ifdef OSTREL_RACE_DETECTOR
    TclStorageWrites()
    {
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~TclStorageWrites()
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    }
#else
    // Written out, so that a span used only for its scope is not an unused variable.
    TclStorageWrites() {}
    ~TclStorageWrites() {}
#endif
    TclStorageWrites(const TclStorageWrites &) = delete;
    TclStorageWrites &operator=(const TclStorageWrites &) = delete;
};

// ---------------------------------------------------------------------------------------------
// Ownership helpers.

// Owns one reference to a Tcl_Obj.
class ObjRef
{
  public:
    ObjRef() = default;
    explicit ObjRef(Tcl_Obj *objPtr)
      : objPtr_(objPtr)
    {
        if (objPtr_) {
            TclStorageWrites writes;
            Tcl_IncrRefCount(objPtr_);
        }
    }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    ~ObjRef()
    {
        if (objPtr_) {
            TclStorageWrites writes;
            Tcl_DecrRefCount(objPtr_);
        }
    }
    Tcl_Obj *get() const { return objPtr_; }

  private:
    Tcl_Obj *objPtr_ = nullptr;
};

struct TclFree
{
    void operator()(void *p) const
    {
        if (p) {
            Tcl_Free(static_cast<char *>(p));
        }
    }
};

// An array from Tcl_AttemptAlloc, released on every path.
template<typename T>
using TclBlock = std::unique_ptr<T[], TclFree>;

// The largest block Tcl's allocator hands out: it takes its sizes as unsigned ints.
inline constexpr uint64_t kMaxBlockBytes = UINT32_MAX - 16;

// The message for a block that could not be allocated.
inline constexpr const char *kNoMemory = "couldn't allocate memory for tensor";

// Allocates n elements of T with Tcl_AttemptAlloc; null when n is too large or memory is short.
// The caller's file and line name the allocation in fault-injection builds.
template<typename T>
TclBlock<T>
AttemptBlock(int64_t n,
             [[maybe_unused]] const char *file = __builtin_FILE(),
             [[maybe_unused]] int line = __builtin_LINE())
{
    if (n < 0 || static_cast<uint64_t>(n) > kMaxBlockBytes / sizeof(T)) {
        return TclBlock<T>();
    }
    size_t bytes = static_cast<size_t>(n) * sizeof(T);
    return TclBlock<T>(reinterpret_cast<T *>(FreshBlock(
      OSTREL_ATTEMPT_ALLOC_AT(static_cast<unsigned>(bytes ? bytes : 1), file, line), bytes)));
}

// A growable array of plain items from the fallible allocator. Sizes are computed in 64 bits and
// checked before the array grows, so a growth past the allocator's limit or the array's own
// limit fails cleanly instead of wrapping.
template<typename T>
class GrowArray
{
    static_assert(std::is_trivially_copyable_v<T>, "GrowArray holds plain items only");

  public:
    // The declaration's file and line name the array's allocations in fault-injection builds.
    GrowArray(const char *file = __builtin_FILE(), int line = __builtin_LINE())
      : file_(file)
      , line_(line)
    {
    }
    explicit GrowArray(int64_t maxItems,
                       const char *file = __builtin_FILE(),
                       int line = __builtin_LINE())
      : maxItems_(maxItems)
      , file_(file)
      , line_(line)
    {
    }
    GrowArray(const GrowArray &) = delete;
    GrowArray &operator=(const GrowArray &) = delete;
    ~GrowArray()
    {
        if (items_) {
            Tcl_Free(reinterpret_cast<char *>(items_));
        }
    }

    // Makes room for more items; false when the array would pass its limit or memory is short.
    bool Reserve(int64_t more)
    {
        if (more <= capacity_ - size_) {
            return true;
        }
        int64_t limit = static_cast<int64_t>(kMaxBlockBytes / sizeof(T));
        limit = limit < maxItems_ ? limit : maxItems_;
        if (more < 0 || more > limit - size_) {
            return false;
        }
        int64_t need = size_ + more;
        int64_t grown = capacity_ ? capacity_ : 8;
        while (grown < need) {
            grown = grown > limit / 2 ? limit : grown * 2;
        }
        grown = grown < limit ? grown : limit;
        unsigned bytes = static_cast<unsigned>(static_cast<uint64_t>(grown) * sizeof(T));
        char *p =
          items_ ? OSTREL_ATTEMPT_REALLOC_AT(reinterpret_cast<char *>(items_), bytes, file_, line_)
                 : OSTREL_ATTEMPT_ALLOC_AT(bytes, file_, line_);
        if (!p) {
            return false;
        }
        items_ = reinterpret_cast<T *>(p);
        capacity_ = grown;
        return true;
    }
    bool Push(const T &item)
    {
        if (!Reserve(1)) {
            return false;
        }
        items_[size_++] = item;
        return true;
    }
    bool Append(const T *items, int64_t n)
    {
        if (!Reserve(n)) {
            return false;
        }
        std::memcpy(items_ + size_, items, static_cast<size_t>(n) * sizeof(T));
        size_ += n;
        return true;
    }
    void Clear() { size_ = 0; }
    int64_t Size() const { return size_; }
    T &operator[](int64_t i) { return items_[i]; }
    const T &operator[](int64_t i) const { return items_[i]; }
    T *Data() { return items_; }
    const T *Data() const { return items_; }

  private:
    T *items_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
    int64_t maxItems_ = INT64_MAX;
    [[maybe_unused]] const char *file_;
    [[maybe_unused]] int line_;
};

// A temporary tensor record whose element block is freed when it goes out of scope.
struct ScratchTensor : Tensor
{
    ScratchTensor()
    {
        type = TENSOR_DOUBLE;
        order = 0;
        std::memset(dims, 0, sizeof(dims));
        data = nullptr;
    }
    explicit ScratchTensor(int elemType)
      : ScratchTensor()
    {
        type = elemType;
    }
    ScratchTensor(const ScratchTensor &) = delete;
    ScratchTensor &operator=(const ScratchTensor &) = delete;
    ~ScratchTensor() { Ostrel_FreeData(this); }
    // Hands the block to the caller: the record no longer frees it.
    void *Release()
    {
        void *p = data;
        data = nullptr;
        return p;
    }
};

// ---------------------------------------------------------------------------------------------
// Internal consistency failures.

[[noreturn]] void Panic(const char *format, int value);

// ---------------------------------------------------------------------------------------------
// Element types.

template<typename T>
struct ElemTraits;

template<>
struct ElemTraits<double>
{
    static constexpr int code = TENSOR_DOUBLE;
    static double ToDouble(double v) { return v; }
    static double FromDouble(double v) { return v; }
};

template<>
struct ElemTraits<float>
{
    static constexpr int code = TENSOR_FLOAT;
    static double ToDouble(float v) { return v; }
    // Rounds to the nearest single; values beyond the range become infinities.
    static float FromDouble(double v) { return static_cast<float>(v); }
};

template<>
struct ElemTraits<int32_t>
{
    static constexpr int code = TENSOR_INT;
    static double ToDouble(int32_t v) { return v; }
    // Truncates toward zero; a NaN or a value whose truncation does not fit gives -2^31.
    static int32_t FromDouble(double v)
    {
        if (v > -2147483649.0 && v < 2147483648.0) {
            return static_cast<int32_t>(v);
        }
        return INT32_MIN;
    }
};

// Truncation toward zero to 64 bits, the first step of every wrapping store; 0 for a NaN or a
// value outside the 64-bit range.
inline uint64_t
TruncateTo64(double v)
{
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    return 0;
}

template<>
struct ElemTraits<uint8_t>
{
    static constexpr int code = TENSOR_BYTE;
    static double ToDouble(uint8_t v) { return v; }
    static uint8_t FromDouble(double v) { return static_cast<uint8_t>(TruncateTo64(v)); }
};

template<>
struct ElemTraits<uint16_t>
{
    static constexpr int code = TENSOR_SHORT;
    static double ToDouble(uint16_t v) { return v; }
    static uint16_t FromDouble(double v) { return static_cast<uint16_t>(TruncateTo64(v)); }
};

template<>
struct ElemTraits<uint32_t>
{
    static constexpr int code = TENSOR_UNSIGNED;
    static double ToDouble(uint32_t v) { return v; }
    static uint32_t FromDouble(double v) { return static_cast<uint32_t>(TruncateTo64(v)); }
};

// Names in code order, as scripts see them.
inline constexpr const char *kTypeNames[] = { "double", "float",    "int",  "byte",
                                              "short",  "unsigned", nullptr };

// Calls f(T{}) with the element type of the code; an unknown code aborts.
template<typename F>
decltype(auto)
DispatchType(int type, F &&f)
{
    switch (type) {
    case TENSOR_DOUBLE:
        return f(double{});
    case TENSOR_FLOAT:
        return f(float{});
    case TENSOR_INT:
        return f(int32_t{});
    case TENSOR_BYTE:
        return f(uint8_t{});
    case TENSOR_SHORT:
        return f(uint16_t{});
    case TENSOR_UNSIGNED:
        return f(uint32_t{});
    default:
        Panic("Invalid tensor type %1d\n", type);
    }
}

// Calls f(U{}) with the unsigned integer type of an element width in bytes (1, 2, 4 or 8), for
// code that moves or swaps elements as bits.
template<typename F>
void
DispatchWidth(int bytes, F &&f)
{
    switch (bytes) {
    case 1:
        f(uint8_t{});
        break;
    case 2:
        f(uint16_t{});
        break;
    case 4:
        f(uint32_t{});
        break;
    default:
        f(uint64_t{});
        break;
    }
}

// Calls f(A{}, B{}) once for a pair of element types.
template<typename F>
decltype(auto)
DispatchPair(int typeA, int typeB, F &&f)
{
    return DispatchType(typeA, [&](auto a) -> decltype(auto) {
        return DispatchType(typeB, [&](auto b) -> decltype(auto) { return f(a, b); });
    });
}

// ---------------------------------------------------------------------------------------------
// Numbers of lists and files.
//
// A tensor's values read back as lists hold NaN as Tcl writes it ("NaN", "-NaN"), and the C
// library writes "nan" and "-nan" in files; Tcl's parser reads those words but its double
// getter refuses them. The numbers of a nested list, a substitution table and an ASCII tensor
// file take them as NaN; scalar arguments keep Tcl's refusal.

// Whether Tcl's number parser reads the object as a NaN (any case, either sign, with or without
// a payload such as NaN(7ff123)); *value is then the quiet NaN of its sign.
bool IsNaNWord(Tcl_Obj *objPtr, double *value);

// Tcl_GetDoubleFromObj, except that a NaN word gives its quiet NaN. A null interp tests
// silently; otherwise a failure leaves Tcl's message.
int GetListDouble(Tcl_Interp *interp, Tcl_Obj *objPtr, double *value);

// ---------------------------------------------------------------------------------------------
// Arithmetic operator codes: 'c' (assign), '+', '-', '*', '/'.

// The new value of an element x under an arithmetic code and operand y, in double; '/' by zero
// keeps x.
template<int Op>
inline double
Combine(double x, double y)
{
    if constexpr (Op == 'c') {
        return y;
    } else if constexpr (Op == '+') {
        return x + y;
    } else if constexpr (Op == '-') {
        return x - y;
    } else if constexpr (Op == '*') {
        return x * y;
    } else {
        static_assert(Op == '/', "not an arithmetic code");
        return y == 0.0 ? x : x / y;
    }
}

// Calls f(std::integral_constant<int, op>{}) for an arithmetic code; any other code is an
// internal consistency failure.
template<typename F>
decltype(auto)
DispatchOp(int op, F &&f)
{
    switch (op) {
    case 'c':
        return f(std::integral_constant<int, 'c'>{});
    case '+':
        return f(std::integral_constant<int, '+'>{});
    case '-':
        return f(std::integral_constant<int, '-'>{});
    case '*':
        return f(std::integral_constant<int, '*'>{});
    case '/':
        return f(std::integral_constant<int, '/'>{});
    default:
        Panic("Invalid arithmetic operator %1d\n", op);
    }
}

// ---------------------------------------------------------------------------------------------
// Comparison codes: '=', '!', '<', '>', 'g' (>=), 'l' (<=), and two of the package's own.

// The relation that always holds: the unconditional export of "put into".
inline constexpr int kAlways = 't';
// The relation that never holds: any code outside the table.
inline constexpr int kNever = 0;

// Whether the relation holds between x and y, under IEEE rules: a NaN on either side fails
// every relation but '!'.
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

// A word of a set of comparisons and its code.
struct CmpWord
{
    const char *word; // first, so that Tcl_GetIndexFromObjStruct can read the table
    int code;
};

// The conditions of "put into" and their comparison codes. The command reads the words with
// Tcl_GetIndexFromObjStruct and hands the position in this table to OstrelPutIntoArray, which
// turns it back into the code; the null row ends the table for the lookup.
inline constexpr CmpWord kPutConditions[] = { { "true", kAlways }, { "==", '=' },
                                              { "!=", '!' },       { ">", '>' },
                                              { ">=", 'g' },       { "<", '<' },
                                              { "<=", 'l' },       { nullptr, kNever } };
inline constexpr int kPutConditionCount = 7;

// ---------------------------------------------------------------------------------------------
// Shapes.

// Row-major element strides of a shape. Beside an extent 0 the others may multiply past 64 bits;
// such strides address no element, and wrap rather than overflow.
template<typename D>
inline void
RowMajorStrides(int order, const D *dims, int64_t *strides)
{
    uint64_t s = 1;
    for (int k = order - 1; k >= 0; k--) {
        strides[k] = static_cast<int64_t>(s);
        s *= static_cast<uint64_t>(dims[k]);
    }
}

// The reduced shape of a section: extents of the indices spanning more than one position.
struct ReducedShape
{
    int order = 0;                   // section order
    int dims[MAX_TENSOR_ORDER] = {}; // kept extents
    int kept[MAX_TENSOR_ORDER] = {}; // index number of each kept extent
};

inline ReducedShape
Reduce(int order, const int *low, const int *high)
{
    ReducedShape r;
    OstrelSectionDims(order, low, high, &r.order, r.dims, r.kept);
    return r;
}

// How two reduced shapes differ, for the callers' own messages.
struct ShapeMatch
{
    bool same = true;
    bool orders = false; // the orders differ; otherwise extent `index` differs
    int index = 0;
};

inline ShapeMatch
MatchShapes(const ReducedShape &a, const ReducedShape &b)
{
    ShapeMatch m;
    if (a.order != b.order) {
        m.same = false;
        m.orders = true;
        return m;
    }
    for (int k = 0; k < a.order; k++) {
        if (a.dims[k] != b.dims[k]) {
            m.same = false;
            m.index = k;
            return m;
        }
    }
    return m;
}

inline bool
SectionEmpty(int order, const int *low, const int *high)
{
    for (int k = 0; k < order; k++) {
        if (high[k] < low[k]) {
            return true;
        }
    }
    return false;
}

// Outcome of sizing a block for a shape.
enum class SizeCheck
{
    kOk,
    kNegative,
    kTooLarge
};

// Sizes a block: the element count must be a non-negative 32-bit product that does not wrap, and
// the byte size must stay below 2^31.
SizeCheck CheckSize(int type, int order, const int *dims, int64_t *count);

// Sets the message for a failed size check and returns TCL_ERROR.
int SizeError(Tcl_Interp *interp, SizeCheck check);

// Ostrel_AllocData without clearing the block, for an operation that writes every element
// itself: the same checks, messages and block.
int AllocDataUncleared(Tcl_Interp *interp, Tensor *t);

// Reads a position along an index whose last position is `last` (its extent less one): an
// integer exactly as Tcl_GetIntFromObj reads it, or one of Tcl's index forms end, end+N, end-N,
// M+N and M-N, where end is `last`. The position may lie outside the index: the caller checks
// it. Any other word leaves the interpreter's integer message and code.
int GetPosition(Tcl_Interp *interp, Tcl_Obj *wordPtr, int64_t last, int64_t *pos);

// A list of integers as the commands read one (dimensions, index numbers, offsets): split once,
// its length checked by the caller, then read in order, each item exactly as Tcl_GetIntFromObj
// reads it. Split leaves the interpreter's list message, Item and Read its integer message, each
// explained ("the list ... is not a well-formed list", "item 1 of the list is ...").
class IntList
{
  public:
    int Split(Tcl_Interp *interp, Tcl_Obj *listPtr);
    int Count() const { return count_; }
    // Reads item i.
    int Item(Tcl_Interp *interp, int i, int *value) const;
    // Reads every item into out, which holds Count() of them.
    int Read(Tcl_Interp *interp, int *out) const;

  private:
    int count_ = 0;
    Tcl_Obj **items_ = nullptr;
};

// True when the blocks of two tensors share a byte: records may describe one block, whole or in
// part.
inline bool
Overlap(const Tensor *x, const Tensor *y)
{
    if (!x->data || !y->data) {
        return false;
    }
    auto bytes = [](const Tensor *t) {
        uintptr_t n = 1;
        for (int k = 0; k < t->order; k++) {
            n *= static_cast<uintptr_t>(t->dims[k]);
        }
        return n * static_cast<uintptr_t>(Ostrel_ElemSize(t->type));
    };
    uintptr_t px = reinterpret_cast<uintptr_t>(x->data);
    uintptr_t py = reinterpret_cast<uintptr_t>(y->data);
    return px < py + bytes(y) && py < px + bytes(x);
}

// Sets whole-tensor bounds.
inline void
WholeBounds(const Tensor *t, int *low, int *high)
{
    for (int k = 0; k < t->order; k++) {
        low[k] = 0;
        high[k] = t->dims[k] - 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Odometers.

// Steps through the positions of an m-index shape in row-major order (the last index fastest),
// keeping N element offsets in step: offset q advances by strides[q][k] along index k. The
// index is kept apart from the blocks it addresses: only offsets come out.
template<int N>
class Odometer
{
  public:
    Odometer() = default;
    Odometer(int m, const int *dims, const int64_t *const *strides)
      : m_(m)
    {
        for (int k = 0; k < m; k++) {
            dims_[k] = dims[k];
            for (int q = 0; q < N; q++) {
                stride_[q][k] = strides[q][k];
            }
        }
    }
    const int64_t *Offsets() const { return off_; }
    int64_t Offset(int q = 0) const { return off_[q]; }
    int Position(int k) const { return idx_[k]; }

    // Steps to the next position; false, back at the first, once the last has been passed.
    bool Next()
    {
        for (int k = m_ - 1; k >= 0; k--) {
            if (++idx_[k] < dims_[k]) {
                for (int q = 0; q < N; q++) {
                    off_[q] += stride_[q][k];
                }
                return true;
            }
            for (int q = 0; q < N; q++) {
                off_[q] -= (dims_[k] - 1) * stride_[q][k];
            }
            idx_[k] = 0;
        }
        return false;
    }

  private:
    int m_ = 0;
    int dims_[MAX_TENSOR_ORDER] = {};
    int idx_[MAX_TENSOR_ORDER] = {};
    int64_t stride_[N][MAX_TENSOR_ORDER] = {};
    int64_t off_[N] = {};
};

// Calls f(offsets) for every position of an m-index shape in row-major order; m = 0 gives one
// call. See Odometer.
template<int N, typename F>
void
ForEachPosition(int m, const int *dims, const int64_t *const *strides, F &&f)
{
    Odometer<N> o(m, dims, strides);
    do {
        f(o.Offsets());
    } while (o.Next());
}

// Side of the square tiles a transposed walk takes, in elements.
inline constexpr int64_t kTile = 32;

// Plans the walk of a shape of order >= 1 read by N strided operands. When the operand whose
// strides are `lead` is read along the last index with a step above 1, and some index p lies
// closer together in it, the walk goes by planes of index p and the last index, which the
// caller walks in tiles: planes(offsets, p) for every position of the other indices. Otherwise
// it goes by rows: rows(offsets) for every position of all indices but the last.
template<int N, typename Rows, typename Planes>
void
WalkPlanes(int order,
           const int *dims,
           const int64_t *const *strides,
           const int64_t *lead,
           Rows &&rows,
           Planes &&planes)
{
    auto magnitude = [](int64_t s) { return s < 0 ? -s : s; };
    const int last = order - 1;
    int p = -1;
    if (magnitude(lead[last]) > 1 && dims[last] >= 8) {
        for (int k = 0; k < last; k++) {
            if (dims[k] > 1 && magnitude(lead[k]) < magnitude(lead[last]) &&
                (p < 0 || magnitude(lead[k]) < magnitude(lead[p]))) {
                p = k;
            }
        }
    }
    if (p < 0) {
        ForEachPosition<N>(last, dims, strides, rows);
        return;
    }
    int otherDims[MAX_TENSOR_ORDER];
    int64_t other[N][MAX_TENSOR_ORDER];
    int m = 0;
    for (int k = 0; k < last; k++) {
        if (k != p) {
            otherDims[m] = dims[k];
            for (int q = 0; q < N; q++) {
                other[q][m] = strides[q][k];
            }
            m++;
        }
    }
    const int64_t *otherStrides[N];
    for (int q = 0; q < N; q++) {
        otherStrides[q] = other[q];
    }
    ForEachPosition<N>(m, otherDims, otherStrides, [&](const int64_t *off) { planes(off, p); });
}

// ---------------------------------------------------------------------------------------------
// Walking sections as runs of contiguous elements.
//
// A section walker visits the elements of a section in storage order, a run at a time: a run is
// a stretch of elements contiguous in the block. Trailing indices that cover their whole extent
// fold into one longer run. The odometer over the remaining leading indices is kept apart from
// the block it addresses: the walker yields element offsets.

class SectionWalker
{
  public:
    SectionWalker(const Tensor *t, const int *low, const int *high);

    bool Empty() const { return empty_; }
    int64_t Offset() const { return offset_; }       // element offset of the current run
    int64_t RunLength() const { return runLength_; } // elements in each run
    int64_t Count() const { return count_; }         // elements in the section
    // Index of the current run's first element.
    const int *Index() const
    {
        for (int k = 0; k < outer_; k++) {
            index_[k] = low_[k] + odometer_.Position(k);
        }
        return index_;
    }

    // Steps to the next run; false once the last run has been passed.
    bool NextRun()
    {
        if (!odometer_.Next()) {
            return false;
        }
        offset_ = first_ + odometer_.Offset();
        return true;
    }

  private:
    bool empty_ = false;
    int outer_ = 0; // indices stepped by the odometer: 0 .. outer_-1
    int64_t runLength_ = 1;
    int64_t count_ = 0;
    int64_t first_ = 0; // element offset of the first run
    int64_t offset_ = 0;
    int low_[MAX_TENSOR_ORDER] = {};
    mutable int index_[MAX_TENSOR_ORDER] = {};
    Odometer<1> odometer_;
};

// Calls f(args...); true unless f returns a bool that is false, so walks can stop early.
template<typename F, typename... Args>
inline bool
Continue(F &f, Args... args)
{
    if constexpr (std::is_void_v<std::invoke_result_t<F &, Args...>>) {
        f(args...);
        return true;
    } else {
        return f(args...);
    }
}

// Calls f(offset, n) for each run of one section; a callback returning false stops the walk,
// which then returns false.
template<typename F>
bool
WalkRuns(SectionWalker &w, F &&f)
{
    if (w.Empty()) {
        return true;
    }
    do {
        if (!Continue(f, w.Offset(), w.RunLength())) {
            return false;
        }
    } while (w.NextRun());
    return true;
}

// True when the object's string is exactly the word.
inline bool
WordIs(Tcl_Obj *objPtr, std::string_view word)
{
    int len;
    const char *s = Tcl_GetStringFromObj(objPtr, &len);
    return std::string_view(s, static_cast<size_t>(len)) == word;
}

// ---------------------------------------------------------------------------------------------
// Sizes of the Tcl values the package builds.
//
// Tcl keeps a value's length in an int, and its growable strings and lists do not all check
// their sizes: every string, list or message built here is sized in 64 bits first and refused
// with kResultTooLarge when it would not fit.

// The longest string the package builds into one value.
inline constexpr int64_t kMaxStringLength = INT32_MAX - 1;
// The longest list the package builds: its element array stays below 2 GiB.
inline constexpr int64_t kMaxListLength = INT32_MAX / sizeof(Tcl_Obj *);
// The message for a value that would pass these limits.
inline constexpr const char *kResultTooLarge = "result is too large";

// Writes an integer in decimal at out (at most 20 characters, no terminator) and returns the
// end. Written out here rather than taken from <charconv>, whose digit table would be exported
// from the library by some compilers.
inline char *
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

// Text of a small bounded length built in place, for messages and headers: it allocates
// nothing, so building it can neither fail nor throw. What passes the capacity is cut off.
template<size_t N>
class FixedText
{
  public:
    FixedText &operator<<(std::string_view s)
    {
        size_t n = s.size() < N - size_ ? s.size() : N - size_;
        std::memcpy(text_ + size_, s.data(), n);
        size_ += n;
        text_[size_] = '\0';
        return *this;
    }
    FixedText &operator<<(char c) { return *this << std::string_view(&c, 1); }
    FixedText &Int(int64_t v);
    size_t Size() const { return size_; }
    const char *CStr() const { return text_; }
    std::string_view View() const { return std::string_view(text_, size_); }
    operator std::string_view() const { return View(); }

  private:
    char text_[N + 1] = {};
    size_t size_ = 0;
};

// Characters of a non-negative integer in decimal.
inline int
DecimalDigits(int64_t v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

template<size_t N>
FixedText<N> &
FixedText<N>::Int(int64_t v)
{
    char buf[24];
    return *this << std::string_view(buf, static_cast<size_t>(FormatInt(buf, v) - buf));
}

// Builds the text of a list of integers and sublists of integers, spaced as Tcl spaces list
// elements, within kMaxStringLength. Once an append fails, the text stops growing and
// SetResult reports why.
class ListText
{
  public:
    void Int(int64_t v)
    {
        char buf[24];
        Space();
        Put(buf, FormatInt(buf, v) - buf);
    }
    void StartSublist()
    {
        Space();
        Put("{", 1);
    }
    void EndSublist() { Put("}", 1); }
    int64_t Length() const { return text_.Size(); }

    // Sets the text as the interpreter result; fails with kResultTooLarge or the allocation
    // message when an append failed.
    int SetResult(Tcl_Interp *interp);

  private:
    void Space()
    {
        if (text_.Size() > 0 && text_[text_.Size() - 1] != '{') {
            Put(" ", 1);
        }
    }
    void Put(const char *p, int64_t n)
    {
        if (failed_) {
            return;
        }
        if (n > kMaxStringLength - text_.Size()) {
            failed_ = tooLarge_ = true;
        } else if (!text_.Append(p, n)) {
            failed_ = true;
        }
    }
    GrowArray<char> text_;
    bool failed_ = false;
    bool tooLarge_ = false;
};

// ---------------------------------------------------------------------------------------------
// Memory for the values of a result.
//
// Tcl makes objects, list representations and strings with an allocator that ends the process
// when memory runs out. Before a result of many values is built, the memory it will take is
// asked of the system and given back at once, and the command is refused when it cannot be had.

// The message for a result whose values would not fit in the memory left.
inline constexpr const char *kNoResultMemory = "not enough memory to build the result";

// Bytes Tcl takes for one object; for the list representation of n elements, and for the
// string of a value n characters long, each rounded up as Tcl's allocator rounds its blocks.
inline constexpr int64_t kObjBytes = sizeof(Tcl_Obj);
int64_t ListRepBytes(int64_t n);
int64_t StringBytes(int64_t n);

// Checks that a result needing about `bytes` of Tcl's memory can be built: the bytes (with some
// room to spare) are allocated and freed again. Small results pass unchecked. Fails with
// kNoResultMemory.
int CheckResultMemory(Tcl_Interp *interp, int64_t bytes);
// The same check without a message.
bool MemoryAvailable(int64_t bytes);

// ---------------------------------------------------------------------------------------------
// Messages.

// One piece of a message as text: strings and objects as they are, integers in decimal.
class MessagePiece
{
  public:
    MessagePiece(std::string_view v)
      : view_(v)
    {
    }
    MessagePiece(const char *v)
      : view_(v)
    {
    }
    MessagePiece(const std::string &v)
      : view_(v)
    {
    }
    MessagePiece(Tcl_Obj *objPtr)
    {
        int len;
        const char *str = Tcl_GetStringFromObj(objPtr, &len);
        view_ = std::string_view(str, static_cast<size_t>(len));
    }
    template<typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
    MessagePiece(I v)
    {
        view_ = std::string_view(buf_, static_cast<size_t>(FormatInt(buf_, v) - buf_));
    }
    // A word quoted, cut short (with an ellipsis) when it is long; see Quoted.
    MessagePiece(const struct Quoted &q);
    // Dimensions as "4 × 3"; see DimsText.
    MessagePiece(const struct DimsText &s);
    MessagePiece(const MessagePiece &) = delete;
    MessagePiece &operator=(const MessagePiece &) = delete;
    std::string_view View() const { return view_; }
    // The text around the view: the quotes (and ellipsis) of a quoted word, or nothing.
    std::string_view Head() const { return head_; }
    std::string_view Tail() const { return tail_; }
    size_t Size() const { return head_.size() + view_.size() + tail_.size(); }

  private:
    std::string_view head_;
    std::string_view view_;
    std::string_view tail_;
    char buf_[24];
};

// A word of the script in an explanation, in straight double quotes. A word longer than
// kQuotedBytes is cut at a character boundary and ends in an ellipsis, so that an explanation
// stays one short line whatever the script gave.
struct Quoted
{
    // With quote false the word is cut short as well, but stands without quotes.
    explicit Quoted(Tcl_Obj *objPtr, bool quote = true)
      : quote(quote)
    {
        int len;
        const char *str = Tcl_GetStringFromObj(objPtr, &len);
        text = std::string_view(str, static_cast<size_t>(len));
    }
    explicit Quoted(std::string_view v)
      : text(v)
    {
    }
    std::string_view text;
    bool quote = true;
};
inline constexpr size_t kQuotedBytes = 60;

// The multiplication sign and the ellipsis of explanations, in UTF-8.
inline constexpr const char *kTimes = "\xC3\x97";
inline constexpr const char *kEllipsis = "\xE2\x80\xA6";

// Dimensions written out for an explanation: "4 × 3", "0" for an empty one, and "a single
// element" for none (order 0).
struct DimsText
{
    DimsText(int order, const int *dims);
    std::string_view text;
    char buf_[MAX_TENSOR_ORDER * 16];
};

inline MessagePiece::MessagePiece(const Quoted &q)
{
    std::string_view t = q.text;
    bool cut = t.size() > kQuotedBytes;
    if (cut) {
        size_t n = kQuotedBytes;
        // A UTF-8 continuation byte is not cut from its character.
        while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) {
            n--;
        }
        t = t.substr(0, n);
    }
    std::string_view tail = cut ? "\xE2\x80\xA6\"" : "\"";
    head_ = q.quote ? "\"" : "";
    view_ = t;
    tail_ = q.quote ? tail : tail.substr(0, tail.size() - 1);
}

inline MessagePiece::MessagePiece(const DimsText &s)
  : view_(s.text)
{
}

// Sets the concatenated pieces as the interpreter result and returns TCL_ERROR; a message
// longer than kMaxStringLength is replaced by kResultTooLarge.
int SetMessage(Tcl_Interp *interp, const MessagePiece *pieces, size_t n);

// Builds a message from strings, objects and integers (decimal), sets it as the interpreter
// result and returns TCL_ERROR.
template<typename... Pieces>
int
Fail(Tcl_Interp *interp, const Pieces &...pieces)
{
    const MessagePiece parts[] = { MessagePiece(pieces)... };
    return SetMessage(interp, parts, sizeof...(Pieces));
}

// ---------------------------------------------------------------------------------------------
// Explanations.
//
// A refusal keeps its message and -errorcode; one more line in -errorinfo, indented and in
// parentheses as Tcl's own context lines are, says what was wrong and where. The line is added
// where the message is made, after the message is set, and only once: an error whose
// -errorinfo already says more than its message is left as it is. Tcl_AddErrorInfo takes its
// memory from Tcl's allocator, as Tcl's own commands' context lines do.

// Adds the concatenated pieces as the explanation of the error whose message is set; returns
// TCL_ERROR.
int ExplainLine(Tcl_Interp *interp, const MessagePiece *pieces, size_t n);

// Adds an explanation built from strings, objects, integers, Quoted words and DimsText;
// returns TCL_ERROR, so that a refusal ends in `Fail(...); return Explain(...);`.
template<typename... Pieces>
int
Explain(Tcl_Interp *interp, const Pieces &...pieces)
{
    const MessagePiece parts[] = { MessagePiece(pieces)... };
    return ExplainLine(interp, parts, sizeof...(Pieces));
}

// A table of words as Tcl_GetIndexFromObjStruct reads one: entries `stride` bytes apart, each
// beginning with its word, `count` of them or up to a null word.
struct WordTable
{
    const void *entries;
    size_t stride;
    int count;
    const char *Word(int i) const
    {
        return *reinterpret_cast<const char *const *>(static_cast<const char *>(entries) +
                                                      static_cast<size_t>(i) * stride);
    }
};

template<typename E, size_t N>
constexpr WordTable
TableOf(const E (&entries)[N])
{
    return WordTable{ entries, sizeof(E), static_cast<int>(N) };
}

// The row of a table of words (rows that begin with their word) whose word is the word, or null.
template<typename Row, size_t N>
const Row *
FindRow(const Row (&rows)[N], Tcl_Obj *wordPtr)
{
    for (const Row &row : rows) {
        if (WordIs(wordPtr, row.word)) {
            return &row;
        }
    }
    return nullptr;
}

// The most tables one explanation of a word draws its forms from.
inline constexpr int kMaxWordTables = 4;

// Explains a word that was not understood: 'unknown <what> "word": did you mean "form"?' with
// the closest forms of the tables, or '... must be a, b, or c' with all of them when none is
// close. Returns TCL_ERROR.
int ExplainWord(Tcl_Interp *interp,
                const char *what,
                Tcl_Obj *wordPtr,
                const WordTable *tables,
                int nTables);

inline int
ExplainWord(Tcl_Interp *interp, const char *what, Tcl_Obj *wordPtr, const WordTable &table)
{
    return ExplainWord(interp, what, wordPtr, &table, 1);
}

// The closest forms of the tables to a word, at most `max` of them in table order: those at the
// smallest edit distance (a changed, added, dropped or swapped character), when it is small for
// the word's length; a form that the word begins counts as one edit away. Returns how many.
int ClosestWords(std::string_view word,
                 const WordTable *tables,
                 int nTables,
                 const char **out,
                 int max);

// ---------------------------------------------------------------------------------------------
// Where a read went wrong.
//
// A reader's refusal of what a file or channel holds says at which byte, counted from where the
// read began: for a channel with a position (a file) from Tcl_Tell's positions, which count the
// bytes pushed back as unread; for a pipe or a transform, which have none, from the bytes the
// readers count with CountRead as they take them. The command that starts a read keeps a
// ReadPlace for its duration; a reader finds the innermost one of its channel on its thread, so
// a read started by a script that runs during another read has its own.
class ReadPlace
{
  public:
    // fileNamePtr names the file the command opened, or is null for a channel of the script.
    ReadPlace(Tcl_Channel chan, Tcl_Obj *fileNamePtr);
    ReadPlace(const ReadPlace &) = delete;
    ReadPlace &operator=(const ReadPlace &) = delete;
    ~ReadPlace();
    // The innermost place of the channel on this thread, or null.
    static ReadPlace *Of(Tcl_Channel chan);
    void Count(int64_t bytes) { counted_ += bytes; }
    // Bytes taken since the read began.
    int64_t Offset() const;
    Tcl_Obj *FileName() const { return fileNamePtr_; }
    Tcl_Channel Channel() const { return chan_; }

  private:
    Tcl_Channel chan_;
    Tcl_Obj *fileNamePtr_;
    Tcl_WideInt start_;
    int64_t counted_ = 0;
    ReadPlace *outer_;
};

// Counts bytes a reader took from a channel without a position; one line beside each read.
inline void
CountRead(Tcl_Channel chan, int64_t bytes)
{
    if (ReadPlace *place = ReadPlace::Of(chan)) {
        place->Count(bytes);
    }
}

// Explains a refusal of what a channel holds: 'after 12 bytes of file "x.t": ' and the pieces,
// or '... of channel "file5", counted from where the read began: ...'. A read no command began
// (a caller of OstrelRead in C) gives the channel's own position where it has one. One line at
// each refusal of a reader: `Fail(interp, ...); return ExplainRead(interp, chan, "...");`.
// unread is the count of bytes a reader took from the channel into a buffer of its own but has
// not looked at yet: they do not count.
int ExplainReadLine(Tcl_Interp *interp,
                    Tcl_Channel chan,
                    int64_t unread,
                    const MessagePiece *pieces,
                    size_t n);

template<typename... Pieces>
int
ExplainRead(Tcl_Interp *interp, Tcl_Channel chan, const Pieces &...pieces)
{
    const MessagePiece parts[] = { MessagePiece(pieces)... };
    return ExplainReadLine(interp, chan, 0, parts, sizeof...(Pieces));
}

// ExplainRead for a reader that reads ahead into a buffer of its own, unread bytes still there.
template<typename... Pieces>
int
ExplainReadAhead(Tcl_Interp *interp, Tcl_Channel chan, int64_t unread, const Pieces &...pieces)
{
    const MessagePiece parts[] = { MessagePiece(pieces)... };
    return ExplainReadLine(interp, chan, unread, parts, sizeof...(Pieces));
}

// Explains a write that a channel refused: 'writing to channel "file5" failed after 7 bytes: '
// and the system's reason, the bytes counted from where the command began writing; written
// negative for a failing flush of what the channel buffered. Returns TCL_ERROR.
int ExplainWrite(Tcl_Interp *interp, Tcl_Channel chan, int64_t written);

// ---------------------------------------------------------------------------------------------
// Hooks between the command files.

// A function of the apply table.
using ApplyFunc = double (*)(double);

// The function of the apply table registered as name (the built-ins loaded first), or null. Takes
// the table's lock; safe from any thread.
ApplyFunc FindApplyFunc(const char *name);

// The tensor of a command, or null when the command is no tensor's: the one test of whether a
// command is a tensor.
Tensor *TensorOfCommand(const Tcl_CmdInfo &info);

// The export of "put into": sets arrayName(i,j,...) for every element of the section that meets
// the condition (a number into kPutConditions), indices shifted by offsets. Fails with
// kResultTooLarge, setting nothing, when the names and values would pass the list limit.
int PutIntoArray(Tcl_Interp *interp,
                 Tensor *t,
                 int *low,
                 int *high,
                 Tcl_Obj *arrayName,
                 int condition,
                 double value,
                 int *offsets);

// The phrases of a shape-mismatch message, which differ by operation: "<order>a<orderVs>b)" and
// "dimension of index k<dim>a<dimVs>b)".
struct ShapeWords
{
    const char *order;
    const char *orderVs;
    const char *dim;
    const char *dimVs;
};

// Explains two reduced shapes that differ, the section's a and the operand's b: in order (k
// negative) or in extent k. Returns TCL_ERROR.
int ExplainShapes(Tcl_Interp *interp, const ReducedShape &a, const ReducedShape &b, int k);

// Checks that two reduced shapes are equal; otherwise sets the message in the operation's words,
// explains the shapes and returns TCL_ERROR.
int CheckSameShape(Tcl_Interp *interp,
                   const ReducedShape &a,
                   const ReducedShape &b,
                   const ShapeWords &words);

// Sets the tensor command's usage message and returns TCL_ERROR.
int InstanceUsage(Tcl_Interp *interp, Tcl_Obj *wordPtr);

// Explains a word count: '"word" takes one word but 3 follow it, the first "x"', or '... but
// nothing follows it'. The words after wordPtr are objv[first] ... objv[objc - 1]. Returns
// TCL_ERROR.
int ExplainExtraWords(Tcl_Interp *interp,
                      Tcl_Obj *wordPtr,
                      int objc,
                      Tcl_Obj *const objv[],
                      int first,
                      int allowed);

// Explains a word in a tensor command's subcommand or operator position (objv[p]) that is none.
int ExplainUnknownWord(Tcl_Interp *interp, Tcl_Obj *const objv[], int p);

// Explains a name that names no tensor: a command of another kind, or no command.
int ExplainNoTensor(Tcl_Interp *interp, Tcl_Obj *namePtr);

// Finds the tensor a word names; fails with "No such tensor", explained.
int LookupTensor(Tcl_Interp *interp, Tcl_Obj *namePtr, Tensor **t);

// Explains a word that is no number ('<what> is "abc", which is no number') and an item of a
// list that is no integer (or no number: integer false). Return TCL_ERROR.
int ExplainNumber(Tcl_Interp *interp, const char *what, Tcl_Obj *wordPtr);
int ExplainListItem(Tcl_Interp *interp, int i, Tcl_Obj *itemPtr, bool integer = true);

// Explains a dimension number that names no index of a tensor of the given order.
int ExplainDimension(Tcl_Interp *interp, int dim, int order);

// The products of the "=" operand forms: OstrelContract, OstrelMultiply and OstrelOuterProduct,
// formed straight into `into` (null for none) when the result is double and `into` is a double
// tensor of the result's dimensions whose block no operand's overlaps; *direct then tells so and
// result stays without a block. A failure leaves `into` unchanged.
int ContractInto(Tcl_Interp *interp,
                 Tensor *t,
                 int count,
                 int *indices,
                 Tensor *into,
                 Tensor *result,
                 bool *direct);
int MultiplyInto(Tcl_Interp *interp,
                 Tensor *tensors[2],
                 int indices[2],
                 Tensor *into,
                 Tensor *result,
                 bool *direct);
int OuterInto(Tcl_Interp *interp, Tensor *tensors[2], Tensor *into, Tensor *result, bool *direct);

} // namespace ostrel

#endif // OSTREL_INT_HPP

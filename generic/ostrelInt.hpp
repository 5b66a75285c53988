// ostrelInt.hpp --
//
//	Internal C++ helpers shared by Ostrel's subsystems: owned references and blocks, element
//	traits and type dispatch, reduced shapes, the section walker that hands out contiguous runs,
//	and the message builder. Nothing here is exported.

#ifndef OSTREL_INT_HPP
#define OSTREL_INT_HPP

#include "ostrel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

// Sanitizer builds take element blocks and temporaries from the system allocator, whose every
// block the sanitizers watch; Tcl's own allocator pools blocks out of their sight.
#ifdef OSTREL_SYSTEM_ALLOC
#undef Tcl_Alloc
#undef Tcl_AttemptAlloc
#undef Tcl_Free
#undef Tcl_Realloc
#undef Tcl_AttemptRealloc
#define Tcl_Alloc(n) (static_cast<char *>(std::malloc(n)))
#define Tcl_Realloc(p, n) (static_cast<char *>(std::realloc((p), (n))))
#define Tcl_AttemptRealloc(p, n) (static_cast<char *>(std::realloc((p), (n))))
#define Tcl_AttemptAlloc(n) (static_cast<char *>(std::malloc(n)))
#define Tcl_Free(p) (std::free(p))
#endif

namespace ostrel {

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
            Tcl_IncrRefCount(objPtr_);
        }
    }
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    ~ObjRef()
    {
        if (objPtr_) {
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

// Allocates n elements of T with Tcl_AttemptAlloc; null when n is too large or memory is short.
template<typename T>
TclBlock<T>
AttemptBlock(int64_t n)
{
    if (n < 0 || static_cast<uint64_t>(n) > (UINT32_MAX - 16) / sizeof(T)) {
        return TclBlock<T>();
    }
    size_t bytes = static_cast<size_t>(n) * sizeof(T);
    return TclBlock<T>(
      reinterpret_cast<T *>(Tcl_AttemptAlloc(static_cast<unsigned>(bytes ? bytes : 1))));
}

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
// Shapes.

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
    const int *Index() const { return index_; }      // index of the current run's first element

    // Steps to the next run; false once the last run has been passed.
    bool NextRun();

  private:
    bool empty_ = false;
    int outer_ = 0; // indices stepped by the odometer: 0 .. outer_-1
    int64_t runLength_ = 1;
    int64_t count_ = 0;
    int64_t offset_ = 0;
    int low_[MAX_TENSOR_ORDER] = {};
    int high_[MAX_TENSOR_ORDER] = {};
    int index_[MAX_TENSOR_ORDER] = {};
    int64_t stride_[MAX_TENSOR_ORDER] = {};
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

// Walks two sections of equal element counts in step, calling f(offsetA, offsetB, n) for each
// stretch of n elements that is contiguous in both. Stretches come in storage order. A callback
// returning false stops the walk, which then returns false.
template<typename F>
bool
WalkPair(SectionWalker &a, SectionWalker &b, F &&f)
{
    int64_t leftA = a.RunLength(), leftB = b.RunLength();
    int64_t offA = a.Offset(), offB = b.Offset();
    for (;;) {
        int64_t n = leftA < leftB ? leftA : leftB;
        if (!Continue(f, offA, offB, n)) {
            return false;
        }
        leftA -= n;
        leftB -= n;
        offA += n;
        offB += n;
        if (leftA == 0) {
            if (!a.NextRun()) {
                return true;
            }
            leftA = a.RunLength();
            offA = a.Offset();
        }
        if (leftB == 0) {
            if (!b.NextRun()) {
                return true;
            }
            leftB = b.RunLength();
            offB = b.Offset();
        }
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
// Messages.

inline void
AppendPiece(std::string &s, std::string_view v)
{
    s.append(v.data(), v.size());
}
inline void
AppendPiece(std::string &s, const char *v)
{
    s.append(v);
}
inline void
AppendPiece(std::string &s, const std::string &v)
{
    s.append(v);
}
inline void
AppendPiece(std::string &s, Tcl_Obj *objPtr)
{
    int len;
    const char *str = Tcl_GetStringFromObj(objPtr, &len);
    s.append(str, static_cast<size_t>(len));
}
template<typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
inline void
AppendPiece(std::string &s, I v)
{
    char buf[32];
    int n = std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v));
    s.append(buf, static_cast<size_t>(n));
}

// Builds a message from strings, objects and integers (decimal), sets it as the interpreter
// result and returns TCL_ERROR.
template<typename... Pieces>
int
Fail(Tcl_Interp *interp, const Pieces &...pieces)
{
    std::string s;
    (AppendPiece(s, pieces), ...);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(s.data(), static_cast<int>(s.size())));
    return TCL_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Hooks between the command files.

// The operator and "listindices" forms of a tensor command; p is the position of the operator
// word. Leaves the usage message or the operation's message on failure.
int OperatorCmd(Tcl_Interp *interp,
                Tensor *t,
                int *low,
                int *high,
                int objc,
                Tcl_Obj *const objv[],
                int p);

// Sets the tensor command's usage message and returns TCL_ERROR.
int InstanceUsage(Tcl_Interp *interp, Tcl_Obj *wordPtr);

} // namespace ostrel

#endif // OSTREL_INT_HPP

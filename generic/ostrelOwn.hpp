// ostrelOwn.hpp --
//
//	What owns Tcl's and the package's memory: spans of writes into Tcl's storage, owned
//	references and blocks, growable arrays, scratch tensors, the sizes of element blocks, the
//	check of memory for the values of a result, and the internal consistency failure. Nothing
//	here is exported.

#ifndef OSTREL_OWN_HPP
#define OSTREL_OWN_HPP

#include "ostrel.h"
#include "ostrelAlloc.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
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
            Free(p);
        }
    }
};

// An array from the allocation door, released on every path.
template<typename T>
using TclBlock = std::unique_ptr<T[], TclFree>;

// Allocates n elements of T with AttemptAlloc; null when n is too large or memory is short.
// The caller's file and line name the allocation in fault-injection builds.
template<typename T>
TclBlock<T>
AttemptBlock(int64_t n, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (n < 0 || static_cast<uint64_t>(n) > kMaxBlockBytes / sizeof(T)) {
        return TclBlock<T>();
    }
    size_t bytes = static_cast<size_t>(n) * sizeof(T);
    return TclBlock<T>(
      reinterpret_cast<T *>(FreshBlock(AttemptAlloc(bytes ? bytes : 1, file, line), bytes)));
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
            Free(items_);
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
        char *p = items_ ? AttemptRealloc(reinterpret_cast<char *>(items_), bytes, file_, line_)
                         : AttemptAlloc(bytes, file_, line_);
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
    const char *file_;
    int line_;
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
// Internal consistency failures.

[[noreturn]] void Panic(const char *format, int value);

} // namespace ostrel

#endif // OSTREL_OWN_HPP

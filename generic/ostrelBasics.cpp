// ostrelBasics.cpp --
//
//	The tensor core: element types and their conversions, element blocks, the index odometer,
//	cross-section specifications and dimension lists, and conversion between tensors and nested
//	lists.

#include "ostrelHooks.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"
#include "ostrelWalk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel {

// Ends the process after printing, so callers need no path behind it. The format must consume
// exactly one int. The explicit flush comes before abort, which is not required to flush open
// streams.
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
    // The object starts with no references. On failure the decrement on it therefore frees it, and
    // on success the caller hands it on, in this part to Tcl_SetObjResult, which takes the first
    // reference.
    Tcl_Obj *objPtr = Tcl_NewObj();
    if (!Tcl_AttemptSetObjLength(objPtr, static_cast<int>(length))) {
        TclStorageWrites writes;
        Tcl_DecrRefCount(objPtr);
        return nullptr;
    }
    // Going back to length 0 drops the contents but keeps the storage just obtained, so appends up
    // to the requested length fit without growing it.
    Tcl_SetObjLength(objPtr, 0);
    return objPtr;
}

} // namespace

// Sets the result and the error code in two passes over the pieces: one adds up their sizes so the
// whole text can be reserved at once, the other appends head, view and tail of each piece in
// order. The return value is TCL_ERROR on every path, so a caller can return the call itself.
int
SetMessage(Tcl_Interp *interp, ErrorClass cls, const MessagePiece *pieces, size_t n)
{
    int64_t total = 0;
    for (size_t i = 0; i < n; i++) {
        total += static_cast<int64_t>(pieces[i].Size());
    }
    Tcl_Obj *objPtr = nullptr;
    // The total is checked before AttemptStringRoom, which narrows the length to int. When the
    // text is too long or cannot be had, a fixed message takes its place and cls changes with it,
    // so that the error code describes the message really set.
    if (total > kMaxStringLength) {
        objPtr = Tcl_NewStringObj(kResultTooLarge, -1);
        cls = kShape;
    } else if (!(objPtr = AttemptStringRoom(total))) {
        objPtr = Tcl_NewStringObj(kNoMemory, -1);
        cls = kNoMem;
    } else {
        for (size_t i = 0; i < n; i++) {
            for (std::string_view v : { pieces[i].Head(), pieces[i].View(), pieces[i].Tail() }) {
                Tcl_AppendToObj(objPtr, v.data(), static_cast<int>(v.size()));
            }
        }
    }
    Tcl_SetObjResult(interp, objPtr);
    // The error code becomes a list of OSTREL and the class word; the null pointer ends the
    // variadic arguments.
    Tcl_SetErrorCode(interp, "OSTREL", cls.word, nullptr);
    return TCL_ERROR;
}

// Writes the extents with a blank, kTimes and a blank between neighbours, so one extent stands
// alone without a separator. Except for order 0, text is a view into this object's own buf_ and
// must not be used after the object is gone.
DimsText::DimsText(int order, const int *dims)
{
    if (order == 0) {
        text = "a single element";
        return;
    }
    char *out = buf_;
    for (int k = 0; k < order; k++) {
        if (k > 0) {
            *out++ = ' ';
            std::memcpy(out, kTimes, 2);
            out += 2;
            *out++ = ' ';
        }
        out = FormatInt(out, dims[k]);
    }
    text = std::string_view(buf_, static_cast<size_t>(out - buf_));
}

namespace {

// True when the error in progress says more in -errorinfo than its message: it was explained
// already, or Tcl added context of its own. Reading the options starts the error's trace as a
// side effect; the saved state undoes that, as the look for an error code does.
bool
HasContext(Tcl_Interp *interp)
{
    int messageLength;
    Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &messageLength);
    // The message length is taken first, then the state is saved, so everything done to the
    // interpreter between here and the restore is undone. The inner scope also releases the
    // options dictionary and the key before that restore.
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
    bool more = false;
    {
        ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
        ObjRef key(Tcl_NewStringObj("-errorinfo", -1));
        Tcl_Obj *infoPtr = nullptr;
        if (Tcl_DictObjGet(nullptr, options.get(), key.get(), &infoPtr) == TCL_OK && infoPtr) {
            int infoLength;
            Tcl_GetStringFromObj(infoPtr, &infoLength);
            // The trace begins with the message itself, so equal lengths mean that nothing has
            // been added yet and a longer trace means that some context is there.
            more = infoLength > messageLength;
        }
    }
    Tcl_RestoreInterpState(interp, state);
    return more;
}

// An empty view may carry a null data pointer, so it is dropped here and does not reach Tcl.
void
AddInfo(Tcl_Interp *interp, std::string_view v)
{
    if (!v.empty()) {
        Tcl_AddObjErrorInfo(interp, v.data(), static_cast<int>(v.size()));
    }
}

} // namespace

// Appends the pieces to -errorinfo as one parenthesised line and leaves the result message as it
// was, so the message must be set before this is called. Because of the HasContext test the first
// explanation wins: a caller further out that explains the same error adds nothing. It returns
// TCL_ERROR on both paths.
int
ExplainLine(Tcl_Interp *interp, const MessagePiece *pieces, size_t n)
{
    if (HasContext(interp)) {
        return TCL_ERROR;
    }
    AddInfo(interp, "\n    (");
    for (size_t i = 0; i < n; i++) {
        AddInfo(interp, pieces[i].Head());
        AddInfo(interp, pieces[i].View());
        AddInfo(interp, pieces[i].Tail());
    }
    AddInfo(interp, ")");
    return TCL_ERROR;
}

namespace {

// The longest word whose closest forms are looked for; a longer one is too far from any form.
constexpr size_t kMaxCloseWord = 64;

// The edit distance of two words: changes, additions, removals and swaps of neighbours.
size_t
EditDistance(std::string_view a, std::string_view b)
{
    // Three rows are enough, since a swap looks back two rows and the other edits one. The row
    // being filled has b.size() + 1 entries, so b must not exceed kMaxCloseWord; ClosestWords
    // checks both words before the call.
    size_t rows[3][kMaxCloseWord + 2];
    size_t *before = rows[0], *prev = rows[1], *cur = rows[2];
    for (size_t j = 0; j <= b.size(); j++) {
        prev[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            size_t d = std::min({ prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost });
            // Two neighbours in exchanged order cost one edit on top of the prefixes that precede
            // them. For "form" and "from" this applies at i = 3, j = 3 and gives before[1] + 1 =
            // 1, where two changes would give 2. The test i > 1 also keeps before from being read
            // while it has no contents.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d = std::min(d, before[j - 2] + 1);
            }
            cur[j] = d;
        }
        // The rows rotate by pointer and the oldest is overwritten next. After the last turn the
        // finished row is prev, which is why the result is read from there.
        size_t *t = before;
        before = prev;
        prev = cur;
        cur = t;
    }
    return prev[b.size()];
}

} // namespace

// Collects the table words at the smallest edit distance from word, in table order and at most max
// of them, and returns how many were stored. The pointers in out are those the tables hold, so
// they last as long as the tables' words do. An empty word or one beyond kMaxCloseWord yields 0.
int
ClosestWords(std::string_view word, const WordTable *tables, int nTables, const char **out, int max)
{
    if (word.empty() || word.size() > kMaxCloseWord) {
        return 0;
    }
    // The tolerance grows with the word: one letter allows 0 edits, two to four letters 1, five to
    // seven 2. Starting best one above the limit lets the first acceptable form become the best.
    size_t limit = (word.size() + 1) / 3;
    size_t best = limit + 1;
    int n = 0;
    for (int t = 0; t < nTables; t++) {
        // A table ends at its count or at its first null word, whichever comes first; ExplainWord
        // walks the tables by the same rule.
        for (int i = 0; i < tables[t].count && tables[t].Word(i); i++) {
            std::string_view form = tables[t].Word(i);
            if (form.size() > kMaxCloseWord || form == word) {
                continue;
            }
            size_t d = EditDistance(word, form);
            // A form that begins with the typed word counts as at most one edit away, however much
            // is left out. "tra" is six additions from "transpose" but is taken as 1, which is
            // just within the limit (3 + 1) / 3 = 1. Shorter words get no such help, as they would
            // match too many forms.
            if (word.size() >= 3 && form.substr(0, word.size()) == word) {
                d = std::min<size_t>(d, 1);
            }
            if (d > limit || d > best) {
                continue;
            }
            // A strictly closer form discards what was gathered so far; a form at the same
            // distance joins the list.
            if (d < best) {
                best = d;
                n = 0;
            }
            // The same word may stand in several tables. It is compared by text, so it is
            // suggested once.
            bool seen = false;
            for (int j = 0; j < n; j++) {
                seen = seen || form == out[j];
            }
            if (!seen && n < max) {
                out[n++] = tables[t].Word(i);
            }
        }
    }
    return n;
}

// Adds a line naming the unknown word and either its closest forms or, when ClosestWords finds
// none, every form in the tables. It sets no message itself, so the caller must have done that.
// The words follow the order of the tables.
int
ExplainWord(Tcl_Interp *interp,
            const char *what,
            Tcl_Obj *wordPtr,
            const WordTable *tables,
            int nTables)
{
    constexpr int kMaxSuggestions = 3;
    const char *close[kMaxSuggestions];
    int length;
    const char *text = Tcl_GetStringFromObj(wordPtr, &length);
    int n = ClosestWords(
      std::string_view(text, static_cast<size_t>(length)), tables, nTables, close, kMaxSuggestions);
    // The list of forms is built in Tcl's memory, as the line itself is.
    ObjRef forms(Tcl_NewObj());
    Tcl_Obj *formsPtr = forms.get();
    if (n > 0) {
        Tcl_AppendToObj(formsPtr, "did you mean ", -1);
        for (int i = 0; i < n; i++) {
            if (i > 0) {
                Tcl_AppendToObj(formsPtr, i == n - 1 ? " or " : ", ", -1);
            }
            Tcl_AppendStringsToObj(formsPtr, "\"", close[i], "\"", nullptr);
        }
        Tcl_AppendToObj(formsPtr, "?", 1);
    } else {
        // The forms are counted before any is written, because the separator ahead of the last one
        // differs from the others.
        int total = 0;
        for (int t = 0; t < nTables; t++) {
            for (int i = 0; i < tables[t].count && tables[t].Word(i); i++) {
                total++;
            }
        }
        Tcl_AppendToObj(formsPtr, "must be ", -1);
        int seen = 0;
        for (int t = 0; t < nTables; t++) {
            for (int i = 0; i < tables[t].count && tables[t].Word(i); i++) {
                if (seen > 0) {
                    // Two forms read "a or b", three read "a, b, or c": the comma before "or"
                    // appears from three forms on.
                    Tcl_AppendToObj(
                      formsPtr, seen == total - 1 ? (total > 2 ? ", or " : " or ") : ", ", -1);
                }
                Tcl_AppendToObj(formsPtr, tables[t].Word(i), -1);
                seen++;
            }
        }
    }
    return Explain(interp, "unknown ", what, " ", Quoted(wordPtr), ": ", formsPtr);
}

// Explains a wrong number of words after wordPtr, whether too many or too few; first is the place
// in objv of the first word that follows it. The caller has already found the count to be wrong,
// since no comparison with allowed is made here.
int
ExplainExtraWords(Tcl_Interp *interp,
                  Tcl_Obj *wordPtr,
                  int objc,
                  Tcl_Obj *const objv[],
                  int first,
                  int allowed)
{
    int n = objc - first;
    const char *takes = allowed == 0   ? " takes no word"
                        : allowed == 1 ? " takes one word"
                                       : " takes two words";
    // Returning here also keeps objv[first] from being read when first is not below objc.
    if (n <= 0) {
        return Explain(interp, Quoted(wordPtr), takes, " but nothing follows it");
    }
    return Explain(interp,
                   Quoted(wordPtr),
                   takes,
                   " but ",
                   n,
                   n == 1 ? " follows it: " : " follow it, the first ",
                   Quoted(objv[first]));
}

int
ExplainNumber(Tcl_Interp *interp, const char *what, Tcl_Obj *wordPtr)
{
    return Explain(interp, what, " is ", Quoted(wordPtr), ", which is no number");
}

int
ExplainListItem(Tcl_Interp *interp, int i, Tcl_Obj *itemPtr, bool integer)
{
    return Explain(interp,
                   "item ",
                   i,
                   " of the list is ",
                   Quoted(itemPtr),
                   integer ? ", which is no integer" : ", which is no number");
}

// Order 0 has its own text because the range in the general one would end at order - 1 = -1.
int
ExplainDimension(Tcl_Interp *interp, int dim, int order)
{
    if (order == 0) {
        return Explain(interp, "dimension ", dim, " names no index: the tensor has order 0");
    }
    return Explain(interp,
                   "dimension ",
                   dim,
                   " names no index of the tensor; it must lie in 0 ",
                   kEllipsis,
                   " ",
                   order - 1);
}

// A negative k says that the orders differ, and both shapes are then shown whole. Otherwise k must
// lie below both orders, as it picks the extent to compare from each.
int
ExplainShapes(Tcl_Interp *interp, const ReducedShape &a, const ReducedShape &b, int k)
{
    if (k < 0) {
        return Explain(interp,
                       "the section is ",
                       DimsText(a.order, a.dims),
                       " and the operand ",
                       DimsText(b.order, b.dims),
                       ": their orders differ");
    }
    return Explain(interp,
                   "the section is ",
                   DimsText(a.order, a.dims),
                   " and the operand ",
                   DimsText(b.order, b.dims),
                   ": extent ",
                   k,
                   " is ",
                   a.dims[k],
                   " against ",
                   b.dims[k]);
}

// Fail sets the message with the caller's wording and ExplainShapes then adds the full shapes to
// the trace, in that order because the trace starts from the message. The differing index is read
// only once the orders are known to agree.
int
CheckSameShape(Tcl_Interp *interp,
               const ReducedShape &a,
               const ReducedShape &b,
               const ShapeWords &words)
{
    ShapeMatch match = MatchShapes(a, b);
    if (match.orders) {
        Fail(interp, kShape, words.order, a.order, words.orderVs, b.order, ")");
        return ExplainShapes(interp, a, b, -1);
    }
    if (!match.same) {
        int k = match.index;
        Fail(interp,
             kShape,
             "dimension of index ",
             k,
             words.dim,
             a.dims[k],
             words.dimVs,
             b.dims[k],
             ")");
        return ExplainShapes(interp, a, b, k);
    }
    return TCL_OK;
}

// A failure recorded in failed_ surfaces here, as a shape error if tooLarge_ is set and as a
// memory error otherwise. In both cases the text gathered so far is not used.
int
ListText::SetResult(Tcl_Interp *interp)
{
    if (failed_) {
        return tooLarge_ ? Fail(interp, kShape, kResultTooLarge) : Fail(interp, kNoMem, kNoMemory);
    }
    // The result's own copy of the text is allocated so that a failure is a message.
    Tcl_Obj *objPtr = AttemptStringRoom(Length());
    if (!objPtr) {
        return Fail(interp, kNoMem, kNoMemory);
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
    // With the header, 100 bytes become 116 and take a bucket of 128. A request of 16368 just
    // fills the largest bucket, while 16384 becomes 16400, passes the limit and is counted as
    // 16416.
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

// Counts a list's storage as a 16-byte head and one pointer for each item. With 8-byte pointers,
// three items make 40 bytes, which AllocatorBytes turns into a bucket of 64.
int64_t
ListRepBytes(int64_t n)
{
    return AllocatorBytes(16 + n * static_cast<int64_t>(sizeof(Tcl_Obj *)));
}

// The extra byte is for the null that ends a Tcl string.
int64_t
StringBytes(int64_t n)
{
    return AllocatorBytes(n + 1);
}

// Meant to be called before a large result is built, since Tcl's ordinary object allocation panics
// when memory runs out and leaves no error to report. The memory is given back before this
// returns, so success is a forecast and reserves nothing.
int
CheckResultMemory(Tcl_Interp *interp, int64_t bytes)
{
    if (MemoryAvailable(bytes)) {
        return TCL_OK;
    }
    Fail(interp, kNoMem, kNoResultMemory);
    return Explain(interp,
                   "the result would take about ",
                   bytes,
                   " bytes of Tcl objects, which could not be had");
}

// Tests for memory by taking it and releasing it again. Below kProbeThreshold the answer is true
// without any allocation.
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
    // The request is the estimate, a sixteenth of it and a fixed 4 MiB: for 160 MiB it comes to
    // 160 + 10 + 4 = 174 MiB.
    int64_t want = bytes + (bytes >> kProbeSpareShift) + kProbeSpare;
    // The division is rounded up by the added 1, so kMaxChunks blocks of this size cover the
    // request and chunks[] cannot overflow. Raising the size to the minimum only lowers the number
    // of blocks. A size above 2 GiB, reached when the request is 256 GiB or more, is refused
    // without trying.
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
        char *p = AttemptAlloc(size);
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
    // Runs after success and failure alike, so each block that was obtained goes back. Freeing
    // them earlier would let one piece of memory answer for several blocks.
    while (held > 0) {
        Free(chunks[--held]);
    }
    return enough;
}

// Classifies a shape and, on kOk, stores its element count; on any other answer *count is left as
// it was. Order 0 has no extents to multiply and counts as one element. The product is kept twice:
// wrapped to 32 bits as Ostrel_NElements computes it, and exactly in 64 bits.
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
            // Multiplication stops once the product passes INT32_MAX. Up to there it is a product
            // of two values of at most 31 bits, which 64 bits hold.
            if (exact > INT32_MAX) {
                overflow = true;
            }
        }
    }
    bool hasZero = false;
    for (int k = 0; k < order; k++) {
        hasZero = hasZero || dims[k] == 0;
    }
    // The order of the tests decides the answer. Extents 65536 and 32768 wrap to 2^31, whose sign
    // bit is set, and give kNegative; 65536 and 65536 wrap to 0 and go on to kTooLarge.
    if (static_cast<int32_t>(wrapped) < 0) {
        return SizeCheck::kNegative;
    }
    // A zero extent makes the tensor empty whatever the others are, so 100000, 100000, 0 is
    // accepted with count 0. This must precede the overflow test, which the first two extents
    // alone would fail.
    if (hasZero) {
        *count = 0;
        return SizeCheck::kOk;
    }
    // The limit applies to bytes, not just elements. exact is meaningful only without overflow,
    // hence the order of the two conditions.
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
                kShape,
                check == SizeCheck::kNegative ? "Number of tensor elements is negative!"
                                              : "tensor is too large");
}

// Divides a section into runs of elements that lie next to each other in storage, and sets up an
// odometer over the indices that remain. low and high are inclusive, so an extent is high - low +
// 1 and high below low means empty.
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
    // A tensor without a block is walked as empty whatever its bounds say. Order 0 is exempt and
    // keeps its count of 1.
    if (empty_ || (n > 0 && t->data == nullptr)) {
        empty_ = true;
        count_ = 0;
        return;
    }
    // Fold trailing indices into one run while the indices behind them cover their extents.
    int k = n - 1;
    runLength_ = n > 0 ? static_cast<int64_t>(high[k]) - low[k] + 1 : 1;
    // An index can join the run only if those behind it are covered in full; otherwise there are
    // gaps between its steps. In a tensor of 2, 3, 4 the section 0..1, 1..2, 0..3 starts with a
    // run of 4, folds index 1 to make 8, and stops there because index 1 starts at 1. One outer
    // index is left, giving two runs of 8.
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
        // Adds up the storage offset of the section's low corner. For the low corner 0, 1, 0 in a
        // tensor of 2, 3, 4 the strides are 12, 4, 1 and the offset is 4.
        first_ += low[j] * stride[j];
    }
    offset_ = first_;
    const int64_t *const strides[1] = { stride };
    odometer_ = Odometer<1>(outer_, extents, strides);
}

// Tells whether the section is one contiguous stretch, that is, whether the first run already
// holds every element. An empty section also answers true but sets *first to -1, so a caller must
// test for that before using it as an element offset.
bool
OneRun(const Tensor *t, const int *low, const int *high, int64_t *first)
{
    SectionWalker walker(t, low, high);
    *first = walker.Empty() ? -1 : walker.Offset();
    return walker.Empty() || walker.RunLength() == walker.Count();
}

// Recognises a word that Tcl_GetDoubleFromObj refuses because it is a NaN. Ordinary numbers return
// false, so callers try the getter first. The value stored is the standard quiet NaN with the
// word's sign; other bits of the original are not carried over.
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
    // The type is compared before internalRep is read, because that is a union and its double
    // member has meaning only for this type.
    if (!kDoubleType || objPtr->typePtr != kDoubleType ||
        !std::isnan(objPtr->internalRep.doubleValue)) {
        return false;
    }
    *value =
      std::copysign(std::numeric_limits<double>::quiet_NaN(), objPtr->internalRep.doubleValue);
    return true;
}

// The first attempt passes no interpreter, so a NaN word succeeds without leaving an error message
// behind. Only when both readings fail is the getter called again to produce its message, and
// interp may be null if none is wanted.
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
    // The item array is the list object's own storage. It must not be freed, and it holds only
    // while listPtr lives and keeps its list representation.
    return Tcl_ListObjGetElements(interp, listPtr, count, items);
}

// Reads one list item into an element of type T; leaves the interpreter's number message. A NaN
// word is stored as NaN, into an integer type converted as any NaN is.
template<typename T>
inline int
ReadItem(Tcl_Interp *interp, Tcl_Obj *itemPtr, T *elem)
{
    if constexpr (std::is_same_v<T, double>) {
        return GetListDouble(interp, itemPtr, elem);
    } else if constexpr (std::is_floating_point_v<T>) {
        double d;
        if (GetListDouble(interp, itemPtr, &d) != TCL_OK) {
            return TCL_ERROR;
        }
        *elem = ElemTraits<T>::FromDouble(d);
        return TCL_OK;
    } else if constexpr (sizeof(T) <= sizeof(int)) {
        // An item is read as a Tcl integer; its low bits are stored.
        int i;
        // The quiet attempt leaves room for the NaN test; the getter runs again with the
        // interpreter only when the word is neither an integer nor a NaN. A value too wide for T
        // keeps its low bits, so 300 read into a one-byte type is stored as 44.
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
    } else {
        // The condition depends on T, so it fails the build only when this branch is instantiated
        // for a type that the branches above do not take.
        static_assert(kAlwaysFalse<T>, "a list item of this type needs a reader of its width");
    }
}

// The positions of the first n levels of a nested list, "1 0 2", for explanations.
FixedText<MAX_TENSOR_ORDER * 12>
PathText(const int *path, int n)
{
    // Twelve characters a level suffice: an int takes at most 11 with its sign, and one more is
    // the blank.
    FixedText<MAX_TENSOR_ORDER * 12> text;
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            text << ' ';
        }
        text.Int(path[i]);
    }
    return text;
}

// Explains a row of a nested list whose length differs from the first row at its depth k.
int
ExplainRow(Tcl_Interp *interp, const int *path, int k, int count, int extent)
{
    // At the top level there is no position to print, since path holds entries only for the levels
    // above k.
    if (k == 0) {
        return Explain(interp, "the list has ", count, " items where it had ", extent);
    }
    return Explain(interp,
                   "the row at position ",
                   PathText(path, k),
                   " of the list has ",
                   count,
                   count == 1 ? " item" : " items",
                   " where the first row at its depth has ",
                   extent);
}

// Fills level k of a nested list into the block at elem; returns the next element pointer, or
// null after setting a message. path holds the positions of the levels above.
template<typename T>
T *
FillLevel(Tcl_Interp *interp, Tcl_Obj *listPtr, const Tensor *t, int k, T *elem, int *path)
{
    int count;
    Tcl_Obj **items;
    // Tcl's own list message is already set at this point. Only a nested row gets a position
    // added, as for the whole list there is none to give.
    if (SplitList(interp, listPtr, &count, &items) != TCL_OK) {
        if (k > 0) {
            Explain(interp,
                    "the row at position ",
                    PathText(path, k),
                    " of the list is not a well-formed list");
        }
        return nullptr;
    }
    // OstrelGet took the extents from the first item at each level, so every other row must match
    // them. Without this test a longer row would write past its place and a shorter one would
    // shift all that follow.
    if (count != t->dims[k]) {
        Fail(interp, kShape, "incorrect number of items in row of tensor");
        ExplainRow(interp, path, k, count, t->dims[k]);
        return nullptr;
    }
    if (k == t->order - 1) {
        for (int j = 0; j < count; j++) {
            // The message comes from ReadItem. The path is completed with the item's own position
            // only on failure, as the successful case does not need it.
            if (ReadItem(interp, items[j], elem + j) != TCL_OK) {
                path[k] = j;
                Explain(interp,
                        "the element at position ",
                        PathText(path, k + 1),
                        " of the list is ",
                        Quoted(items[j]),
                        ", which ",
                        kTypeFacts[t->type].article,
                        " ",
                        kTypeFacts[t->type].name,
                        " tensor does not take");
                return nullptr;
            }
        }
        // The returned pointer is where the next row begins, which yields row-major order without
        // computing offsets. For {{1 2 3} {4 5 6}} the first row fills places 0 to 2 and returns
        // elem + 3, where the second one starts.
        return elem + count;
    }
    for (int j = 0; j < count; j++) {
        path[k] = j;
        // A null from any depth ends the whole descent; the message and the position were recorded
        // where the failure occurred.
        elem = FillLevel(interp, items[j], t, k + 1, elem, path);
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
    // Tcl_GetIntFromObj accepts blanks around a number, so without this test a form such as "end-
    // 1" would pass.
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
    // With last = 9, "end-2" gives 7 and "3+4" gives 7. In "-1+3" the search for an operator
    // starts at the second character, so the base is -1 and the result 2.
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
    // rest has at least one character here: the bare "end" has returned already, and the other
    // branch cuts at a sign. An offset may bring its own sign, so "end--1" is one past last. Both
    // parts fit in an int, so their 64-bit sum cannot overflow, but it may well lie outside the
    // index.
    if ((rest[0] != '+' && rest[0] != '-') || !ReadFormInteger(rest.substr(1), &offset)) {
        return false;
    }
    *pos = rest[0] == '+' ? base + offset : base - offset;
    return true;
}

} // namespace

// Reads a plain integer or an index form relative to last. The position is not checked against any
// range, so negative values and values beyond last come back as they are and the caller must test
// them.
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

// items_ borrows the list's own array, so listPtr has to stay alive and remain a list while the
// items are read. On failure the count is set to 0, which leaves Read with nothing to visit.
int
IntList::Split(Tcl_Interp *interp, Tcl_Obj *listPtr)
{
    if (Tcl_ListObjGetElements(interp, listPtr, &count_, &items_) != TCL_OK) {
        count_ = 0;
        return Explain(interp, "the list ", Quoted(listPtr), " is not a well-formed list");
    }
    return TCL_OK;
}

// i must lie in 0 to Count() - 1; it is not checked. Tcl's message for the bad word stays the
// result, and the explanation adds which item it was.
int
IntList::Item(Tcl_Interp *interp, int i, int *value) const
{
    if (Tcl_GetIntFromObj(interp, items_[i], value) != TCL_OK) {
        return ExplainListItem(interp, i, items_[i]);
    }
    return TCL_OK;
}

// out needs room for Count() values. Reading stops at the first bad item, with the earlier ones
// already written.
int
IntList::Read(Tcl_Interp *interp, int *out) const
{
    for (int i = 0; i < count_; i++) {
        if (Item(interp, i, &out[i]) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

} // namespace ostrel

using namespace ostrel;

// ---------------------------------------------------------------------------------------------
// Element types.

extern "C" int
Ostrel_ElemSize(int type)
{
    return FactsOf(type).size;
}

// The type code selects the instantiation and tag serves only to carry the C++ type. elem must
// point at an element of exactly that type, as nothing here can verify it.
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
        return ElemTraits<T>::NewObj(*static_cast<const T *>(elem));
    });
}

// ---------------------------------------------------------------------------------------------
// Records.

extern "C" int
Ostrel_NElements(const Tensor *t)
{
    // Multiplying unsigned makes an overflow wrap, where signed arithmetic would be undefined. For
    // shapes that CheckSize accepts the result is exact, and order 0 gives 1.
    uint32_t n = 1;
    for (int k = 0; k < t->order; k++) {
        n *= static_cast<uint32_t>(t->dims[k]);
    }
    return static_cast<int>(n);
}

// Turns an index tuple into a row-major offset, multiplying by each extent in turn. In a tensor of
// 2, 3, 4 the index 1, 2, 3 goes through 1, 1 * 3 + 2 = 5 and 5 * 4 + 3 = 23. Bounds are not
// tested; Ostrel_CheckIndex does that.
extern "C" void *
Ostrel_GetElemPtr(const Tensor *t, const int index[])
{
    int64_t offset = 0;
    for (int k = 0; k < t->order; k++) {
        offset = offset * t->dims[k] + index[k];
    }
    return static_cast<char *>(t->data) + offset * Ostrel_ElemSize(t->type);
}

// Allocates the block for the type, order and dims already set in t and leaves its contents
// undefined. A bad type or order is a programming error and aborts, while a bad size or lack of
// memory is reported in interp. A previous t->data is overwritten without being freed, so the
// caller must release it first.
int
ostrel::AllocDataUncleared(Tcl_Interp *interp, Tensor *t)
{
    // This has to come first, because the type is used below to look up the element size and the
    // name in kTypeFacts.
    if (t->type < 0 || t->type >= kTypeCount) {
        Panic("Invalid tensor type %1d\n", t->type);
    }
    if (t->order < 0 || t->order > MAX_TENSOR_ORDER) {
        Panic("Illegal tensor order %1d\n", t->order);
    }
    int64_t count = 1;
    SizeCheck check = CheckSize(t->type, t->order, t->dims, &count);
    if (check != SizeCheck::kOk) {
        SizeError(interp, check);
        return Explain(interp,
                       "a ",
                       kTypeFacts[t->type].name,
                       " tensor of shape ",
                       DimsText(t->order, t->dims),
                       " would take 2^31 bytes or more");
    }
    // An empty tensor succeeds with a null block, so callers must judge failure by the return code
    // and not by the pointer.
    if (count == 0) {
        t->data = nullptr;
        return TCL_OK;
    }
    size_t bytes = static_cast<size_t>(count) * Ostrel_ElemSize(t->type);
    t->data = ostrel::FreshBlock(AttemptAlloc(bytes), bytes);
    if (!t->data) {
        Fail(interp, kNoMem, kNoMemory);
        return Explain(interp,
                       "a block of ",
                       static_cast<int64_t>(bytes),
                       " bytes for a ",
                       kTypeFacts[t->type].name,
                       " tensor of shape ",
                       DimsText(t->order, t->dims),
                       " could not be had");
    }
    return TCL_OK;
}

// OstrelGet relies on the clearing for the empty list, which stores no element and so leaves 0. An
// empty tensor has no block, hence the test before memset.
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

// Setting the pointer to null makes a second call do nothing.
extern "C" void
Ostrel_FreeData(Tensor *t)
{
    if (t->data) {
        Free(t->data);
        t->data = nullptr;
    }
}

// Steps the last index fastest and carries to the left, between inclusive bounds. With low 0 0 and
// high 1 2, the index 0 2 becomes 1 0. A return of 0 means the final position has been passed and
// index is back at low. For n = 0 that happens at once, so the single element must be handled
// before the first step.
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

namespace {

// The forms a position along an index takes, for explanations.
constexpr const char *kPositionForms = "an integer, end, end-N, end+N, M+N or M-N";

// Explains a bound of item k of a section: the word not read as a position (pos null), or the
// position pos that lies outside 0 ... last. high tells which end of the item it is.
int
ExplainSectionBound(Tcl_Interp *interp,
                    int k,
                    bool high,
                    Tcl_Obj *wordPtr,
                    const int64_t *pos,
                    int64_t last)
{
    const char *is = high ? " of the section ends at " : " of the section is ";
    if (!pos) {
        return Explain(interp,
                       "index ",
                       k,
                       is,
                       Quoted(wordPtr),
                       ", which is no position: a position is ",
                       kPositionForms);
    }
    // A 64-bit integer takes at most 20 characters with its sign, so it fits.
    char buf[24];
    std::string_view value(buf, static_cast<size_t>(FormatInt(buf, *pos) - buf));
    int length;
    const char *text = Tcl_GetStringFromObj(wordPtr, &length);
    // When the word is already the number in its usual form, the computed value is left out. For
    // "end+1" with last = 4 the line shows the word followed by " = 5".
    bool plain = std::string_view(text, static_cast<size_t>(length)) == value;
    if (last < 0) {
        return Explain(interp,
                       "index ",
                       k,
                       is,
                       Quoted(wordPtr, false),
                       plain ? "" : " = ",
                       plain ? std::string_view() : value,
                       "; index ",
                       k,
                       " has extent 0, so no position lies on it");
    }
    return Explain(interp,
                   "index ",
                   k,
                   is,
                   Quoted(wordPtr, false),
                   plain ? "" : " = ",
                   plain ? std::string_view() : value,
                   "; it must lie in 0 ",
                   kEllipsis,
                   " ",
                   last);
}

} // namespace

// Turns a section specification into inclusive bounds, one pair for each index of t, so low and
// high need t->order entries. An item is *, a single position or a pair. After an error the
// entries before the offending item have already been written.
extern "C" int
OstrelGetSectionIndex(Tcl_Interp *interp, Tcl_Obj *spec, const Tensor *t, int low[], int high[])
{
    int count;
    Tcl_Obj **items;
    if (SplitList(interp, spec, &count, &items) != TCL_OK) {
        return Explain(interp, "the section ", Quoted(spec), " is not a well-formed list");
    }
    if (count != t->order) {
        Fail(interp, kShape, "order of cross-section does not match order of tensor");
        if (t->order == 0) {
            return Explain(interp,
                           "the section has ",
                           count,
                           count == 1 ? " item" : " items",
                           "; the tensor has order 0, whose section is the empty list");
        }
        return Explain(interp,
                       "the section has ",
                       count,
                       count == 1 ? " item" : " items",
                       ", the tensor ",
                       t->order,
                       t->order == 1 ? " index (" : " indices (",
                       DimsText(t->order, t->dims),
                       ")");
    }
    for (int k = 0; k < count; k++) {
        // For an index of extent 0 this gives high = -1 below low = 0, the mark of an empty
        // section. No other item can produce it, since a position on such an index fails the range
        // test.
        if (std::strcmp(Tcl_GetString(items[k]), "*") == 0) {
            low[k] = 0;
            high[k] = t->dims[k] - 1;
            continue;
        }
        int n;
        Tcl_Obj **bounds;
        if (SplitList(interp, items[k], &n, &bounds) != TCL_OK) {
            return Explain(interp,
                           "item ",
                           k,
                           " of the section, ",
                           Quoted(items[k]),
                           ", is not a well-formed list");
        }
        if (n != 1 && n != 2) {
            Fail(
              interp, kSyntax, "each item in a tensor cross-section must have one or two elements");
            return Explain(interp,
                           "item ",
                           k,
                           " of the section, ",
                           Quoted(items[k]),
                           ", has ",
                           n,
                           n == 1 ? " element" : " elements",
                           "; an item is *, a position or {low high}");
        }
        // Extent 0 makes last -1, so every position is then out of range and ExplainSectionBound
        // words that case separately.
        int64_t last = int64_t{ t->dims[k] } - 1, pos;
        if (GetPosition(interp, bounds[0], last, &pos) != TCL_OK) {
            return ExplainSectionBound(interp, k, false, bounds[0], nullptr, last);
        }
        if (pos < 0 || pos > last) {
            Fail(interp, kIndex, "low index ", k, " in tensor cross-section is out of range");
            return ExplainSectionBound(interp, k, false, bounds[0], &pos, last);
        }
        // The range test makes the narrowing to int exact. A single position sets both bounds, and
        // OstrelSectionDims drops an index whose bounds are equal.
        low[k] = high[k] = static_cast<int>(pos);
        if (n == 2) {
            // The high bound is resolved against the same last as the low one, so end means the
            // last position in either place.
            if (GetPosition(interp, bounds[1], last, &pos) != TCL_OK) {
                return ExplainSectionBound(interp, k, true, bounds[1], nullptr, last);
            }
            if (pos < 0 || pos > last) {
                Fail(interp, kIndex, "high index ", k, " in tensor cross-section is out of range");
                return ExplainSectionBound(interp, k, true, bounds[1], &pos, last);
            }
            high[k] = static_cast<int>(pos);
            if (high[k] < low[k]) {
                Fail(interp,
                     kIndex,
                     "for index ",
                     k,
                     " of tensor cross-section, high index is less than low index");
                return Explain(interp,
                               "index ",
                               k,
                               " of the section runs from ",
                               low[k],
                               " down to ",
                               high[k],
                               "; its high end must not lie below its low end");
            }
        }
    }
    return TCL_OK;
}

// dims needs room for MAX_TENSOR_ORDER values. Extents of 0 are accepted, negative ones are not.
extern "C" int
OstrelGetDims(Tcl_Interp *interp, Tcl_Obj *list, int *count, int dims[])
{
    IntList items;
    if (items.Split(interp, list) != TCL_OK) {
        return TCL_ERROR;
    }
    *count = items.Count();
    // Must come before the loop, which would otherwise write past dims. *count has been stored by
    // now, so after this error it holds the excessive number.
    if (*count > MAX_TENSOR_ORDER) {
        Fail(interp, kIndex, "too many tensor indices");
        return Explain(
          interp, "the list has ", *count, " items; a tensor has at most ", MAX_TENSOR_ORDER);
    }
    for (int i = 0; i < *count; i++) {
        if (items.Item(interp, i, &dims[i]) != TCL_OK) {
            return TCL_ERROR;
        }
        if (dims[i] < 0) {
            Fail(interp, kIndex, "negative tensor indices not allowed");
            return Explain(interp, "item ", i, " of the list is ", dims[i]);
        }
    }
    return TCL_OK;
}

// Compares only the first t->order entries of index and reports the first one that is out of
// range. For order 0 there is nothing to check and it succeeds.
extern "C" int
Ostrel_CheckIndex(Tcl_Interp *interp, const Tensor *t, const int index[])
{
    for (int k = 0; k < t->order; k++) {
        if (index[k] < 0 || index[k] >= t->dims[k]) {
            Fail(interp, kIndex, "tensor index ", k, " out of range");
            if (t->dims[k] == 0) {
                return Explain(
                  interp, "index ", k, " is ", index[k], "; index ", k, " has extent 0");
            }
            return Explain(interp,
                           "index ",
                           k,
                           " is ",
                           index[k],
                           "; it must lie in 0 ",
                           kEllipsis,
                           " ",
                           t->dims[k] - 1);
        }
    }
    return TCL_OK;
}

// Keeps the indices that span more than one position and records in keptIndex which tensor index
// each came from. Bounds 0..1, 1..1, 0..3 give order 2, extents 2 and 4, and kept indices 0 and 2.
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
        // One empty index makes the whole section an order-1 result of extent 0, replacing
        // whatever was collected from the indices before it.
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
    // Checked before the list is touched, since neither the size nor the conversion of an element
    // is defined without a valid type.
    if (t->type < 0 || t->type >= kTypeCount) {
        std::fputs("OstrelGet called with tensor that has invalid type\n", stderr);
        std::abort();
    }
    // The shape follows the first item at every level; a level holding one number is the
    // innermost.
    Tcl_Obj *currentPtr = list;
    // Goes down through the first item of each level and notes the item counts as extents. Rows
    // beside the first are not looked at here; FillLevel verifies them later.
    int depth = 0;
    Tcl_Obj *numberPtr = nullptr;
    for (;;) {
        int count;
        Tcl_Obj **items;
        if (SplitList(interp, currentPtr, &count, &items) != TCL_OK) {
            return TCL_ERROR;
        }
        // An empty list ends the descent with no number. If it is the whole input, the tensor has
        // order 0.
        if (count == 0) {
            break;
        }
        double d;
        // A plain number is also a list of one item, itself, so without this stop the descent
        // would go on adding levels of extent 1 until the order ran out. "1 2 3" therefore gives
        // one extent of 3, and "5" gives order 0.
        if (count == 1 && GetListDouble(nullptr, items[0], &d) == TCL_OK) {
            numberPtr = items[0];
            break;
        }
        // Tested before dims is written, so its last entry is never passed.
        if (depth == MAX_TENSOR_ORDER) {
            return Fail(interp, kShape, "Maximum tensor order exceeded");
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
        int path[MAX_TENSOR_ORDER];
        return FillLevel(interp, list, t, 0, elem, path) ? TCL_OK : TCL_ERROR;
    });
    // A half-filled block is released and t->data becomes null, while the order and extents found
    // above stay in t.
    if (status != TCL_OK) {
        Ostrel_FreeData(t);
    }
    return status;
}

// Sets the result to the section as nested lists, or to a bare element when each index is fixed to
// one position. An empty section gives an empty object whatever its extents are.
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
    // Each extent becomes the length of one list, so the limit is tested level by level and before
    // anything is allocated.
    for (int level = 0; level < shape.order; level++) {
        if (shape.dims[level] > kMaxListLength) {
            return Fail(interp, kShape, kResultTooLarge);
        }
    }
    // Element objects in storage order, then grouped into lists from the innermost level out.
    TclBlock<Tcl_Obj *> objs = AttemptBlock<Tcl_Obj *>(count);
    if (!objs) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    // Estimates one object for each element, then for each level its list objects with their
    // pointer arrays. For extents 2 and 3, lists starts at 6 and becomes 2 and then 1, so three
    // lists are added to six elements.
    int64_t bytes = count * kObjBytes;
    for (int64_t level = shape.order - 1, lists = count; level >= 0; level--) {
        lists /= shape.dims[level];
        bytes += lists * (kObjBytes + ListRepBytes(shape.dims[level]));
    }
    // Asked before the first object is made, because the calls below have no way to report a lack
    // of memory.
    if (CheckResultMemory(interp, bytes) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj **out = objs.get();
    DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        const T *base = static_cast<const T *>(t->data);
        // The runs arrive in storage order, so out fills the array in the row-major order that the
        // grouping below depends on.
        WalkRuns(walker, [&](int64_t offset, int64_t n) {
            const T *p = base + offset;
            for (int64_t i = 0; i < n; i++) {
                *out++ = ElemTraits<T>::NewObj(p[i]);
            }
        });
    });
    // Groups the array in place, from the innermost extent outwards. With extents 2 and 3, six
    // elements become two lists in places 0 and 1, and those become one list in place 0.
    int64_t items = count;
    for (int level = shape.order - 1; level >= 0; level--) {
        int64_t width = shape.dims[level];
        int64_t lists = items / width;
        Tcl_Obj **objv = objs.get();
        for (int64_t i = 0; i < lists; i++) {
            // Writing over objv[i] is possible because the items taken later start at (i + 1) *
            // width, which lies beyond i. Each new list holds its own references to its items, so
            // the array may lose its pointers to them.
            objv[i] = Tcl_NewListObj(static_cast<int>(width), objv + i * width);
        }
        items = lists;
    }
    // After the outermost level a single list is left in place 0. objs then gives up only the
    // pointer array, not the objects.
    Tcl_SetObjResult(interp, objs[0]);
    return TCL_OK;
}

// ostrelExpr.hpp --
//
//	Internals of the index-notation expression language behind ostrel::expr: the arena of a
//	parse, the token cursor, the parse tree, expression values, and the walk over a tensor
//	section written with named indices. The language computes on double temporaries of its
//	own; the only tensor functions it calls are the record and element functions of the core
//	and the shared product kernel.

#ifndef OSTREL_EXPR_HPP
#define OSTREL_EXPR_HPP

#include "ostrelOwn.hpp"

#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Storage of a parse.

// The message for a parse that ran out of memory.
inline constexpr const char *kNoParseMemory = "couldn't allocate memory";

// Hands out the tokens' copies and the nodes of one invocation from large blocks of the
// fallible allocator, all released together. Objects placed here are never destroyed one by
// one, so they hold nothing that needs it.
class Arena
{
  public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena();

    // A block of bytes aligned for any node; null when memory is short.
    void *Allocate(size_t bytes);

    // A value-initialised T, or n of them; null when memory is short.
    template<typename T>
    T *New(int64_t n = 1)
    {
        static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
        if (n < 1 || static_cast<uint64_t>(n) > kMaxBlockBytes / sizeof(T)) {
            return nullptr;
        }
        void *p = Allocate(static_cast<size_t>(n) * sizeof(T));
        if (!p) {
            return nullptr;
        }
        T *items = static_cast<T *>(p);
        for (int64_t i = 0; i < n; i++) {
            new (items + i) T();
        }
        return items;
    }

    // A NUL-terminated copy of text; null when memory is short.
    const char *Copy(std::string_view text);

    // Keeps a reference to objPtr until the arena goes; null (and objPtr released) when memory
    // is short.
    Tcl_Obj *Hold(Tcl_Obj *objPtr);

  private:
    struct Block
    {
        Block *next;
    };
    struct Held
    {
        Held *next;
        Tcl_Obj *objPtr;
    };
    Block *blocks_ = nullptr;
    Held *held_ = nullptr;
    char *free_ = nullptr; // the unused tail of the newest block
    size_t left_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Tokens.

// Checks that every argument after the command word splits into tokens. Leaves the lexer's
// message on failure.
int CheckExprArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// Reads the tokens of the arguments one at a time, in place: a token is a view of its
// argument's string, valid while the command runs. The arguments must have passed
// CheckExprArgs, which makes every scan succeed.
class TokenCursor
{
  public:
    TokenCursor(int objc, Tcl_Obj *const objv[]);

    bool AtEnd() const { return atEnd_; }
    std::string_view Tok() const { return tok_; }
    // Steps to the next token.
    void Next();
    // Where the current token stands, for explanations: its argument (1 for the first after
    // the command word) and the characters before it there.
    int Arg() const { return arg_; }
    int TokChars() const;

  private:
    int objc_;
    Tcl_Obj *const *objv_;
    int arg_ = 0;           // argument being read
    const char *text_ = ""; // its string
    int length_ = 0;
    int pos_ = 0; // scanning position in it
    std::string_view tok_;
    bool atEnd_ = false;
};

// ---------------------------------------------------------------------------------------------
// Parse tree. Every part lives in the arena of its invocation.

// One run of positions along one index. The bounds as written stay as they were parsed, so a
// parsed statement can run again; the working bounds are resolved from them on each run.
struct IndexRange
{
    int first;        // first position, resolved when the statement runs
    int last;         // last position aimed at, resolved likewise
    int step;         // never 0; negative walks downwards
    int64_t count;    // positions visited, set when the statement runs
    int writtenFirst; // first as written; -1 stands for "end"
    int writtenLast;  // last as written; -1 stands for "end"

    // Sets the working bounds for an index of extent dim.
    void Resolve(int dim)
    {
        first = writtenFirst == -1 ? dim - 1 : writtenFirst;
        last = writtenLast == -1 ? dim - 1 : writtenLast;
    }
};

// One index of a section reference: its name and its range set.
struct IndexSpec
{
    const char *name = nullptr;   // the index name
    IndexRange *ranges = nullptr; // nRanges ranges
    int nRanges = 0;
    int64_t extent = 0; // positions of the index, when run
};

// Positions a range visits, from resolved bounds.
struct RangeSpan
{
    int64_t low;   // smallest position visited
    int64_t high;  // largest position visited
    int64_t count; // number of positions visited
};

inline RangeSpan
SpanOf(int64_t first, int64_t last, int64_t step)
{
    RangeSpan s;
    if (step > 0) {
        s.count = last < first ? 1 : (last - first) / step + 1;
        s.low = first;
        s.high = first + step * (s.count - 1);
    } else {
        s.count = first < last ? 1 : 1 + (first - last) / (-step);
        s.high = first;
        s.low = first + step * (s.count - 1);
    }
    return s;
}

// A tensor written with named indices: the destination of a statement or a factor.
struct SectionRef
{
    const char *name = nullptr;   // the tensor's command name
    Tcl_Obj *nameObj = nullptr;   // the same name as a value, which keeps Tcl's lookup of it
    int count = 0;                // indices written
    IndexSpec *indices = nullptr; // count of them
    Tensor *tensor = nullptr;     // found when the statement runs
};

// The tensor a reference names, found as the interpreter finds the command of that name; null
// when there is none. The name's value keeps Tcl's lookup, so a statement run again finds its
// tensors without searching, and still sees a command deleted, renamed or made since.
Tensor *LookupSection(Tcl_Interp *interp, const SectionRef &s);

// The value of a factor, term or expression: a scalar, or a tensor of doubles whose indices
// carry names. A tensor value either owns a row-major temporary or, for a section of a double
// tensor that needs no conversion, reads the tensor's block in place through strides (a view).
// The right-hand side of a store that is a bare reference to a tensor of another element type
// may also stay a view (a typed view): elems is then null, and the store converts each element
// as it reads it, exactly as a temporary would have held it.
struct ExprValue
{
    bool isScalar = false;
    double scalar = 0.0;
    int order = 0;                            // number of indices
    int dims[MAX_TENSOR_ORDER] = {};          // their extents
    const char *names[MAX_TENSOR_ORDER] = {}; // index name of each index, pairwise distinct
    int64_t count = 0;                        // number of elements
    const double *elems = nullptr;            // element at all indices 0; null unless a tensor
    int64_t strides[MAX_TENSOR_ORDER] = {};   // element strides of the indices
    TclBlock<double> data;                    // the owned temporary, or null for a view
    const void *borrowed = nullptr;           // the tensor block a view reads
    const void *typed = nullptr;              // a typed view: element at all indices 0
    int typedType = TENSOR_DOUBLE;            // its element type

    bool IsTensor() const { return elems != nullptr || typed != nullptr; }
    bool Owns() const { return data != nullptr; }
    // The first element and element type the store reads.
    const void *StoreElems() const { return typed ? typed : elems; }
    int StoreType() const { return typed ? typedType : TENSOR_DOUBLE; }
    void SetScalar(double v)
    {
        Clear();
        isScalar = true;
        scalar = v;
    }
    void Clear()
    {
        data.reset();
        elems = nullptr;
        borrowed = nullptr;
        typed = nullptr;
        typedType = TENSOR_DOUBLE;
        isScalar = false;
        order = 0;
        count = 0;
    }
    // Takes over the other value, leaving it empty.
    void MoveFrom(ExprValue &o)
    {
        isScalar = o.isScalar;
        scalar = o.scalar;
        order = o.order;
        count = o.count;
        std::memcpy(dims, o.dims, sizeof(dims));
        std::memcpy(names, o.names, sizeof(names));
        std::memcpy(strides, o.strides, sizeof(strides));
        elems = o.elems;
        borrowed = o.borrowed;
        typed = o.typed;
        typedType = o.typedType;
        data = std::move(o.data);
        o.elems = nullptr;
        o.borrowed = nullptr;
        o.typed = nullptr;
        o.Clear();
    }
};

struct ExprNode;

enum FactorKind
{
    FACTOR_NUMBER = 0,
    FACTOR_SECTION = 1,
    FACTOR_NEGATE = 2,
    FACTOR_PAREN = 3,
    FACTOR_CALL = 4, // a function of its arguments, element by element
    FACTOR_SUM = 5,  // sum(labels: body)
    FACTOR_MEAN = 6, // mean(labels: body): the sum divided by the count of summed positions
    FACTOR_EACH = 7  // each(labels: body): the labels are matched, not summed, in products
};

// The functions a call names: one of the apply table (looked up by name each time the call
// runs), or one of the language's own.
enum CallKind
{
    CALL_APPLY = 0, // one argument, the apply table's function of that name
    CALL_ABS = 1,   // one argument, fabs
    CALL_POW = 2,   // two arguments, pow
    CALL_MIN = 3,   // two arguments, fmin
    CALL_MAX = 4    // two arguments, fmax
};

// The most arguments a call takes.
inline constexpr int kMaxCallArgs = 2;

struct Factor
{
    FactorKind kind = FACTOR_NUMBER;
    double number = 0.0;               // FACTOR_NUMBER
    SectionRef *section = nullptr;     // FACTOR_SECTION
    Factor *negated = nullptr;         // FACTOR_NEGATE
    ExprNode *paren = nullptr;         // FACTOR_PAREN: head node; the body of a sum, mean or each
    const char *callName = nullptr;    // FACTOR_CALL: the function's name
    CallKind call = CALL_APPLY;        // FACTOR_CALL
    ExprNode *args[kMaxCallArgs] = {}; // FACTOR_CALL: head node of each argument
    int nArgs = 0;                     // FACTOR_CALL
    const char *labels[MAX_TENSOR_ORDER] = {}; // FACTOR_SUM, FACTOR_MEAN, FACTOR_EACH
    int nLabels = 0;
};

// One link of a term: factor op factor op ... factor.
struct TermNode
{
    Factor *factor = nullptr;
    char op = 0; // '*' or '/' towards the next link
    TermNode *next = nullptr;
};

// One link of an expression: term op term op ... term.
struct ExprNode
{
    TermNode *term = nullptr; // head link
    char op = 0;              // '+' or '-' towards the next link
    ExprNode *next = nullptr;
};

struct ExprStatement
{
    SectionRef *dest = nullptr;
    int op = 0;               // arithmetic code: 'c' for "=", '+', '-', '*' or '/'
    ExprNode *expr = nullptr; // head node
    ExprStatement *next = nullptr;
    bool callsApply = false; // calls a function of the apply table, which may run scripts
};

// Deepest nesting of parentheses and unary minus that one statement may have; the parser and
// the evaluator recurse this deep.
inline constexpr int kMaxNesting = 2000;

// Parses every statement of the arguments, which passed CheckExprArgs, into a list placed in
// the arena; *first is its head, null for no statement. Leaves the parser's message on failure.
int ParseStatements(Tcl_Interp *interp,
                    int objc,
                    Tcl_Obj *const objv[],
                    Arena *arena,
                    ExprStatement **first);

// ---------------------------------------------------------------------------------------------
// Evaluation.

// The message for a statement whose sizes exceed what can be computed.
inline constexpr const char *kTooLarge = "Statement too large to compute";

// A tensor a statement read, as it was when it was read.
struct UsedTensor
{
    Tensor *tensor;
    const SectionRef *ref; // the reference that named it
    const void *data;
    int type;
    int order;
    int dims[MAX_TENSOR_ORDER];
};

// Labels that an each(...) around the expression being evaluated marks.
struct MarkFrame
{
    const char *const *labels;
    int count;
    const MarkFrame *outer;
};

// The evaluation of one statement on this thread: the labels marked by the each(...) forms being
// evaluated and, for a statement that calls functions of the apply table (which may run scripts),
// every tensor it has read. Those records are preserved until the scope ends, so a tensor deleted
// by such a function is freed only then; the scope must therefore outlive every value of the
// statement. Scopes nest: a function that runs ostrel::expr gets a scope of its own.
class EvalScope
{
  public:
    explicit EvalScope(bool guard);
    EvalScope(const EvalScope &) = delete;
    EvalScope &operator=(const EvalScope &) = delete;
    ~EvalScope();

    // The scope of the statement being evaluated on this thread, or null.
    static EvalScope *Current();

    bool guard;
    const MarkFrame *marks = nullptr;
    GrowArray<UsedTensor> used;

  private:
    EvalScope *outer_;
};

// Evaluates the expression below its head node into *out. Leaves the message of the first
// failure.
int EvalExpression(Tcl_Interp *interp, ExprNode *head, ExprValue *out);

// A destination that a statement's value may be written into as it is computed, sparing the
// temporary and the copy. The evaluator asks for it only once the value's names and extents
// are known and the right-hand side can no longer fail on its own account.
class DirectTarget
{
  public:
    const void *block = nullptr; // the destination's block: a value reading it is not written
    bool written = false;        // the value went straight into the destination

    // Runs the destination's checks against a value of the given names and extents, leaving
    // their message on failure. On success *base is null when the value must go through a
    // temporary, or the destination element of the value's first element, with strides[k] the
    // step in elements along the value's index k: every element is then to be stored there as
    // a double is, replacing what was there.
    virtual int Locate(Tcl_Interp *interp,
                       int order,
                       const char *const *names,
                       const int *dims,
                       double **base,
                       int64_t *strides) = 0;

  protected:
    ~DirectTarget() = default;
};

// Evaluates the right-hand side of a store into *out: EvalExpression, except that a bare
// reference to an affine section of a tensor of any element type becomes a view of its block
// (typed when the type is not double), read by the store itself, and that the last link of a
// right-hand side that is a product, or a sum, difference or scaling element by element, is
// written straight into a direct target that takes it (direct->written is then set and *out
// left empty).
int EvalStoredExpression(Tcl_Interp *interp,
                         ExprNode *head,
                         ExprValue *out,
                         DirectTarget *direct = nullptr);

// Whether EvalStoredExpression may write the right-hand side below head into a direct target:
// it ends in a link of a sum or difference, or of a product or quotient.
inline bool
TakesDirectTarget(const ExprNode *head)
{
    return head->next || head->term->next;
}

// Gives a value a temporary of the order and extents (names untouched), zero-filled on request.
// Leaves a message when the temporary is too large or cannot be allocated.
int AllocTemp(Tcl_Interp *interp, ExprValue *v, int order, const int64_t *dims, bool zero);

// Turns a view, typed or not, into an owned temporary of doubles with the same elements. Leaves a
// message when the temporary cannot be allocated.
int Materialize(Tcl_Interp *interp, ExprValue *v);

// ---------------------------------------------------------------------------------------------
// Walking a section written with ranges.

// Steps through the positions of one index, range after range, counting ordinals.
struct IndexCursor
{
    const IndexRange *ranges = nullptr;
    int nRanges = 0;
    int r = 0;        // current range
    int64_t pos = 0;  // current position
    int64_t left = 0; // positions left in the current range, this one included
    int64_t ord = 0;  // ordinal of the current position

    void Start(const IndexSpec &index)
    {
        ranges = index.ranges;
        nRanges = index.nRanges;
        Reset();
    }
    void Reset()
    {
        r = 0;
        pos = ranges[0].first;
        left = ranges[0].count;
        ord = 0;
    }
    // Moves on; false (and back at the start) when the index has run out.
    bool Next()
    {
        if (--left > 0) {
            pos += ranges[r].step;
            ord++;
            return true;
        }
        if (++r < nRanges) {
            pos = ranges[r].first;
            left = ranges[r].count;
            ord++;
            return true;
        }
        Reset();
        return false;
    }
};

// Walks a section whose ranges are resolved, in the row-major order of its ordinals. For each
// range of the last index it calls run(offset, stride, ordOffset, ordStride, n): n positions
// whose element offsets are offset + t * stride and whose ordinal offsets are
// ordOffset + t * ordStride, t = 0 .. n-1. strides are the tensor's element strides of the
// written indices, ordStrides the strides by which ordinals address some other array.
template<typename F>
void
WalkSection(const SectionRef &s, const int64_t *strides, const int64_t *ordStrides, F &&run)
{
    int n = s.count;
    if (n == 0) {
        run(int64_t(0), int64_t(0), int64_t(0), int64_t(0), int64_t(1));
        return;
    }
    IndexCursor cur[MAX_TENSOR_ORDER];
    for (int k = 0; k < n; k++) {
        cur[k].Start(s.indices[k]);
    }
    const IndexSpec &lastIndex = s.indices[n - 1];
    int64_t lastStride = strides[n - 1], lastOrdStride = ordStrides[n - 1];
    for (;;) {
        int64_t base = 0, ordBase = 0;
        for (int k = 0; k < n - 1; k++) {
            base += cur[k].pos * strides[k];
            ordBase += cur[k].ord * ordStrides[k];
        }
        int64_t ord = 0;
        for (int r = 0; r < lastIndex.nRanges; r++) {
            const IndexRange &range = lastIndex.ranges[r];
            run(base + range.first * lastStride,
                range.step * lastStride,
                ordBase + ord * lastOrdStride,
                lastOrdStride,
                range.count);
            ord += range.count;
        }
        int k = n - 2;
        while (k >= 0 && !cur[k].Next()) {
            k--;
        }
        if (k < 0) {
            return;
        }
    }
}

} // namespace ostrel

#endif // OSTREL_EXPR_HPP

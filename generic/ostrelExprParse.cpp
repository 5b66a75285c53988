// ostrelExprParse.cpp --
//
//	The parser of the expression language: builds one tree per statement from the tokens.
//
//	  statement := section assign-op expression
//	  section   := word "(" [ index { "," index } ] ")"
//	  index     := word [ "=" ( range | "(" range { "," range } ")" ) ]
//	  range     := bound [ ":" bound [ ":" [ "-" ] step ] ]
//	  expression := term { ("+" | "-") term },  term := factor { ("*" | "/") factor }
//	  factor    := "-" factor | "(" expression ")" | section | call | number
//	  call      := word "(" expression { "," expression } ")"
//	             | ( "sum" | "mean" | "each" ) "(" word { "," word } ":" expression ")"
//
//	A word followed by "(" is a tensor reference whenever what follows reads as one (every
//	argument an index name or a range set), and a call only otherwise, when the word names a
//	function or a reduction: pow(x, y) stays the tensor pow. A call that fails to parse leaves
//	the reference's message, so a statement refused before calls existed keeps its message.
//
//	It looks up no tensor and checks no shape; that happens when a statement runs. Tokens are
//	read in place; the names the tree keeps and every node are placed in the invocation's
//	arena, so a statement too large for memory fails with a message rather than an abort.

#include "ostrelErrorCode.hpp"
#include "ostrelExpr.hpp"
#include "ostrelHooks.hpp"
#include "ostrelOwn.hpp"
#include "ostrelText.hpp"

namespace ostrel {

Arena::~Arena()
{
    for (Held *h = held_; h; h = h->next) {
        TclStorageWrites writes;
        Tcl_DecrRefCount(h->objPtr);
    }
    while (blocks_) {
        Block *next = blocks_->next;
        Free(blocks_);
        blocks_ = next;
    }
}

void *
Arena::Allocate(size_t bytes)
{
    constexpr size_t kAlign = alignof(std::max_align_t);
    constexpr size_t kHeader = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;
    constexpr size_t kBlockBytes = size_t(64) << 10;
    if (bytes > kMaxBlockBytes - kHeader - kAlign) {
        return nullptr;
    }
    bytes = (bytes + kAlign - 1) / kAlign * kAlign;
    if (bytes > left_) {
        // Blocks grow with the arena, so a large parse takes few of them.
        size_t size = kHeader + (bytes > kBlockBytes ? bytes : kBlockBytes);
        char *p = AttemptAlloc(size);
        if (!p) {
            return nullptr;
        }
        Block *block = reinterpret_cast<Block *>(p);
        block->next = blocks_;
        blocks_ = block;
        free_ = p + kHeader;
        left_ = size - kHeader;
    }
    void *p = free_;
    free_ += bytes;
    left_ -= bytes;
    return p;
}

const char *
Arena::Copy(std::string_view text)
{
    char *p = New<char>(static_cast<int64_t>(text.size()) + 1);
    if (p) {
        std::memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
    }
    return p;
}

Tcl_Obj *
Arena::Hold(Tcl_Obj *objPtr)
{
    TclStorageWrites writes;
    Tcl_IncrRefCount(objPtr);
    Held *h = New<Held>();
    if (!h) {
        Tcl_DecrRefCount(objPtr);
        return nullptr;
    }
    h->objPtr = objPtr;
    h->next = held_;
    held_ = h;
    return objPtr;
}

Tensor *
LookupSection(Tcl_Interp *interp, const SectionRef &s)
{
    if (!s.nameObj) {
        return Ostrel_Lookup(interp, s.name);
    }
    Tcl_Command token;
    {
        TclStorageWrites writes; // the lookup is kept in the name's value
        token = Tcl_GetCommandFromObj(interp, s.nameObj);
    }
    Tcl_CmdInfo info;
    return token && Tcl_GetCommandInfoFromToken(token, &info) ? TensorOfCommand(info) : nullptr;
}

namespace {

bool
IsWordToken(std::string_view tok)
{
    char c = tok.empty() ? '\0' : tok[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The shared reading position over the tokens of one invocation.
struct Parser
{
    Tcl_Interp *interp;
    TokenCursor cursor;
    Arena *arena;
    GrowArray<IndexRange> ranges; // the range set of the index being read
    int depth = 0;                // nesting of parentheses, unary minus and calls
    bool callsApply = false;      // the statement calls a function of the apply table

    bool AtEnd() const { return cursor.AtEnd(); }
    std::string_view Tok() const { return cursor.Tok(); }
    bool TokIs(std::string_view text) const { return !AtEnd() && Tok() == text; }
    void Next() { cursor.Next(); }

    // A node from the arena; null after setting the message when memory is short.
    template<typename T>
    T *New(int64_t n = 1)
    {
        T *p = arena->New<T>(n);
        if (!p) {
            Fail(interp, kNoMem, kNoParseMemory);
        }
        return p;
    }
    int NoMemory() { return Fail(interp, kNoMem, kNoParseMemory); }
    // Reads the current token as a number: Tcl's own parsers and messages.
    int IntToken(int *value)
    {
        ObjRef word(Tcl_NewStringObj(Tok().data(), static_cast<int>(Tok().size())));
        return Tcl_GetIntFromObj(interp, word.get(), value);
    }

    int Statement(ExprStatement *st);
    int Section(SectionRef *s);
    int Index(IndexSpec *index);
    int Range();
    int Bound(int *value);
    int Expression(ExprNode *head);
    int Term(TermNode *head);
    int FactorAt(Factor *f);
    int WordFactor(Factor *f);
    int CallAt(Factor *f, std::string_view word);
    int CallBody(Factor *f, std::string_view word);
};

// What a word before "(" that does not read as a tensor reference stands for.
enum CallForm
{
    FORM_NONE,
    FORM_FUNCTION,
    FORM_REDUCTION
};

// The language's own functions, by name.
struct OwnFunction
{
    const char *name;
    CallKind kind;
    int nArgs;
};
constexpr OwnFunction kOwnFunctions[] = { { "abs", CALL_ABS, 1 },
                                          { "pow", CALL_POW, 2 },
                                          { "min", CALL_MIN, 2 },
                                          { "max", CALL_MAX, 2 } };

// The reductions, by keyword.
struct Reduction
{
    const char *word;
    FactorKind kind;
};
constexpr Reduction kReductions[] = { { "sum", FACTOR_SUM },
                                      { "mean", FACTOR_MEAN },
                                      { "each", FACTOR_EACH } };

// The assignment words of a statement and their arithmetic codes.
struct AssignWord
{
    const char *word;
    int code;
};
constexpr AssignWord kAssignWords[] = { { "=", 'c' },
                                        { "+=", '+' },
                                        { "-=", '-' },
                                        { "*=", '*' },
                                        { "/=", '/' } };

// statement := section assign-op expression
int
Parser::Statement(ExprStatement *st)
{
    if (!(st->dest = New<SectionRef>())) {
        return TCL_ERROR;
    }
    if (Section(st->dest) != TCL_OK) {
        return TCL_ERROR;
    }
    if (AtEnd()) {
        return Fail(interp, kSyntax, "No assignment operator");
    }
    for (const AssignWord &op : kAssignWords) {
        if (Tok() == op.word) {
            st->op = op.code;
            break;
        }
    }
    if (st->op == 0) {
        return Fail(interp, kSyntax, "Expecting assignment op, didn't get one");
    }
    Next();
    if (AtEnd()) {
        return Fail(interp, kSyntax, "No expression follows assignment operator");
    }
    if (!(st->expr = New<ExprNode>())) {
        return TCL_ERROR;
    }
    return Expression(st->expr);
}

// section := word "(" [ index { "," index } ] ")"
int
Parser::Section(SectionRef *s)
{
    if (!IsWordToken(Tok())) {
        return Fail(interp, kSyntax, "Expecting word, didn't get one.");
    }
    if (!(s->name = arena->Copy(Tok()))) {
        return NoMemory();
    }
    if (!(s->nameObj = arena->Hold(Tcl_NewStringObj(s->name, -1)))) {
        return NoMemory();
    }
    Next();
    if (AtEnd()) {
        return Fail(interp, kSyntax, "No \"(\" found.");
    }
    if (!TokIs("(")) {
        return Fail(interp, kSyntax, "Expecting \"(\", got something else.");
    }
    Next();
    if (AtEnd()) {
        return Fail(interp, kSyntax, "Missing index");
    }
    IndexSpec indices[MAX_TENSOR_ORDER];
    if (!TokIs(")")) {
        for (;;) {
            if (s->count == MAX_TENSOR_ORDER) {
                return Fail(interp, kSyntax, "Too many indices");
            }
            if (Index(&indices[s->count]) != TCL_OK) {
                return TCL_ERROR;
            }
            s->count++;
            if (AtEnd()) {
                return Fail(interp, kSyntax, "Premature end of index list");
            }
            if (TokIs(")")) {
                break;
            }
            if (!TokIs(",")) {
                return Fail(interp, kSyntax, "Expected ',' or ')'");
            }
            Next();
            if (AtEnd()) {
                return Fail(interp, kSyntax, "Premature end of index list");
            }
        }
    }
    Next();
    if (s->count > 0) {
        if (!(s->indices = New<IndexSpec>(s->count))) {
            return TCL_ERROR;
        }
        std::memcpy(s->indices, indices, sizeof(IndexSpec) * static_cast<size_t>(s->count));
    }
    return TCL_OK;
}

// index := word [ "=" range-set ]; an index without a range set runs over the whole extent.
// The range set is gathered in the parser's list, then copied into the arena.
int
Parser::Index(IndexSpec *index)
{
    if (!IsWordToken(Tok())) {
        return Fail(interp, kSyntax, "Expected word, didn't get one");
    }
    if (!(index->name = arena->Copy(Tok()))) {
        return NoMemory();
    }
    ranges.Clear();
    Next();
    int code = TCL_OK;
    if (AtEnd()) {
        code = Fail(interp, kSyntax, "Premature end of index list");
    } else if (!TokIs("=")) {
        code = ranges.Push(IndexRange{ 0, -1, 1, 0, 0, -1 }) ? TCL_OK : NoMemory();
    } else {
        Next();
        if (AtEnd()) {
            code = Fail(interp, kSyntax, "'=' not followed by index set");
        } else if (!TokIs("(")) {
            code = Range();
        } else {
            Next();
            if (AtEnd()) {
                return Fail(interp, kSyntax, "'(' not followed by index set");
            }
            for (;;) {
                if (Range() != TCL_OK) {
                    return TCL_ERROR;
                }
                if (AtEnd()) {
                    return Fail(interp, kSyntax, "Premature end of index set");
                }
                if (TokIs(")")) {
                    Next();
                    break;
                }
                if (!TokIs(",")) {
                    return Fail(interp, kSyntax, "Expected comma, didn't get one");
                }
                Next();
                if (AtEnd()) {
                    return Fail(interp, kSyntax, "Premature end of index set");
                }
            }
        }
    }
    if (code != TCL_OK) {
        return TCL_ERROR;
    }
    if (ranges.Size() > INT32_MAX) {
        return NoMemory();
    }
    index->nRanges = static_cast<int>(ranges.Size());
    if (!(index->ranges = New<IndexRange>(index->nRanges))) {
        return TCL_ERROR;
    }
    std::memcpy(index->ranges, ranges.Data(), sizeof(IndexRange) * ranges.Size());
    return TCL_OK;
}

// bound := "end" | a non-negative integer; "end" reads as -1 until the statement runs.
int
Parser::Bound(int *value)
{
    if (Tok() == "end") {
        *value = -1;
    } else {
        if (IntToken(value) != TCL_OK) {
            return TCL_ERROR;
        }
        if (*value < 0) {
            return Fail(interp, kSyntax, "Indices cannot be negative");
        }
    }
    Next();
    return TCL_OK;
}

// range := bound [ ":" bound [ ":" [ "-" ] step ] ]
int
Parser::Range()
{
    int first, last, step;
    if (Bound(&first) != TCL_OK) {
        return TCL_ERROR;
    }
    if (AtEnd()) {
        return Fail(interp, kSyntax, "Premature end of index range");
    }
    IndexRange range{ first, first, 1, 0, first, first };
    if (TokIs(":")) {
        Next();
        if (AtEnd()) {
            return Fail(interp, kSyntax, "Premature end of index range");
        }
        if (Bound(&last) != TCL_OK) {
            return TCL_ERROR;
        }
        if (AtEnd()) {
            return Fail(interp, kSyntax, "Premature end of index range");
        }
        range.last = range.writtenLast = last;
        if (TokIs(":")) {
            Next();
            if (AtEnd()) {
                return Fail(interp, kSyntax, "Premature end of index range");
            }
            bool negative = false;
            if (TokIs("-")) {
                negative = true;
                Next();
                if (AtEnd()) {
                    return Fail(interp, kSyntax, "No number after \"-\" in index range step");
                }
            }
            if (IntToken(&step) != TCL_OK) {
                return TCL_ERROR;
            }
            if (negative) {
                // Wraps like the integer conversion itself does for out-of-range words.
                step = static_cast<int>(0u - static_cast<unsigned>(step));
            }
            if (step == 0) {
                return Fail(interp, kSyntax, "Index range step cannot be zero");
            }
            Next();
            range.step = step;
        }
    }
    return ranges.Push(range) ? TCL_OK : NoMemory();
}

// expression := term { ("+" | "-") term }
int
Parser::Expression(ExprNode *head)
{
    ExprNode *node = head;
    if (!(node->term = New<TermNode>()) || Term(node->term) != TCL_OK) {
        return TCL_ERROR;
    }
    while (TokIs("+") || TokIs("-")) {
        node->op = Tok()[0];
        Next();
        if (AtEnd()) {
            return Fail(interp, kSyntax, "Expected another term in expression");
        }
        if (!(node->next = New<ExprNode>())) {
            return TCL_ERROR;
        }
        node = node->next;
        if (!(node->term = New<TermNode>()) || Term(node->term) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// term := factor { ("*" | "/") factor }
int
Parser::Term(TermNode *head)
{
    TermNode *node = head;
    if (!(node->factor = New<Factor>()) || FactorAt(node->factor) != TCL_OK) {
        return TCL_ERROR;
    }
    while (TokIs("*") || TokIs("/")) {
        node->op = Tok()[0];
        Next();
        if (AtEnd()) {
            return Fail(interp, kSyntax, "Expected another factor in expression");
        }
        if (!(node->next = New<TermNode>())) {
            return TCL_ERROR;
        }
        node = node->next;
        if (!(node->factor = New<Factor>()) || FactorAt(node->factor) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// factor := "-" factor | "(" expression ")" | section | number
int
Parser::FactorAt(Factor *f)
{
    if (TokIs("-") || TokIs("(")) {
        if (depth == kMaxNesting) {
            return Fail(interp, kSyntax, "Expression is nested too deeply");
        }
        depth++;
        int code;
        if (TokIs("-")) {
            f->kind = FACTOR_NEGATE;
            Next();
            if (AtEnd()) {
                code = Fail(interp, kSyntax, "Expected factor after \"-\"");
            } else if (!(f->negated = New<Factor>())) {
                code = TCL_ERROR;
            } else {
                code = FactorAt(f->negated);
            }
        } else {
            f->kind = FACTOR_PAREN;
            Next();
            if (AtEnd()) {
                code = Fail(interp, kSyntax, "Expected expression after \"(\"");
            } else if (!(f->paren = New<ExprNode>())) {
                code = TCL_ERROR;
            } else {
                code = Expression(f->paren);
                if (code == TCL_OK && AtEnd()) {
                    code = Fail(interp, kSyntax, "Missing right paren");
                } else if (code == TCL_OK && !TokIs(")")) {
                    code = Fail(interp, kSyntax, "Expected right paren, didn't get one");
                } else if (code == TCL_OK) {
                    Next();
                }
            }
        }
        depth--;
        return code;
    }
    if (IsWordToken(Tok())) {
        return WordFactor(f);
    }
    double value;
    ObjRef word(Tcl_NewStringObj(Tok().data(), static_cast<int>(Tok().size())));
    if (Tcl_GetDoubleFromObj(nullptr, word.get(), &value) != TCL_OK) {
        return Fail(interp, kSyntax, "Expecting factor, got \"", Tok(), "\"");
    }
    f->kind = FACTOR_NUMBER;
    f->number = value;
    Next();
    return TCL_OK;
}

// A factor at a word: a tensor reference, or else a call. Kept out of FactorAt, whose frame
// every level of nesting repeats.
__attribute__((noinline)) int
Parser::WordFactor(Factor *f)
{
    std::string_view word = Tok();
    TokenCursor start = cursor;
    f->kind = FACTOR_SECTION;
    if (!(f->section = New<SectionRef>())) {
        return TCL_ERROR;
    }
    if (Section(f->section) == TCL_OK) {
        return TCL_OK;
    }
    ObjRef message(Tcl_GetObjResult(interp));
    ObjRef errorCode(ErrorCodeOf(interp));
    if (std::string_view(Tcl_GetString(message.get())) == kNoParseMemory) {
        return TCL_ERROR;
    }
    // Where the reference failed, which its message's explanation names.
    TokenCursor failedAt = cursor;
    cursor = start;
    *f = Factor();
    int code = CallAt(f, word);
    if (code == TCL_OK) {
        Tcl_ResetResult(interp);
        return code;
    }
    if (std::string_view(Tcl_GetStringResult(interp)) == kNoParseMemory) {
        return code;
    }
    // Not a call either: the reference's own message stands, and its place.
    Tcl_SetObjResult(interp, message.get());
    if (errorCode.get()) {
        Tcl_SetObjErrorCode(interp, errorCode.get());
    }
    cursor = failedAt;
    return TCL_ERROR;
}

// A call at a word that did not read as a tensor reference. Fails, with a message of its own
// that the caller replaces, when the word names no function or reduction or the call is
// malformed.
__attribute__((noinline)) int
Parser::CallAt(Factor *f, std::string_view word)
{
    // A call takes more stack than a parenthesis, in the parser and in the evaluator: it counts
    // as two levels.
    if (depth > kMaxNesting - 2) {
        return Fail(interp, kSyntax, "Expression is nested too deeply");
    }
    depth += 2;
    int code = CallBody(f, word);
    depth -= 2;
    return code;
}

int
Parser::CallBody(Factor *f, std::string_view word)
{
    const char *name = arena->Copy(word);
    if (!name) {
        return NoMemory();
    }
    CallForm form = FORM_NONE;
    int nArgs = 1;
    for (const Reduction &r : kReductions) {
        if (word == r.word) {
            form = FORM_REDUCTION;
            f->kind = r.kind;
        }
    }
    for (const OwnFunction &own : kOwnFunctions) {
        if (form == FORM_NONE && word == own.name) {
            form = FORM_FUNCTION;
            f->call = own.kind;
            nArgs = own.nArgs;
        }
    }
    if (form == FORM_NONE && FindApplyFunc(name)) {
        form = FORM_FUNCTION;
        f->call = CALL_APPLY;
    }
    if (form == FORM_NONE) {
        return Fail(interp, kName, "Not a function: \"", word, "\"");
    }
    Next();
    if (!TokIs("(")) {
        return Fail(interp, kSyntax, "Expecting \"(\", got something else.");
    }
    Next();
    if (form == FORM_FUNCTION) {
        f->kind = FACTOR_CALL;
        f->callName = name;
        for (;;) {
            if (AtEnd()) {
                return Fail(interp, kSyntax, "Missing right paren");
            }
            if (f->nArgs == nArgs) {
                return Fail(interp, kSyntax, "Too many arguments");
            }
            ExprNode *arg = New<ExprNode>();
            if (!arg || Expression(arg) != TCL_OK) {
                return TCL_ERROR;
            }
            f->args[f->nArgs++] = arg;
            if (AtEnd()) {
                return Fail(interp, kSyntax, "Missing right paren");
            }
            if (TokIs(")")) {
                break;
            }
            if (!TokIs(",")) {
                return Fail(interp, kSyntax, "Expected ',' or ')'");
            }
            Next();
        }
        Next();
        if (f->nArgs != nArgs) {
            return Fail(interp, kSyntax, "Too few arguments");
        }
        if (f->call == CALL_APPLY) {
            callsApply = true;
        }
        return TCL_OK;
    }
    // sum(labels: body), mean(labels: body), each(labels: body)
    for (;;) {
        if (AtEnd() || !IsWordToken(Tok())) {
            return Fail(interp, kSyntax, "Expected word, didn't get one");
        }
        if (f->nLabels == MAX_TENSOR_ORDER) {
            return Fail(interp, kSyntax, "Too many indices");
        }
        const char *label = arena->Copy(Tok());
        if (!label) {
            return NoMemory();
        }
        for (int k = 0; k < f->nLabels; k++) {
            if (std::strcmp(f->labels[k], label) == 0) {
                return Fail(interp, kIndex, "Duplicate index name \"", label, "\"");
            }
        }
        f->labels[f->nLabels++] = label;
        Next();
        if (TokIs(":")) {
            break;
        }
        if (!TokIs(",")) {
            return Fail(interp, kSyntax, "Expected ',' or ':'");
        }
        Next();
    }
    Next();
    if (AtEnd()) {
        return Fail(interp, kSyntax, "Expected expression after \":\"");
    }
    if (!(f->paren = New<ExprNode>()) || Expression(f->paren) != TCL_OK) {
        return TCL_ERROR;
    }
    if (AtEnd()) {
        return Fail(interp, kSyntax, "Missing right paren");
    }
    if (!TokIs(")")) {
        return Fail(interp, kSyntax, "Expected right paren, didn't get one");
    }
    Next();
    return TCL_OK;
}

} // namespace

int
ParseStatements(Tcl_Interp *interp,
                int objc,
                Tcl_Obj *const objv[],
                Arena *arena,
                ExprStatement **first)
{
    Parser parser{ interp, TokenCursor(objc, objv), arena, {} };
    ExprStatement **link = first;
    *first = nullptr;
    // Says where the parse stopped: the statement, and the token with its place, or the end.
    int number = 0;
    auto where = [&]() {
        if (parser.AtEnd()) {
            return Explain(interp, "in statement ", number, ", at the end of the script");
        }
        return Explain(interp,
                       "in statement ",
                       number,
                       ", at ",
                       Quoted(parser.Tok()),
                       " (character ",
                       parser.cursor.TokChars(),
                       " of argument ",
                       parser.cursor.Arg(),
                       ")");
    };
    while (!parser.AtEnd()) {
        number++;
        ExprStatement *st = parser.New<ExprStatement>();
        if (!st) {
            return TCL_ERROR;
        }
        *link = st;
        link = &st->next;
        parser.callsApply = false;
        if (parser.Statement(st) != TCL_OK) {
            return where();
        }
        st->callsApply = parser.callsApply;
        if (parser.AtEnd()) {
            break;
        }
        if (!parser.TokIs(";")) {
            Fail(interp, kSyntax, "Expecting \";\"");
            return where();
        }
        parser.Next();
    }
    return TCL_OK;
}

} // namespace ostrel

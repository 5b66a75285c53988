// ostrelConvParse.cpp --
//
//	The parser of the expression language: builds one tree per statement from the token list.
//
//	  statement := section assign-op expression
//	  section   := word "(" [ index { "," index } ] ")"
//	  index     := word [ "=" ( range | "(" range { "," range } ")" ) ]
//	  range     := bound [ ":" bound [ ":" [ "-" ] step ] ]
//	  expression := term { ("+" | "-") term },  term := factor { ("*" | "/") factor }
//	  factor    := "-" factor | "(" expression ")" | section | number
//
//	It looks up no tensor and checks no shape; that happens when a statement runs.

#include "ostrelConv.hpp"

namespace ostrel {

namespace {

// Only the first character is looked at, and only ASCII letters and the underscore count. FactorAt
// asks this before it tries a number, so a spelling such as Inf or NaN is read as the start of a
// section and not as a floating-point value.
bool
IsWordToken(const char *tok)
{
    char c = tok[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The shared reading position over the token list of one invocation.
struct Parser
{
    Tcl_Interp *interp;
    // Held by reference, so the token list must outlive the parser.
    const TokenList &tokens;
    int pos = 0;
    int depth = 0; // nesting of parentheses and unary minus

    bool AtEnd() const { return pos >= tokens.Count(); }
    // Has no bounds test of its own, unlike TokIs, which answers false at the end of the list.
    const char *Tok() const { return tokens[pos]; }
    bool TokIs(const char *text) const { return !AtEnd() && std::strcmp(Tok(), text) == 0; }

    // The parsing methods share one contract. The caller has tested AtEnd, so a token stands at
    // pos on entry; on success pos is just past the construct; on failure the message is in interp
    // and pos stays where reading stopped, with no backtracking.
    int Statement(ExprStatement *st);
    int Section(SectionRef *s);
    int Index(SectionRef *s);
    int Range(ConvVec<IndexRange> *list);
    int Bound(int *value);
    int Expression(ExprNode *head);
    int Term(TermNode *head);
    int FactorAt(Factor *f);
};

// statement := section assign-op expression
int
Parser::Statement(ExprStatement *st)
{
    // Nodes are attached to their parent before they are filled, here and in the methods below, so
    // a failure half way leaves the partial tree reachable from the StatementList that frees it.
    st->dest = ConvNew<SectionRef>();
    if (Section(st->dest) != TCL_OK) {
        return TCL_ERROR;
    }
    if (AtEnd()) {
        return Fail(interp, "No assignment operator");
    }
    static const char *const kOps[] = { "=", "+=", "-=", "*=", "/=" };
    for (const char *op : kOps) {
        if (std::strcmp(Tok(), op) == 0) {
            // The first character is enough to tell the five apart: "+=" is kept as '+' and "=" as
            // '='. The test after the loop relies on op being 0 until a match is found.
            st->op = op[0];
            break;
        }
    }
    if (st->op == 0) {
        return Fail(interp, "Expecting assignment op, didn't get one");
    }
    pos++;
    if (AtEnd()) {
        return Fail(interp, "No expression follows assignment operator");
    }
    st->expr = ConvNew<ExprNode>();
    return Expression(st->expr);
}

// section := word "(" [ index { "," index } ] ")"
int
Parser::Section(SectionRef *s)
{
    if (!IsWordToken(Tok())) {
        return Fail(interp, "Expecting word, didn't get one.");
    }
    s->name = Tok();
    pos++;
    if (AtEnd()) {
        return Fail(interp, "No \"(\" found.");
    }
    if (!TokIs("(")) {
        return Fail(interp, "Expecting \"(\", got something else.");
    }
    pos++;
    if (AtEnd()) {
        return Fail(interp, "Missing index");
    }
    // "A()" is accepted and leaves count at 0. After a comma a word is required, so "A(i,)" fails
    // in Index.
    if (!TokIs(")")) {
        for (;;) {
            // Tested before the call because Index writes into slot s->count; it must not start on
            // slot MAX_TENSOR_ORDER.
            if (s->count == MAX_TENSOR_ORDER) {
                return Fail(interp, "Too many indices");
            }
            if (Index(s) != TCL_OK) {
                return TCL_ERROR;
            }
            if (AtEnd()) {
                return Fail(interp, "Premature end of index list");
            }
            if (TokIs(")")) {
                break;
            }
            if (!TokIs(",")) {
                return Fail(interp, "Expected ',' or ')'");
            }
            pos++;
            if (AtEnd()) {
                return Fail(interp, "Premature end of index list");
            }
        }
    }
    pos++;
    return TCL_OK;
}

// index := word [ "=" range-set ]; an index without a range set runs over the whole extent.
int
Parser::Index(SectionRef *s)
{
    if (!IsWordToken(Tok())) {
        return Fail(interp, "Expected word, didn't get one");
    }
    // The slot is filled first and counted last: each successful exit below raises s->count, so an
    // index that fails half way is not counted.
    ConvVec<IndexRange> *list = &s->ranges[s->count];
    s->indexNames[s->count] = Tok();
    pos++;
    if (AtEnd()) {
        return Fail(interp, "Premature end of index list");
    }
    if (!TokIs("=")) {
        // The same value that "0:end:1" would produce, since Bound gives -1 for "end".
        list->Push(IndexRange{ 0, -1, 1, 0 });
        s->count++;
        return TCL_OK;
    }
    pos++;
    if (AtEnd()) {
        return Fail(interp, "'=' not followed by index set");
    }
    if (!TokIs("(")) {
        if (Range(list) != TCL_OK) {
            return TCL_ERROR;
        }
        s->count++;
        return TCL_OK;
    }
    pos++;
    if (AtEnd()) {
        return Fail(interp, "'(' not followed by index set");
    }
    // Ranges are kept in the order written, with no merging or test for overlap: "i=(0:2,5)"
    // pushes {0, 2, 1, 0} and then {5, 5, 1, 0}.
    for (;;) {
        if (Range(list) != TCL_OK) {
            return TCL_ERROR;
        }
        if (AtEnd()) {
            return Fail(interp, "Premature end of index set");
        }
        if (TokIs(")")) {
            pos++;
            s->count++;
            return TCL_OK;
        }
        if (!TokIs(",")) {
            return Fail(interp, "Expected comma, didn't get one");
        }
        pos++;
        if (AtEnd()) {
            return Fail(interp, "Premature end of index set");
        }
    }
}

// bound := "end" | a non-negative integer; "end" reads as -1 until the statement runs.
int
Parser::Bound(int *value)
{
    if (std::strcmp(Tok(), "end") == 0) {
        *value = -1;
    } else {
        // Passing interp lets Tcl's own message about a malformed integer stand as the error.
        if (Tcl_GetInt(interp, Tok(), value) != TCL_OK) {
            return TCL_ERROR;
        }
        // Keeps -1 free to mean "end" and nothing else.
        if (*value < 0) {
            return Fail(interp, "Indices cannot be negative");
        }
    }
    pos++;
    return TCL_OK;
}

// range := bound [ ":" bound [ ":" [ "-" ] step ] ]
int
Parser::Range(ConvVec<IndexRange> *list)
{
    int first, last, step;
    if (Bound(&first) != TCL_OK) {
        return TCL_ERROR;
    }
    // A range stands inside a section's parentheses, so running out of tokens is an error even
    // after a complete bound.
    if (AtEnd()) {
        return Fail(interp, "Premature end of index range");
    }
    if (!TokIs(":")) {
        // A single position is a range that ends where it starts: "3" gives {3, 3, 1, 0} and "end"
        // gives {-1, -1, 1, 0}.
        list->Push(IndexRange{ first, first, 1, 0 });
        return TCL_OK;
    }
    pos++;
    if (AtEnd()) {
        return Fail(interp, "Premature end of index range");
    }
    if (Bound(&last) != TCL_OK) {
        return TCL_ERROR;
    }
    if (AtEnd()) {
        return Fail(interp, "Premature end of index range");
    }
    if (!TokIs(":")) {
        list->Push(IndexRange{ first, last, 1, 0 });
        return TCL_OK;
    }
    pos++;
    if (AtEnd()) {
        return Fail(interp, "Premature end of index range");
    }
    bool negative = false;
    // The minus sign is a token of its own here, so "9:0:-2" is read as the step 2 and then
    // negated, giving {9, 0, -2, 0}.
    if (TokIs("-")) {
        negative = true;
        pos++;
        if (AtEnd()) {
            return Fail(interp, "No number after \"-\" in index range step");
        }
    }
    if (Tcl_GetInt(interp, Tok(), &step) != TCL_OK) {
        return TCL_ERROR;
    }
    if (negative) {
        // Wraps like the integer conversion itself does for out-of-range words.
        step = static_cast<int>(0u - static_cast<unsigned>(step));
    }
    // Placed after the negation, so that "-0" is refused as well as "0".
    if (step == 0) {
        return Fail(interp, "Index range step cannot be zero");
    }
    pos++;
    list->Push(IndexRange{ first, last, step, 0 });
    return TCL_OK;
}

// expression := term { ("+" | "-") term }
int
Parser::Expression(ExprNode *head)
{
    ExprNode *node = head;
    node->term = ConvNew<TermNode>();
    if (Term(node->term) != TCL_OK) {
        return TCL_ERROR;
    }
    // The operator is stored in the node to its left: "a - b + c" becomes a with '-', b with '+',
    // then c with no operator set here. Looping instead of recursing means a long sum does not use
    // up the nesting limit.
    while (TokIs("+") || TokIs("-")) {
        node->op = Tok()[0];
        pos++;
        if (AtEnd()) {
            return Fail(interp, "Expected another term in expression");
        }
        node->next = ConvNew<ExprNode>();
        node = node->next;
        node->term = ConvNew<TermNode>();
        if (Term(node->term) != TCL_OK) {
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
    node->factor = ConvNew<Factor>();
    if (FactorAt(node->factor) != TCL_OK) {
        return TCL_ERROR;
    }
    // Same list shape as in Expression. The whole product is consumed before Expression sees the
    // next "+" or "-", which is what makes "a + b * c" group as a + (b * c).
    while (TokIs("*") || TokIs("/")) {
        node->op = Tok()[0];
        pos++;
        if (AtEnd()) {
            return Fail(interp, "Expected another factor in expression");
        }
        node->next = ConvNew<TermNode>();
        node = node->next;
        node->factor = ConvNew<Factor>();
        if (FactorAt(node->factor) != TCL_OK) {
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
        // Bounds the recursion here, and with it the depth that FreeFactor later has to descend.
        // Each minus and each parenthesis counts as one level, so "-(-x)" reaches three.
        if (depth == kMaxNesting) {
            return Fail(interp, "Expression is nested too deeply");
        }
        depth++;
        int code;
        if (TokIs("-")) {
            f->kind = FACTOR_NEGATE;
            pos++;
            if (AtEnd()) {
                code = Fail(interp, "Expected factor after \"-\"");
            } else {
                // The operand is a single factor, so "-a * b" is read as (-a) * b.
                f->negated = ConvNew<Factor>();
                code = FactorAt(f->negated);
            }
        } else {
            f->kind = FACTOR_PAREN;
            pos++;
            if (AtEnd()) {
                code = Fail(interp, "Expected expression after \"(\"");
            } else {
                f->paren = ConvNew<ExprNode>();
                code = Expression(f->paren);
                // Expression stops at the first token that cannot continue it, without judging
                // that token, so the closing parenthesis is checked here.
                if (code == TCL_OK && AtEnd()) {
                    code = Fail(interp, "Missing right paren");
                } else if (code == TCL_OK && !TokIs(")")) {
                    code = Fail(interp, "Expected right paren, didn't get one");
                } else if (code == TCL_OK) {
                    pos++;
                }
            }
        }
        // Both branches set code instead of returning, so that the level is given back on failure
        // too and neighbouring factors start from the same depth.
        depth--;
        return code;
    }
    if (IsWordToken(Tok())) {
        f->kind = FACTOR_SECTION;
        f->section = ConvNew<SectionRef>();
        return Section(f->section);
    }
    double value;
    // The null interpreter drops Tcl's message, and the one below, which quotes the token, is used
    // instead.
    if (Tcl_GetDouble(nullptr, Tok(), &value) != TCL_OK) {
        return Fail(interp, "Expecting factor, got \"", Tok(), "\"");
    }
    f->kind = FACTOR_NUMBER;
    f->number = value;
    pos++;
    return TCL_OK;
}

void FreeTerm(TermNode *head);

void
FreeFactor(Factor *f)
{
    if (!f) {
        return;
    }
    // All three children are released without looking at kind, so the pointers a factor does not
    // use must be null.
    ConvDelete(f->section);
    FreeFactor(f->negated);
    FreeExpression(f->paren);
    ConvDelete(f);
}

void
FreeTerm(TermNode *head)
{
    while (head) {
        // The link is read before its node is deleted. Walking the list in a loop keeps stack use
        // independent of the number of factors.
        TermNode *next = head->next;
        FreeFactor(head->factor);
        ConvDelete(head);
        head = next;
    }
}

} // namespace

void
FreeExpression(ExprNode *head)
{
    while (head) {
        ExprNode *next = head->next;
        FreeTerm(head->term);
        ConvDelete(head);
        head = next;
    }
}

StatementList::~StatementList()
{
    // Also covers a statement whose parse failed, where expr may not have been reached.
    for (int i = 0; i < items_.Size(); i++) {
        ConvDelete(items_[i]->dest);
        FreeExpression(items_[i]->expr);
        ConvDelete(items_[i]);
    }
}

ExprStatement *
StatementList::Add()
{
    // The list owns the statement from here on, before anything is parsed into it; callers must
    // not delete it.
    ExprStatement *st = ConvNew<ExprStatement>();
    items_.Push(st);
    return st;
}

int
ParseStatements(Tcl_Interp *interp, const TokenList &tokens, StatementList *statements)
{
    Parser parser{ interp, tokens };
    // An empty token list succeeds with no statements, and a trailing ";" is accepted because the
    // loop then ends. An empty statement between two semicolons fails, since Section wants a word.
    while (!parser.AtEnd()) {
        if (parser.Statement(statements->Add()) != TCL_OK) {
            return TCL_ERROR;
        }
        if (parser.AtEnd()) {
            break;
        }
        // A statement ends where its expression can go no further, so leftover tokens, as in "A(i)
        // = 1 2", are reported here.
        if (!parser.TokIs(";")) {
            return Fail(interp, "Expecting \";\"");
        }
        parser.pos++;
    }
    return TCL_OK;
}

} // namespace ostrel

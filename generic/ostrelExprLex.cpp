// ostrelExprLex.cpp --
//
//	The lexer of the expression language: turns the words of an ostrel::expr invocation into
//	one flat list of tokens (numbers, words, punctuation and operators). It only classifies
//	characters; it knows nothing of tensors.

#include "ostrelExpr.hpp"
#include "ostrelText.hpp"

namespace ostrel {

namespace {

// ASCII classes only: bytes of non-ASCII characters belong to none of them.
bool
IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool
IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool
IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that are tokens by themselves.
bool
IsPunctuation(char c)
{
    return c == '(' || c == ')' || c == ':' || c == ',' || c == ';' || c == '=';
}

// Characters that start an operator, alone or followed by "=".
bool
IsOperator(char c)
{
    return c == '+' || c == '-' || c == '*' || c == '/';
}

// The offending character of a message. A byte outside ASCII (part of a longer character) or a
// NUL is shown as the character of that code, so that the message stays valid UTF-8.
FixedText<2>
CharText(char c)
{
    FixedText<2> s;
    unsigned char b = static_cast<unsigned char>(c);
    if (b != 0 && b < 0x80) {
        return s << c;
    }
    return s << static_cast<char>(0xC0 | (b >> 6)) << static_cast<char>(0x80 | (b & 0x3F));
}

// Scans the next token of text from *pos. On success *start and *length delimit the token,
// *length 0 when only white space was left; *pos is past the token. Leaves the message for an
// illegal character or a broken exponent on failure, when there is an interpreter.
int
ScanExprToken(Tcl_Interp *interp,
              const char *text,
              int textLength,
              int *pos,
              int *start,
              int *length)
{
    int p = *pos;
    while (p < textLength && IsSpace(text[p])) {
        p++;
    }
    *start = p;
    *length = 0;
    if (p == textLength) {
        *pos = p;
        return TCL_OK;
    }
    char c = text[p];
    if (IsDigit(c)) {
        while (p < textLength && IsDigit(text[p])) {
            p++;
        }
        if (p < textLength && text[p] == '.') {
            p++;
            while (p < textLength && IsDigit(text[p])) {
                p++;
            }
        }
        if (p < textLength && (text[p] == 'e' || text[p] == 'E')) {
            p++;
            if (p < textLength && (text[p] == '+' || text[p] == '-')) {
                p++;
            }
            if (p == textLength) {
                return interp ? Fail(interp, kSyntax, "Premature end of floating-point number")
                              : TCL_ERROR;
            }
            if (!IsDigit(text[p])) {
                return interp ? Fail(interp,
                                     kSyntax,
                                     "Illegal character \"",
                                     CharText(text[p]),
                                     "\" in float exponent")
                              : TCL_ERROR;
            }
            while (p < textLength && IsDigit(text[p])) {
                p++;
            }
        }
    } else if (IsLetter(c) || c == '_') {
        while (p < textLength && (IsLetter(text[p]) || IsDigit(text[p]) || text[p] == '_')) {
            p++;
        }
    } else if (IsPunctuation(c)) {
        p++;
    } else if (IsOperator(c)) {
        p++;
        if (p < textLength && text[p] == '=') {
            p++;
        }
    } else {
        return interp ? Fail(interp, kSyntax, "Illegal character \"", CharText(text[p]), "\"")
                      : TCL_ERROR;
    }
    *length = p - *start;
    *pos = p;
    return TCL_OK;
}

} // namespace

int
CheckExprArgs(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    for (int a = 1; a < objc; a++) {
        int textLength;
        const char *text = Tcl_GetStringFromObj(objv[a], &textLength);
        int pos = 0;
        while (pos < textLength) {
            int start, length;
            if (ScanExprToken(interp, text, textLength, &pos, &start, &length) != TCL_OK) {
                return Explain(
                  interp,
                  "at character ",
                  Tcl_NumUtfChars(text, start),
                  " of argument ",
                  a,
                  ": ",
                  Quoted(std::string_view(text + start, static_cast<size_t>(textLength - start))));
            }
            if (length == 0) {
                break;
            }
        }
    }
    return TCL_OK;
}

TokenCursor::TokenCursor(int objc, Tcl_Obj *const objv[])
  : objc_(objc)
  , objv_(objv)
{
    Next();
}

int
TokenCursor::TokChars() const
{
    return Tcl_NumUtfChars(text_, static_cast<int>(tok_.data() - text_));
}

void
TokenCursor::Next()
{
    for (;;) {
        if (pos_ < length_) {
            int start, length;
            if (ScanExprToken(nullptr, text_, length_, &pos_, &start, &length) == TCL_OK &&
                length > 0) {
                tok_ = std::string_view(text_ + start, static_cast<size_t>(length));
                return;
            }
            pos_ = length_;
        }
        if (++arg_ >= objc_) {
            atEnd_ = true;
            tok_ = std::string_view();
            return;
        }
        text_ = Tcl_GetStringFromObj(objv_[arg_], &length_);
        pos_ = 0;
    }
}

} // namespace ostrel

// ostrelText.hpp --
//
//	Text the package builds: the sizes of Tcl values, integers and bounded texts, messages and
//	the explanations beside them, words of tables, and where a read went wrong. Nothing here
//	is exported.

#ifndef OSTREL_TEXT_HPP
#define OSTREL_TEXT_HPP

#include "ostrel.h"
#include "ostrelOwn.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel {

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

// The class of an error: the word after OSTREL in its -errorcode, set with the message.
struct ErrorClass
{
    explicit constexpr ErrorClass(const char *w)
      : word(w)
    {
    }
    const char *word;
};

// Wrong words: usage, missing or extra arguments, unknown options and keywords.
inline constexpr ErrorClass kArgs{ "ARGS" };
// Malformed text: ostrel::expr statements, cross-section items.
inline constexpr ErrorClass kSyntax{ "SYNTAX" };
// Index values and index numbers out of range, repeated or unmatched.
inline constexpr ErrorClass kIndex{ "INDEX" };
// Orders, extents and sizes that do not fit together.
inline constexpr ErrorClass kShape{ "SHAPE" };
// An element type an operation does not take.
inline constexpr ErrorClass kType{ "TYPE" };
// Other argument values an operation refuses.
inline constexpr ErrorClass kValue{ "VALUE" };
// Tensors, commands, functions and images named that are missing or already taken.
inline constexpr ErrorClass kName{ "NAME" };
// Files and channels: opening, reading, writing, bad contents.
inline constexpr ErrorClass kFile{ "FILE" };
// Memory that could not be had.
inline constexpr ErrorClass kNoMem{ "NOMEM" };

// Sets the concatenated pieces as the interpreter result and -errorcode {OSTREL class}, as Tcl
// sets a code beside its own messages, and returns TCL_ERROR. A message longer than
// kMaxStringLength is replaced by kResultTooLarge (class SHAPE), and one there is no memory for
// by kNoMemory (class NOMEM).
int SetMessage(Tcl_Interp *interp, ErrorClass cls, const MessagePiece *pieces, size_t n);

// Builds a message from strings, objects and integers (decimal), sets it as the interpreter
// result with its class and returns TCL_ERROR: `return Fail(interp, kIndex, "...", k, "...");`.
template<typename... Pieces>
int
Fail(Tcl_Interp *interp, ErrorClass cls, const Pieces &...pieces)
{
    const MessagePiece parts[] = { MessagePiece(pieces)... };
    return SetMessage(interp, cls, parts, sizeof...(Pieces));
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
// each refusal of a reader: `Fail(interp, kFile, ...); return ExplainRead(interp, chan, "...");`.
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

} // namespace ostrel

#endif // OSTREL_TEXT_HPP

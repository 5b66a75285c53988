// ostrelIO.cpp --
//
//	Tensor files on Tcl channels: the binary and ASCII tensor file readers and writers, the
//	dispatch on a file's first byte, whole-tensor and section reads and writes, and the
//	translation bracket that raw channel I/O runs inside.
//
//	The binary representation moves each element block with one Tcl_Read or Tcl_Write,
//	straight between the channel and the tensor's storage. The ASCII reader reads plain decimal
//	lines in large raw chunks and parses them itself; every other line goes through Tcl's own
//	list and number parsers, and anything it cannot read exactly as Tcl_Gets would (other
//	encodings, end-of-file characters, bytes above 0x7F, very long lines) is handed back to
//	the channel and read line by line with Tcl_Gets. Bytes read ahead are pushed back, so each
//	reader stops exactly after its own file.

#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <iterator>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// The translation bracket.

namespace {

// Whether every word of a channel option's value (one a side) is `word`.
bool
EveryWordIs(const char *value, std::string_view word)
{
    ObjRef list(Tcl_NewStringObj(value, -1));
    int count;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(nullptr, list.get(), &count, &items) != TCL_OK) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        if (std::string_view(Tcl_GetString(items[i])) != word) {
            return false;
        }
    }
    return true;
}

} // namespace

TranslationBracket::TranslationBracket(Tcl_Channel chan)
  : chan_(chan)
{
    Tcl_DStringInit(&translation_);
    Tcl_DStringInit(&encoding_);
    Tcl_DStringInit(&eofChar_);
    Tcl_DStringInit(&bufferSize_);
}

int
TranslationBracket::Open(Tcl_Interp *interp)
{
    if (Tcl_GetChannelOption(interp, chan_, "-translation", &translation_) != TCL_OK ||
        Tcl_GetChannelOption(interp, chan_, "-encoding", &encoding_) != TCL_OK ||
        Tcl_GetChannelOption(interp, chan_, "-eofchar", &eofChar_) != TCL_OK) {
        Close();
        return TCL_ERROR;
    }
    // Binary translation reads back as lf on each side, the binary encoding and no eof
    // character; setting it again and putting it back would change nothing.
    if (EveryWordIs(Tcl_DStringValue(&translation_), "lf") &&
        std::strcmp(Tcl_DStringValue(&encoding_), "binary") == 0 &&
        EveryWordIs(Tcl_DStringValue(&eofChar_), "")) {
        passive_ = true;
        open_ = true;
        return TCL_OK;
    }
    if (Tcl_SetChannelOption(interp, chan_, "-translation", "binary") != TCL_OK) {
        Close();
        return TCL_ERROR;
    }
    open_ = true;
    return TCL_OK;
}

void
TranslationBracket::Grow(int64_t bytes)
{
    const int kLarge = 1 << 20;
    if (!open_ || grown_ || bytes <= 65536) {
        return;
    }
    Tcl_DStringSetLength(&bufferSize_, 0);
    if (Tcl_GetChannelOption(nullptr, chan_, "-buffersize", &bufferSize_) != TCL_OK) {
        return;
    }
    int current = std::atoi(Tcl_DStringValue(&bufferSize_));
    if (current >= kLarge) {
        return;
    }
    grown_ = Tcl_SetChannelOption(nullptr, chan_, "-buffersize", "1048576") == TCL_OK;
}

void
TranslationBracket::Close()
{
    if (open_) {
        // Translation first: putting back binary would switch the encoding again.
        if (!passive_) {
            Tcl_SetChannelOption(nullptr, chan_, "-translation", Tcl_DStringValue(&translation_));
            Tcl_SetChannelOption(nullptr, chan_, "-encoding", Tcl_DStringValue(&encoding_));
            Tcl_SetChannelOption(nullptr, chan_, "-eofchar", Tcl_DStringValue(&eofChar_));
        }
        if (grown_) {
            Tcl_SetChannelOption(nullptr, chan_, "-buffersize", Tcl_DStringValue(&bufferSize_));
        }
        open_ = false;
        passive_ = false;
        grown_ = false;
    }
    Tcl_DStringFree(&translation_);
    Tcl_DStringFree(&encoding_);
    Tcl_DStringFree(&eofChar_);
    Tcl_DStringFree(&bufferSize_);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Shapes read from files.

// Refuses, before anything is allocated, a shape that holds a negative extent or whose element
// count or byte size does not fit a record. The explanation names the place in chan, when it is
// given: a reader that has read ahead of the shape gives none.
constexpr const char *kTooBig = " would take 2^31 bytes or more";

int
CheckFileShape(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan)
{
    for (int k = 0; k < t->order; k++) {
        if (t->dims[k] < 0) {
            Fail(interp, kFile, "Bad tensor dimensions in tensor file");
            return chan ? ExplainRead(interp, chan, "dimension ", k, " is ", t->dims[k])
                        : Explain(interp, "dimension ", k, " is ", t->dims[k]);
        }
    }
    int64_t count;
    if (CheckSize(t->type, t->order, t->dims, &count) != SizeCheck::kOk) {
        Fail(interp, kFile, "Bad tensor dimensions in tensor file");
        return chan ? ExplainRead(
                        interp, chan, "a tensor of shape ", DimsText(t->order, t->dims), kTooBig)
                    : Explain(interp, "a tensor of shape ", DimsText(t->order, t->dims), kTooBig);
    }
    return TCL_OK;
}

// Allocates the block of a shape that CheckFileShape accepted, as Ostrel_AllocData does but
// without clearing it: the reader that follows fills every element, or frees the block.
int
AllocForRead(Tcl_Interp *interp, Tensor *t)
{
    int64_t count = 1;
    CheckSize(t->type, t->order, t->dims, &count);
    t->data = nullptr;
    if (count == 0) {
        return TCL_OK;
    }
    size_t bytes = static_cast<size_t>(count) * Ostrel_ElemSize(t->type);
    t->data = FreshBlock(AttemptAlloc(bytes), bytes);
    if (!t->data) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    return TCL_OK;
}

int64_t
BlockBytes(const Tensor *t)
{
    if (!t->data) {
        return 0;
    }
    int64_t n = 1;
    for (int k = 0; k < t->order; k++) {
        n *= t->dims[k];
    }
    return n * Ostrel_ElemSize(t->type);
}

// Reads exactly `bytes` bytes; zero bytes always succeed.
bool
ReadExact(Tcl_Channel chan, void *p, int64_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    int got = Tcl_Read(chan, static_cast<char *>(p), static_cast<int>(bytes));
    CountRead(chan, got > 0 ? got : 0);
    return got == bytes;
}

bool
WriteExact(Tcl_Channel chan, const void *p, int64_t bytes)
{
    return bytes == 0 ||
           Tcl_Write(chan, static_cast<const char *>(p), static_cast<int>(bytes)) == bytes;
}

// ---------------------------------------------------------------------------------------------
// ASCII lines.

const char *
LineError(bool isInt)
{
    return isInt ? "Error reading integer" : "Error reading double";
}

const char *
ItemError(bool isInt)
{
    return isInt ? "Error reading integer: should have 1 item per line"
                 : "Error reading double: should have 1 item per line";
}

// What was wrong with a line that did not read, for its explanation.
struct LineFault
{
    enum Kind
    {
        kNone,
        kEmpty,
        kItems,
        kList,
        kNumber
    } kind = kNone;
    int items = 0; // for kItems
};

// Parses a line of `length` bytes as Tcl_Gets would have returned it: Tcl's list split, then
// Tcl's integer or double parser, with their messages, a NaN word giving NaN for a double. A
// line that does not read is the file's fault: its error class is FILE, also where Tcl's
// message and code came first. *fault says why.
int
ParseLine(Tcl_Interp *interp,
          const char *text,
          int length,
          int *intValue,
          double *doubleValue,
          LineFault *fault)
{
    bool isInt = intValue != nullptr;
    if (length <= 0) {
        fault->kind = LineFault::kEmpty;
        return Fail(interp, kFile, LineError(isInt));
    }
    ObjRef line(Tcl_NewStringObj(text, length));
    int count;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, line.get(), &count, &items) != TCL_OK) {
        fault->kind = LineFault::kList;
        return FileError(interp);
    }
    if (count != 1) {
        fault->kind = LineFault::kItems;
        fault->items = count;
        return Fail(interp, kFile, ItemError(isInt));
    }
    int status = isInt ? Tcl_GetIntFromObj(interp, items[0], intValue)
                       : GetListDouble(interp, items[0], doubleValue);
    if (status != TCL_OK) {
        fault->kind = LineFault::kNumber;
        return FileError(interp);
    }
    // The writer prints a negative zero as "-0", which Tcl reads as the integer 0: the sign is
    // the word's own.
    if (!isInt && *doubleValue == 0.0 && Tcl_GetString(items[0])[0] == '-') {
        *doubleValue = -0.0;
    }
    return TCL_OK;
}

// The first word of a channel option's value (the input side's), or "" when there is none. The
// words compared with it are short; a longer one is cut off.
FixedText<32>
InputSide(const char *value)
{
    FixedText<32> word;
    ObjRef list(Tcl_NewStringObj(value, -1));
    int count;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(nullptr, list.get(), &count, &items) == TCL_OK && count > 0) {
        word << Tcl_GetString(items[0]);
    }
    return word;
}

inline bool
IsBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool
IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Skips leading blanks and an optional sign.
const char *
SkipToDigits(const char *s, const char *e, bool *neg)
{
    while (s < e && IsBlank(*s)) {
        s++;
    }
    *neg = false;
    if (s < e && (*s == '+' || *s == '-')) {
        *neg = *s == '-';
        s++;
    }
    return s;
}

bool
OnlyBlanks(const char *s, const char *e)
{
    while (s < e && IsBlank(*s)) {
        s++;
    }
    return s == e;
}

// A plain decimal integer between blanks, as Tcl_GetInt reads it; false for anything else
// (octal and other prefixed forms, overlong digit strings, list syntax), which Tcl then reads.
bool
FastInt(const char *s, const char *e, int *out)
{
    bool neg;
    s = SkipToDigits(s, e, &neg);
    const char *digits = s;
    uint64_t v = 0;
    while (s < e && IsDigit(*s) && s - digits < 11) {
        v = v * 10 + static_cast<unsigned>(*s - '0');
        s++;
    }
    int64_t n = s - digits;
    if (n == 0 || n > 10 || (n > 1 && *digits == '0') || v > UINT32_MAX) {
        return false;
    }
    if (!OnlyBlanks(s, e)) {
        return false;
    }
    *out = static_cast<int>(static_cast<uint32_t>(neg ? 0 - v : v));
    return true;
}

// A plain decimal number between blanks, as Tcl_GetDouble reads it: digits with an optional
// point and exponent. Integers of up to 18 digits convert as Tcl's integers do, but for the sign
// of a zero, which is kept as ParseLine keeps it;
// others round correctly as Tcl's parser does. False for anything Tcl should read itself:
// leading zeros (octal), infinities, NaN, hexadecimal, results that overflow or leave the
// normal range (so that a NaN word is read by ParseLine on both paths alike).
bool
FastDouble(const char *s, const char *e, double *out)
{
    bool neg;
    s = SkipToDigits(s, e, &neg);
    const char *start = s;
    uint64_t whole = 0;
    while (s < e && IsDigit(*s)) {
        whole = whole * 10 + static_cast<unsigned>(*s - '0');
        s++;
    }
    int64_t intDigits = s - start;
    if (intDigits > 1 && *start == '0') {
        return false;
    }
    bool nonZero = whole != 0;
    bool plainInteger = true;
    int64_t fracDigits = 0;
    if (s < e && *s == '.') {
        plainInteger = false;
        s++;
        const char *f = s;
        while (s < e && IsDigit(*s)) {
            nonZero = nonZero || *s != '0';
            s++;
        }
        fracDigits = s - f;
    }
    if (intDigits + fracDigits == 0) {
        return false;
    }
    if (s < e && (*s == 'e' || *s == 'E')) {
        plainInteger = false;
        s++;
        if (s < e && (*s == '+' || *s == '-')) {
            s++;
        }
        const char *x = s;
        while (s < e && IsDigit(*s)) {
            s++;
        }
        if (s == x) {
            return false;
        }
    }
    const char *end = s;
    if (!OnlyBlanks(s, e)) {
        return false;
    }
    if (plainInteger) {
        if (intDigits > 18) {
            return false;
        }
        int64_t w = static_cast<int64_t>(whole);
        *out = neg ? -static_cast<double>(w) : static_cast<double>(w);
        return true;
    }
    double d;
    auto [ptr, ec] = std::from_chars(start, end, d, std::chars_format::general);
    if (ec != std::errc() || ptr != end || std::isinf(d) || (d == 0.0 && nonZero) ||
        (d != 0.0 && d < DBL_MIN)) {
        return false;
    }
    *out = neg ? -d : d;
    return true;
}

// The lines of an ASCII tensor file. In the fast mode the channel is in binary translation and
// the reader splits raw bytes into lines the way the channel's own translation (lf or auto)
// would; it reads ahead no further than the lines known to remain can hold (each holds at least
// a character and a line end), so it never waits for bytes beyond the file, and it pushes back
// what it read ahead when it finishes.
class LineReader
{
  public:
    LineReader(Tcl_Interp *interp, Tcl_Channel chan)
      : interp_(interp)
      , chan_(chan)
      , bracket_(chan)
    {
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { Finish(); }

    // Starts the fast mode when the channel allows it; otherwise every line is read with
    // Tcl_Gets.
    void Start(bool allowFast);

    // Reads the next line as an integer or a double; `ahead` lines remain for certain, this one
    // included.
    int Int(int *v, int64_t ahead) { return Next(v, nullptr, ahead); }
    int Double(double *v, int64_t ahead) { return Next(nullptr, v, ahead); }

    // Ends the fast mode: pushes back the bytes read ahead and restores the channel.
    void Finish();

    // Tells the reader the order read from line 1, so that it names the lines after it.
    void SetOrder(int order) { order_ = order; }

    // Explains a refusal of the line just read, which holds `text` (null for none): its number
    // counted from the start of the file, what it holds, and the bytes taken up to its end where
    // they are known. Returns TCL_ERROR.
    template<typename... Pieces>
    int ExplainLine(const Pieces &...pieces);

  private:
    static constexpr int64_t kChunk = 1 << 16;

    int Next(int *intValue, double *doubleValue, int64_t ahead);
    // Reads the next line with Tcl_Gets.
    int NextSlow(int *intValue, double *doubleValue);
    // Explains a line that did not read.
    int ExplainFault(const LineFault &fault, const char *text, int length, bool isInt);
    // Finds the next line in fast mode; false when that line must be read with Tcl_Gets.
    bool FindLine(int64_t ahead, int64_t *begin, int64_t *end, bool *atEof);
    bool Fill(int64_t ahead);

    Tcl_Interp *interp_;
    Tcl_Channel chan_;
    TranslationBracket bracket_;
    bool fast_ = false;
    bool autoMode_ = false;
    bool pendingCR_ = false; // the last line ended with CR (auto mode); a LF may follow
    bool eof_ = false;
    bool failed_ = false; // the input stopped on an error, not at end of file
    TclBlock<char> buf_;
    int64_t start_ = 0, end_ = 0;
    int64_t line_ = 0; // lines taken, the rest of the magic number's line the first
    int order_ = -1;
};

// The bytes a reader's explanation leaves out so that it gives no offset.
constexpr int64_t kNoOffset = INT64_MAX;

template<typename... Pieces>
int
LineReader::ExplainLine(const Pieces &...pieces)
{
    // In the fast mode the bytes up to the line's end are known on every channel; Tcl_Gets
    // tells them only through the position of a channel that has one.
    int64_t unread = fast_ ? end_ - start_ : (Tcl_Tell(chan_) >= 0 ? 0 : kNoOffset);
    if (line_ == 1) {
        return ExplainReadAhead(interp_, chan_, unread, "line 1, the order, ", pieces...);
    }
    if (order_ >= 0 && line_ - 1 <= order_) {
        return ExplainReadAhead(
          interp_, chan_, unread, "line ", line_, ", dimension ", line_ - 2, ", ", pieces...);
    }
    return ExplainReadAhead(interp_,
                            chan_,
                            unread,
                            "line ",
                            line_,
                            ", element ",
                            line_ - 2 - (order_ > 0 ? order_ : 0),
                            ", ",
                            pieces...);
}

int
LineReader::ExplainFault(const LineFault &fault, const char *text, int length, bool isInt)
{
    std::string_view line(text, static_cast<size_t>(length > 0 ? length : 0));
    switch (fault.kind) {
    case LineFault::kEmpty:
        return ExplainLine("is empty");
    case LineFault::kItems:
        return ExplainLine("holds ",
                           fault.items,
                           fault.items == 1 ? " item" : " items",
                           "; a line holds one number");
    case LineFault::kList:
        return ExplainLine(Quoted(line), ", does not split as a Tcl list");
    case LineFault::kNumber:
        return ExplainLine(Quoted(line),
                           isInt ? ", does not read as an integer" : ", does not read as a number");
    case LineFault::kNone:
        break;
    }
    return TCL_ERROR;
}

int
LineReader::NextSlow(int *intValue, double *doubleValue)
{
    bool isInt = intValue != nullptr;
    Tcl_DString line;
    Tcl_DStringInit(&line);
    int n = Tcl_Gets(chan_, &line);
    line_++;
    int status;
    if (n < 0) {
        Fail(interp_, kFile, LineError(isInt));
        status = Tcl_Eof(chan_) ? ExplainLine("is missing: the input ends before it")
                                : ExplainLine("is missing: the read failed");
    } else {
        LineFault fault;
        int length = Tcl_DStringLength(&line);
        status = ParseLine(interp_, Tcl_DStringValue(&line), length, intValue, doubleValue, &fault);
        if (status != TCL_OK) {
            ExplainFault(fault, Tcl_DStringValue(&line), length, isInt);
        }
    }
    Tcl_DStringFree(&line);
    return status;
}

bool
AsciiCompatible(const char *encoding)
{
    static const char *const kNames[] = { "utf-8", "binary", "ascii", "identity", "cp1252" };
    for (const char *name : kNames) {
        if (std::strcmp(encoding, name) == 0) {
            return true;
        }
    }
    return std::strncmp(encoding, "iso8859-", 8) == 0;
}

void
LineReader::Start(bool allowFast)
{
    if (!allowFast) {
        return;
    }
    Tcl_DString blocking;
    Tcl_DStringInit(&blocking);
    bool blocks = Tcl_GetChannelOption(nullptr, chan_, "-blocking", &blocking) == TCL_OK &&
                  std::strcmp(Tcl_DStringValue(&blocking), "1") == 0;
    Tcl_DStringFree(&blocking);
    if (!blocks) {
        return;
    }
    // A channel whose options cannot be read or set is read line by line, as specified.
    if (bracket_.Open(nullptr) != TCL_OK) {
        return;
    }
    FixedText<32> side = InputSide(bracket_.Translation());
    std::string_view translation = side;
    autoMode_ = translation == "auto";
    bool eligible = (autoMode_ || translation == "lf" || translation == "binary") &&
                    InputSide(bracket_.EofChar()).Size() == 0;
    eligible = eligible && AsciiCompatible(bracket_.Encoding());
    if (eligible) {
        buf_ = AttemptBlock<char>(kChunk + 1);
        eligible = buf_ != nullptr;
    }
    if (!eligible) {
        bracket_.Close();
        return;
    }
    fast_ = true;
}

bool
LineReader::Fill(int64_t ahead)
{
    int64_t have = end_ - start_;
    if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, static_cast<size_t>(have));
        start_ = 0;
        end_ = have;
    }
    // The remaining lines hold at least 2 bytes each, and the current one, of which `have`
    // bytes without a line end are known, at least have + 1.
    int64_t allowed = std::max(2 * ahead, have + 1 + 2 * (ahead - 1));
    int64_t want = std::min(kChunk - have, allowed - have);
    if (want <= 0) {
        return false;
    }
    int n = Tcl_Read(chan_, buf_.get() + end_, static_cast<int>(want));
    if (n > 0) {
        end_ += n;
        CountRead(chan_, n);
    }
    if (n < want) {
        eof_ = true;
        // A read that fails is no end of file: a line it cut short is not a line.
        failed_ = !Tcl_Eof(chan_);
    }
    return true;
}

bool
LineReader::FindLine(int64_t ahead, int64_t *begin, int64_t *end, bool *atEof)
{
    char *b = buf_.get();
    if (pendingCR_) {
        if (start_ == end_ && !eof_) {
            Fill(ahead);
        }
        if (start_ < end_ && b[start_] == '\n') {
            start_++;
        }
        pendingCR_ = false;
    }
    int64_t scan = start_;
    for (;;) {
        for (; scan < end_; scan++) {
            unsigned char c = static_cast<unsigned char>(b[scan]);
            if (c == '\n' || (c == '\r' && autoMode_)) {
                break;
            }
            if (c >= 0x80 || c == 0) {
                return false;
            }
        }
        if (scan < end_) {
            break;
        }
        if (eof_) {
            *begin = start_;
            *end = end_;
            *atEof = true;
            start_ = end_;
            return true;
        }
        int64_t offset = scan - start_;
        if (!Fill(ahead)) {
            return false;
        }
        scan = start_ + offset;
    }
    *begin = start_;
    *end = scan;
    *atEof = false;
    start_ = scan + 1;
    if (b[scan] == '\r') {
        if (start_ < end_) {
            if (b[start_] == '\n') {
                start_++;
            }
        } else {
            pendingCR_ = true;
        }
    }
    return true;
}

int
LineReader::Next(int *intValue, double *doubleValue, int64_t ahead)
{
    if (!fast_) {
        return NextSlow(intValue, doubleValue);
    }
    int64_t begin, end;
    bool atEof;
    if (!FindLine(ahead, &begin, &end, &atEof)) {
        // The line's bytes go back to the channel, and Tcl_Gets reads from here on.
        Finish();
        return Next(intValue, doubleValue, ahead);
    }
    line_++;
    if (atEof && (begin == end || failed_)) {
        Fail(interp_, kFile, LineError(intValue != nullptr));
        return failed_ ? ExplainLine("is missing: the read failed")
                       : ExplainLine("is missing: the input ends before it");
    }
    const char *s = buf_.get() + begin;
    const char *e = buf_.get() + end;
    if (intValue ? FastInt(s, e, intValue) : FastDouble(s, e, doubleValue)) {
        return TCL_OK;
    }
    LineFault fault;
    int length = static_cast<int>(end - begin);
    if (ParseLine(interp_, s, length, intValue, doubleValue, &fault) != TCL_OK) {
        return ExplainFault(fault, s, length, intValue != nullptr);
    }
    return TCL_OK;
}

void
LineReader::Finish()
{
    if (!fast_) {
        return;
    }
    fast_ = false;
    // What the channel still buffers goes back together with the bytes read ahead, as one
    // block: a later read that decodes characters split across the pushed-back block and a
    // partly consumed buffer behind it would misplace them.
    const char *back = buf_.get() + start_;
    int64_t backLength = end_ - start_;
    TclBlock<char> joined;
    int buffered = Tcl_InputBuffered(chan_);
    int64_t taken = 0;
    if (buffered > 0 && (joined = AttemptBlock<char>(backLength + buffered))) {
        std::memcpy(joined.get(), back, static_cast<size_t>(backLength));
        int n = Tcl_Read(chan_, joined.get() + backLength, buffered);
        back = joined.get();
        taken = n > 0 ? n : 0;
        backLength += taken;
    }
    // A LF already at hand completes a CR line end, as Tcl_Gets would take it.
    if (pendingCR_ && backLength > 0) {
        if (*back == '\n') {
            back++;
            backLength--;
        }
        pendingCR_ = false;
    }
    if (backLength > 0) {
        Tcl_Ungets(chan_, back, static_cast<int>(backLength), 0);
    }
    // What goes back is no longer taken; a CR pushed back below is read again.
    CountRead(chan_, taken - backLength);
    if (pendingCR_) {
        // Nothing follows yet: the channel reads the CR itself, so that it skips a LF that
        // comes later as Tcl_Gets would have.
        Tcl_Ungets(chan_, "\r", 1, 0);
    }
    bracket_.Close();
    if (pendingCR_) {
        char c;
        Tcl_Read(chan_, &c, 1);
        pendingCR_ = false;
    }
    start_ = end_ = 0;
}

// Stores a line's value into an element the way the ASCII reader specifies.
template<typename T>
int
ReadElements(LineReader &lines, T *p, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        if constexpr (std::is_floating_point_v<T>) {
            double v;
            if (lines.Double(&v, n - i) != TCL_OK) {
                return TCL_ERROR;
            }
            p[i] = ElemTraits<T>::FromDouble(v);
        } else if constexpr (sizeof(T) <= sizeof(int)) {
            // A line is read as an int; its low bits are stored.
            int v;
            if (lines.Int(&v, n - i) != TCL_OK) {
                return TCL_ERROR;
            }
            p[i] = static_cast<T>(static_cast<uint32_t>(v));
        } else {
            static_assert(kAlwaysFalse<T>, "a file line of this type needs a reader of its width");
        }
    }
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// ASCII writing.

// Formats element lines into a buffer written in large pieces; the bytes are those of one
// Tcl_Write per line.
template<typename T>
int
WriteAsciiElements(Tcl_Interp *interp, const T *p, int64_t n, Tcl_Channel chan, int64_t written)
{
    const int64_t kChunk = 1 << 16;
    TclBlock<char> buf = AttemptBlock<char>(kChunk + 64);
    if (!buf) {
        Fail(interp, kNoMem, kNoMemory);
        return Explain(
          interp, "a buffer of ", kChunk + 64, " bytes for the lines could not be had");
    }
    char *b = buf.get();
    int64_t used = 0;
    for (int64_t i = 0; i < n; i++) {
        used += ElemTraits<T>::FileLine(b + used, p[i]);
        if (used >= kChunk || i + 1 == n) {
            if (Tcl_Write(chan, b, static_cast<int>(used)) < 0) {
                Fail(interp, kFile, "Error writing to tensor file");
                return ExplainWrite(interp, chan, written);
            }
            written += used;
            used = 0;
        }
    }
    return TCL_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The four tensor file routines.

int
ReadBinaryFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan)
{
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    int32_t order;
    if (!ReadExact(chan, &order, 4)) {
        Fail(interp, kFile, "Error reading tensor order from binary tensor file");
        return ExplainRead(interp, chan, "it ends inside the 4 bytes of the order");
    }
    if (order < 0 || order > MAX_TENSOR_ORDER) {
        Fail(interp, kFile, "Tensor order from binary tensor file is too large");
        return ExplainRead(interp,
                           chan,
                           "the order is ",
                           order,
                           "; it must lie in 0 ",
                           kEllipsis,
                           " ",
                           MAX_TENSOR_ORDER);
    }
    t->order = order;
    if (!ReadExact(chan, t->dims, 4 * static_cast<int64_t>(order))) {
        Fail(interp, kFile, "Error reading tensor dimensions from binary tensor file");
        return ExplainRead(
          interp, chan, "it ends inside the ", 4 * order, " bytes of the dimensions");
    }
    if (CheckFileShape(interp, t, chan) != TCL_OK || AllocForRead(interp, t) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t bytes = BlockBytes(t);
    bracket.Grow(bytes);
    if (!ReadExact(chan, t->data, bytes)) {
        Ostrel_FreeData(t);
        Fail(interp, kFile, "Error reading tensor data from binary tensor file");
        return ExplainRead(interp, chan, "it ends inside the ", bytes, " bytes of the elements");
    }
    return TCL_OK;
}

int
ReadAsciiFileWith(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, bool fast)
{
    LineReader lines(interp, chan);
    lines.Start(fast);
    int order;
    if (lines.Int(&order, 1) != TCL_OK) {
        return TCL_ERROR;
    }
    if (order < 0 || order > MAX_TENSOR_ORDER) {
        Fail(interp, kFile, "Tensor order from ASCII tensor file is too large");
        return lines.ExplainLine(
          "holds ", order, "; the order must lie in 0 ", kEllipsis, " ", MAX_TENSOR_ORDER);
    }
    t->order = order;
    lines.SetOrder(order);
    for (int k = 0; k < order; k++) {
        if (lines.Int(&t->dims[k], order - k) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    if (CheckFileShape(interp, t, nullptr) != TCL_OK || AllocForRead(interp, t) != TCL_OK) {
        return TCL_ERROR;
    }
    int64_t n = BlockBytes(t) / Ostrel_ElemSize(t->type);
    int status = DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        return ReadElements(lines, static_cast<T *>(t->data), n);
    });
    if (status != TCL_OK) {
        Ostrel_FreeData(t);
    }
    return status;
}

int
ReadAsciiFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan)
{
    return ReadAsciiFileWith(interp, t, chan, true);
}

int
WriteBinaryFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan)
{
    char magic[16];
    std::snprintf(magic, sizeof(magic), "T%02d", FactsOf(t->type).binaryCode);
    if (!WriteExact(chan, magic, 3)) {
        Fail(interp, kFile, "Error writing binary tensor file magic number");
        return ExplainWrite(interp, chan, 0);
    }
    int32_t order = t->order;
    if (!WriteExact(chan, &order, 4)) {
        Fail(interp, kFile, "Error writing tensor order to binary tensor file");
        return ExplainWrite(interp, chan, 3);
    }
    if (!WriteExact(chan, t->dims, 4 * static_cast<int64_t>(t->order))) {
        Fail(interp, kFile, "Error writing tensor dimensions to binary tensor file");
        return ExplainWrite(interp, chan, 7);
    }
    if (!WriteExact(chan, t->data, BlockBytes(t))) {
        Fail(interp, kFile, "Error writing tensor data to binary tensor file");
        return ExplainWrite(interp, chan, 7 + 4 * static_cast<int64_t>(t->order));
    }
    return TCL_OK;
}

int
WriteAsciiFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan)
{
    char line[32];
    std::snprintf(line, sizeof(line), "T%02d", FactsOf(t->type).asciiCode);
    if (Tcl_Write(chan, line, -1) < 0) {
        Fail(interp, kFile, "Error writing magic number to ASCII tensor file");
        return ExplainWrite(interp, chan, 0);
    }
    int64_t written = static_cast<int64_t>(std::strlen(line));
    std::snprintf(line, sizeof(line), "%1d\n", t->order);
    if (Tcl_Write(chan, line, -1) < 0) {
        Fail(interp, kFile, "Error writing tensor order to ASCII tensor file");
        return ExplainWrite(interp, chan, written);
    }
    written += static_cast<int64_t>(std::strlen(line));
    for (int k = 0; k < t->order; k++) {
        std::snprintf(line, sizeof(line), "%1d\n", t->dims[k]);
        if (Tcl_Write(chan, line, -1) < 0) {
            Fail(interp, kFile, "Error writing tensor dimension ", k, " to ASCII tensor file");
            return ExplainWrite(interp, chan, written);
        }
        written += static_cast<int64_t>(std::strlen(line));
    }
    int64_t n = BlockBytes(t) / Ostrel_ElemSize(t->type);
    return DispatchType(t->type, [&](auto tag) {
        using T = decltype(tag);
        return WriteAsciiElements(interp, static_cast<const T *>(t->data), n, chan, written);
    });
}

// ---------------------------------------------------------------------------------------------
// Sections.

namespace {

// The section low ... high of t as a record of its own with every index kept in place: a view
// of t's block when the section is one contiguous run, otherwise a copy in `copy`.
int
SectionRecord(Tcl_Interp *interp,
              Tensor *t,
              const int low[],
              const int high[],
              bool mayView,
              ScratchTensor *copy,
              Tensor *view,
              const Tensor **out)
{
    std::memset(view, 0, sizeof(*view));
    view->type = t->type;
    view->order = t->order;
    for (int k = 0; k < t->order; k++) {
        view->dims[k] = high[k] - low[k] + 1;
    }
    int64_t first;
    if (mayView && OneRun(t, low, high, &first)) {
        view->data =
          first < 0 ? nullptr : static_cast<char *>(t->data) + first * Ostrel_ElemSize(t->type);
        *out = view;
        return TCL_OK;
    }
    copy->type = t->type;
    copy->order = t->order;
    std::memcpy(copy->dims, view->dims, sizeof(copy->dims));
    if (Ostrel_AllocData(interp, copy) != TCL_OK) {
        return TCL_ERROR;
    }
    int copyLow[MAX_TENSOR_ORDER], copyHigh[MAX_TENSOR_ORDER];
    WholeBounds(copy, copyLow, copyHigh);
    if (OstrelCopySection(
          interp, copy, copyLow, copyHigh, t, const_cast<int *>(low), const_cast<int *>(high)) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    *out = copy;
    return TCL_OK;
}

// Keeps a channel alive while the package reads or writes it: a channel made with chan create
// can be closed by its own handler in the middle of a read. A channel that a script closed
// meanwhile is closed when the hold ends; one that only a C caller holds (registered nowhere)
// stays open for that caller.
class ChannelHold
{
  public:
    explicit ChannelHold(Tcl_Channel chan)
      : chan_(chan)
    {
        Tcl_RegisterChannel(nullptr, chan_);
        shared_ = Tcl_IsChannelShared(chan_);
    }
    ChannelHold(const ChannelHold &) = delete;
    ChannelHold &operator=(const ChannelHold &) = delete;
    ~ChannelHold()
    {
        if (shared_ || Tcl_IsChannelShared(chan_)) {
            Tcl_UnregisterChannel(nullptr, chan_);
        } else {
            Tcl_DetachChannel(nullptr, chan_);
        }
    }

  private:
    Tcl_Channel chan_;
    bool shared_;
};

// Whether writing on chan can run no script: every channel of its stack is one of Tcl's own
// devices. A channel made with chan create, a transform pushed by a script or a driver of another
// extension may run code that deletes or changes the tensor being written.
bool
RunsNoScripts(Tcl_Channel chan)
{
    static const char *const kDevices[] = { "file", "tty", "tcp", "pipe", "serial", "console" };
    for (Tcl_Channel c = Tcl_GetTopChannel(chan); c; c = Tcl_GetStackedChannel(c)) {
        const char *type = Tcl_ChannelName(Tcl_GetChannelType(c));
        if (std::none_of(std::begin(kDevices), std::end(kDevices), [type](const char *device) {
                return std::strcmp(type, device) == 0;
            })) {
            return false;
        }
    }
    return true;
}

// A write that succeeded also pushes out what the channel still buffers, so that a device that
// fails is reported by the write that filled the buffer and not later by whoever closes the
// channel. A failing flush gives the message of the file's last piece.
int
Flushed(Tcl_Interp *interp, int status, Tcl_Channel chan, FileFormat format)
{
    if (status != TCL_OK || Tcl_Flush(chan) == TCL_OK) {
        return status;
    }
    switch (format) {
    case FileFormat::Binary:
        Fail(interp, kFile, "Error writing tensor data to binary tensor file");
        break;
    case FileFormat::Ascii:
        Fail(interp, kFile, "Error writing to tensor file");
        break;
    case FileFormat::Npy:
        Fail(interp, kFile, "Error writing array data to .npy file");
        break;
    case FileFormat::Pgm:
        Fail(interp, kFile, "Error writing pixels of PGM image");
        break;
    case FileFormat::Ppm:
        Fail(interp, kFile, "Error writing pixels of PPM image");
        break;
    default:
        Fail(interp, kFile, "Error writing pixels of PAM image");
        break;
    }
    return ExplainWrite(interp, chan, -1);
}

} // namespace

int
WriteSectionAs(Tcl_Interp *interp,
               Tensor *t,
               const int low[],
               const int high[],
               Tcl_Channel chan,
               FileFormat format)
{
    ChannelHold hold(chan);
    ScratchTensor copy;
    Tensor view;
    const Tensor *section;
    // A writer is handed a block of its own when a script could run during the write and delete
    // the tensor; otherwise a contiguous section is written from the tensor's own block.
    bool mayView = RunsNoScripts(chan);
    if (SectionRecord(interp, t, low, high, mayView, &copy, &view, &section) != TCL_OK) {
        return TCL_ERROR;
    }
    if (format == FileFormat::Ascii) {
        return Flushed(interp, WriteAsciiFile(interp, section, chan), chan, format);
    }
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    int status;
    bracket.Grow(BlockBytes(section));
    switch (format) {
    case FileFormat::Binary:
        status = WriteBinaryFile(interp, section, chan);
        break;
    case FileFormat::Npy:
        status = WriteNpyFile(interp, section, chan);
        break;
    default:
        bracket.Grow(BlockBytes(section));
        status = WritePmFile(interp, section, chan, format);
        break;
    }
    // Flushed inside the bracket: an enlarged buffer is emptied before its size goes back.
    return Flushed(interp, status, chan, format);
}

} // namespace ostrel

using namespace ostrel;

// ---------------------------------------------------------------------------------------------
// Exported entry points.

// What a file's first byte may be, for explanations.
constexpr const char *kMagicForms =
  "; a tensor file begins with T (84), a Netpbm image with P (80), a .npy array with 147";

// The first byte comes as the channel delivers it, as every read on the channel before did: a
// line end the channel still completes (a CR whose LF it has yet to skip, in auto translation)
// stays its own, and an end-of-file character there is the end of input. It is the same byte in
// every translation for each byte that starts a file. From the byte after it, every byte of a
// binary format (tensor file, Netpbm image, .npy array) is read as stored, inside one bracket
// that its readers' own brackets nest in; the lines of an ASCII tensor file are the channel's
// text, read in its own translation and encoding once the bracket has put them back.
int
ostrel::ReadTensor(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, bool unscaled)
{
    ChannelHold hold(chan);
    t->data = nullptr;
    unsigned char first;
    // A channel already at end of file holds no further tensor, even if its file has grown.
    bool gotFirst = !Tcl_Eof(chan) && Tcl_Read(chan, reinterpret_cast<char *>(&first), 1) == 1;
    if (gotFirst) {
        CountRead(chan, 1);
    }
    if (!gotFirst || (first >= 0x80 && first != 0x93)) {
        Fail(interp, kFile, "Could not read magic number of tensor file");
        return gotFirst ? ExplainRead(interp, chan, "the first byte is ", int{ first }, kMagicForms)
                        : ExplainRead(interp, chan, "it ends before its first byte");
    }
    if (first != 0x93 && first != 'P' && first != 'T') {
        Fail(interp, kFile, "Bad magic number in tensor file");
        return ExplainRead(interp, chan, "the first byte is ", int{ first }, kMagicForms);
    }
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    if (first == 0x93) {
        return ReadNpyFile(interp, t, chan);
    }
    if (first == 'P') {
        return ReadPmFile(interp, t, chan, unscaled);
    }
    unsigned char two[2];
    int got = Tcl_Read(chan, reinterpret_cast<char *>(two), 2);
    CountRead(chan, got > 0 ? got : 0);
    if (got != 2) {
        Fail(interp, kFile, "Could not read magic number of tensor file");
        return ExplainRead(interp, chan, "it ends inside the magic number T and two digits");
    }
    if (IsDigit(two[0]) && IsDigit(two[1])) {
        int n = (two[0] - '0') * 10 + (two[1] - '0');
        for (const TypeFacts &type : kTypeFacts) {
            if (n == type.binaryCode) {
                t->type = type.code;
                return ReadBinaryFile(interp, t, chan);
            }
            if (n == type.asciiCode) {
                t->type = type.code;
                bracket.Close();
                return ReadAsciiFile(interp, t, chan);
            }
        }
    }
    // The two bytes as characters, whatever their values.
    char text[2 * TCL_UTF_MAX + 1];
    int len = Tcl_UniCharToUtf(two[0], text);
    len += Tcl_UniCharToUtf(two[1], text + len);
    Fail(interp,
         kFile,
         "Bad magic number \"T",
         std::string_view(text, static_cast<size_t>(len)),
         "\" in tensor file");
    return ExplainRead(interp,
                       chan,
                       "a tensor file begins with T and two digits 00 ",
                       kEllipsis,
                       " ",
                       kTypeFacts[kTypeCount - 1].binaryCode);
}

extern "C" int
OstrelRead(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan)
{
    return ReadTensor(interp, t, chan, false);
}

extern "C" int
OstrelWrite(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, int binary)
{
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
    WholeBounds(t, low, high);
    return WriteSectionAs(
      interp, t, low, high, chan, binary ? FileFormat::Binary : FileFormat::Ascii);
}

extern "C" int
OstrelWriteSection(Tcl_Interp *interp, Tensor *t, int *low, int *high, Tcl_Channel chan, int binary)
{
    return WriteSectionAs(
      interp, t, low, high, chan, binary ? FileFormat::Binary : FileFormat::Ascii);
}

extern "C" int
OstrelReadSection(Tcl_Interp *interp, Tensor *t, int *low, int *high, Tcl_Channel chan)
{
    ScratchTensor file;
    if (OstrelRead(interp, &file, chan) != TCL_OK) {
        return TCL_ERROR;
    }
    ReducedShape shape = Reduce(t->order, low, high);
    if (shape.order != file.order) {
        return Fail(
          interp, kShape, "Order of tensor section doesn't match order of tensor from file");
    }
    int fileLow[MAX_TENSOR_ORDER], fileHigh[MAX_TENSOR_ORDER];
    WholeBounds(&file, fileLow, fileHigh);
    return OstrelCopySection(interp, t, low, high, &file, fileLow, fileHigh);
}

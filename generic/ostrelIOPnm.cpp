// ostrelIOPnm.cpp --
//
//	The Netpbm image reader: plain and raw bitmaps, graymaps and pixmaps (P1 to P6) and
//	PAM images (P7) become byte tensors with samples scaled to 0 .. 255, or tensors of
//	the samples as stored. Every byte is read as stored: the caller has put the channel
//	in binary translation. Where reading stops is defined byte by byte: a header number
//	ends at the first byte that is not a digit, a plain graymap sample takes the byte
//	after it, a plain bitmap stops at its last pixel, a raw raster at its last byte. How
//	the bytes are fetched is another matter: a raw raster of known size comes in one
//	read, a plain raster in chunks never longer than the bytes the rest of the image is
//	sure to take. So the channel is left exactly after the image, and the next image or
//	tensor on it reads on from there.

#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelText.hpp"

#include <algorithm>
#include <cassert>

namespace ostrel {

namespace {

constexpr int kEnd = -1;        // the lookahead at end of input
constexpr int kChunk = 1 << 14; // the longest read of a plain raster
constexpr int kNoMaxval = -1;   // bitmaps have no maxval

bool
IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool
IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// A byte of the file as a character of the message: bytes stand for the characters of the same
// code, so no byte can end or corrupt the message.
FixedText<TCL_UTF_MAX>
ByteChar(int c)
{
    char buf[TCL_UTF_MAX + 1];
    int n = Tcl_UniCharToUtf(c, buf);
    FixedText<TCL_UTF_MAX> s;
    return s << std::string_view(buf, static_cast<size_t>(n));
}

// The bytes of a channel, handed out one at a time (or a fetched number at a time). End of
// input is the channel at end of file or a read that delivers nothing. A caller asking for the
// next byte says how many bytes, this one included, the image is sure to take from here on if it
// reads to its end; no more than that is fetched, so a successful read leaves nothing fetched
// and unused.
class ByteSource
{
  public:
    explicit ByteSource(Tcl_Channel chan)
      : chan_(chan)
    {
    }
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    // The next byte (0 to 255), or kEnd.
    int Next(int64_t sure)
    {
        if (next_ < end_) {
            return *next_++;
        }
        return Refill(sure);
    }
    bool Drained() const { return next_ == end_; }
    // A decimal number that *lookahead, or the whitespace before it in *lookahead, begins, when
    // the bytes already fetched hold all of it and the byte that ends it: gives true, the value
    // held as ReadPmInteger holds it in *value and the byte after it in *lookahead. Otherwise
    // gives false having taken at most the whitespace and the number's first digit, *lookahead
    // the last byte taken, so ReadPmInteger reads on from there as if it had read them itself.
    bool TakeNumber(int *lookahead, int64_t *value)
    {
        const unsigned char *p = next_;
        int c = *lookahead;
        while (IsSpace(c) && p < end_) {
            c = *p++;
        }
        if (!IsDigit(c)) {
            next_ = p;
            *lookahead = c;
            return false;
        }
        const unsigned char *first = p; // just after the first digit
        int64_t v = c - '0';
        while (p < end_ && IsDigit(*p)) {
            if (v <= INT32_MAX) {
                v = v * 10 + (*p - '0');
            }
            p++;
        }
        if (p == end_) {
            next_ = first;
            *lookahead = c;
            return false;
        }
        *lookahead = *p++;
        next_ = p;
        *value = v;
        return true;
    }
    // For explanations: the channel, and the bytes read into the buffer but not yet taken.
    Tcl_Channel Channel() const { return chan_; }
    int64_t Unread() const { return end_ - next_; }
    // The last read delivered nothing because it failed or would block, not at end of file.
    bool Failed() const { return failed_; }

  private:
    int Refill(int64_t sure)
    {
        if (Tcl_Eof(chan_)) {
            return kEnd;
        }
        int want = sure < 1 ? 1 : sure > kChunk ? kChunk : static_cast<int>(sure);
        int got = Tcl_Read(chan_, reinterpret_cast<char *>(buf_), want);
        if (got <= 0) {
            failed_ = !Tcl_Eof(chan_);
            return kEnd;
        }
        CountRead(chan_, got);
        next_ = buf_;
        end_ = buf_ + got;
        return *next_++;
    }

    Tcl_Channel chan_;
    const unsigned char *next_ = nullptr;
    const unsigned char *end_ = nullptr;
    bool failed_ = false;
    unsigned char buf_[kChunk];
};

// The bytes a plain graymap is still sure to take while reading sample i of n: every sample has
// a digit and every sample but the last a byte that ends it, less the digit of sample i that may
// already be read.
int64_t
SureForSample(int64_t i, int64_t n)
{
    return 2 * (n - i) - 2;
}

bool
IsLineEnd(int c)
{
    return c == '\n' || c == '\r';
}

// Skips a comment whose "#" was just read, through the LF or CR that ends it; returns the byte
// after that, or kEnd.
int
SkipComment(ByteSource &src, int64_t sure)
{
    int c;
    do {
        c = src.Next(sure);
    } while (c != kEnd && !IsLineEnd(c));
    return c == kEnd ? kEnd : src.Next(sure);
}

// Reads one decimal number whose first byte, or the whitespace or comments before it, is in
// *lookahead; leaves the byte after the number there. Values beyond the int range are held as
// some value beyond it. `what` names the part of the file in the messages; `place`, when given,
// is the raster's sample the number is, for the explanations.
struct SamplePlace
{
    int64_t sample, samples, perRow, rows;
    // The row of the sample, worked out only when a message needs it.
    int64_t Row() const { return perRow > 0 ? sample / perRow : 0; }
};

int
ReadPmInteger(Tcl_Interp *interp,
              const char *what,
              ByteSource &src,
              int64_t sure,
              int *lookahead,
              int64_t *value,
              const SamplePlace *place = nullptr)
{
    int c = *lookahead;
    for (;;) {
        while (c == '#') {
            c = SkipComment(src, sure);
        }
        if (c == kEnd) {
            Fail(interp, kFile, "Premature EOF while reading ", what);
            if (place != nullptr) {
                return ExplainReadAhead(interp,
                                        src.Channel(),
                                        src.Unread(),
                                        "it ends before sample ",
                                        place->sample,
                                        " of its ",
                                        place->samples,
                                        ", in row ",
                                        place->Row(),
                                        " of ",
                                        place->rows);
            }
            return ExplainReadAhead(interp, src.Channel(), src.Unread(), "it ends before a number");
        }
        if (!IsSpace(c)) {
            break;
        }
        c = src.Next(sure);
    }
    if (!IsDigit(c)) {
        Fail(interp, kFile, "Unexpected non-digit in ", what);
        if (place != nullptr) {
            return ExplainReadAhead(interp,
                                    src.Channel(),
                                    src.Unread() + 1,
                                    "where sample ",
                                    place->sample,
                                    " of its ",
                                    place->samples,
                                    ", in row ",
                                    place->Row(),
                                    ", belongs comes byte ",
                                    c,
                                    "; a sample is a decimal number");
        }
        return ExplainReadAhead(
          interp, src.Channel(), src.Unread() + 1, "where a number belongs comes byte ", c);
    }
    int64_t v = 0;
    do {
        if (v <= INT32_MAX) {
            v = v * 10 + (c - '0');
        }
        c = src.Next(sure);
    } while (IsDigit(c));
    // A number that a failing read cut off may have lost digits.
    if (c == kEnd && src.Failed()) {
        return Fail(interp, kFile, "Premature EOF while reading ", what);
    }
    *lookahead = c;
    *value = v;
    return TCL_OK;
}

// Explains a header number beyond the int range: '<name> is 2147483648 or more; it must lie in
// 0 … 2147483647'.
int
ExplainHeaderBeyond(Tcl_Interp *interp, ByteSource &src, int64_t unread, const char *name)
{
    return ExplainReadAhead(interp,
                            src.Channel(),
                            unread,
                            name,
                            " is 2147483648 or more; it must lie in 0 ",
                            kEllipsis,
                            " 2147483647");
}

// Reads one header number, which must fit an int; name says which ("the width").
int
ReadHeaderNumber(Tcl_Interp *interp, ByteSource &src, int *lookahead, int *value, const char *name)
{
    int64_t v;
    if (ReadPmInteger(interp, "PM file header", src, 1, lookahead, &v) != TCL_OK) {
        return TCL_ERROR;
    }
    if (v > INT32_MAX) {
        Fail(interp, kFile, "PM file image is too large");
        return ExplainHeaderBeyond(interp, src, src.Unread() + 1, name);
    }
    *value = static_cast<int>(v);
    return TCL_OK;
}

// What a header says.
struct PmHeader
{
    int kind = 0; // 1 to 7, the digit after "P"
    int width = 0;
    int height = 0;
    int depth = 1;          // samples per pixel
    int maxval = kNoMaxval; // kNoMaxval for bitmaps
};

// The PAM header after "P7": the rest of the magic number's line, then lines "KEYWORD value",
// blank lines and comment lines, up to the line ENDHDR; the raster starts after its LF.
int
ReadPamHeader(Tcl_Interp *interp, ByteSource &src, PmHeader *h)
{
    const char *const kNoEnd = "PAM file header has no ENDHDR line";
    const char *const kNoEndWhy = "it ends before a line ENDHDR";
    const char *const kValueWhy = "; a line holds a keyword, blanks and one decimal number";
    int c;
    do {
        c = src.Next(1);
    } while (c != kEnd && c != '\n');
    // Which of WIDTH, HEIGHT, DEPTH and MAXVAL were seen, and their values.
    const char *const kWords[] = { "WIDTH", "HEIGHT", "DEPTH", "MAXVAL" };
    bool seen[4] = {};
    int64_t values[4] = {};
    for (;;) {
        if (c == kEnd) {
            Fail(interp, kFile, kNoEnd);
            return ExplainReadAhead(interp, src.Channel(), src.Unread(), kNoEndWhy);
        }
        c = src.Next(1);
        while (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            c = src.Next(1);
        }
        if (c == '\n') {
            continue;
        }
        if (c == '#') {
            while (c != kEnd && c != '\n') {
                c = src.Next(1);
            }
            continue;
        }
        FixedText<64> word; // the keyword, as characters of its bytes
        size_t bytes = 0;
        while (c != kEnd && !IsSpace(c)) {
            if (bytes++ < 16) {
                word << ByteChar(c);
            }
            c = src.Next(1);
        }
        std::string_view w = word;
        if (bytes > 16) {
            w = "";
        }
        if (w == "ENDHDR") {
            while (c != kEnd && c != '\n') {
                c = src.Next(1);
            }
            break;
        }
        if (c == kEnd) {
            Fail(interp, kFile, kNoEnd);
            return ExplainReadAhead(interp, src.Channel(), src.Unread(), kNoEndWhy);
        }
        if (w == "TUPLTYPE") {
            while (c != kEnd && c != '\n') {
                c = src.Next(1);
            }
            continue;
        }
        int k = 0;
        while (k < 4 && w != kWords[k]) {
            k++;
        }
        if (k == 4) {
            Fail(interp,
                 kFile,
                 "Unknown keyword \"",
                 word.View(),
                 bytes > 16 ? "..." : "",
                 "\" in PAM file header");
            return ExplainReadAhead(interp,
                                    src.Channel(),
                                    src.Unread() + 1,
                                    "a PAM header line begins with WIDTH, HEIGHT, DEPTH, MAXVAL, "
                                    "TUPLTYPE or ENDHDR");
        }
        while (c == ' ' || c == '\t') {
            c = src.Next(1);
        }
        if (!IsDigit(c)) {
            if (c == kEnd) {
                Fail(interp, kFile, kNoEnd);
                return ExplainReadAhead(interp, src.Channel(), src.Unread(), kNoEndWhy);
            }
            Fail(interp, kFile, "Unexpected non-digit in PAM file header");
            return ExplainReadAhead(interp,
                                    src.Channel(),
                                    src.Unread() + 1,
                                    "where the value of ",
                                    kWords[k],
                                    " belongs comes byte ",
                                    c,
                                    kValueWhy);
        }
        int64_t v = 0;
        while (IsDigit(c)) {
            v = v > INT32_MAX ? v : v * 10 + (c - '0');
            c = src.Next(1);
        }
        while (c != kEnd && c != '\n' && IsSpace(c)) {
            c = src.Next(1);
        }
        if (c != kEnd && c != '\n') {
            Fail(interp, kFile, "Unexpected non-digit in PAM file header");
            return ExplainReadAhead(interp,
                                    src.Channel(),
                                    src.Unread() + 1,
                                    "after the value of ",
                                    kWords[k],
                                    " comes byte ",
                                    c,
                                    kValueWhy);
        }
        seen[k] = true;
        values[k] = v;
    }
    for (int k = 0; k < 4; k++) {
        if (!seen[k]) {
            Fail(interp, kFile, "PAM file header has no ", kWords[k], " line");
            return ExplainReadAhead(interp,
                                    src.Channel(),
                                    src.Unread(),
                                    "the header ends at ENDHDR with no ",
                                    kWords[k],
                                    "; it needs WIDTH, HEIGHT, DEPTH and MAXVAL");
        }
        if (k < 3 && values[k] > INT32_MAX) {
            Fail(interp, kFile, "PM file image is too large");
            return ExplainHeaderBeyond(interp, src, src.Unread(), kWords[k]);
        }
    }
    h->width = static_cast<int>(values[0]);
    h->height = static_cast<int>(values[1]);
    h->depth = static_cast<int>(values[2]);
    // A maxval beyond the int range is refused as too large by the raster reader.
    h->maxval = static_cast<int>(std::min<int64_t>(values[3], INT32_MAX));
    return TCL_OK;
}

// Reads the kind digit after "P" and the header. A "#" right after the last header number
// starts a comment, whose line end is the byte that ends the header; any other byte there ends
// the header itself.
int
ReadPmHeader(Tcl_Interp *interp, ByteSource &src, PmHeader *h)
{
    int c = src.Next(1);
    if (c == kEnd) {
        Fail(interp, kFile, "Premature EOF in PM file: couldn't read magic number");
        return ExplainReadAhead(interp, src.Channel(), src.Unread(), "it ends after the P");
    }
    if (c < '1' || c > '7') {
        Fail(interp, kFile, "Unknown PM file magic number \"P", ByteChar(c), "\"");
        return ExplainReadAhead(
          interp, src.Channel(), src.Unread(), "a Netpbm image begins with P1 ", kEllipsis, " P7");
    }
    h->kind = c - '0';
    if (h->kind == 7) {
        return ReadPamHeader(interp, src, h);
    }
    h->depth = h->kind == 3 || h->kind == 6 ? 3 : 1;
    int lookahead = src.Next(1);
    if (ReadHeaderNumber(interp, src, &lookahead, &h->width, "the width") != TCL_OK ||
        ReadHeaderNumber(interp, src, &lookahead, &h->height, "the height") != TCL_OK) {
        return TCL_ERROR;
    }
    if (h->kind != 1 && h->kind != 4 &&
        ReadHeaderNumber(interp, src, &lookahead, &h->maxval, "the maxval") != TCL_OK) {
        return TCL_ERROR;
    }
    if (lookahead == '#') {
        do {
            lookahead = src.Next(1);
        } while (lookahead != kEnd && !IsLineEnd(lookahead));
    }
    return TCL_OK;
}

// The element type of an image read with its samples as stored: the smallest that holds the
// maxval (bitmaps: byte).
int
StoredType(int maxval)
{
    return maxval <= 255 ? TENSOR_BYTE : maxval <= 65535 ? TENSOR_SHORT : TENSOR_UNSIGNED;
}

// Shapes the record as an image of the given type and samples per pixel (height x width for
// one, height x width x samples otherwise) and allocates its block; an image whose element
// count or block does not fit is refused first.
int
AllocImage(Tcl_Interp *interp,
           Tcl_Channel chan,
           int64_t unread,
           Tensor *t,
           int type,
           int width,
           int height,
           int samples,
           int64_t *count,
           bool cleared = true)
{
    int64_t n = static_cast<int64_t>(width) * height;
    if (n > INT32_MAX || n * samples > INT32_MAX) {
        Fail(interp, kFile, "PM file image is too large");
        return ExplainReadAhead(interp,
                                chan,
                                unread,
                                "width ",
                                width,
                                " by height ",
                                height,
                                " with ",
                                samples,
                                samples == 1 ? " sample" : " samples",
                                " a pixel makes ",
                                n * samples,
                                " samples; an image holds at most 2147483647");
    }
    t->type = type;
    t->order = samples == 1 ? 2 : 3;
    t->dims[0] = height;
    t->dims[1] = width;
    t->dims[2] = samples;
    t->data = nullptr;
    int64_t elements;
    if (CheckSize(t->type, t->order, t->dims, &elements) != SizeCheck::kOk) {
        Fail(interp, kFile, "PM file image is too large");
        return ExplainReadAhead(interp,
                                chan,
                                unread,
                                "its ",
                                n * samples,
                                " samples of ",
                                Ostrel_ElemSize(type),
                                " bytes each would take 2^31 bytes or more");
    }
    *count = n * samples;
    return cleared ? Ostrel_AllocData(interp, t) : AllocDataUncleared(interp, t);
}

// A sample on the scale 0 .. maxval as a byte 0 .. 255, rounded; samples above maxval give 255.
uint8_t
Scale(int64_t sample, int maxval)
{
    double v = static_cast<double>(sample) * 255.0 / maxval + 0.5;
    return v >= 255.0 ? 255 : static_cast<uint8_t>(v);
}

// Scale() for one maxval, looked up in a table of every sample 0 .. maxval where one pays for
// the n samples of a raster and can be had (none for n = 0). A sample at or above the maxval
// gives 255, as Scale gives it.
class ScaleTable
{
  public:
    ScaleTable(int maxval, int64_t n)
      : maxval_(maxval)
    {
        if (maxval <= 255 && n > 0) {
            table_ = small_;
        } else if (maxval <= 65535 && n > maxval) {
            large_ = AttemptBlock<uint8_t>(static_cast<int64_t>(maxval) + 1);
            table_ = large_.get();
        }
        for (int v = 0; table_ != nullptr && v <= maxval; v++) {
            table_[v] = Scale(v, maxval);
        }
    }
    ScaleTable(const ScaleTable &) = delete;
    ScaleTable &operator=(const ScaleTable &) = delete;
    uint8_t operator()(int64_t v) const
    {
        return v >= maxval_ ? 255 : table_ != nullptr ? table_[v] : Scale(v, maxval_);
    }

  private:
    int maxval_;
    uint8_t *table_ = nullptr;
    uint8_t small_[256];
    TclBlock<uint8_t> large_;
};

// Stores the n samples of an image into its block: scaled to bytes, or as stored in the
// image's own type, a sample above the maxval as the maxval (as scaling gives it 255).
class SampleSink
{
  public:
    SampleSink(Tensor *t, int maxval, bool unscaled, int64_t n)
      : data_(t->data)
      , type_(t->type)
      , maxval_(maxval)
      , unscaled_(unscaled)
      , scale_(maxval, unscaled ? 0 : n)
    {
    }
    void Put(int64_t i, int64_t v)
    {
        if (!unscaled_) {
            static_cast<uint8_t *>(data_)[i] = scale_(v);
            return;
        }
        v = v > maxval_ ? maxval_ : v;
        switch (type_) {
        case TENSOR_BYTE:
            static_cast<uint8_t *>(data_)[i] = static_cast<uint8_t>(v);
            break;
        case TENSOR_SHORT:
            static_cast<uint16_t *>(data_)[i] = static_cast<uint16_t>(v);
            break;
        default:
            static_cast<uint32_t *>(data_)[i] = static_cast<uint32_t>(v);
            break;
        }
    }

  private:
    void *data_;
    int type_;
    int maxval_;
    bool unscaled_;
    ScaleTable scale_;
};

// The values a bitmap stores for a black and a white pixel.
struct BitValues
{
    uint8_t black, white;
};

BitValues
Bits(bool unscaled)
{
    return unscaled ? BitValues{ 1, 0 } : BitValues{ 0, 255 };
}

// P1: one byte "0" (white) or "1" (black) per pixel, whitespace and comments between.
int
ReadPbmAscii(Tcl_Interp *interp, Tensor *t, ByteSource &src, const PmHeader &h, bool unscaled)
{
    int64_t n = 0;
    if (AllocImage(interp, src.Channel(), src.Unread(), t, TENSOR_BYTE, h.width, h.height, 1, &n) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    BitValues bits = Bits(unscaled);
    uint8_t *out = static_cast<uint8_t *>(t->data);
    for (int64_t i = 0; i < n; i++) {
        int64_t sure = n - i;
        int c = src.Next(sure);
        for (;;) {
            if (c == '0' || c == '1') {
                out[i] = c == '0' ? bits.white : bits.black;
                break;
            }
            if (c == '#') {
                c = SkipComment(src, sure);
                continue;
            }
            const SamplePlace place{ i, n, h.width, h.height };
            if (c == kEnd) {
                Fail(interp, kFile, "Error reading data from ASCII PBM file: premature EOF");
                return ExplainReadAhead(interp,
                                        src.Channel(),
                                        src.Unread(),
                                        "it ends before pixel ",
                                        i,
                                        " of its ",
                                        n,
                                        ", in row ",
                                        place.Row(),
                                        " of ",
                                        h.height);
            }
            if (!IsSpace(c)) {
                Fail(interp,
                     kFile,
                     "Illegal character \"",
                     ByteChar(c),
                     "\" encountered in PBM file data");
                return ExplainReadAhead(interp,
                                        src.Channel(),
                                        src.Unread(),
                                        "where pixel ",
                                        i,
                                        " of its ",
                                        n,
                                        ", in row ",
                                        place.Row(),
                                        ", belongs comes byte ",
                                        c,
                                        "; a pixel is 0 or 1");
            }
            c = src.Next(sure);
        }
    }
    return TCL_OK;
}

// P2 and P3: decimal samples with whitespace and comments between them. There is no upper bound
// on the maxval.
int
ReadGraymapAscii(Tcl_Interp *interp,
                 Tensor *t,
                 ByteSource &src,
                 const PmHeader &h,
                 bool unscaled,
                 const char *file)
{
    if (h.maxval <= 0) {
        Fail(interp, kFile, "ASCII ", file, " file has maxval <= 0!");
        return ExplainReadAhead(interp,
                                src.Channel(),
                                src.Unread(),
                                "the maxval is ",
                                h.maxval,
                                "; it must lie in 1 ",
                                kEllipsis,
                                " 2147483647");
    }
    int type = unscaled ? StoredType(h.maxval) : TENSOR_BYTE;
    int64_t n = 0;
    if (AllocImage(interp, src.Channel(), src.Unread(), t, type, h.width, h.height, h.depth, &n) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    FixedText<32> what; // file is "PGM" or "PPM"
    what << "ASCII " << file << " file data";
    SampleSink sink(t, h.maxval, unscaled, n);
    int lookahead = src.Next(SureForSample(0, n));
    const int64_t perRow = static_cast<int64_t>(h.width) * h.depth;
    for (int64_t i = 0; i < n; i++) {
        int64_t v;
        // A sample the fetched bytes hold whole is taken from them; one that a read or a comment
        // interrupts, or that fails, is read the general way.
        if (!src.TakeNumber(&lookahead, &v)) {
            const SamplePlace place{ i, n, perRow, h.height };
            if (ReadPmInteger(
                  interp, what.CStr(), src, SureForSample(i, n), &lookahead, &v, &place) !=
                TCL_OK) {
                return TCL_ERROR;
            }
        }
        sink.Put(i, v);
    }
    return TCL_OK;
}

// P4: rows of packed bits, most significant first, each row starting on a new byte; a set bit
// is black. The raster is read in chunks of whole bytes, all of them the image's.
int
ReadPbmBinary(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, const PmHeader &h, bool unscaled)
{
    int64_t n = 0;
    if (AllocImage(interp, chan, 0, t, TENSOR_BYTE, h.width, h.height, 1, &n) != TCL_OK) {
        return TCL_ERROR;
    }
    BitValues values = Bits(unscaled);
    const int64_t rowBytes = (static_cast<int64_t>(h.width) + 7) / 8;
    const int tail = h.width % 8; // pixels in a row's partial last byte, 0 when there is none
    const int64_t total = rowBytes * h.height;
    uint8_t *out = static_cast<uint8_t *>(t->data);
    char buf[kChunk];
    int64_t column = 0; // byte within the current row
    for (int64_t done = 0; done < total;) {
        int want = total - done < kChunk ? static_cast<int>(total - done) : kChunk;
        int got = Tcl_Read(chan, buf, want);
        got = got < 0 ? 0 : got;
        for (int k = 0; k < got; k++) {
            unsigned bits = static_cast<unsigned char>(buf[k]);
            int pixels = tail != 0 && column == rowBytes - 1 ? tail : 8;
            for (int b = 0; b < pixels; b++) {
                *out++ = (bits & (0x80u >> b)) ? values.black : values.white;
            }
            column = column + 1 == rowBytes ? 0 : column + 1;
        }
        done += got;
        if (got < want) {
            return Fail(interp,
                        kFile,
                        tail != 0 && column == rowBytes - 1
                          ? "Error reading data from binary PBM file: last byte missing"
                          : "Error reading data from binary PBM file: premature EOF");
        }
    }
    return TCL_OK;
}

// Fails on a raster that ends early: got bytes of the read that began at sample `done` came,
// each sample `bytesPer` bytes. Explains which sample of how many, in which row.
int
RasterEnds(Tcl_Interp *interp,
           Tcl_Channel chan,
           const PmHeader &h,
           const char *file,
           int64_t done,
           int got,
           int bytesPer,
           int64_t n)
{
    CountRead(chan, got > 0 ? got : 0);
    int64_t sample = done + (got > 0 ? got : 0) / bytesPer;
    int64_t perRow = static_cast<int64_t>(h.width) * h.depth;
    int64_t row = perRow > 0 ? sample / perRow : 0;
    Fail(interp, kFile, "Premature EOF while reading data from ", file, " file");
    return ExplainRead(interp,
                       chan,
                       "the raster ends at sample ",
                       sample,
                       " of its ",
                       n,
                       ", in row ",
                       row,
                       " of ",
                       h.height);
}

// P5, P6 and P7: one byte per sample up to maxval 255, else two, most significant first. One-byte
// samples are read straight into the block in one call, then scaled in place unless the maxval
// is 255; two-byte samples come in chunks of whole samples.
int
ReadRaster(Tcl_Interp *interp,
           Tensor *t,
           Tcl_Channel chan,
           const PmHeader &h,
           bool unscaled,
           const char *file)
{
    if (h.maxval <= 0) {
        Fail(interp, kFile, "Binary ", file, " file has maxval <= 0!");
        return ExplainRead(
          interp, chan, "the maxval is ", h.maxval, "; it must lie in 1 ", kEllipsis, " 65535");
    }
    if (h.maxval > 65535) {
        Fail(interp, kFile, "Binary ", file, " file has maxval > 65535!");
        return ExplainRead(
          interp, chan, "the maxval is ", h.maxval, "; it must lie in 1 ", kEllipsis, " 65535");
    }
    int type = unscaled ? StoredType(h.maxval) : TENSOR_BYTE;
    // The raster fills every element of the block, or the read fails and the block is dropped.
    int64_t n = 0;
    if (AllocImage(interp, chan, 0, t, type, h.width, h.height, h.depth, &n, false) != TCL_OK) {
        return TCL_ERROR;
    }
    if (h.maxval <= 255) {
        uint8_t *out = static_cast<uint8_t *>(t->data);
        int got = n > 0 ? Tcl_Read(chan, reinterpret_cast<char *>(out), static_cast<int>(n)) : 0;
        if (got != n) {
            return RasterEnds(interp, chan, h, file, 0, got, 1, n);
        }
        CountRead(chan, got);
        if (h.maxval != 255) {
            uint8_t table[256];
            for (int s = 0; s < 256; s++) {
                table[s] =
                  unscaled ? static_cast<uint8_t>(std::min(s, h.maxval)) : Scale(s, h.maxval);
            }
            for (int64_t i = 0; i < n; i++) {
                out[i] = table[out[i]];
            }
        }
        return TCL_OK;
    }
    if (unscaled) {
        // A short block holds the raster's bytes exactly: read in one call, then put in the
        // host's byte order in place.
        uint16_t *out = static_cast<uint16_t *>(t->data);
        int got =
          n > 0 ? Tcl_Read(chan, reinterpret_cast<char *>(out), static_cast<int>(2 * n)) : 0;
        if (got != 2 * n) {
            return RasterEnds(interp, chan, h, file, 0, got, 2, n);
        }
        CountRead(chan, got);
        const unsigned char *in = reinterpret_cast<const unsigned char *>(out);
        for (int64_t i = 0; i < n; i++) {
            unsigned v = static_cast<unsigned>(in[2 * i] << 8 | in[2 * i + 1]);
            out[i] = static_cast<uint16_t>(std::min(v, static_cast<unsigned>(h.maxval)));
        }
        return TCL_OK;
    }
    uint8_t *out = static_cast<uint8_t *>(t->data);
    const ScaleTable scale(h.maxval, n);
    unsigned char buf[kChunk];
    for (int64_t done = 0; done < n;) {
        int64_t samples = std::min<int64_t>(n - done, kChunk / 2);
        int want = static_cast<int>(2 * samples);
        int got = Tcl_Read(chan, reinterpret_cast<char *>(buf), want);
        if (got != want) {
            return RasterEnds(interp, chan, h, file, done, got, 2, n);
        }
        CountRead(chan, got);
        for (int64_t k = 0; k < samples; k++) {
            unsigned v = static_cast<unsigned>(buf[2 * k] << 8 | buf[2 * k + 1]);
            out[done + k] = scale(v);
        }
        done += samples;
    }
    return TCL_OK;
}

} // namespace

// A failed read leaves the channel wherever fetching stopped, which may be past the byte that
// failed it, though never past the bytes the image would have taken.
int
ReadPmFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, bool unscaled)
{
    // Nested in OstrelRead's bracket this changes nothing; a caller that enters here itself
    // still reads every byte as stored.
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    ByteSource src(chan);
    PmHeader h;
    if (ReadPmHeader(interp, src, &h) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header is read a byte at a time: the raster begins with the channel's next byte.
    assert(src.Drained());
    if (h.kind >= 5 && h.maxval > 0) {
        // A large raw raster moves through larger channel buffers.
        int64_t samples = static_cast<int64_t>(h.width) * h.height * h.depth;
        bracket.Grow(samples * (h.maxval > 255 ? 2 : 1));
    }
    int code = TCL_ERROR;
    switch (h.kind) {
    case 1:
        code = ReadPbmAscii(interp, t, src, h, unscaled);
        break;
    case 2:
        code = ReadGraymapAscii(interp, t, src, h, unscaled, "PGM");
        break;
    case 3:
        code = ReadGraymapAscii(interp, t, src, h, unscaled, "PPM");
        break;
    case 4:
        code = ReadPbmBinary(interp, t, chan, h, unscaled);
        break;
    case 5:
        code = ReadRaster(interp, t, chan, h, unscaled, "PGM");
        break;
    case 6:
        code = ReadRaster(interp, t, chan, h, unscaled, "PPM");
        break;
    default:
        code = ReadRaster(interp, t, chan, h, unscaled, "PAM");
        break;
    }
    if (code != TCL_OK) {
        Ostrel_FreeData(t);
        return TCL_ERROR;
    }
    assert(src.Drained());
    return TCL_OK;
}

} // namespace ostrel

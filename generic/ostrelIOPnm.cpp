// ostrelIOPnm.cpp --
//
//	The Netpbm image reader: plain and raw bitmaps, graymaps and pixmaps (P1 to P6)
//	become byte tensors. Where reading stops is defined byte by byte: a header number
//	ends at the first byte that is not a digit, a plain graymap sample takes the byte
//	after it, a plain bitmap stops at its last pixel, a raw raster at its last byte. How
//	the bytes are fetched is another matter: a raw raster of known size comes in one
//	read, a plain raster in chunks never longer than the bytes the rest of the image is
//	sure to take. So the channel is left exactly after the image, and the next image or
//	tensor on it reads on from there.

#include "ostrelIO.hpp"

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

// The bytes of a channel, handed out one at a time. End of input is the channel at end of file
// or a read that delivers nothing. A caller asking for the next byte says how many bytes, this
// one included, the image is sure to take from here on if it reads to its end; no more than
// that is fetched, so a successful read leaves nothing fetched and unused.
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

// Reads one decimal number whose first byte, or the whitespace or comments before it, is in
// *lookahead; leaves the byte after the number there. Values beyond the int range are held as
// some value beyond it. `what` names the part of the file in the messages.
int
ReadPmInteger(Tcl_Interp *interp,
              const char *what,
              ByteSource &src,
              int64_t sure,
              int *lookahead,
              int64_t *value)
{
    int c = *lookahead;
    for (;;) {
        while (c == '#') {
            do {
                c = src.Next(sure);
            } while (c != kEnd && c != '\n');
            if (c == '\n') {
                c = src.Next(sure);
            }
        }
        if (c == kEnd) {
            Fail(interp, "Premature EOF while reading ", what);
            return ExplainReadAhead(interp, src.Channel(), src.Unread(), "it ends before a number");
        }
        if (!IsSpace(c)) {
            break;
        }
        c = src.Next(sure);
    }
    if (!IsDigit(c)) {
        Fail(interp, "Unexpected non-digit in ", what);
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
        return Fail(interp, "Premature EOF while reading ", what);
    }
    *lookahead = c;
    *value = v;
    return TCL_OK;
}

// Reads one header number, which must fit an int.
int
ReadHeaderNumber(Tcl_Interp *interp, ByteSource &src, int *lookahead, int *value)
{
    int64_t v;
    if (ReadPmInteger(interp, "PM file header", src, 1, lookahead, &v) != TCL_OK) {
        return TCL_ERROR;
    }
    if (v > INT32_MAX) {
        return Fail(interp, "PM file image is too large");
    }
    *value = static_cast<int>(v);
    return TCL_OK;
}

// Reads the kind digit after "P" and the header numbers; the maxval is kNoMaxval for bitmaps.
// The byte that ends the last number is dropped.
int
ReadPmHeader(Tcl_Interp *interp, ByteSource &src, int *kind, int *width, int *height, int *maxval)
{
    int c = src.Next(1);
    if (c == kEnd) {
        Fail(interp, "Premature EOF in PM file: couldn't read magic number");
        return ExplainReadAhead(interp, src.Channel(), src.Unread(), "it ends after the P");
    }
    if (c < '1' || c > '6') {
        Fail(interp, "Unknown PM file magic number \"P", ByteChar(c), "\"");
        return ExplainReadAhead(
          interp, src.Channel(), src.Unread(), "a Netpbm image begins with P1 ", kEllipsis, " P6");
    }
    *kind = c - '0';
    int lookahead = src.Next(1);
    if (ReadHeaderNumber(interp, src, &lookahead, width) != TCL_OK ||
        ReadHeaderNumber(interp, src, &lookahead, height) != TCL_OK) {
        return TCL_ERROR;
    }
    *maxval = kNoMaxval;
    if (*kind != 1 && *kind != 4) {
        return ReadHeaderNumber(interp, src, &lookahead, maxval);
    }
    return TCL_OK;
}

// Shapes the record as a byte image of the given samples per pixel and allocates its block;
// an image whose element count does not fit is refused first.
int
AllocImage(Tcl_Interp *interp,
           Tensor *t,
           int width,
           int height,
           int samples,
           int64_t *count,
           bool cleared = true)
{
    int64_t n = static_cast<int64_t>(width) * height;
    if (n > INT32_MAX || n * samples > INT32_MAX) {
        return Fail(interp, "PM file image is too large");
    }
    t->type = TENSOR_BYTE;
    t->order = samples == 1 ? 2 : 3;
    t->dims[0] = height;
    t->dims[1] = width;
    t->dims[2] = samples;
    t->data = nullptr;
    *count = n * samples;
    return cleared ? Ostrel_AllocData(interp, t) : AllocDataUncleared(interp, t);
}

uint8_t *
Bytes(Tensor *t)
{
    return static_cast<uint8_t *>(t->data);
}

// A sample on the scale 0 .. maxval as a byte 0 .. 255, rounded; samples above maxval give 255.
uint8_t
Scale(int64_t sample, int maxval)
{
    double v = static_cast<double>(sample) * 255.0 / maxval + 0.5;
    return v >= 255.0 ? 255 : static_cast<uint8_t>(v);
}

// P1: one byte "0" (black, 0) or "1" (white, 255) per pixel, whitespace and comments between.
int
ReadPbmAscii(Tcl_Interp *interp, Tensor *t, ByteSource &src, int width, int height)
{
    int64_t n = 0;
    if (AllocImage(interp, t, width, height, 1, &n) != TCL_OK) {
        return TCL_ERROR;
    }
    uint8_t *out = Bytes(t);
    for (int64_t i = 0; i < n; i++) {
        int64_t sure = n - i;
        for (;;) {
            int c = src.Next(sure);
            if (c == '0' || c == '1') {
                out[i] = c == '0' ? 255 : 0;
                break;
            }
            if (c == '#') {
                do {
                    c = src.Next(sure);
                } while (c != kEnd && c != '\n');
            }
            if (c == kEnd) {
                return Fail(interp, "Error reading data from ASCII PBM file: premature EOF");
            }
            if (!IsSpace(c)) {
                return Fail(
                  interp, "Illegal character \"", ByteChar(c), "\" encountered in PBM file data");
            }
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
                 int width,
                 int height,
                 int maxval,
                 int samples,
                 const char *file)
{
    if (maxval <= 0) {
        return Fail(interp, "ASCII ", file, " file has maxval <= 0!");
    }
    int64_t n = 0;
    if (AllocImage(interp, t, width, height, samples, &n) != TCL_OK) {
        return TCL_ERROR;
    }
    FixedText<32> what; // file is "PBM", "PGM" or "PPM"
    what << "ASCII " << file << " file data";
    uint8_t *out = Bytes(t);
    int lookahead = src.Next(SureForSample(0, n));
    for (int64_t i = 0; i < n; i++) {
        int64_t v;
        if (ReadPmInteger(interp, what.CStr(), src, SureForSample(i, n), &lookahead, &v) !=
            TCL_OK) {
            return TCL_ERROR;
        }
        out[i] = Scale(v, maxval);
    }
    return TCL_OK;
}

int
ReadPgmAscii(Tcl_Interp *interp, Tensor *t, ByteSource &src, int width, int height, int maxval)
{
    return ReadGraymapAscii(interp, t, src, width, height, maxval, 1, "PGM");
}

int
ReadPpmAscii(Tcl_Interp *interp, Tensor *t, ByteSource &src, int width, int height, int maxval)
{
    return ReadGraymapAscii(interp, t, src, width, height, maxval, 3, "PPM");
}

// P4: rows of packed bits, most significant first, each row starting on a new byte; a set bit
// is black (0). The raster is read in chunks of whole bytes, all of them the image's.
int
ReadPbmBinary(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, int width, int height)
{
    int64_t n = 0;
    if (AllocImage(interp, t, width, height, 1, &n) != TCL_OK) {
        return TCL_ERROR;
    }
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    const int64_t rowBytes = (static_cast<int64_t>(width) + 7) / 8;
    const int tail = width % 8; // pixels in a row's partial last byte, 0 when there is none
    const int64_t total = rowBytes * height;
    uint8_t *out = Bytes(t);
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
                *out++ = (bits & (0x80u >> b)) ? 0 : 255;
            }
            column = column + 1 == rowBytes ? 0 : column + 1;
        }
        done += got;
        if (got < want) {
            return Fail(interp,
                        tail != 0 && column == rowBytes - 1
                          ? "Error reading data from binary PBM file: last byte missing"
                          : "Error reading data from binary PBM file: premature EOF");
        }
    }
    return TCL_OK;
}

// P5 and P6: one byte per sample, read straight into the block in one call, then scaled in
// place unless the maxval is 255.
int
ReadGraymapBinary(Tcl_Interp *interp,
                  Tensor *t,
                  Tcl_Channel chan,
                  int width,
                  int height,
                  int maxval,
                  int samples,
                  const char *file)
{
    if (maxval <= 0) {
        return Fail(interp, "Binary ", file, " file has maxval <= 0!");
    }
    if (maxval > 255) {
        return Fail(interp, "Binary ", file, " file has maxval > 255!");
    }
    // The raster fills every byte of the block, or the read fails and the block is dropped.
    int64_t n = 0;
    if (AllocImage(interp, t, width, height, samples, &n, false) != TCL_OK) {
        return TCL_ERROR;
    }
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    uint8_t *out = Bytes(t);
    if (n > 0 && Tcl_Read(chan, reinterpret_cast<char *>(out), static_cast<int>(n)) != n) {
        return Fail(interp, "Premature EOF while reading data from ", file, " file");
    }
    if (maxval != 255) {
        uint8_t table[256];
        for (int s = 0; s < 256; s++) {
            table[s] = Scale(s, maxval);
        }
        for (int64_t i = 0; i < n; i++) {
            out[i] = table[out[i]];
        }
    }
    return TCL_OK;
}

int
ReadPgmBinary(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, int width, int height, int maxval)
{
    return ReadGraymapBinary(interp, t, chan, width, height, maxval, 1, "PGM");
}

int
ReadPpmBinary(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, int width, int height, int maxval)
{
    return ReadGraymapBinary(interp, t, chan, width, height, maxval, 3, "PPM");
}

} // namespace

// A failed read leaves the channel wherever fetching stopped, which may be past the byte that
// failed it, though never past the bytes the image would have taken.
int
ReadPmFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan)
{
    ByteSource src(chan);
    int kind = 0, width = 0, height = 0, maxval = 0;
    if (ReadPmHeader(interp, src, &kind, &width, &height, &maxval) != TCL_OK) {
        return TCL_ERROR;
    }
    // The header is read a byte at a time: the raster begins with the channel's next byte.
    assert(src.Drained());
    int code = TCL_ERROR;
    switch (kind) {
    case 1:
        code = ReadPbmAscii(interp, t, src, width, height);
        break;
    case 2:
        code = ReadPgmAscii(interp, t, src, width, height, maxval);
        break;
    case 3:
        code = ReadPpmAscii(interp, t, src, width, height, maxval);
        break;
    case 4:
        code = ReadPbmBinary(interp, t, chan, width, height);
        break;
    case 5:
        code = ReadPgmBinary(interp, t, chan, width, height, maxval);
        break;
    case 6:
        code = ReadPpmBinary(interp, t, chan, width, height, maxval);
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

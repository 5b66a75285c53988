// ostrelIONpy.cpp --
//
//	NumPy .npy array files. A file is the magic string "\x93NUMPY", a format version (1.0, 2.0
//	or 3.0), the length of the header, the header itself (a Python dictionary literal naming the
//	dtype, the memory order and the shape, padded with blanks and a newline) and the elements.
//	The reader parses the header itself and accepts, in either byte order and in C or Fortran
//	order, the dtypes of the six element types and those that convert into one of them exactly:
//	bool into byte (0 or 1), int8 and int16 into int, float16 into float, and int64 and uint64
//	into int and unsigned as long as every value fits (an array with a value that does not is
//	refused, naming it). Headers written by Python 2 (extents such as 2L) read as well. The
//	writer writes format 1.0 in the host's byte order.

#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>
#include <string>

namespace ostrel {

namespace {

constexpr char kMagicTail[] = "NUMPY"; // after the first byte 0x93
constexpr int kMagicLength = 6;
// No array this package can hold needs more than a few hundred bytes of header; a longer one
// is refused before it is read.
constexpr uint32_t kMaxHeaderLength = 65535;
// The total header of a written file is padded to a multiple of this many bytes.
constexpr int kAlignment = 64;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char kHostOrder = '>';
#else
constexpr char kHostOrder = '<';
#endif

// How the elements of a dtype become elements of a tensor.
enum class Conversion
{
    Same,   // the element type's own dtype: the bytes as stored, swapped if need be
    Bool,   // bool into byte: 0 stays 0, any other byte is 1
    Int8,   // int8 into int
    Int16,  // int16 into int
    Half,   // float16 into float, exactly
    Int64,  // int64 into int; a value outside the int range refuses the array
    UInt64, // uint64 into unsigned; a value above 2^32 - 1 refuses the array
};

// Every dtype the reader takes: its kind and size, the element type it is read into, and how.
struct NpyDtype
{
    char kind;
    char size;
    int type;
    Conversion conversion;
};

// The dtypes read into another element type, after each type's own.
constexpr NpyDtype kConverted[] = {
    { 'b', '1', TENSOR_BYTE, Conversion::Bool }, { 'i', '1', TENSOR_INT, Conversion::Int8 },
    { 'i', '2', TENSOR_INT, Conversion::Int16 }, { 'f', '2', TENSOR_FLOAT, Conversion::Half },
    { 'i', '8', TENSOR_INT, Conversion::Int64 }, { 'u', '8', TENSOR_UNSIGNED, Conversion::UInt64 },
};
constexpr size_t kReadableCount = kTypeCount + sizeof(kConverted) / sizeof(kConverted[0]);

// Each element type's own dtype in code order, then the converted ones.
constexpr std::array<NpyDtype, kReadableCount>
ReadableDtypes()
{
    std::array<NpyDtype, kReadableCount> out{};
    for (int i = 0; i < kTypeCount; i++) {
        out[i] = { kTypeFacts[i].npyKind, kTypeFacts[i].npySize, i, Conversion::Same };
    }
    for (size_t j = kTypeCount; j < kReadableCount; j++) {
        out[j] = kConverted[j - kTypeCount];
    }
    return out;
}
constexpr std::array<NpyDtype, kReadableCount> kReadable = ReadableDtypes();

constexpr size_t kMaxShown = 80;
using ShownText = FixedText<kMaxShown + 8>; // an escape and the "..." may pass kMaxShown

// A piece of header text fit for a message: printable ASCII as it stands, other bytes as \xHH,
// long pieces cut short.
ShownText
Shown(const char *begin, const char *end)
{
    ShownText s;
    for (const char *p = begin; p < end; p++) {
        if (s.Size() >= kMaxShown) {
            s << "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
            s << static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            s << buf;
        }
    }
    return s;
}

// What the header says about the array.
struct NpyHeader
{
    int type = -1;
    Conversion conversion = Conversion::Same;
    int fileSize = 0; // bytes of one element in the file
    bool swap = false;
    bool fortran = false;
    int order = 0;
    int dims[MAX_TENSOR_ORDER] = {};
    int64_t count = 1; // elements
};

// Parses the header dictionary, a Python literal such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }
// Only the literal forms that these three entries take are accepted; nothing is evaluated.
class HeaderParser
{
  public:
    // A legacy header (format 1.0 or 2.0) may give extents with Python 2's long suffix, 2L.
    HeaderParser(Tcl_Interp *interp, const char *text, size_t length, bool legacy)
      : interp_(interp)
      , p_(text)
      , end_(text + length)
      , legacy_(legacy)
    {
    }

    int Parse(NpyHeader *h)
    {
        SkipBlanks();
        if (!Eat('{')) {
            return Malformed("expected a dictionary");
        }
        bool seen[3] = { false, false, false };
        static constexpr std::string_view kKeys[3] = { "descr", "fortran_order", "shape" };
        for (;;) {
            SkipSpace();
            if (Eat('}')) {
                break;
            }
            const char *keyBegin, *keyEnd;
            if (String(&keyBegin, &keyEnd) != TCL_OK) {
                return Malformed("expected a quoted key");
            }
            std::string_view key(keyBegin + 1, static_cast<size_t>(keyEnd - keyBegin - 2));
            int which = 0;
            while (which < 3 && key != kKeys[which]) {
                which++;
            }
            if (which == 3) {
                return Malformed("unknown key ", Shown(keyBegin, keyEnd));
            }
            if (seen[which]) {
                return Malformed("duplicate key ", Shown(keyBegin, keyEnd));
            }
            seen[which] = true;
            SkipSpace();
            if (!Eat(':')) {
                return Malformed("expected ':' after ", Shown(keyBegin, keyEnd));
            }
            SkipSpace();
            int code = which == 0 ? Descr(h) : which == 1 ? FortranOrder(h) : Shape();
            if (code != TCL_OK) {
                return code;
            }
            SkipSpace();
            if (Eat('}')) {
                break;
            }
            if (!Eat(',')) {
                return Malformed("expected ',' or '}'");
            }
        }
        for (int k = 0; k < 3; k++) {
            if (!seen[k]) {
                return Malformed("missing key '", kKeys[k], "'");
            }
        }
        SkipSpace();
        if (p_ != end_) {
            return Malformed("unexpected text after the dictionary: ", Shown(p_, end_));
        }
        return CheckShape(h);
    }

  private:
    template<typename... Pieces>
    int Malformed(const Pieces &...pieces)
    {
        return Fail(interp_, kFile, "malformed .npy header: ", pieces...);
    }

    bool Eat(char c)
    {
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }
    // Blanks before the dictionary; inside it, line ends count as blanks too.
    void SkipBlanks()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) {
            p_++;
        }
    }
    void SkipSpace()
    {
        while (p_ < end_ &&
               (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r' || *p_ == '\f')) {
            p_++;
        }
    }

    // A string literal in single or double quotes, without escapes; [begin, end) spans it with
    // its quotes.
    int String(const char **begin, const char **end)
    {
        if (p_ >= end_ || (*p_ != '\'' && *p_ != '"')) {
            return TCL_ERROR;
        }
        char quote = *p_;
        const char *q = p_ + 1;
        while (q < end_ && *q != quote) {
            if (*q == '\\' || *q == '\n' || *q == '\r') {
                return TCL_ERROR;
            }
            q++;
        }
        if (q >= end_) {
            return TCL_ERROR;
        }
        *begin = p_;
        *end = q + 1;
        p_ = q + 1;
        return TCL_OK;
    }

    // Skips a bracketed literal (a structured dtype's list of fields, say) so that it can be
    // named in a message; false when the brackets do not balance.
    bool SkipBracketed()
    {
        int depth = 0;
        while (p_ < end_) {
            char c = *p_;
            if (c == '\'' || c == '"') {
                const char *b, *e;
                if (String(&b, &e) != TCL_OK) {
                    return false;
                }
                continue;
            }
            p_++;
            if (c == '[' || c == '(' || c == '{') {
                depth++;
            } else if (c == ']' || c == ')' || c == '}') {
                if (--depth == 0) {
                    return true;
                }
                if (depth < 0) {
                    return false;
                }
            }
        }
        return false;
    }

    int Descr(NpyHeader *h)
    {
        const char *begin = p_, *end;
        if (p_ < end_ && (*p_ == '[' || *p_ == '(')) {
            if (!SkipBracketed()) {
                return Malformed("unbalanced brackets in 'descr'");
            }
            return Fail(interp_, kFile, "unsupported .npy dtype ", Shown(begin, p_));
        }
        if (String(&begin, &end) != TCL_OK) {
            return Malformed("'descr' must be a quoted dtype");
        }
        std::string_view d(begin + 1, static_cast<size_t>(end - begin - 2));
        if (d.size() == 3) {
            for (const NpyDtype &dt : kReadable) {
                if (d[1] != dt.kind || d[2] != dt.size) {
                    continue;
                }
                bool single = dt.size == '1';
                if (d[0] == '<' || d[0] == '>' || (single && d[0] == '|')) {
                    h->type = dt.type;
                    h->conversion = dt.conversion;
                    h->fileSize = dt.size - '0';
                    h->swap = !single && d[0] != kHostOrder;
                    return TCL_OK;
                }
            }
        }
        return Fail(interp_, kFile, "unsupported .npy dtype ", Shown(begin, end));
    }

    int FortranOrder(NpyHeader *h)
    {
        for (bool value : { false, true }) {
            std::string_view word = value ? "True" : "False";
            if (static_cast<size_t>(end_ - p_) >= word.size() &&
                std::string_view(p_, word.size()) == word) {
                const char *after = p_ + word.size();
                if (after == end_ ||
                    !(std::isalnum(static_cast<unsigned char>(*after)) || *after == '_')) {
                    h->fortran = value;
                    p_ = after;
                    return TCL_OK;
                }
            }
        }
        return Malformed("'fortran_order' must be True or False");
    }

    // A tuple of non-negative decimal integers: (), (n,) or (n, m, ...) with an optional
    // trailing comma. Extents are kept in 64 bits, saturating, so that any shape can be named.
    int Shape()
    {
        shapeBegin_ = p_;
        if (!Eat('(')) {
            return Malformed("'shape' must be a tuple of integers");
        }
        int n = 0;
        bool comma = true; // an element may follow
        for (;;) {
            SkipSpace();
            if (Eat(')')) {
                break;
            }
            if (!comma || p_ >= end_ || !std::isdigit(static_cast<unsigned char>(*p_))) {
                return Malformed("'shape' must be a tuple of non-negative integers");
            }
            if (*p_ == '0' && p_ + 1 < end_ && std::isdigit(static_cast<unsigned char>(p_[1]))) {
                return Malformed("leading zero in 'shape'");
            }
            int64_t v = 0;
            while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) {
                v = v > (INT64_MAX / 20) ? INT64_MAX / 2 : v * 10 + (*p_ - '0');
                p_++;
            }
            if (legacy_ && p_ < end_ && *p_ == 'L') {
                p_++;
            }
            if (p_ < end_ &&
                (std::isalpha(static_cast<unsigned char>(*p_)) || *p_ == '_' || *p_ == '.')) {
                return Malformed("'shape' must be a tuple of non-negative integers");
            }
            if (n < kMaxParsed) {
                extents_[n] = v;
            }
            n++;
            SkipSpace();
            comma = Eat(',');
            if (!comma && n == 1) {
                SkipSpace();
                if (p_ < end_ && *p_ == ')') {
                    // (n) is a plain integer, not a tuple.
                    return Malformed("'shape' must be a tuple of integers");
                }
            }
        }
        shapeEnd_ = p_;
        shapeOrder_ = n;
        return TCL_OK;
    }

    int CheckShape(NpyHeader *h)
    {
        ShownText shown = Shown(shapeBegin_, shapeEnd_);
        if (shapeOrder_ > MAX_TENSOR_ORDER) {
            return Fail(interp_,
                        kFile,
                        "unsupported .npy shape ",
                        shown,
                        ": ",
                        shapeOrder_,
                        " dimensions, at most ",
                        MAX_TENSOR_ORDER);
        }
        // An extent must fit a dimension; the others' product matters only without an extent 0,
        // as it does for a tensor made with -size.
        int64_t count = 1;
        bool wide = false, tooMany = false, empty = false;
        for (int k = 0; k < shapeOrder_; k++) {
            int64_t v = extents_[k];
            if (v > INT32_MAX) {
                wide = true;
            } else if (v == 0) {
                empty = true;
            } else if (!tooMany) {
                count *= v;
                tooMany = count > INT32_MAX;
            }
            h->dims[k] = wide ? 0 : static_cast<int>(v);
        }
        int esize = Ostrel_ElemSize(h->type);
        if (wide || (!empty && (tooMany || count * esize > INT32_MAX))) {
            return Fail(interp_, kFile, "unsupported .npy shape ", shown, ": too many elements");
        }
        h->order = shapeOrder_;
        h->count = empty ? 0 : count;
        return TCL_OK;
    }

    static constexpr int kMaxParsed = MAX_TENSOR_ORDER + 1;

    Tcl_Interp *interp_;
    const char *p_;
    const char *end_;
    bool legacy_;
    const char *shapeBegin_ = nullptr;
    const char *shapeEnd_ = nullptr;
    int shapeOrder_ = 0;
    int64_t extents_[kMaxParsed] = {};
};

template<typename U>
U
Swapped(U v)
{
    if constexpr (sizeof(U) == 1) {
        return v;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

// Copies count elements stored with the first index fastest into row-major order, swapping
// their bytes on the way when asked.
template<typename U, bool kSwap>
void
FromFortranOrder(const U *in, U *out, int order, const int *dims, int64_t count)
{
    int64_t stride[MAX_TENSOR_ORDER];
    int64_t s = 1;
    for (int k = order - 1; k >= 0; k--) {
        stride[k] = s;
        s *= dims[k];
    }
    int index[MAX_TENSOR_ORDER] = {};
    int64_t offset = 0; // row-major offset of the current run's first element
    const int64_t run = dims[0], step = stride[0];
    for (int64_t done = 0; done < count; done += run) {
        for (int64_t i = 0; i < run; i++) {
            U v = in[done + i];
            out[offset + i * step] = kSwap ? Swapped(v) : v;
        }
        for (int k = 1; k < order; k++) {
            if (++index[k] < dims[k]) {
                offset += stride[k];
                break;
            }
            offset -= (static_cast<int64_t>(dims[k]) - 1) * stride[k];
            index[k] = 0;
        }
    }
}

template<typename U>
void
SwapInPlace(U *p, int64_t count)
{
    for (int64_t i = 0; i < count; i++) {
        p[i] = Swapped(p[i]);
    }
}

// Reads exactly n bytes; false on a short read.
bool
ReadExactly(Tcl_Channel chan, void *buf, int64_t n)
{
    if (n == 0) {
        return true;
    }
    int got = Tcl_Read(chan, static_cast<char *>(buf), static_cast<int>(n));
    CountRead(chan, got > 0 ? got : 0);
    return got == n;
}

// Loads an element of the file as the unsigned integer of its width, in host byte order.
template<typename U>
U
Load(const unsigned char *p, bool swap)
{
    U v;
    std::memcpy(&v, p, sizeof(v));
    return swap ? Swapped(v) : v;
}

// The float of the same value as a float16, as bits: every float16 value, subnormals, infinities
// and NaNs included, is a float; a NaN keeps its sign and payload (as NumPy converts it).
uint32_t
HalfToFloatBits(uint16_t h)
{
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0x1f) {
        return sign | 0x7f800000u | mantissa << 13;
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return sign;
        }
        // A subnormal float16, mantissa x 2^-24, is a normal float: shift its leading bit into
        // the place of the implicit one.
        int e = -14;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            e--;
        }
        return sign | static_cast<uint32_t>(e + 127) << 23 | (mantissa & 0x3ffu) << 13;
    }
    return sign | (exponent + 112) << 23 | mantissa << 13;
}

// Converts n elements of the file at raw into elements of the tensor type at out. Stops at an
// element that its type cannot hold and returns false, with its place among the n in *at and
// its bits (an int64 or a uint64) in *bits.
bool
Convert(Conversion conversion,
        const unsigned char *raw,
        char *out,
        int64_t n,
        bool swap,
        int64_t *at,
        uint64_t *bits)
{
    switch (conversion) {
    case Conversion::Bool:
        for (int64_t i = 0; i < n; i++) {
            out[i] = raw[i] != 0;
        }
        return true;
    case Conversion::Int8:
        for (int64_t i = 0; i < n; i++) {
            int32_t v = static_cast<int8_t>(raw[i]);
            std::memcpy(out + 4 * i, &v, 4);
        }
        return true;
    case Conversion::Int16:
        for (int64_t i = 0; i < n; i++) {
            int32_t v = static_cast<int16_t>(Load<uint16_t>(raw + 2 * i, swap));
            std::memcpy(out + 4 * i, &v, 4);
        }
        return true;
    case Conversion::Half:
        for (int64_t i = 0; i < n; i++) {
            uint32_t v = HalfToFloatBits(Load<uint16_t>(raw + 2 * i, swap));
            std::memcpy(out + 4 * i, &v, 4);
        }
        return true;
    case Conversion::Int64:
        for (int64_t i = 0; i < n; i++) {
            uint64_t u = Load<uint64_t>(raw + 8 * i, swap);
            int64_t v = static_cast<int64_t>(u);
            if (v < INT32_MIN || v > INT32_MAX) {
                *at = i;
                *bits = u;
                return false;
            }
            int32_t w = static_cast<int32_t>(v);
            std::memcpy(out + 4 * i, &w, 4);
        }
        return true;
    case Conversion::UInt64:
        for (int64_t i = 0; i < n; i++) {
            uint64_t u = Load<uint64_t>(raw + 8 * i, swap);
            if (u > UINT32_MAX) {
                *at = i;
                *bits = u;
                return false;
            }
            uint32_t w = static_cast<uint32_t>(u);
            std::memcpy(out + 4 * i, &w, 4);
        }
        return true;
    case Conversion::Same:
        break;
    }
    Panic("Invalid .npy conversion %1d\n", static_cast<int>(conversion));
}

// The place in row-major order (NumPy's flat index) of the element at a place in the file.
int64_t
FlatIndex(const NpyHeader &h, int64_t inFile)
{
    if (!h.fortran) {
        return inFile;
    }
    int index[MAX_TENSOR_ORDER];
    for (int k = 0; k < h.order; k++) {
        index[k] = static_cast<int>(inFile % h.dims[k]);
        inFile /= h.dims[k];
    }
    int64_t flat = 0;
    for (int k = 0; k < h.order; k++) {
        flat = flat * h.dims[k] + index[k];
    }
    return flat;
}

// The refusal of an int64 or uint64 array holding a value its tensor type cannot hold.
int
Misfit(Tcl_Interp *interp, const NpyHeader &h, int64_t inFile, uint64_t bits)
{
    char value[32];
    if (h.conversion == Conversion::Int64) {
        std::snprintf(value, sizeof(value), "%lld", static_cast<long long>(bits));
        Fail(interp,
             kFile,
             "element ",
             FlatIndex(h, inFile),
             " of the int64 .npy array is ",
             value,
             ", which an int tensor cannot hold: save the array as int32 (values -2147483648 "
             "to 2147483647) or as float64");
    } else {
        std::snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(bits));
        Fail(interp,
             kFile,
             "element ",
             FlatIndex(h, inFile),
             " of the uint64 .npy array is ",
             value,
             ", which an unsigned tensor cannot hold: save the array as uint32 (values 0 to "
             "4294967295) or as float64");
    }
    return FileError(interp);
}

// Reads the data of a dtype that converts, in pieces, into out in the file's order. Every byte of
// the data is read, also after an element that does not fit, so that the channel stands just
// after the array whatever the outcome.
int
ReadConverted(Tcl_Interp *interp, Tcl_Channel chan, const NpyHeader &h, char *out)
{
    constexpr int64_t kPiece = 1 << 15;
    unsigned char raw[kPiece];
    const int64_t perPiece = kPiece / h.fileSize;
    const int esize = Ostrel_ElemSize(h.type);
    bool fits = true;
    int64_t misfitAt = 0;
    uint64_t misfitBits = 0;
    for (int64_t done = 0; done < h.count;) {
        int64_t n = std::min(perPiece, h.count - done);
        if (!ReadExactly(chan, raw, n * h.fileSize)) {
            Fail(interp, kFile, "Error reading array data from .npy file");
            return ExplainRead(
              interp, chan, "it ends inside the ", h.count * h.fileSize, " bytes of the elements");
        }
        int64_t at;
        if (fits && !Convert(h.conversion, raw, out + done * esize, n, h.swap, &at, &misfitBits)) {
            fits = false;
            misfitAt = done + at;
        }
        done += n;
    }
    if (fits) {
        return TCL_OK;
    }
    // The whole array is read by now: the element's offset lies that many bytes back.
    Misfit(interp, h, misfitAt, misfitBits);
    return ExplainReadAhead(interp,
                            chan,
                            (h.count - misfitAt) * h.fileSize,
                            "the element begins here, ",
                            misfitAt,
                            " in the file's order");
}

// Reads the elements of the array the header describes into a fresh block of t.
int
ReadNpyData(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, const NpyHeader &h)
{
    t->type = h.type;
    t->order = h.order;
    std::memcpy(t->dims, h.dims, sizeof(t->dims));
    t->data = nullptr;
    if (h.count == 0) {
        return TCL_OK;
    }
    int esize = Ostrel_ElemSize(h.type);
    int64_t bytes = h.count * esize;
    char *block = FreshBlock(AttemptAlloc(bytes), bytes);
    if (!block) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    bool transpose = h.fortran && h.order > 1 && h.count > 1;
    TclBlock<char> scratch;
    if (transpose) {
        scratch = AttemptBlock<char>(bytes);
        if (!scratch) {
            Free(block);
            return Fail(interp, kNoMem, kNoMemory);
        }
    }
    char *target = transpose ? scratch.get() : block;
    int status = TCL_OK;
    if (h.conversion != Conversion::Same) {
        status = ReadConverted(interp, chan, h, target);
    } else if (!ReadExactly(chan, target, bytes)) {
        Fail(interp, kFile, "Error reading array data from .npy file");
        status = ExplainRead(interp, chan, "it ends inside the ", bytes, " bytes of the elements");
    }
    if (status != TCL_OK) {
        Free(block);
        return TCL_ERROR;
    }
    // Converted elements are already in host order.
    bool swap = h.swap && h.conversion == Conversion::Same;
    DispatchWidth(esize, [&](auto u) {
        using U = decltype(u);
        U *out = reinterpret_cast<U *>(block);
        if (transpose) {
            const U *in = reinterpret_cast<const U *>(scratch.get());
            if (swap) {
                FromFortranOrder<U, true>(in, out, h.order, h.dims, h.count);
            } else {
                FromFortranOrder<U, false>(in, out, h.order, h.dims, h.count);
            }
        } else if (swap) {
            SwapInPlace(out, h.count);
        }
    });
    t->data = block;
    return TCL_OK;
}

int
WriteBytes(Tcl_Interp *interp, Tcl_Channel chan, const char *bytes, int64_t n, const char *what)
{
    if (n > 0 && Tcl_Write(chan, bytes, static_cast<int>(n)) != n) {
        return Fail(interp, kFile, "Error writing ", what, " to .npy file");
    }
    return TCL_OK;
}

} // namespace

int
ReadNpyFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan)
{
    t->data = nullptr;
    // Raw bytes, whatever the channel's translation; the data moves through 1 MiB buffers.
    TranslationBracket bracket(chan);
    if (bracket.Open(interp) != TCL_OK) {
        return TCL_ERROR;
    }
    char magic[kMagicLength - 1];
    int got = Tcl_Read(chan, magic, sizeof(magic));
    CountRead(chan, got > 0 ? got : 0);
    if (got != static_cast<int>(sizeof(magic)) ||
        std::memcmp(magic, kMagicTail, sizeof(magic)) != 0) {
        Fail(interp, kFile, "Could not read magic number of tensor file");
        return ExplainRead(interp, chan, "a .npy file begins with byte 147 and NUMPY");
    }
    unsigned char version[2];
    if (!ReadExactly(chan, version, 2)) {
        Fail(interp, kFile, "Error reading format version from .npy file");
        return ExplainRead(interp, chan, "it ends inside the 2 bytes of the version");
    }
    if (version[0] < 1 || version[0] > 3 || version[1] != 0) {
        Fail(interp,
             kFile,
             "unsupported .npy format version ",
             static_cast<int>(version[0]),
             ".",
             static_cast<int>(version[1]));
        return ExplainRead(interp, chan, "the versions read are 1.0, 2.0 and 3.0");
    }
    int lengthBytes = version[0] == 1 ? 2 : 4;
    unsigned char lengthField[4] = {};
    if (!ReadExactly(chan, lengthField, lengthBytes)) {
        Fail(interp, kFile, "Error reading header length from .npy file");
        return ExplainRead(
          interp, chan, "it ends inside the ", lengthBytes, " bytes of the header length");
    }
    uint32_t length = 0;
    for (int i = lengthBytes - 1; i >= 0; i--) {
        length = length << 8 | lengthField[i];
    }
    if (length > kMaxHeaderLength) {
        Fail(interp,
             kFile,
             "header of .npy file is too long: ",
             static_cast<int64_t>(length),
             " bytes, at most ",
             static_cast<int64_t>(kMaxHeaderLength));
        return ExplainRead(interp, chan, "the header length is read from the bytes just before");
    }
    TclBlock<char> text = AttemptBlock<char>(length);
    if (!text) {
        return Fail(interp, kNoMem, kNoMemory);
    }
    if (!ReadExactly(chan, text.get(), length)) {
        Fail(interp, kFile, "Error reading header from .npy file");
        return ExplainRead(interp,
                           chan,
                           "it ends inside the ",
                           static_cast<int64_t>(length),
                           " bytes of the header");
    }
    NpyHeader h;
    HeaderParser parser(interp, text.get(), length, version[0] <= 2);
    if (parser.Parse(&h) != TCL_OK) {
        return ExplainRead(
          interp, chan, "the header is the ", static_cast<int64_t>(length), " bytes just read");
    }
    text.reset();
    bracket.Grow(h.count * Ostrel_ElemSize(h.type));
    return ReadNpyData(interp, t, chan, h);
}

int
WriteNpyFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan)
{
    const TypeFacts &nt = FactsOf(t->type);
    // At most 16 extents of 10 digits: the dictionary stays well inside the text.
    FixedText<320> dict;
    dict << "{'descr': '" << (nt.npySize == '1' ? '|' : kHostOrder) << nt.npyKind << nt.npySize
         << "', 'fortran_order': False, 'shape': (";
    for (int k = 0; k < t->order; k++) {
        if (k > 0) {
            dict << ", ";
        }
        dict.Int(t->dims[k]);
    }
    dict << (t->order == 1 ? ",), }" : "), }");
    // Blanks and a final newline bring the whole header to a multiple of the alignment.
    size_t total = kMagicLength + 4 + dict.Size() + 1;
    size_t blanks = (kAlignment - total % kAlignment) % kAlignment;
    size_t length = dict.Size() + blanks + 1;
    FixedText<448> header;
    header << std::string_view("\x93NUMPY\x01\x00", 8) << static_cast<char>(length & 0xff)
           << static_cast<char>(length >> 8) << dict;
    for (size_t i = 0; i < blanks; i++) {
        header << ' ';
    }
    header << '\n';
    int64_t count = 0;
    if (t->order == 0 || t->data) {
        count = Ostrel_NElements(t);
    }
    if (WriteBytes(interp, chan, header.CStr(), static_cast<int64_t>(header.Size()), "header") !=
        TCL_OK) {
        return TCL_ERROR;
    }
    return WriteBytes(interp,
                      chan,
                      static_cast<const char *>(t->data),
                      count * Ostrel_ElemSize(t->type),
                      "array data");
}

} // namespace ostrel

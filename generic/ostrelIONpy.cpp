// ostrelIONpy.cpp --
//
//	NumPy .npy array files. A file is the magic string "\x93NUMPY", a format version (1.0, 2.0
//	or 3.0), the length of the header, the header itself (a Python dictionary literal naming the
//	dtype, the memory order and the shape, padded with blanks and a newline) and the elements.
//	The reader parses the header itself and accepts the six element types in either byte order
//	and in C or Fortran order; the writer writes format 1.0 in the host's byte order.

#include "ostrelIO.hpp"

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

// The dtype kind and size of each element type, in code order.
struct NpyType
{
    char kind;
    char size;
};
constexpr NpyType kNpyTypes[] = { { 'f', '8' }, { 'f', '4' }, { 'i', '4' },
                                  { 'u', '1' }, { 'u', '2' }, { 'u', '4' } };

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
    HeaderParser(Tcl_Interp *interp, const char *text, size_t length)
      : interp_(interp)
      , p_(text)
      , end_(text + length)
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
        return Fail(interp_, "malformed .npy header: ", pieces...);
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
            return Fail(interp_, "unsupported .npy dtype ", Shown(begin, p_));
        }
        if (String(&begin, &end) != TCL_OK) {
            return Malformed("'descr' must be a quoted dtype");
        }
        std::string_view d(begin + 1, static_cast<size_t>(end - begin - 2));
        if (d.size() == 3) {
            for (int type = 0; type < 6; type++) {
                if (d[1] != kNpyTypes[type].kind || d[2] != kNpyTypes[type].size) {
                    continue;
                }
                bool single = kNpyTypes[type].size == '1';
                if (d[0] == '<' || d[0] == '>' || (single && d[0] == '|')) {
                    h->type = type;
                    h->swap = !single && d[0] != kHostOrder;
                    return TCL_OK;
                }
            }
        }
        return Fail(interp_, "unsupported .npy dtype ", Shown(begin, end));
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
            return Fail(interp_, "unsupported .npy shape ", shown, ": too many elements");
        }
        h->order = shapeOrder_;
        h->count = empty ? 0 : count;
        return TCL_OK;
    }

    static constexpr int kMaxParsed = MAX_TENSOR_ORDER + 1;

    Tcl_Interp *interp_;
    const char *p_;
    const char *end_;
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
    char *block = Tcl_AttemptAlloc(static_cast<unsigned>(bytes));
    if (!block) {
        return Fail(interp, "couldn't allocate memory for tensor");
    }
    bool transpose = h.fortran && h.order > 1 && h.count > 1;
    TclBlock<char> scratch;
    if (transpose) {
        scratch = AttemptBlock<char>(bytes);
        if (!scratch) {
            Tcl_Free(block);
            return Fail(interp, "couldn't allocate memory for tensor");
        }
    }
    if (!ReadExactly(chan, transpose ? scratch.get() : block, bytes)) {
        Tcl_Free(block);
        Fail(interp, "Error reading array data from .npy file");
        return ExplainRead(interp, chan, "it ends inside the ", bytes, " bytes of the elements");
    }
    DispatchWidth(esize, [&](auto u) {
        using U = decltype(u);
        U *out = reinterpret_cast<U *>(block);
        if (transpose) {
            const U *in = reinterpret_cast<const U *>(scratch.get());
            if (h.swap) {
                FromFortranOrder<U, true>(in, out, h.order, h.dims, h.count);
            } else {
                FromFortranOrder<U, false>(in, out, h.order, h.dims, h.count);
            }
        } else if (h.swap) {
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
        return Fail(interp, "Error writing ", what, " to .npy file");
    }
    return TCL_OK;
}

} // namespace

int
ReadNpyFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan)
{
    t->data = nullptr;
    char magic[kMagicLength - 1];
    int got = Tcl_Read(chan, magic, sizeof(magic));
    CountRead(chan, got > 0 ? got : 0);
    if (got != static_cast<int>(sizeof(magic)) ||
        std::memcmp(magic, kMagicTail, sizeof(magic)) != 0) {
        Fail(interp, "Could not read magic number of tensor file");
        return ExplainRead(interp, chan, "a .npy file begins with byte 147 and NUMPY");
    }
    unsigned char version[2];
    if (!ReadExactly(chan, version, 2)) {
        Fail(interp, "Error reading format version from .npy file");
        return ExplainRead(interp, chan, "it ends inside the 2 bytes of the version");
    }
    if (version[0] < 1 || version[0] > 3 || version[1] != 0) {
        Fail(interp,
             "unsupported .npy format version ",
             static_cast<int>(version[0]),
             ".",
             static_cast<int>(version[1]));
        return ExplainRead(interp, chan, "the versions read are 1.0, 2.0 and 3.0");
    }
    int lengthBytes = version[0] == 1 ? 2 : 4;
    unsigned char lengthField[4] = {};
    if (!ReadExactly(chan, lengthField, lengthBytes)) {
        Fail(interp, "Error reading header length from .npy file");
        return ExplainRead(
          interp, chan, "it ends inside the ", lengthBytes, " bytes of the header length");
    }
    uint32_t length = 0;
    for (int i = lengthBytes - 1; i >= 0; i--) {
        length = length << 8 | lengthField[i];
    }
    if (length > kMaxHeaderLength) {
        Fail(interp,
             "header of .npy file is too long: ",
             static_cast<int64_t>(length),
             " bytes, at most ",
             static_cast<int64_t>(kMaxHeaderLength));
        return ExplainRead(interp, chan, "the header length is read from the bytes just before");
    }
    TclBlock<char> text = AttemptBlock<char>(length);
    if (!text) {
        return Fail(interp, "couldn't allocate memory for tensor");
    }
    if (!ReadExactly(chan, text.get(), length)) {
        Fail(interp, "Error reading header from .npy file");
        return ExplainRead(interp,
                           chan,
                           "it ends inside the ",
                           static_cast<int64_t>(length),
                           " bytes of the header");
    }
    NpyHeader h;
    HeaderParser parser(interp, text.get(), length);
    if (parser.Parse(&h) != TCL_OK) {
        return ExplainRead(
          interp, chan, "the header is the ", static_cast<int64_t>(length), " bytes just read");
    }
    text.reset();
    return ReadNpyData(interp, t, chan, h);
}

int
WriteNpyFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan)
{
    const NpyType &nt = kNpyTypes[t->type];
    // At most 16 extents of 10 digits: the dictionary stays well inside the text.
    FixedText<320> dict;
    dict << "{'descr': '" << (nt.size == '1' ? '|' : kHostOrder) << nt.kind << nt.size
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

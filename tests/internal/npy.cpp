// npy.cpp --
//
//	The .npy reader and writer and the Netpbm writer, called directly on file channels: exact
//	bytes written, every refusal of the reader, byte order and Fortran order, the channel left
//	just after the array, and round trips with NumPy where it is installed.

#include "ostrelIO.hpp"
#include "ostrelTypes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ostrel;

namespace {

// Exercises the array reader and the two writers on real files: a test builds bytes or a tensor,
// sends it through a Tcl channel and compares the bytes, message or tensor that come out. The
// fixture owns an interpreter and a scratch directory, made anew for each test and removed after
// it. Its helpers open and close the channel, so tests deal in paths and byte strings. A failed
// call leaves its message in the shared interpreter, so a test must read it before the next call
// that uses that interpreter.
class NpyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        interp = Tcl_CreateInterp();
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place;
        // dir then takes the finished name.
        char tmpl[] = "/tmp/ostrel-npy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        Tcl_DeleteInterp(interp);
        // The single quotes hold the path together for the shell; the fixed prefix and the letters
        // mkdtemp fills in contain no quote themselves.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string Path(const std::string &name) const { return dir + "/" + name; }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and a
    // reader may open the path straight after. Embedded NUL bytes are written too, since the
    // string carries its own length.
    static void Put(const std::string &path, const std::string &bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as the empty string, just like an empty one.
    static std::string Get(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Writes t to a file with the given writer inside a translation bracket.
    template<typename W>
    int WriteWith(const std::string &path, W &&writer)
    {
        // Mode "w" creates or empties the file before the writer runs, so a writer that refuses
        // leaves a file of length zero.
        Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "w", 0644);
        EXPECT_NE(chan, nullptr);
        int code;
        {
            // The inner scope ends the bracket's life while the channel is still open; after
            // Tcl_Close the bracket would hold a dead channel.
            TranslationBracket bracket(chan);
            code = bracket.Open(interp);
            // When the bracket fails to open, the writer is skipped and the bracket's own code is
            // what the caller gets.
            if (code == TCL_OK) {
                code = writer(chan);
            }
        }
        // Closing flushes what is buffered, so the file must not be read back earlier. With no
        // interpreter passed, a close error cannot overwrite the message the writer left.
        Tcl_Close(nullptr, chan);
        return code;
    }
    int WriteNpy(const std::string &path, const Tensor *t)
    {
        return WriteWith(path, [&](Tcl_Channel c) { return WriteNpyFile(interp, t, c); });
    }
    int WritePm(const std::string &path, const Tensor *t, bool color)
    {
        return WriteWith(path, [&](Tcl_Channel c) {
            return WritePmFile(interp, t, c, color ? FileFormat::Ppm : FileFormat::Pgm);
        });
    }

    // Reads a file as a tensor reader does: the first byte, then the .npy reader. The bytes
    // left after the array are returned in rest.
    int ReadNpy(const std::string &path, Tensor *t, std::string *rest = nullptr)
    {
        // Callers hand in an uninitialized record. Clearing it first gives data a known null,
        // which is what lets a test tell after a failure that no block was left behind.
        std::memset(t, 0, sizeof(*t));
        Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "r", 0);
        EXPECT_NE(chan, nullptr);
        int code;
        {
            TranslationBracket bracket(chan);
            code = bracket.Open(interp);
            char first = 0;
            // ReadNpyFile starts at the second byte of the magic, so the first must be consumed
            // here; leaving it in the channel would shift the parse by one.
            EXPECT_EQ(Tcl_Read(chan, &first, 1), 1);
            EXPECT_EQ(first, '\x93');
            if (code == TCL_OK) {
                code = ReadNpyFile(interp, t, chan);
            }
            // Done after a refusal as well as a success, so that a test can check where a failed
            // read left the channel. It must stay inside the bracket, or the trailing bytes would
            // be read under the channel's ordinary translation.
            if (rest) {
                char buf[256];
                int n = Tcl_Read(chan, buf, sizeof(buf));
                // Tcl_Read returns -1 on error; the test turns that into an empty string instead
                // of a huge length. At most 256 trailing bytes are seen, enough for the short
                // tails used here.
                rest->assign(buf, n > 0 ? n : 0);
            }
        }
        Tcl_Close(nullptr, chan);
        return code;
    }

    // Reads bytes that must be refused; returns the message, after checking no block is left.
    std::string Refusal(const std::string &bytes)
    {
        Put(Path("bad.npy"), bytes);
        Tensor t;
        // "accepted" equals none of the expected messages, so a file let through by mistake shows
        // up as a plain mismatch in the caller, with its block already freed.
        if (ReadNpy(Path("bad.npy"), &t) == TCL_OK) {
            Ostrel_FreeData(&t);
            return "accepted";
        }
        EXPECT_EQ(t.data, nullptr);
        return Tcl_GetStringResult(interp);
    }

    // Also carries the message of the last failure, which the tests read with Tcl_GetStringResult.
    Tcl_Interp *interp = nullptr;
    // Has no trailing slash; Path adds the separator.
    std::string dir;
};

// A .npy file of the given version around a header text, with the body after it.
std::string
NpyBytes(const std::string &header, const std::string &body = "", int major = 1)
{
    // The prefix is six magic bytes, two version bytes and the length: two bytes in version 1,
    // four in later ones, low byte first. A version 1 header therefore starts at offset 10, a
    // later one at 12. No padding is added, so the data may start at an unaligned offset.
    std::string s = "\x93NUMPY";
    s += static_cast<char>(major);
    s += '\0';
    size_t n = header.size();
    s += static_cast<char>(n & 0xff);
    s += static_cast<char>((n >> 8) & 0xff);
    if (major > 1) {
        s += static_cast<char>((n >> 16) & 0xff);
        s += static_cast<char>((n >> 24) & 0xff);
    }
    return s + header + body;
}

// Only descr is wrapped in quotes; shape and fortran go in as given, so a test can pass text that
// is no valid literal, such as "Truex" or "(2 3)". A dtype that is a list has to be spelled out by
// hand instead.
std::string
Dict(const std::string &descr, const std::string &shape, const std::string &fortran = "False")
{
    return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape +
           ", }\n";
}

// A tensor record with its own block, freed at the end of the scope.
struct Owned : Tensor
{
    Owned(int elemType, std::vector<int> shape)
    {
        // Clears just the Tensor part, before the fields are set, so that data is null should the
        // allocation fail.
        std::memset(static_cast<Tensor *>(this), 0, sizeof(Tensor));
        type = elemType;
        order = static_cast<int>(shape.size());
        for (int k = 0; k < order; k++) {
            dims[k] = shape[k];
        }
        EXPECT_EQ(Ostrel_AllocData(nullptr, this), TCL_OK);
        unsigned char *p = static_cast<unsigned char *>(data);
        // A fixed pattern instead of zeros, so that lost, swapped or shifted bytes are noticed: it
        // runs 11, 48, 85 and, as 37 is odd, takes 256 different values before repeating. The
        // elements may be odd numbers or NaNs, which is why blocks are compared as bytes and not
        // as values. The loop is skipped when there is no block.
        for (int64_t i = 0; p && i < Bytes(); i++) {
            p[i] = static_cast<unsigned char>(i * 37 + 11);
        }
    }
    // A copy would share the block, and both destructors would free it.
    Owned(const Owned &) = delete;
    ~Owned() { Ostrel_FreeData(this); }
    int64_t Bytes() const
    {
        // Without a block the size is 0, except at order 0, where the element count is taken
        // whether or not data is set.
        return (order == 0 || data ? Ostrel_NElements(this) : 0) * Ostrel_ElemSize(type);
    }
    std::string Block() const
    {
        return data ? std::string(static_cast<const char *>(data), Bytes()) : "";
    }
};

TEST_F(NpyTest, WriterLaysOutAlignedVersionOneHeader)
{
    Owned t(TENSOR_DOUBLE, { 2, 3 });
    ASSERT_EQ(WriteNpy(Path("a.npy"), &t), TCL_OK) << Tcl_GetStringResult(interp);
    std::string s = Get(Path("a.npy"));
    ASSERT_GE(s.size(), 10u);
    // The length is given explicitly because the minor version is a NUL byte, at which a plain C
    // string would end.
    EXPECT_EQ(s.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    size_t length = static_cast<unsigned char>(s[8]) | static_cast<unsigned char>(s[9]) << 8;
    // Ten bytes of prefix plus the header must end on a multiple of 64. The dictionary here has 59
    // characters, so with its newline and the prefix it needs 70 bytes, and the first multiple
    // that holds them is 128: a length of 118.
    EXPECT_EQ((10 + length) % 64, 0u);
    // 48 is six doubles of 8 bytes; equality also rules out anything after the data.
    ASSERT_EQ(s.size(), 10 + length + 48);
    std::string header = s.substr(10, length);
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
    // The padding goes between the dictionary and the closing newline; with a length of 118 it is
    // 118 - 59 - 1 = 58 spaces.
    EXPECT_EQ(header, dict + std::string(length - dict.size() - 1, ' ') + "\n");
    EXPECT_EQ(s.substr(10 + length), t.Block());
}

TEST_F(NpyTest, ShapesOfEveryOrderRoundTrip)
{
    // Includes the order 0 tensor, whose shape is the empty tuple, and { 2, 0 }, which has an
    // order but no elements.
    const std::vector<std::vector<int>> shapes = { {}, { 5 }, { 2, 0 }, { 2, 3, 4 }, { 1 } };
    for (int type = 0; type < kTypeCount; type++) {
        for (const auto &shape : shapes) {
            Owned t(type, shape);
            ASSERT_EQ(WriteNpy(Path("r.npy"), &t), TCL_OK);
            Tensor back;
            std::string rest;
            ASSERT_EQ(ReadNpy(Path("r.npy"), &back, &rest), TCL_OK) << Tcl_GetStringResult(interp);
            EXPECT_EQ(back.type, type);
            ASSERT_EQ(back.order, t.order);
            for (int k = 0; k < t.order; k++) {
                EXPECT_EQ(back.dims[k], t.dims[k]);
            }
            // Both sides must agree on whether there is a block, which matters for { 2, 0 }:
            // memcmp is then skipped.
            EXPECT_EQ((back.data == nullptr), (t.data == nullptr));
            if (t.data) {
                EXPECT_EQ(std::memcmp(back.data, t.data, t.Bytes()), 0);
            }
            EXPECT_EQ(rest, "");
            Ostrel_FreeData(&back);
        }
    }
}

TEST_F(NpyTest, ShapeTextOfWrittenHeaders)
{
    // One index needs the trailing comma, as in (7,), because (7) is just a number in Python and
    // not a tuple.
    const std::pair<std::vector<int>, std::string> cases[] = {
        { {}, "'shape': ()," }, { { 7 }, "'shape': (7,)," }, { { 1, 2, 3 }, "'shape': (1, 2, 3)," }
    };
    for (const auto &[shape, text] : cases) {
        Owned t(TENSOR_BYTE, shape);
        ASSERT_EQ(WriteNpy(Path("s.npy"), &t), TCL_OK);
        std::string s = Get(Path("s.npy"));
        // Single bytes have no byte order, hence the bar in place of "<".
        EXPECT_NE(s.find("'descr': '|u1'"), std::string::npos);
        EXPECT_NE(s.find(text), std::string::npos) << s;
    }
}

TEST_F(NpyTest, BigEndianAndFortranOrderBecomeRowMajor)
{
    // A 2 x 3 int array holding 0 1 2 / 3 4 5, stored column by column, big-endian.
    std::string body;
    // Column by column, the element at row r and column c is at place r + 2c of the file: place 1
    // is row 1, column 0, which holds 3.
    for (int v : { 0, 3, 1, 4, 2, 5 }) {
        body += std::string("\0\0\0", 3) + static_cast<char>(v);
    }
    const std::pair<std::string, std::string> cases[] = {
        { Dict(">i4", "(2, 3)", "True"), body },
        { Dict(">i4", "(6,)", "True"), body }, // one index: Fortran order is row-major order
    };
    for (const auto &[header, bytes] : cases) {
        Put(Path("f.npy"), NpyBytes(header, bytes + "tail"));
        Tensor t;
        std::string rest;
        ASSERT_EQ(ReadNpy(Path("f.npy"), &t, &rest), TCL_OK) << Tcl_GetStringResult(interp);
        ASSERT_EQ(t.type, TENSOR_INT);
        std::vector<int> got(static_cast<int *>(t.data), static_cast<int *>(t.data) + 6);
        // With two indices the reader has to reorder, and 0 3 1 4 2 5 becomes 0 1 2 3 4 5. With
        // one index the same bytes must keep their order, and only the byte swap applies.
        if (t.order == 2) {
            EXPECT_EQ(got, (std::vector<int>{ 0, 1, 2, 3, 4, 5 }));
        } else {
            EXPECT_EQ(got, (std::vector<int>{ 0, 3, 1, 4, 2, 5 }));
        }
        // The tail shows that the reader took exactly 24 bytes of data and did not read ahead past
        // the array.
        EXPECT_EQ(rest, "tail");
        Ostrel_FreeData(&t);
    }
}

TEST_F(NpyTest, HeaderVariantsThatAreValidLiterals)
{
    // Double quotes, another key order, no trailing comma, and spaces or newlines between tokens
    // must all parse. In the last one substr(10) strips the version 1 prefix again and leaves the
    // bare header text.
    const std::string headers[] = {
        "{\"shape\":(2,),\"fortran_order\":False,\"descr\":\"<u2\"}",
        "  {'descr':'<u2' ,\n 'fortran_order' : False , 'shape' : ( 2 , ) }   \n",
        NpyBytes(Dict("<u2", "(2,)")).substr(10),
    };
    // Going through the versions also tests the length field: a reader that took two bytes instead
    // of four for version 2 or 3 would start the header two bytes early.
    for (int major : { 1, 2, 3 }) {
        for (const std::string &h : headers) {
            Put(Path("v.npy"), NpyBytes(h, std::string("\x01\x00\x02\x00", 4), major));
            Tensor t;
            ASSERT_EQ(ReadNpy(Path("v.npy"), &t), TCL_OK) << h << Tcl_GetStringResult(interp);
            EXPECT_EQ(t.order, 1);
            // The body stores 1 and 2 as two-byte values; looking at the second one catches a
            // wrong element size or data offset.
            EXPECT_EQ(static_cast<uint16_t *>(t.data)[1], 2);
            Ostrel_FreeData(&t);
        }
    }
}

TEST_F(NpyTest, RefusalsNameWhatIsWrong)
{
    // The first 1 is written here and the loop adds sixteen more, one dimension over the limit of
    // 16.
    std::string ones = "(1";
    for (int k = 1; k < 17; k++) {
        ones += ", 1";
    }
    ones += ")";
    const std::string magic = "Could not read magic number of tensor file";
    const std::string malformed = "malformed .npy header: ";
    // The rows follow the file from magic to data. Many have no body, so their refusal must come
    // before any data is read. Twelve bytes for two int64 values would do for two ints but not for
    // the 16 the file needs. 268435456 doubles take 2147483648 bytes, one more than a signed
    // 32-bit count holds, and 2147483648 is refused as an extent even though the 0 beside it makes
    // the array empty. The stored bytes 70 11 01 00 are the length 0x11170, or 70000.
    const std::pair<std::string, std::string> cases[] = {
        { "\x93NUMPX", magic },
        { "\x93NU", magic },
        { "\x93NUMPY", "Error reading format version from .npy file" },
        { std::string("\x93NUMPY\x04\x00", 8), "unsupported .npy format version 4.0" },
        { std::string("\x93NUMPY\x01\x01", 8), "unsupported .npy format version 1.1" },
        { std::string("\x93NUMPY\x02\x00\x10", 9), "Error reading header length from .npy file" },
        { std::string("\x93NUMPY\x02\x00\x70\x11\x01\x00", 12),
          "header of .npy file is too long: 70000 bytes, at most 65535" },
        { NpyBytes(Dict("<f8", "(2,)")).substr(0, 30), "Error reading header from .npy file" },
        { NpyBytes(Dict("<f8", "(2,)"), "12345678"), "Error reading array data from .npy file" },
        { NpyBytes(Dict("<c16", "(2,)")), "unsupported .npy dtype '<c16'" },
        { NpyBytes(Dict("|S3", "(2,)")), "unsupported .npy dtype '|S3'" },
        { NpyBytes(Dict("<U2", "(2,)")), "unsupported .npy dtype '<U2'" },
        { NpyBytes(Dict("|i8", "(2,)")), "unsupported .npy dtype '|i8'" },
        { NpyBytes(Dict("<f16", "(2,)")), "unsupported .npy dtype '<f16'" },
        { NpyBytes(Dict("<i8", "(2,)"), std::string(12, '\0')),
          "Error reading array data from .npy file" },
        // Python 2's long suffix belongs to the formats it wrote, 1.0 and 2.0.
        { NpyBytes(Dict("<f8", "(2L,)"), "", 3),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("<f8", "(2LL,)")),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("<f8", "(2 L,)")),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("|O", "(2,)")), "unsupported .npy dtype '|O'" },
        { NpyBytes(Dict("|f8", "(2,)")), "unsupported .npy dtype '|f8'" },
        { NpyBytes(Dict("<f8\xff", "(2,)")), "unsupported .npy dtype '<f8\\xff'" },
        { NpyBytes("{'descr': [('a', '<i4'), ('b', '<f8')], 'fortran_order': False, "
                   "'shape': (2,), }"),
          "unsupported .npy dtype [('a', '<i4'), ('b', '<f8')]" },
        { NpyBytes(Dict("<f8", ones)),
          "unsupported .npy shape " + ones + ": 17 dimensions, at most 16" },
        { NpyBytes(Dict("<f8", "(100000, 100000)")),
          "unsupported .npy shape (100000, 100000): too many elements" },
        { NpyBytes(Dict("<f8", "(268435456,)")),
          "unsupported .npy shape (268435456,): too many elements" },
        { NpyBytes(Dict("|u1", "(0, 2147483648)")),
          "unsupported .npy shape (0, 2147483648): too many elements" },
        { NpyBytes(Dict("|u1", "(99999999999999999999999999,)")),
          "unsupported .npy shape (99999999999999999999999999,): too many elements" },
        { NpyBytes(Dict("<f8", "(3)")), malformed + "'shape' must be a tuple of integers" },
        { NpyBytes(Dict("<f8", "[3]")), malformed + "'shape' must be a tuple of integers" },
        { NpyBytes(Dict("<f8", "(-1,)")),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("<f8", "(1.5,)")),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("<f8", "(2 3)")),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("<f8", "(,)")),
          malformed + "'shape' must be a tuple of non-negative integers" },
        { NpyBytes(Dict("<f8", "(07,)")), malformed + "leading zero in 'shape'" },
        { NpyBytes(Dict("<f8", "(2,)", "0")), malformed + "'fortran_order' must be True or False" },
        { NpyBytes(Dict("<f8", "(2,)", "Truex")),
          malformed + "'fortran_order' must be True or False" },
        { NpyBytes("{'descr': '<f8', 'shape': (2,)}"), malformed + "missing key 'fortran_order'" },
        { NpyBytes("{'descr': '<f8', 'descr': '<f8'}"), malformed + "duplicate key 'descr'" },
        { NpyBytes("{'descr': '<f8', 'order': 1}"), malformed + "unknown key 'order'" },
        { NpyBytes("{descr: '<f8'}"), malformed + "expected a quoted key" },
        { NpyBytes("{'descr' '<f8'}"), malformed + "expected ':' after 'descr'" },
        { NpyBytes("{'descr': '<f8' 'shape': ()}"), malformed + "expected ',' or '}'" },
        { NpyBytes("{'descr': <f8}"), malformed + "'descr' must be a quoted dtype" },
        { NpyBytes("{'descr': '<f\\x38'}"), malformed + "'descr' must be a quoted dtype" },
        { NpyBytes("{'descr': [('a', '<i4')"), malformed + "unbalanced brackets in 'descr'" },
        { NpyBytes("{'descr': '<f8'"), malformed + "expected ',' or '}'" },
        { NpyBytes("['descr']"), malformed + "expected a dictionary" },
        { NpyBytes(""), malformed + "expected a dictionary" },
        { NpyBytes(Dict("<f8", "()") + "# x"),
          malformed + "unexpected text after the "
                      "dictionary: # x" },
    };
    for (const auto &[bytes, message] : cases) {
        // Refusal also checks that a refused file leaves no block, so each row tests that besides
        // the wording.
        EXPECT_EQ(Refusal(bytes), message) << message;
    }
}

TEST_F(NpyTest, LegacyHeadersGiveExtentsWithALongSuffix)
{
    for (int major : { 1, 2 }) {
        // The suffix may stand on each extent or on some of them; the middle shape mixes both.
        for (std::string shape : { "(2L, 3L)", "(2L,3)", "(6L,)" }) {
            Put(Path("l.npy"),
                NpyBytes(
                  Dict("|u1", shape), std::string("\x01\x02\x03\x04\x05\x06", 6) + "tail", major));
            Tensor t;
            std::string rest;
            ASSERT_EQ(ReadNpy(Path("l.npy"), &t, &rest), TCL_OK) << Tcl_GetStringResult(interp);
            EXPECT_EQ(t.order, shape == "(6L,)" ? 1 : 2) << shape;
            // The last of the six bytes: it is right only if the suffixes left the extents at a
            // product of 6.
            EXPECT_EQ(static_cast<uint8_t *>(t.data)[5], 6);
            EXPECT_EQ(rest, "tail");
            Ostrel_FreeData(&t);
        }
    }
}

// The float16 value of bits h by its definition, as a double; NaN for the NaN patterns.
double
HalfValue(uint16_t h)
{
    // One sign bit, five bits of exponent and ten of fraction, from the top down.
    int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 31) {
        return m ? std::nan("") : sign * HUGE_VAL;
    }
    // Exponent 0 means no implicit leading bit, so bits 0x0001 give 2^-24. Otherwise the leading
    // bit is added as 1024 and the exponent is lowered by the bias 15 and the ten fraction bits:
    // 0x3c00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1, and 0x7bff gives 2047 * 2^5 = 65504.
    return sign * (e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25));
}

TEST_F(NpyTest, EveryFloat16IsItsFloat)
{
    for (const char *order : { "<f2", ">f2" }) {
        std::string body;
        for (int h = 0; h < 65536; h++) {
            char lo = static_cast<char>(h & 0xff), hi = static_cast<char>(h >> 8);
            // The pattern h is also the element's index, so the loop below can work out the
            // expected value from the position alone.
            body += order[0] == '<' ? std::string{ lo, hi } : std::string{ hi, lo };
        }
        Put(Path("h.npy"), NpyBytes(Dict(order, "(65536,)"), body));
        Tensor t;
        ASSERT_EQ(ReadNpy(Path("h.npy"), &t), TCL_OK) << Tcl_GetStringResult(interp);
        ASSERT_EQ(t.type, TENSOR_FLOAT);
        const float *f = static_cast<const float *>(t.data);
        for (int h = 0; h < 65536; h++) {
            double want = HalfValue(static_cast<uint16_t>(h));
            uint32_t bits;
            // NaNs are compared by their bits, since a NaN equals nothing, itself included;
            // copying the bytes reads them without a float operation that could alter them.
            std::memcpy(&bits, &f[h], 4);
            if (std::isnan(want)) {
                // NumPy's conversion: the sign and the payload, shifted into place.
                uint32_t nan = (h & 0x8000u) << 16 | 0x7f800000u | (h & 0x3ffu) << 13;
                // Example: 0x7e00 becomes 0x7fc00000, and 0xfe01 becomes 0xffc02000.
                EXPECT_EQ(bits, nan) << order << " " << h;
            } else {
                // Exact equality is right here because a float and a double can both represent
                // each finite half and the infinities.
                EXPECT_EQ(static_cast<double>(f[h]), want) << order << " " << h;
                // Needed besides the comparison because -0.0 == 0.0 would hide a lost sign of
                // zero.
                EXPECT_EQ(std::signbit(f[h]), (h & 0x8000) != 0) << order << " " << h;
            }
        }
        Ostrel_FreeData(&t);
    }
}

// Little-endian bytes of an integer of n bytes.
std::string
LittleEndian(uint64_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        // The shift binds tighter than the mask, so byte i is cut out after shifting: 258 in two
        // bytes gives 02 01.
        s += static_cast<char>(v >> (8 * i) & 0xff);
    }
    return s;
}

TEST_F(NpyTest, ConvertedDtypesAndTheirLimits)
{
    struct Case
    {
        std::string descr;
        std::vector<uint64_t> stored; // the file's elements, as bits
        int type;
        std::vector<uint32_t> want; // the tensor's elements, as 32-bit patterns (byte: 8 bits)
    };
    // The values sit at the edges of each type. A stored bool is 1 for any nonzero byte, 255
    // included. Signed types must be sign-extended: the int8 byte 128 is -128, so the int has the
    // bits 0xffffff80. The int64 row holds the largest and the smallest value an int can take.
    const Case cases[] = {
        { "|b1", { 0, 1, 2, 255 }, TENSOR_BYTE, { 0, 1, 1, 1 } },
        { "|i1", { 0, 127, 128, 255 }, TENSOR_INT, { 0, 127, 0xffffff80u, 0xffffffffu } },
        { "<i2", { 0, 32767, 32768, 65535 }, TENSOR_INT, { 0, 32767, 0xffff8000u, 0xffffffffu } },
        { "<i8",
          { 0, 2147483647, 0xffffffff80000000u, 0xffffffffffffffffu },
          TENSOR_INT,
          { 0, 2147483647, 0x80000000u, 0xffffffffu } },
        { "<u8", { 0, 1, 4294967295u, 7 }, TENSOR_UNSIGNED, { 0, 1, 0xffffffffu, 7 } },
    };
    for (const Case &c : cases) {
        // The third character is the element size in the file, as a single digit: "<i2" gives 2.
        // It can differ from the tensor's element size.
        int size = c.descr[2] - '0';
        std::string body;
        for (uint64_t v : c.stored) {
            body += LittleEndian(v, size);
        }
        Put(Path("c.npy"), NpyBytes(Dict(c.descr, "(4,)"), body + "tail"));
        Tensor t;
        std::string rest;
        ASSERT_EQ(ReadNpy(Path("c.npy"), &t, &rest), TCL_OK) << Tcl_GetStringResult(interp);
        EXPECT_EQ(t.type, c.type) << c.descr;
        for (int i = 0; i < 4; i++) {
            // Starts at zero because a byte element fills just one of the four bytes.
            uint32_t got = 0;
            std::memcpy(&got,
                        static_cast<const char *>(t.data) + i * Ostrel_ElemSize(t.type),
                        Ostrel_ElemSize(t.type));
            EXPECT_EQ(got, c.want[i]) << c.descr << " " << i;
        }
        // Proves that the data was consumed by the file's element size: the four int64 values take
        // 32 bytes, though the tensor holds 16.
        EXPECT_EQ(rest, "tail") << c.descr;
        Ostrel_FreeData(&t);
    }
}

TEST_F(NpyTest, AValueThatDoesNotFitRefusesTheArrayAfterItsData)
{
    // More elements than one piece of the reader holds, so that the refusal reads past pieces.
    const int n = 10000;
    struct Case
    {
        std::string descr, fortran, shape;
        int at; // place in the file of the value that does not fit
        uint64_t value;
        // Names the element by its row-major place in the tensor, not by its place in the file:
        // row 1, column 50 of 100 columns is 1 * 100 + 50 = 150, where the file has it at 5001.
        std::string message;
    };
    const Case cases[] = {
        { "<i8",
          "False",
          "(10000,)",
          0,
          2147483648u,
          "element 0 of the int64 .npy array is 2147483648, which an int tensor cannot hold: save "
          "the array as int32 (values -2147483648 to 2147483647) or as float64" },
        { ">i8",
          "False",
          "(10000,)",
          9999,
          0xffffffff7fffffffu,
          "element 9999 of the int64 .npy array is -2147483649, which an int tensor cannot hold: "
          "save the array as int32 (values -2147483648 to 2147483647) or as float64" },
        // In Fortran order the file's place 5001 of a 100 x 100 array is row 1, column 50.
        { "<u8",
          "True",
          "(100, 100)",
          5001,
          0xffffffffffffffffu,
          "element 150 of the uint64 .npy array is 18446744073709551615, which an unsigned "
          "tensor cannot hold: save the array as uint32 (values 0 to 4294967295) or as "
          "float64" },
    };
    for (const Case &c : cases) {
        std::string body;
        for (int i = 0; i < n; i++) {
            // The other elements hold their own place, 0 to 9999, which fits.
            uint64_t v = i == c.at ? c.value : static_cast<uint64_t>(i);
            std::string le = LittleEndian(v, 8);
            // Reversing the eight bytes gives the big-endian form.
            body += c.descr[0] == '>' ? std::string(le.rbegin(), le.rend()) : le;
        }
        // A second value that does not fit comes later: the first is the one named.
        Put(Path("m.npy"), NpyBytes(Dict(c.descr, c.shape, c.fortran), body + "tail"));
        Tensor t;
        std::string rest;
        EXPECT_EQ(ReadNpy(Path("m.npy"), &t, &rest), TCL_ERROR);
        // The block allocated for the converted elements must be gone by the time the refusal is
        // returned.
        EXPECT_EQ(t.data, nullptr);
        EXPECT_EQ(Tcl_GetStringResult(interp), c.message);
        // Even when element 0 is the one refused, the remaining data has to be read, so that the
        // channel stands just after the array and whatever follows can still be read.
        EXPECT_EQ(rest, "tail");
        // The code is looked up in the return options. The value found belongs to that dictionary,
        // so it is compared before the reference to options is dropped.
        Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
        Tcl_IncrRefCount(options);
        Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1), *code = nullptr;
        Tcl_IncrRefCount(key);
        Tcl_DictObjGet(nullptr, options, key, &code);
        EXPECT_STREQ(code ? Tcl_GetString(code) : "", "OSTREL FILE");
        Tcl_DecrRefCount(key);
        Tcl_DecrRefCount(options);
        // Clears the message and code, so that the next case cannot pass on what this one left.
        Tcl_ResetResult(interp);
    }
}

// Runs a Python program with NumPy; false when no Python with NumPy is installed.
bool
RunNumPy(const std::string &program, std::string *out)
{
    // Remembered for the whole run, so the probe happens once: empty means not looked for yet, "-"
    // means none was found.
    static std::string python;
    if (python.empty()) {
        for (const char *p : { "/usr/bin/python3", "python3" }) {
            // Importing numpy is the probe, so a Python without it counts as missing and the next
            // candidate is tried.
            std::string probe = std::string(p) + " -c 'import numpy' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) {
                python = p;
                break;
            }
        }
        if (python.empty()) {
            python = "-";
        }
    }
    if (python == "-") {
        return false;
    }
    // The quoted EOF keeps the shell from expanding anything in the program, so quotes,
    // backslashes and dollar signs reach Python as written. The program must not contain a line
    // that is just EOF.
    std::string cmd = python + " - <<'EOF'\n" + program + "\nEOF\n";
    FILE *f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
    }
    // pclose waits for the program and returns its status, so a Python exception fails the test.
    // Only standard output is collected; a traceback goes to the test's own standard error.
    EXPECT_EQ(pclose(f), 0) << *out;
    return true;
}

// Two lowercase digits a byte, the same form as Python's bytes.hex(), so that the two sides
// compare as text. A length of 0 gives an empty string without touching the pointer.
std::string
Hex(const void *p, int64_t n)
{
    std::string s;
    char buf[4];
    for (int64_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof(buf), "%02x", static_cast<const unsigned char *>(p)[i]);
        s += buf;
    }
    return s;
}

TEST_F(NpyTest, FilesWrittenHereLoadInNumPy)
{
    const std::vector<std::vector<int>> shapes = { {}, { 3 }, { 2, 3, 2 }, { 0, 4 } };
    std::string expected, files;
    int i = 0;
    for (int type = 0; type < kTypeCount; type++) {
        for (const auto &shape : shapes) {
            Owned t(type, shape);
            std::string name = Path("w" + std::to_string(i++) + ".npy");
            ASSERT_EQ(WriteNpy(name, &t), TCL_OK);
            files += "'" + name + "',";
            expected += std::string(kTypeNames[type]) + " (";
            for (int k = 0; k < t.order; k++) {
                // Copies how Python prints a tuple: (3,) for one extent, (2, 3, 2) with no comma
                // at the end for several, () for none. The line for a byte tensor of shape { 3 }
                // is "byte (3,) 0b3055".
                expected += std::to_string(t.dims[k]) + (t.order == 1      ? ","
                                                         : k + 1 < t.order ? ", "
                                                                           : "");
            }
            // An empty tensor leaves the space after the parenthesis at the end of the line, as
            // Python's print does when its last argument is an empty string.
            expected += ") " + Hex(t.data, t.Bytes()) + "\n";
        }
    }
    std::string out;
    if (!RunNumPy("import numpy as np\n"
                  "names = {'<f8': 'double', '<f4': 'float', '<i4': 'int', '|u1': 'byte',\n"
                  "         '<u2': 'short', '<u4': 'unsigned'}\n"
                  "for f in [" +
                    files +
                    "]:\n"
                    "    a = np.load(f)\n"
                    "    print(names[a.dtype.str], a.shape, a.tobytes().hex())\n",
                  &out)) {
        // Reached after the files were written, so the writer's return codes have been checked
        // even without NumPy.
        GTEST_SKIP() << "no Python with NumPy installed";
    }
    EXPECT_EQ(out, expected);
}

TEST_F(NpyTest, FilesWrittenByNumPyLoadHere)
{
    // For every dtype in both byte orders, C and Fortran order, 0-d, and versions 1 to 3: the
    // file, then the expected type, shape and row-major little-endian bytes.
    std::string out;
    // Each array is written with b'after' behind it and described by one line of words: file, item
    // size, order, extents, bytes. The order and extents are printed from a itself, because
    // ascontiguousarray turns a 0-d array into one of one dimension. An empty array prints "-" for
    // its bytes, so the line keeps its last word.
    if (!RunNumPy("import numpy as np\n"
                  "d = '" +
                    dir +
                    "'\n"
                    "i = 0\n"
                    "for code in ['f8', 'f4', 'i4', 'u1', 'u2', 'u4']:\n"
                    "  for bo in '<>':\n"
                    "    dt = np.dtype(bo + code)\n"
                    "    base = (np.arange(24) * 1234567 - 99).astype(dt)\n"
                    "    for a in [base.reshape(2, 3, 4), np.asfortranarray(base.reshape(2, 3, "
                    "4)),\n"
                    "              base[:1].reshape(()), base.reshape(4, 6)[:, 1:5:2].copy('F'),\n"
                    "              base[:0].reshape(0, 3)]:\n"
                    "      for v in [(1, 0), (2, 0), (3, 0)]:\n"
                    "        f = '%s/n%d.npy' % (d, i); i += 1\n"
                    "        with open(f, 'wb') as fh:\n"
                    "          np.lib.format.write_array(fh, a, version=v)\n"
                    "          fh.write(b'after')\n"
                    "        le = np.ascontiguousarray(a).astype(dt.newbyteorder('<'))\n"
                    "        print(f, dt.itemsize, a.ndim, *a.shape, le.tobytes().hex() or '-')\n",
                  &out)) {
        GTEST_SKIP() << "no Python with NumPy installed";
    }
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string file, hex;
        int itemsize, order;
        words >> file >> itemsize >> order;
        // The extents come straight after the order, so the order tells how many words to take;
        // for a 0-d array the loop takes none and the next word is the hex.
        std::vector<int> shape(order);
        for (int &d : shape) {
            words >> d;
        }
        words >> hex;
        Tensor t;
        std::string rest;
        ASSERT_EQ(ReadNpy(file, &t, &rest), TCL_OK) << file << ": " << Tcl_GetStringResult(interp);
        EXPECT_EQ(Ostrel_ElemSize(t.type), itemsize) << file;
        EXPECT_EQ(std::vector<int>(t.dims, t.dims + t.order), shape) << line;
        // Without a block an array with indices counts as empty, which matches the "-" that the
        // program prints.
        int64_t bytes = (t.order == 0 || t.data ? Ostrel_NElements(&t) : 0) * itemsize;
        EXPECT_EQ(bytes > 0 ? Hex(t.data, bytes) : "-", hex) << line;
        EXPECT_EQ(rest, "after") << file;
        Ostrel_FreeData(&t);
        n++;
    }
    // Six dtypes, two byte orders, five arrays and three versions make 180 files. The count
    // catches a program that printed too little, which the loop alone would pass over.
    EXPECT_EQ(n, 6 * 2 * 5 * 3);
}

TEST_F(NpyTest, NetpbmWriterWritesRawImages)
{
    Owned gray(TENSOR_BYTE, { 2, 3 });
    ASSERT_EQ(WritePm(Path("g.pgm"), &gray, false), TCL_OK);
    // The shape is height then width, but the image header puts the width first: { 2, 3 } is
    // written as "3 2". The 255 is the largest sample value of a byte image.
    EXPECT_EQ(Get(Path("g.pgm")), "P5\n3 2\n255\n" + gray.Block());
    // The last extent holds the three color samples of a pixel and does not appear in the header,
    // so { 2, 1, 3 } gives "1 2".
    Owned color(TENSOR_BYTE, { 2, 1, 3 });
    ASSERT_EQ(WritePm(Path("c.ppm"), &color, true), TCL_OK);
    EXPECT_EQ(Get(Path("c.ppm")), "P6\n1 2\n255\n" + color.Block());
}

TEST_F(NpyTest, NetpbmWriterRefusesBeforeWriting)
{
    struct Case
    {
        int type;
        std::vector<int> shape;
        bool color;
        std::string message;
    };
    // The element types that cannot be images come with shapes that would be fine, so the type
    // alone causes the refusal. The shape rows use bytes for the same reason. The last two have an
    // acceptable order but an extent of 0, which must be told apart from a wrong shape.
    const Case cases[] = {
        { TENSOR_INT,
          { 2, 3 },
          false,
          "cannot write a int tensor as a PGM image: only byte and short tensors can be written "
          "as images" },
        { TENSOR_DOUBLE,
          { 2, 3, 3 },
          true,
          "cannot write a double tensor as a PPM image: only byte and short tensors can be "
          "written as images" },
        { TENSOR_BYTE,
          { 2, 3, 3 },
          false,
          "cannot write a tensor of shape {2 3 3} as a PGM image: it must be height x width or "
          "height x width x 1" },
        { TENSOR_BYTE,
          { 6 },
          false,
          "cannot write a tensor of shape {6} as a PGM image: it must be height x width or "
          "height x width x 1" },
        { TENSOR_BYTE,
          { 2, 3 },
          true,
          "cannot write a tensor of shape {2 3} as a PPM image: it must be height x width x 3" },
        { TENSOR_BYTE,
          { 2, 3, 4 },
          true,
          "cannot write a tensor of shape {2 3 4} as a PPM image: it must be height x width x 3" },
        { TENSOR_BYTE,
          { 0, 3 },
          false,
          "cannot write a tensor of shape {0 3} as a PGM image: an image needs at least one "
          "pixel" },
        { TENSOR_BYTE,
          { 2, 0, 3 },
          true,
          "cannot write a tensor of shape {2 0 3} as a PPM image: an image needs at least one "
          "pixel" },
    };
    for (const Case &c : cases) {
        Owned t(c.type, c.shape);
        EXPECT_EQ(WritePm(Path("x.pnm"), &t, c.color), TCL_ERROR);
        EXPECT_EQ(Tcl_GetStringResult(interp), c.message);
        // Not even the image header may have been written when the tensor is refused; opening the
        // channel has already left an empty file.
        EXPECT_EQ(Get(Path("x.pnm")), "");
    }
}

} // namespace

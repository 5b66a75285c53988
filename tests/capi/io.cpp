// io.cpp --
//
//	Tensor files through the C API: round trips of every type in both representations, the
//	exact bytes written, sections written and read, channels made with chan create, stacked
//	channels, CR LF translation, several tensors on one channel, failing writes and the channel
//	options put back on every path.

#include "fixture.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// A channel made with chan create: reads come from the variable ::in, writes are appended to
// ::out, both byte strings.
const char kMemChan[] = R"(
    namespace eval memchan {
        proc initialize {id mode} {
            set ::pos 0
            return {initialize finalize watch read write}
        }
        proc finalize {id} {}
        proc watch {id events} {}
        proc read {id count} {
            set s [string range $::in $::pos [expr {$::pos + $count - 1}]]
            incr ::pos [string length $s]
            return $s
        }
        proc write {id data} {
            append ::out $data
            return [string length $data]
        }
        namespace export *
        namespace ensemble create
    }
    set ::in {}
    set ::out {}
    # A write-only channel that takes ::room bytes and fails every write after them.
    namespace eval failchan {
        proc initialize {id mode} {
            return {initialize finalize watch write}
        }
        proc finalize {id} {}
        proc watch {id events} {}
        proc write {id data} {
            if {[string length $data] > $::room} {
                error "device full"
            }
            incr ::room -[string length $data]
            return [string length $data]
        }
        namespace export *
        namespace ensemble create
    }
    # A read-only channel that delivers the first ::room bytes of ::in and fails every read
    # after them.
    namespace eval failread {
        proc initialize {id mode} {
            set ::pos 0
            return {initialize finalize watch read}
        }
        proc finalize {id} {}
        proc watch {id events} {}
        proc read {id count} {
            if {$::pos >= $::room} {
                error "device gone"
            }
            set s [string range $::in $::pos [expr {min($::pos + $count, $::room) - 1}]]
            incr ::pos [string length $s]
            return $s
        }
        namespace export *
        namespace ensemble create
    }
)";

// Gives the tests helpers that turn a tensor into file bytes and back. The scripted channels keep
// their state in the Tcl globals ::in, ::out, ::pos and ::room, not per channel, so two reading
// channels open at once would move each other's position. A test sets the globals first, then
// creates the channel, then calls the C API, and unregisters the channel before it looks at ::out.
class IoTest : public OstrelTest
{
  protected:
    // Runs before each test, so ::in and ::out start out empty in each one. The base set-up comes
    // first because the script is evaluated in interp, which this class does not create itself.
    void SetUp() override
    {
        OstrelTest::SetUp();
        ASSERT_EQ(Tcl_Eval(interp, kMemChan), TCL_OK) << Result();
    }

    // A channel from a script that returns its name.
    Tcl_Channel Chan(const std::string &script)
    {
        // The script's result must be the channel name, since the lookup takes it from the
        // interpreter result; a script that ends with another command has to finish with something
        // like "set f". The channel stays registered in the interpreter, and Tcl_UnregisterChannel
        // is what closes it.
        EXPECT_EQ(Tcl_Eval(interp, script.c_str()), TCL_OK) << Result();
        Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetStringResult(interp), nullptr);
        EXPECT_NE(chan, nullptr);
        return chan;
    }

    // Sets ::in, the bytes the reading channels deliver.
    void SetIn(const std::string &bytes)
    {
        // A byte array with an explicit length keeps NUL bytes and bytes above 127 as they are; a
        // C string would end at the first NUL, which in a binary file comes right after the magic
        // number.
        Tcl_SetVar2Ex(interp,
                      "in",
                      nullptr,
                      Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes.data()),
                                          static_cast<int>(bytes.size())),
                      0);
    }

    // A channel of the chan create kind that reads the given bytes.
    Tcl_Channel Reader(const std::string &bytes)
    {
        // The bytes are in place before the channel exists, and creating it sets ::pos back to 0,
        // so delivery starts at the first byte. Once ::pos passes the end, the read procedure
        // returns an empty string, which Tcl takes as end of file.
        SetIn(bytes);
        return Chan("chan create read memchan");
    }

    // The bytes written to the chan create channels.
    std::string Out()
    {
        // The length comes back beside the pointer and goes into the string, so NUL bytes inside
        // binary output are kept.
        int len;
        unsigned char *b = Tcl_GetByteArrayFromObj(Tcl_GetVar2Ex(interp, "out", nullptr, 0), &len);
        return std::string(reinterpret_cast<char *>(b), static_cast<size_t>(len));
    }

    // The bytes a whole-tensor write produces.
    std::string Written(Tensor *t, int binary)
    {
        // The write procedure appends to ::out, so bytes of an earlier write would otherwise stand
        // in front of this tensor.
        Tcl_SetVar(interp, "out", "", 0);
        Tcl_Channel chan = Chan("chan create write memchan");
        EXPECT_EQ(OstrelWrite(interp, t, chan, binary), TCL_OK) << Result();
        // Closing flushes what the channel still buffers. Calling Out before this could miss the
        // end of the file, or all of a short one.
        Tcl_UnregisterChannel(interp, chan);
        return Out();
    }

    // Reads one tensor from the bytes into a fresh record owned by the test.
    int ReadBytes(const std::string &bytes, Tensor *t)
    {
        // The caller may pass an uninitialised record: it is zeroed here, with a null data
        // pointer. After TCL_OK the caller releases the block with Ostrel_FreeData.
        std::memset(t, 0, sizeof(*t));
        Tcl_Channel chan = Reader(bytes);
        int status = OstrelRead(interp, t, chan);
        Tcl_UnregisterChannel(interp, chan);
        return status;
    }

    // The value is copied into a std::string before the DString, which owns the characters, is
    // freed.
    std::string Option(Tcl_Channel chan, const char *name)
    {
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        Tcl_GetChannelOption(interp, chan, name, &ds);
        std::string s = Tcl_DStringValue(&ds);
        Tcl_DStringFree(&ds);
        return s;
    }

    // With a null name Tcl lists all options of the channel with their values, so comparing this
    // text before and after a call shows a change in any of them.
    std::string Options(Tcl_Channel chan) { return Option(chan, nullptr); }
};

// A null data pointer counts as zero bytes whatever the dimensions say. The count is widened to
// size_t before the multiplication, so a large block does not overflow int.
size_t
BlockBytes(const Tensor *t)
{
    return t->data ? static_cast<size_t>(Ostrel_NElements(t)) * Ostrel_ElemSize(t->type) : 0;
}

// Compares type and shape before the elements, then the raw bytes. Comparing bytes makes a NaN
// equal to the same NaN and tells -0.0 from 0.0, where == on doubles would do the opposite in both
// cases.
bool
SameTensor(const Tensor *a, const Tensor *b)
{
    if (a->type != b->type || a->order != b->order) {
        return false;
    }
    for (int k = 0; k < a->order; k++) {
        if (a->dims[k] != b->dims[k]) {
            return false;
        }
    }
    // An empty tensor may have null data, which memcmp must not be given even for a length of
    // zero, so the byte count is tested first.
    return BlockBytes(a) == BlockBytes(b) &&
           (BlockBytes(a) == 0 || std::memcmp(a->data, b->data, BlockBytes(a)) == 0);
}

} // namespace

TEST_F(IoTest, EveryTypeRoundTripsInBothRepresentations)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values every type can hold; binary files also keep NaN and infinities bit for bit.
    const std::vector<std::vector<double>> values = {
        { 0.1, -2.5, 1e300, 4.9406564584124654e-324, -123456.78901234567, 1.0 / 3 },
        { 0.1, 1.0 / 3, 3.4028234663852886e38, 1.401298464324817e-45, -16777217, 7.25 },
        { 0, -1, 2147483647, -2147483648.0, 42, -7 },
        { 0, 1, 255, 128, 7, 200 },
        { 0, 1, 65535, 32768, 7, 300 },
        { 0, 1, 4294967295.0, 2147483648.0, 7, 300 },
    };
    // The type number indexes the table above, so the rows have to stay in the order of the type
    // constants: the fourth row, for example, stays within 0 to 255 for the byte type.
    for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
        for (int binary = 0; binary <= 1; binary++) {
            Tensor *t = Make(type, { 2, 3 });
            Fill(t, values[type]);
            Tensor back;
            ASSERT_EQ(ReadBytes(Written(t, binary), &back), TCL_OK) << Result();
            EXPECT_TRUE(SameTensor(t, &back)) << "type " << type << " binary " << binary;
            Ostrel_FreeData(&back);
        }
    }
    // NaN and infinities go through the binary form alone. The byte comparison also checks that
    // the sign bit of -nan survives.
    Tensor *d = Make(TENSOR_DOUBLE, { 4 });
    Fill(d, { nan, -nan, inf, -inf });
    Tensor *f = Make(TENSOR_FLOAT, { 3 });
    Fill(f, { nan, inf, -inf });
    for (Tensor *t : { d, f }) {
        Tensor back;
        ASSERT_EQ(ReadBytes(Written(t, 1), &back), TCL_OK) << Result();
        EXPECT_TRUE(SameTensor(t, &back));
        Ostrel_FreeData(&back);
    }
}

TEST_F(IoTest, FloatsRoundTripThroughNineDigits)
{
    // Eight digits lose some of these; nine keep every float.
    Tensor *f = Make(TENSOR_FLOAT, { 4096 });
    // The floats are made from bit patterns: 0x3f800000 is 1.0, and 4095 steps of 0x9e37 lead up
    // to about 929,000. The walk passes through 20 binary exponents with changing mantissas, and
    // all values are finite.
    float *p = static_cast<float *>(f->data);
    uint32_t bits = 0x3f800000u;
    for (int i = 0; i < 4096; i++, bits += 0x9e37u) {
        // Copies the pattern itself; an assignment would convert the integer to a float of that
        // magnitude instead.
        std::memcpy(&p[i], &bits, 4);
    }
    Tensor back;
    ASSERT_EQ(ReadBytes(Written(f, 0), &back), TCL_OK) << Result();
    EXPECT_TRUE(SameTensor(f, &back));
    Ostrel_FreeData(&back);
}

TEST_F(IoTest, BytesWritten)
{
    Tensor *f = Make(TENSOR_FLOAT, {});
    Fill(f, { 1.5 });
    // Three bytes of magic number, four of order (0 for a scalar) and four of data. 1.5 is
    // 0x3fc00000 as a float, stored low byte first as 00 00 c0 3f, so six zero bytes stand between
    // "T03" and c0.
    EXPECT_EQ(Written(f, 1), std::string("T03\0\0\0\0\0\0\xc0\x3f", 11));
    Tensor *d = Make(TENSOR_DOUBLE, {});
    Fill(d, { 0.1 });
    // 3 bytes of magic number, 4 of order and 8 for one double.
    EXPECT_EQ(Written(d, 1).size(), 15u);
    // In text the order follows the magic number on the same line: "T00", then "0". The element
    // has 17 significant digits, enough to restore any double, right-aligned in 25 columns.
    EXPECT_EQ(Written(d, 0), "T000\n      0.10000000000000001\n");
    Tensor *i = Make(TENSOR_INT, { 2, 3 });
    Fill(i, { 1, 2, 3, 4, 5, -6 });
    // "T04" and order 2 share the first line, the dimensions 2 and 3 take a line each, and the
    // elements follow row by row, one to a line without padding.
    EXPECT_EQ(Written(i, 0), "T042\n2\n3\n1\n2\n3\n4\n5\n-6\n");
    Tensor *s = Make(TENSOR_SHORT, { 2 });
    Fill(s, { 65535, 1 });
    EXPECT_EQ(Written(s, 0), "T081\n2\n65535\n1\n");
    Tensor *u = Make(TENSOR_UNSIGNED, { 1 });
    Fill(u, { 4294967295.0 });
    EXPECT_EQ(Written(u, 0), "T101\n1\n4294967295\n");
    Tensor *fl = Make(TENSOR_FLOAT, { 1 });
    Fill(fl, { 0.1 });
    // A float gets nine significant digits in 15 columns, so the nearest float to 0.1 shows as
    // 0.100000001.
    EXPECT_EQ(Written(fl, 0), "T021\n1\n    0.100000001\n");
    // A zero dimension leaves no elements: the text ends after the two dimension lines, and the
    // binary form must still read back with the same type and shape.
    Tensor *e = Make(TENSOR_BYTE, { 2, 0 });
    EXPECT_EQ(Written(e, 0), "T062\n2\n0\n");
    Tensor back;
    ASSERT_EQ(ReadBytes(Written(e, 1), &back), TCL_OK);
    EXPECT_TRUE(SameTensor(e, &back));
    Ostrel_FreeData(&back);
}

TEST_F(IoTest, SectionsWritten)
{
    // Each value names its place: the tens digit is the row and the units digit the column, so a
    // wrong offset or stride shows up in the numbers read back.
    Tensor *m = Make(TENSOR_DOUBLE, { 3, 4 });
    Fill(m, { 0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23 });
    // Both bounds are inclusive, so an expected dimension is high - low + 1: {0, 2} to {2, 2}
    // gives 3 x 1 and picks 2, 12 and 22.
    struct Case
    {
        int low[2], high[2];
        std::vector<int> dims;
        std::vector<double> values;
    };
    // One full row, two adjacent full rows, one column, and an inner block. The first two lie in
    // one piece in memory; the column and the block have gaps between their rows.
    const Case cases[] = {
        { { 1, 0 }, { 1, 3 }, { 1, 4 }, { 10, 11, 12, 13 } },
        { { 1, 0 }, { 2, 3 }, { 2, 4 }, { 10, 11, 12, 13, 20, 21, 22, 23 } },
        { { 0, 2 }, { 2, 2 }, { 3, 1 }, { 2, 12, 22 } },
        { { 1, 1 }, { 2, 2 }, { 2, 2 }, { 11, 12, 21, 22 } },
    };
    for (int binary = 0; binary <= 1; binary++) {
        for (const Case &c : cases) {
            Tcl_SetVar(interp, "out", "", 0);
            Tcl_Channel chan = Chan("chan create write memchan");
            int low[2] = { c.low[0], c.low[1] }, high[2] = { c.high[0], c.high[1] };
            ASSERT_EQ(OstrelWriteSection(interp, m, low, high, chan, binary), TCL_OK);
            Tcl_UnregisterChannel(interp, chan);
            Tensor back;
            ASSERT_EQ(ReadBytes(Out(), &back), TCL_OK) << Result();
            EXPECT_EQ(back.order, 2);
            EXPECT_EQ(std::vector<int>(back.dims, back.dims + 2), c.dims);
            EXPECT_EQ(Values(&back), c.values);
            Ostrel_FreeData(&back);
        }
        // The whole tensor gives the bytes of OstrelWrite.
        Tcl_SetVar(interp, "out", "", 0);
        Tcl_Channel chan = Chan("chan create write memchan");
        int low[2] = { 0, 0 }, high[2] = { 2, 3 };
        ASSERT_EQ(OstrelWriteSection(interp, m, low, high, chan, binary), TCL_OK);
        Tcl_UnregisterChannel(interp, chan);
        // Taken before the next line, because Written empties ::out and writes the whole tensor
        // there.
        std::string section = Out();
        EXPECT_EQ(section, Written(m, binary));
    }
}

TEST_F(IoTest, SectionsRead)
{
    // The section is row 1 of a 3 x 4 tensor. A file of order 1 with 4 elements fits it, while a 1
    // x 4 file is refused for its order, although OstrelWriteSection writes such a row as 1 x 4.
    Tensor *vec = Make(TENSOR_DOUBLE, { 4 });
    Fill(vec, { 1.7, -2.5, 3, 4 });
    Tensor *row = Make(TENSOR_DOUBLE, { 1, 4 });
    Tensor *three = Make(TENSOR_DOUBLE, { 3 });
    const std::string vecFile = Written(vec, 0), rowFile = Written(row, 1),
                      threeFile = Written(three, 1);
    Tensor *m = Make(TENSOR_INT, { 3, 4 });
    int low[2] = { 1, 0 }, high[2] = { 1, 3 };
    Tcl_Channel chan = Reader(vecFile);
    ASSERT_EQ(OstrelReadSection(interp, m, low, high, chan), TCL_OK) << Result();
    Tcl_UnregisterChannel(interp, chan);
    // Doubles read into an int tensor lose their fraction toward zero: 1.7 becomes 1 and -2.5
    // becomes -2. Rows 0 and 2 keep their zeros.
    const std::vector<double> after = { 0, 0, 0, 0, 1, -2, 3, 4, 0, 0, 0, 0 };
    EXPECT_EQ(Values(m), after);
    chan = Reader(rowFile);
    EXPECT_EQ(OstrelReadSection(interp, m, low, high, chan), TCL_ERROR);
    Tcl_UnregisterChannel(interp, chan);
    EXPECT_EQ(Result(), "Order of tensor section doesn't match order of tensor from file");
    // Order 1 fits, but three elements do not fill a row of four.
    chan = Reader(threeFile);
    EXPECT_EQ(OstrelReadSection(interp, m, low, high, chan), TCL_ERROR);
    Tcl_UnregisterChannel(interp, chan);
    // The file ends right after the magic number, so reading the order is the first step that
    // fails.
    chan = Reader("T01");
    EXPECT_EQ(OstrelReadSection(interp, m, low, high, chan), TCL_ERROR);
    Tcl_UnregisterChannel(interp, chan);
    EXPECT_EQ(Result(), "Error reading tensor order from binary tensor file");
    // None of the three refused files has changed an element of the target.
    EXPECT_EQ(Values(m), after);
}

TEST_F(IoTest, TensorsOneAfterAnotherWithCrLf)
{
    Tensor *a = Make(TENSOR_DOUBLE, { 2 });
    Fill(a, { 1.5, -2 });
    Tensor *b = Make(TENSOR_SHORT, { 3 });
    // 13 and 10 are the codes of CR and LF, so the binary block holds bytes that line-end
    // translation would alter if it stayed on while they are written.
    Fill(b, { 13, 10, 65535 });
    Tensor *c = Make(TENSOR_INT, {});
    Fill(c, { 9 });
    std::string path = std::string(::testing::TempDir()) + "ostrel_crlf.t";
    Tcl_Channel chan = Chan("open " + path + " w");
    ASSERT_EQ(Tcl_SetChannelOption(interp, chan, "-translation", "crlf"), TCL_OK);
    ASSERT_EQ(OstrelWrite(interp, a, chan, 0), TCL_OK);
    ASSERT_EQ(OstrelWrite(interp, b, chan, 1), TCL_OK);
    ASSERT_EQ(OstrelWrite(interp, c, chan, 0), TCL_OK);
    ASSERT_EQ(OstrelWrite(interp, a, chan, 0), TCL_OK);
    // The binary write in the middle needs untranslated output, yet the channel must be back at
    // crlf afterwards; the text tensors on either side depend on it.
    EXPECT_EQ(Option(chan, "-translation"), "crlf");
    Tcl_UnregisterChannel(interp, chan);
    chan = Chan("open " + path + " r");
    // The reads follow the order of the writes. Each must stop exactly at the end of its tensor,
    // or the next would start at the wrong byte.
    for (Tensor *want : { a, b, c, a }) {
        Tensor back;
        std::memset(&back, 0, sizeof(back));
        ASSERT_EQ(OstrelRead(interp, &back, chan), TCL_OK) << Result();
        EXPECT_TRUE(SameTensor(want, &back));
        Ostrel_FreeData(&back);
    }
    char extra;
    // Nothing is left after the fourth tensor: a leftover line end would be returned here as one
    // byte.
    EXPECT_EQ(Tcl_Read(chan, &extra, 1), 0);
    Tcl_UnregisterChannel(interp, chan);
    // Reads the raw file to show that CR LF really reached the disk: the first line is "T001", so
    // the pair starts at index 4.
    EXPECT_EQ(
      Eval("set f [open " + path + " rb]; set s [read $f]; close $f; string first \"\\r\\n\" $s"),
      "4");
}

TEST_F(IoTest, StackedChannel)
{
    Tensor *a = Make(TENSOR_DOUBLE, { 100 });
    std::vector<double> v;
    for (int i = 0; i < 100; i++) {
        v.push_back(i * 0.5);
    }
    Fill(a, v);
    std::string path = std::string(::testing::TempDir()) + "ostrel_zlib.t";
    // The closing "set f" makes the channel name the script's result, which Chan looks up. Both
    // tensors go into one deflate stream, the binary one first.
    Tcl_Channel chan = Chan("set f [open " + path + " w]; zlib push deflate $f; set f");
    ASSERT_EQ(OstrelWrite(interp, a, chan, 1), TCL_OK) << Result();
    ASSERT_EQ(OstrelWrite(interp, a, chan, 0), TCL_OK) << Result();
    // Closing ends the deflate stream and flushes it to the file, which the inflating channel
    // below needs in full.
    Tcl_UnregisterChannel(interp, chan);
    chan = Chan("set f [open " + path + " r]; zlib push inflate $f; set f");
    for (int i = 0; i < 2; i++) {
        Tensor back;
        std::memset(&back, 0, sizeof(back));
        ASSERT_EQ(OstrelRead(interp, &back, chan), TCL_OK) << Result();
        EXPECT_TRUE(SameTensor(a, &back));
        Ostrel_FreeData(&back);
    }
    Tcl_UnregisterChannel(interp, chan);
}

TEST_F(IoTest, OptionsPutBackOnEveryPath)
{
    // 2,400,000 bytes of data overflow the channel's buffer, so the device is reached during the
    // call and the failure is reported there, not at the later close.
    Tensor *big = Make(TENSOR_DOUBLE, { 300000 });
    Tcl_Channel full = Chan("open /dev/full w");
    // An encoding chosen by hand makes the check stricter: a call that merely put a default back
    // could be noticed.
    ASSERT_EQ(Tcl_SetChannelOption(interp, full, "-encoding", "iso8859-1"), TCL_OK);
    const std::string before = Options(full);
    EXPECT_EQ(OstrelWrite(interp, big, full, 1), TCL_ERROR);
    EXPECT_EQ(Result(), "Error writing tensor data to binary tensor file");
    EXPECT_EQ(Options(full), before);
    int low[1] = { 0 }, high[1] = { 299999 };
    EXPECT_EQ(OstrelWriteSection(interp, big, low, high, full, 0), TCL_ERROR);
    EXPECT_EQ(Result(), "Error writing to tensor file");
    EXPECT_EQ(Options(full), before);
    Tcl_UnregisterChannel(interp, full);

    // Reading a write-only channel, and a binary file cut short.
    Tcl_Channel out = Chan("chan create write memchan");
    Tensor t;
    std::memset(&t, 0, sizeof(t));
    EXPECT_EQ(OstrelRead(interp, &t, out), TCL_ERROR);
    EXPECT_EQ(Result(), "Could not read magic number of tensor file");
    Tcl_UnregisterChannel(interp, out);
    // The header promises one dimension of 5 doubles, 40 bytes, but three bytes follow. Magic
    // number, order and dimension are read, and the failure comes in the data.
    Tcl_Channel in = Reader(std::string("T01\1\0\0\0\5\0\0\0abc", 14));
    // Translation and end-of-file character are moved off their usual values, so that the
    // comparison after the failed read shows whether both were restored.
    Tcl_SetChannelOption(interp, in, "-translation", "cr");
    Tcl_SetChannelOption(interp, in, "-eofchar", "\x1a");
    const std::string inBefore = Options(in);
    EXPECT_EQ(OstrelRead(interp, &t, in), TCL_ERROR);
    EXPECT_EQ(Result(), "Error reading tensor data from binary tensor file");
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(Options(in), inBefore);
    Tcl_UnregisterChannel(interp, in);
}

TEST_F(IoTest, CrLfSplitAtEveryOffsetOfTheReadAhead)
{
    // Files of some 70 kB with CR LF line ends, shifted byte by byte, so that a CR falls at the
    // end of the reader's read-ahead at some shift; each is followed by a second tensor.
    const int n = 7000;
    std::string lines;
    for (int i = 0; i < n; i++) {
        lines += std::to_string(i % 1000) + ".5\r\n";
    }
    // The longest line, such as "999.5\r\n", has 7 bytes, so twelve shifts carry a CR across each
    // position within a line.
    for (int shift = 0; shift < 12; shift++) {
        // The shift is made of spaces in front of the first element, which the number reader has
        // to skip; the header stays the same.
        std::string bytes = "T001\r\n" + std::to_string(n) + "\r\n" + std::string(shift, ' ') +
                            lines + "T040\r\n-3\r\n";
        Tcl_Channel chan = Reader(bytes);
        Tensor a, b;
        std::memset(&a, 0, sizeof(a));
        std::memset(&b, 0, sizeof(b));
        ASSERT_EQ(OstrelRead(interp, &a, chan), TCL_OK) << Result();
        // This works only if the first read took the last CR LF completely and nothing beyond it,
        // even where the pair was split between two reads.
        ASSERT_EQ(OstrelRead(interp, &b, chan), TCL_OK) << shift << ": " << Result();
        std::vector<double> v = Values(&a);
        ASSERT_EQ(v.size(), static_cast<size_t>(n));
        EXPECT_EQ(v[0], 0.5);
        EXPECT_EQ(v[n - 1], 999.5);
        // The values repeat every 1000 lines: element 4321 is 321.5 and the last, 6999, is 999.5.
        // A lost or doubled line would shift them.
        EXPECT_EQ(v[4321], 321.5);
        EXPECT_EQ(Values(&b), std::vector<double>{ -3 });
        Ostrel_FreeData(&a);
        Ostrel_FreeData(&b);
        Tcl_UnregisterChannel(interp, chan);
    }
}

TEST_F(IoTest, WritesFailingAtEachPiece)
{
    Tensor *t = Make(TENSOR_INT, { 2, 3 });
    Fill(t, { 1, 2, 3, 4, 5, 6 });
    // room is the number of bytes accepted before the piece that must fail. In binary the pieces
    // end at 3, 7 and 15 bytes (magic number, order, two dimensions); in text "T04", "2\n", "2\n"
    // and "3\n" end at 3, 5, 7 and 9.
    struct Case
    {
        int binary;
        int room;
        const char *message;
    };
    const Case cases[] = {
        { 1, 0, "Error writing binary tensor file magic number" },
        { 1, 3, "Error writing tensor order to binary tensor file" },
        { 1, 7, "Error writing tensor dimensions to binary tensor file" },
        { 1, 15, "Error writing tensor data to binary tensor file" },
        { 0, 0, "Error writing magic number to ASCII tensor file" },
        { 0, 3, "Error writing tensor order to ASCII tensor file" },
        { 0, 5, "Error writing tensor dimension 0 to ASCII tensor file" },
        { 0, 7, "Error writing tensor dimension 1 to ASCII tensor file" },
        { 0, 9, "Error writing to tensor file" },
    };
    for (const Case &c : cases) {
        // Set anew for each case, because the channel subtracts what it accepts from ::room.
        Tcl_SetVar2Ex(interp, "room", nullptr, Tcl_NewIntObj(c.room), 0);
        Tcl_Channel chan = Chan("chan create write failchan");
        // Without buffering each piece reaches the channel as it is written, so the error belongs
        // to that piece. A buffer would collect several and fail later with another message.
        Tcl_SetChannelOption(interp, chan, "-buffering", "none");
        const std::string before = Options(chan);
        EXPECT_EQ(OstrelWrite(interp, t, chan, c.binary), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(Options(chan), before);
        Tcl_UnregisterChannel(interp, chan);
    }
}

TEST_F(IoTest, FastAndLineByLineReadingAgree)
{
    // The cp850 channel is read line by line with Tcl_Gets; the utf-8 one mostly without.
    const char *const lines[] = {
        "1.5",
        " -2.25e3\t",
        "+7",
        "-0",
        "-0.0",
        ".5",
        "5.",
        "0123",
        "0x1F",
        "1e400",
        "-Inf",
        "1e-400",
        "4e-320",
        "{2}",
        "1 2",
        "",
        " ",
        "\"3\"",
        "1e",
        "abc",
        "nan",
        "\x01",
        "0123.5",
        "1\r",
        "2\r\n",
        "99999999999999999999",
        "1.7976931348623157e308",
        "08",
        "\\x31",
    };
    for (const char *line : lines) {
        // The line under test is the middle one of three elements, read as double, int and byte.
        // The text "rest" behind the last element shows where the reader stopped.
        for (const char *head : { "T001\n3\n", "T041\n3\n", "T061\n3\n" }) {
            std::string bytes = std::string(head) + "1\n" + line + "\n3\nrest";
            std::string got[2];
            for (int slow = 0; slow <= 1; slow++) {
                Tcl_Channel chan = Reader(bytes);
                // The test bytes are ASCII, which both encodings read alike, so a difference in
                // the outcome comes from the way of reading.
                Tcl_SetChannelOption(interp, chan, "-encoding", slow ? "cp850" : "utf-8");
                Tensor t;
                std::memset(&t, 0, sizeof(t));
                // A message left from the previous round would otherwise be recorded as part of
                // this outcome.
                Tcl_ResetResult(interp);
                int status = OstrelRead(interp, &t, chan);
                got[slow] = std::to_string(status) + " " + Result() + " |";
                if (status == TCL_OK) {
                    for (double v : Values(&t)) {
                        char text[64];
                        // Hexadecimal floating point prints a double exactly and shows the sign of
                        // zero; rounded decimals could hide a difference in the last bit.
                        std::snprintf(text, sizeof(text), " %a", v);
                        got[slow] += text;
                    }
                    Ostrel_FreeData(&t);
                }
                // Collects what the read left on the channel, after failures too, so both ways
                // must also agree on how much they consume. The object is held by a reference
                // until its text has been copied.
                Tcl_Obj *rest = Tcl_NewObj();
                Tcl_IncrRefCount(rest);
                Tcl_ReadChars(chan, rest, -1, 0);
                got[slow] += std::string(" | ") + Tcl_GetString(rest);
                Tcl_DecrRefCount(rest);
                Tcl_UnregisterChannel(interp, chan);
            }
            EXPECT_EQ(got[0], got[1]) << head << line;
        }
    }
}

TEST_F(IoTest, ReadsFailingAtEachByteLeaveNoBlock)
{
    Tensor *d = Make(TENSOR_DOUBLE, { 2, 2 });
    Fill(d, { 1.5, -2, 300, 65537 });
    Tensor *s = Make(TENSOR_SHORT, { 3 });
    Fill(s, { 1, 2, 65535 });
    // Two tensors in both representations, then a text and a binary grey-scale image in the PGM
    // format, each with two pixels.
    const std::string files[] = {
        Written(d, 1), Written(d, 0),           Written(s, 1),
        Written(s, 0), "P2\n2 1\n255\n7 255\n", std::string("P5\n2 1\n255\n\x00\x1a", 13)
    };
    for (const std::string &file : files) {
        SetIn(file);
        // k stays below the file size, so at least the last byte is missing. For the text files
        // this is the final newline: the channel then reports an error, not end of file, and the
        // read must fail as well.
        for (size_t k = 0; k < file.size(); k++) {
            Tcl_SetVar2Ex(interp, "room", nullptr, Tcl_NewIntObj(static_cast<int>(k)), 0);
            Tcl_Channel chan = Chan("chan create read failread");
            const std::string before = Options(chan);
            Tensor t;
            // Filled with ones, the record starts with a data pointer that is not null, so the
            // null found afterwards was stored by OstrelRead itself.
            std::memset(&t, 0xff, sizeof(t));
            EXPECT_EQ(OstrelRead(interp, &t, chan), TCL_ERROR) << file << " k=" << k;
            EXPECT_EQ(t.data, nullptr) << file << " k=" << k;
            EXPECT_EQ(Options(chan), before);
            Tcl_UnregisterChannel(interp, chan);
        }
    }
}

// npy.cpp --
//
//	The .npy reader and writer and the Netpbm writer, called directly on file channels: exact
//	bytes written, every refusal of the reader, byte order and Fortran order, the channel left
//	just after the array, and round trips with NumPy where it is installed.

#include "ostrelIO.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ostrel;

namespace {

class NpyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        interp = Tcl_CreateInterp();
        char tmpl[] = "/tmp/ostrel-npy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        Tcl_DeleteInterp(interp);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string Path(const std::string &name) const { return dir + "/" + name; }

    static void Put(const std::string &path, const std::string &bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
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
        Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "w", 0644);
        EXPECT_NE(chan, nullptr);
        int code;
        {
            TranslationBracket bracket(chan);
            code = bracket.Open(interp);
            if (code == TCL_OK) {
                code = writer(chan);
            }
        }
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
        std::memset(t, 0, sizeof(*t));
        Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "r", 0);
        EXPECT_NE(chan, nullptr);
        int code;
        {
            TranslationBracket bracket(chan);
            code = bracket.Open(interp);
            char first = 0;
            EXPECT_EQ(Tcl_Read(chan, &first, 1), 1);
            EXPECT_EQ(first, '\x93');
            if (code == TCL_OK) {
                code = ReadNpyFile(interp, t, chan);
            }
            if (rest) {
                char buf[256];
                int n = Tcl_Read(chan, buf, sizeof(buf));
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
        if (ReadNpy(Path("bad.npy"), &t) == TCL_OK) {
            Ostrel_FreeData(&t);
            return "accepted";
        }
        EXPECT_EQ(t.data, nullptr);
        return Tcl_GetStringResult(interp);
    }

    Tcl_Interp *interp = nullptr;
    std::string dir;
};

// A .npy file of the given version around a header text, with the body after it.
std::string
NpyBytes(const std::string &header, const std::string &body = "", int major = 1)
{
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
        std::memset(static_cast<Tensor *>(this), 0, sizeof(Tensor));
        type = elemType;
        order = static_cast<int>(shape.size());
        for (int k = 0; k < order; k++) {
            dims[k] = shape[k];
        }
        EXPECT_EQ(Ostrel_AllocData(nullptr, this), TCL_OK);
        unsigned char *p = static_cast<unsigned char *>(data);
        for (int64_t i = 0; p && i < Bytes(); i++) {
            p[i] = static_cast<unsigned char>(i * 37 + 11);
        }
    }
    Owned(const Owned &) = delete;
    ~Owned() { Ostrel_FreeData(this); }
    int64_t Bytes() const
    {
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
    EXPECT_EQ(s.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    size_t length = static_cast<unsigned char>(s[8]) | static_cast<unsigned char>(s[9]) << 8;
    EXPECT_EQ((10 + length) % 64, 0u);
    ASSERT_EQ(s.size(), 10 + length + 48);
    std::string header = s.substr(10, length);
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
    EXPECT_EQ(header, dict + std::string(length - dict.size() - 1, ' ') + "\n");
    EXPECT_EQ(s.substr(10 + length), t.Block());
}

TEST_F(NpyTest, ShapesOfEveryOrderRoundTrip)
{
    const std::vector<std::vector<int>> shapes = { {}, { 5 }, { 2, 0 }, { 2, 3, 4 }, { 1 } };
    for (int type = 0; type < 6; type++) {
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
    const std::pair<std::vector<int>, std::string> cases[] = {
        { {}, "'shape': ()," }, { { 7 }, "'shape': (7,)," }, { { 1, 2, 3 }, "'shape': (1, 2, 3)," }
    };
    for (const auto &[shape, text] : cases) {
        Owned t(TENSOR_BYTE, shape);
        ASSERT_EQ(WriteNpy(Path("s.npy"), &t), TCL_OK);
        std::string s = Get(Path("s.npy"));
        EXPECT_NE(s.find("'descr': '|u1'"), std::string::npos);
        EXPECT_NE(s.find(text), std::string::npos) << s;
    }
}

TEST_F(NpyTest, BigEndianAndFortranOrderBecomeRowMajor)
{
    // A 2 x 3 int array holding 0 1 2 / 3 4 5, stored column by column, big-endian.
    std::string body;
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
        if (t.order == 2) {
            EXPECT_EQ(got, (std::vector<int>{ 0, 1, 2, 3, 4, 5 }));
        } else {
            EXPECT_EQ(got, (std::vector<int>{ 0, 3, 1, 4, 2, 5 }));
        }
        EXPECT_EQ(rest, "tail");
        Ostrel_FreeData(&t);
    }
}

TEST_F(NpyTest, HeaderVariantsThatAreValidLiterals)
{
    const std::string headers[] = {
        "{\"shape\":(2,),\"fortran_order\":False,\"descr\":\"<u2\"}",
        "  {'descr':'<u2' ,\n 'fortran_order' : False , 'shape' : ( 2 , ) }   \n",
        NpyBytes(Dict("<u2", "(2,)")).substr(10),
    };
    for (int major : { 1, 2, 3 }) {
        for (const std::string &h : headers) {
            Put(Path("v.npy"), NpyBytes(h, std::string("\x01\x00\x02\x00", 4), major));
            Tensor t;
            ASSERT_EQ(ReadNpy(Path("v.npy"), &t), TCL_OK) << h << Tcl_GetStringResult(interp);
            EXPECT_EQ(t.order, 1);
            EXPECT_EQ(static_cast<uint16_t *>(t.data)[1], 2);
            Ostrel_FreeData(&t);
        }
    }
}

TEST_F(NpyTest, RefusalsNameWhatIsWrong)
{
    std::string ones = "(1";
    for (int k = 1; k < 17; k++) {
        ones += ", 1";
    }
    ones += ")";
    const std::string magic = "Could not read magic number of tensor file";
    const std::string malformed = "malformed .npy header: ";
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
        { NpyBytes(Dict("<i8", "(2,)")), "unsupported .npy dtype '<i8'" },
        { NpyBytes(Dict("|b1", "(2,)")), "unsupported .npy dtype '|b1'" },
        { NpyBytes(Dict("<f2", "(2,)")), "unsupported .npy dtype '<f2'" },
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
        EXPECT_EQ(Refusal(bytes), message) << message;
    }
}

// Runs a Python program with NumPy; false when no Python with NumPy is installed.
bool
RunNumPy(const std::string &program, std::string *out)
{
    static std::string python;
    if (python.empty()) {
        for (const char *p : { "/usr/bin/python3", "python3" }) {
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
    std::string cmd = python + " - <<'EOF'\n" + program + "\nEOF\n";
    FILE *f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
    }
    EXPECT_EQ(pclose(f), 0) << *out;
    return true;
}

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
    for (int type = 0; type < 6; type++) {
        for (const auto &shape : shapes) {
            Owned t(type, shape);
            std::string name = Path("w" + std::to_string(i++) + ".npy");
            ASSERT_EQ(WriteNpy(name, &t), TCL_OK);
            files += "'" + name + "',";
            expected += std::string(kTypeNames[type]) + " (";
            for (int k = 0; k < t.order; k++) {
                expected += std::to_string(t.dims[k]) + (t.order == 1      ? ","
                                                         : k + 1 < t.order ? ", "
                                                                           : "");
            }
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
        GTEST_SKIP() << "no Python with NumPy installed";
    }
    EXPECT_EQ(out, expected);
}

TEST_F(NpyTest, FilesWrittenByNumPyLoadHere)
{
    // For every dtype in both byte orders, C and Fortran order, 0-d, and versions 1 to 3: the
    // file, then the expected type, shape and row-major little-endian bytes.
    std::string out;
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
        int64_t bytes = (t.order == 0 || t.data ? Ostrel_NElements(&t) : 0) * itemsize;
        EXPECT_EQ(bytes > 0 ? Hex(t.data, bytes) : "-", hex) << line;
        EXPECT_EQ(rest, "after") << file;
        Ostrel_FreeData(&t);
        n++;
    }
    EXPECT_EQ(n, 6 * 2 * 5 * 3);
}

TEST_F(NpyTest, NetpbmWriterWritesRawImages)
{
    Owned gray(TENSOR_BYTE, { 2, 3 });
    ASSERT_EQ(WritePm(Path("g.pgm"), &gray, false), TCL_OK);
    EXPECT_EQ(Get(Path("g.pgm")), "P5\n3 2\n255\n" + gray.Block());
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
        EXPECT_EQ(Get(Path("x.pnm")), "");
    }
}

} // namespace

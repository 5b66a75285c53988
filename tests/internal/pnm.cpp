// pnm.cpp --
//
//	The Netpbm reader on file channels, entered after the byte "P" as the channel reader enters
//	it: every variant, comments, maxval scaling, empty images, every message, files cut short at
//	every byte, images one after another on one channel, where the channel is left and its
//	translation afterwards.

#include "ostrelIO.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<int>;

// What one read gave.
struct Outcome
{
    int code = TCL_ERROR;
    std::string message;
    std::vector<int> dims;
    Bytes values;
    bool noBlock = true;     // the record owns no block afterwards
    std::string translation; // the channel's -translation afterwards
    std::string before;      // and before
};

class PnmTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { Tcl_FindExecutable(nullptr); }
    void SetUp() override
    {
        interp_ = Tcl_CreateInterp();
        char name[] = "/tmp/ostrel-pnm-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override
    {
        if (chan_) {
            Tcl_Close(nullptr, chan_);
        }
        Tcl_DeleteInterp(interp_);
        unlink(path_.c_str());
    }

    // Opens a channel on the bytes with the given input translation and buffer size.
    Tcl_Channel Open(const std::string &bytes,
                     const char *translation = "auto",
                     int bufferSize = 4096)
    {
        if (chan_) {
            Tcl_Close(nullptr, chan_);
        }
        FILE *f = std::fopen(path_.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        chan_ = Tcl_OpenFileChannel(nullptr, path_.c_str(), "r", 0);
        EXPECT_NE(chan_, nullptr);
        EXPECT_EQ(Tcl_SetChannelOption(nullptr, chan_, "-translation", translation), TCL_OK);
        Tcl_SetChannelBufferSize(chan_, bufferSize);
        return chan_;
    }

    std::string Translation()
    {
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        Tcl_GetChannelOption(nullptr, chan_, "-translation", &ds);
        std::string s = Tcl_DStringValue(&ds);
        Tcl_DStringFree(&ds);
        return s;
    }

    // Reads one image as the channel reader does, from its byte "P" on; `type` is the element
    // type it must give.
    Outcome ReadImage(bool unscaled = false, int type = TENSOR_BYTE)
    {
        Outcome out;
        out.before = Translation();
        Tensor t;
        std::memset(&t, 0, sizeof(t));
        out.code = ostrel::ReadTensor(interp_, &t, chan_, unscaled);
        out.message = Tcl_GetStringResult(interp_);
        out.noBlock = t.data == nullptr;
        if (out.code == TCL_OK) {
            EXPECT_EQ(t.type, type);
            out.dims.assign(t.dims, t.dims + t.order);
            int64_t n = t.data ? Ostrel_NElements(&t) : 0;
            for (int64_t i = 0; i < n; i++) {
                const char *elem = static_cast<const char *>(t.data) + i * Ostrel_ElemSize(t.type);
                out.values.push_back(static_cast<int>(Ostrel_GetElemValue(elem, t.type)));
            }
        }
        Ostrel_FreeData(&t);
        out.translation = Translation();
        return out;
    }

    // Everything left on the channel, as bytes.
    std::string Rest()
    {
        Tcl_SetChannelOption(nullptr, chan_, "-translation", "binary");
        std::string s;
        char buf[256];
        int n;
        while ((n = Tcl_Read(chan_, buf, sizeof(buf))) > 0) {
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }

    Outcome Read(const std::string &bytes, const char *translation = "auto")
    {
        Open(bytes, translation);
        return ReadImage();
    }

    Tcl_Interp *interp_ = nullptr;
    Tcl_Channel chan_ = nullptr;
    std::string path_;
};

Bytes
Repeat(int value, int n)
{
    return Bytes(static_cast<size_t>(n), value);
}

Bytes
Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

struct Image
{
    std::string bytes;
    const char *translation;
    std::vector<int> dims;
    Bytes values;
    std::string rest; // what the read leaves on the channel
};

TEST_F(PnmTest, EveryVariant)
{
    using std::string;
    const Image cases[] = {
        { "P1 2 2 0 1 1 0", "auto", { 2, 2 }, { 255, 0, 0, 255 }, "" },
        // Pixels need no separators; the byte after the height is dropped; nothing after the
        // last pixel is read.
        { "P1\n# a comment\n4 1\n0110REST", "auto", { 1, 4 }, { 255, 0, 0, 255 }, "REST" },
        { "P1 3 1\n0#c\n \t1\f\v\r1\n", "auto", { 1, 3 }, { 255, 0, 0 }, "\n" },
        // A sample takes the byte after it.
        { "P2 2 1 15 7 8\nREST", "auto", { 1, 2 }, { 119, 136 }, "REST" },
        { "P2 4 1 256\n256 128 0 99999999999999999999999 X",
          "auto",
          { 1, 4 },
          { 255, 128, 0, 255 },
          "X" },
        { "P2 3 1 1 0 1 2", "auto", { 1, 3 }, { 0, 255, 255 }, "" },
        { "P2 0002 01 0255 1#c\n2 ", "auto", { 1, 2 }, { 1, 2 }, "" },
        // Every byte is read as stored: the CR ends the last sample, the LF stays.
        { "P2 2 1 255\r\n10\r\n20\r\nREST", "auto", { 1, 2 }, { 10, 20 }, "\nREST" },
        { "P2 2 1 255 #c\r10 #d\r\n20\nREST", "crlf", { 1, 2 }, { 10, 20 }, "REST" },
        { "P3 1 1 65535 128 129 65535\nREST", "auto", { 1, 1, 3 }, { 0, 1, 255 }, "REST" },
        { "P3 2 1 2147483647 2147483647 0 1073741824 5 4 3",
          "auto",
          { 1, 2, 3 },
          { 255, 0, 128, 0, 0, 0 },
          "" },
        // Row bits run from the most significant; a row's unused low bits are ignored.
        { string("P4 10 2\n\xff\xff\x80\x3f") + "REST",
          "auto",
          { 2, 10 },
          Cat({ Repeat(0, 10), { 0 }, Repeat(255, 7), { 255, 255 } }),
          "REST" },
        { string("P4 8 1\n\xa5"), "auto", { 1, 8 }, { 0, 255, 0, 255, 255, 0, 255, 0 }, "" },
        // Raw rasters are read in binary whatever the channel's translation.
        { string("P5 3 1 255\n\x0d\x0a\x1a") + "REST", "auto", { 1, 3 }, { 13, 10, 26 }, "REST" },
        { string("P5 2 1 1\n\x00\x01", 11), "auto", { 1, 2 }, { 0, 255 }, "" },
        { "P5 # made by hand\n3 2 255\nabcdef",
          "auto",
          { 2, 3 },
          { 97, 98, 99, 100, 101, 102 },
          "" },
        // The byte after the last header number is dropped unexamined, unless it is a "#":
        // then the comment's line end, LF or CR, is the byte that ends the header.
        { "P5 2 1 255XAB", "auto", { 1, 2 }, { 65, 66 }, "" },
        { "P5 2 1 255#AB\nCD", "auto", { 1, 2 }, { 67, 68 }, "" },
        { "P5 2 1 255#AB\r\nCD", "auto", { 1, 2 }, { 10, 67 }, "D" },
        { "P6 1 1 255# x\r\x01\x02\x03", "crlf", { 1, 1, 3 }, { 1, 2, 3 }, "" },
        { "P1 2 1#c\r01", "auto", { 1, 2 }, { 255, 0 }, "" },
        { "P2 2 1 3#c\r1 2 ", "auto", { 1, 2 }, { 85, 170 }, "" },
        { "P4 8 1# c\r\x0f", "crlf", { 1, 8 }, { 255, 255, 255, 255, 0, 0, 0, 0 }, "" },
        // The header is read as stored whatever the channel's translation.
        { "P5\r\n2 1\r\n255\r\nAB", "auto", { 1, 2 }, { 10, 65 }, "B" },
        { "P5\r\n2 1\r\n255\r\nAB", "crlf", { 1, 2 }, { 10, 65 }, "B" },
        { "P5\r\n2 1\r\n255\r\nAB", "binary", { 1, 2 }, { 10, 65 }, "B" },
        { "P5 3 1 255\r\n\x01\x02\x03", "auto", { 1, 3 }, { 10, 1, 2 }, "\x03" },
        // A comment ends at a CR as well as at a LF, in the header and in a plain raster.
        { "P2 # a\r2 # b\r1 255 7 # c\r8 ", "auto", { 1, 2 }, { 7, 8 }, "" },
        { "P1 3 1 0#x\r1#y\r0", "auto", { 1, 3 }, { 255, 0, 255 }, "" },
        { "P6 2 1 255\n\x01\x02\x03\x04\x05\x06REST",
          "lf",
          { 1, 2, 3 },
          { 1, 2, 3, 4, 5, 6 },
          "REST" },
        { "P6 1 1 15\n\x07\x08\x10", "auto", { 1, 1, 3 }, { 119, 136, 255 }, "" },
        // Empty images read no raster, but a plain graymap takes its fresh lookahead byte.
        { "P1 2 0\nXY", "auto", { 0, 2 }, {}, "XY" },
        { "P2 0 3 255\nXY", "auto", { 3, 0 }, {}, "Y" },
        { "P3 0 0 1\nXY", "auto", { 0, 0, 3 }, {}, "Y" },
        { "P4 0 2\nXY", "auto", { 2, 0 }, {}, "XY" },
        { "P5 4 0 255\nXY", "auto", { 0, 4 }, {}, "XY" },
        { "P6 0 1 7\nXY", "auto", { 1, 0, 3 }, {}, "XY" },
    };
    for (const Image &c : cases) {
        SCOPED_TRACE(c.bytes);
        Outcome o = Read(c.bytes, c.translation);
        ASSERT_EQ(o.code, TCL_OK) << o.message;
        EXPECT_EQ(o.dims, c.dims);
        EXPECT_EQ(o.values, c.values);
        EXPECT_EQ(o.translation, o.before);
        EXPECT_EQ(Rest(), c.rest);
    }
}

TEST_F(PnmTest, EveryMessage)
{
    using std::string;
    const std::pair<string, string> cases[] = {
        { "P", "Premature EOF in PM file: couldn't read magic number" },
        { "P8 1 1", "Unknown PM file magic number \"P8\"" },
        { "P0", "Unknown PM file magic number \"P0\"" },
        { "P\xe9", "Unknown PM file magic number \"P\xc3\xa9\"" },
        { string("P\0", 2), "Unknown PM file magic number \"P\xc0\x80\"" },
        { "P2 4 -3 255", "Unexpected non-digit in PM file header" },
        { "P1 2 # comment to the end", "Premature EOF while reading PM file header" },
        { "P2 4", "Premature EOF while reading PM file header" },
        { "P5 2 2 ", "Premature EOF while reading PM file header" },
        { "P2 2147483648 1 255 ", "PM file image is too large" },
        { "P1 1 99999999999999999999 ", "PM file image is too large" },
        { "P2 1 1 2147483648 ", "PM file image is too large" },
        { "P5 65536 32768 255 ", "PM file image is too large" },
        { "P6 32768 32768 255 ", "PM file image is too large" },
        { "P4 2147483647 2 ", "PM file image is too large" },
        { "P1 2 2 0 1 2", "Illegal character \"2\" encountered in PBM file data" },
        { "P1 2 2 0 1 \xff", "Illegal character \"\xc3\xbf\" encountered in PBM file data" },
        { "P1 2 2 0 1 1", "Error reading data from ASCII PBM file: premature EOF" },
        { "P1 2 2 0 1 1 # no end", "Error reading data from ASCII PBM file: premature EOF" },
        { "P2 2 2 0 ", "ASCII PGM file has maxval <= 0!" },
        { "P3 2 2 00 ", "ASCII PPM file has maxval <= 0!" },
        { "P2 2 1 255 7", "Premature EOF while reading ASCII PGM file data" },
        { "P2 2 1 255 7 # comment", "Premature EOF while reading ASCII PGM file data" },
        { "P2 2 1 255 7 -8", "Unexpected non-digit in ASCII PGM file data" },
        { "P3 1 1 255 1 2 x", "Unexpected non-digit in ASCII PPM file data" },
        { "P4 10 2 \xff\xc0", "Error reading data from binary PBM file: premature EOF" },
        { "P4 10 2 \xff\xc0\xff", "Error reading data from binary PBM file: last byte missing" },
        { "P4 16 1 \xff", "Error reading data from binary PBM file: premature EOF" },
        { "P5 2 2 0 ", "Binary PGM file has maxval <= 0!" },
        { "P6 2 2 0 ", "Binary PPM file has maxval <= 0!" },
        { "P5 2 2 65536 ", "Binary PGM file has maxval > 65535!" },
        { "P6 2 2 65536 ", "Binary PPM file has maxval > 65535!" },
        { "P5 2 2 2147483647 ", "Binary PGM file has maxval > 65535!" },
        { "P5 2 1 256 \x01\x00\x02", "Premature EOF while reading data from PGM file" },
        { "P6 1 1 65535 \x01\x00\x02\x00\x03", "Premature EOF while reading data from PPM file" },
        { "P5 2 2 255 abc", "Premature EOF while reading data from PGM file" },
        { "P6 2 1 255 abcde", "Premature EOF while reading data from PPM file" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Outcome o = Read(c.first, "lf");
        EXPECT_EQ(o.code, TCL_ERROR);
        EXPECT_EQ(o.message, c.second);
        EXPECT_TRUE(o.noBlock);
        EXPECT_EQ(o.translation, "lf");
    }
}

TEST_F(PnmTest, CutShortAnywhere)
{
    using std::string;
    const string images[] = {
        "P1 3 2\n# c\n010\n1 1 0",
        "P2 2 2 255\n# c\n1 22\n3 4",
        "P3 1 2 255 1 2 3 # c\n 4 5 6",
        string("P4 10 2\n\xff\xc0\x01\x02"),
        "P5 2 2 255\nabcd",
        "P6 1 2 255\nabcdef",
        "P5 2 1 65535\r\n\x01\x02\x03",
        "P6 1 1 4095# c\r\x0f\xff\x01\x01\x0d\x0a",
        "P7\nWIDTH 2\nHEIGHT 1\n# c\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\nabcd",
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 256\nENDHDR\n\x01\x01",
    };
    for (const string &image : images) {
        ASSERT_EQ(Read(image).code, TCL_OK) << image;
        for (size_t len = 1; len < image.size(); len++) {
            string cut = image.substr(0, len);
            SCOPED_TRACE(cut);
            Outcome o = Read(cut);
            EXPECT_EQ(o.code, TCL_ERROR);
            EXPECT_TRUE(o.message.find("EOF") != string::npos ||
                        o.message.find("last byte missing") != string::npos ||
                        o.message == "PAM file header has no ENDHDR line")
              << o.message;
            EXPECT_TRUE(o.noBlock);
            EXPECT_EQ(o.translation, "auto");
        }
    }
}

// Images of every variant one after another on one channel, the plain ones large enough to be
// read in many chunks, with whitespace and comments of random lengths between their samples.
TEST_F(PnmTest, ImagesOneAfterAnother)
{
    std::mt19937 rng(8);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto gap = [&]() {
        static const char *gaps[] = { " ", "\n", "\t ", "  \r\n", " # note\n", "\n#\n\n" };
        return std::string(gaps[pick(6)]);
    };
    const int w = 97, h = 83;
    std::string file;
    std::vector<Image> expected;
    for (int kind = 1; kind <= 6; kind++) {
        int samples = kind % 3 == 0 ? 3 : 1;
        int maxval = kind == 2 ? 1000 : kind % 3 == 1 ? 0 : 255;
        std::string img = "P" + std::to_string(kind) + gap() + std::to_string(w) + gap() +
                          std::to_string(h) + (maxval ? gap() + std::to_string(maxval) : "") + "\n";
        Bytes values;
        if (kind == 4) {
            for (int r = 0; r < h; r++) {
                for (int byte = 0; byte < (w + 7) / 8; byte++) {
                    int bits = pick(256);
                    img += static_cast<char>(bits);
                    for (int b = 0; b < 8 && byte * 8 + b < w; b++) {
                        values.push_back(bits & (0x80 >> b) ? 0 : 255);
                    }
                }
            }
        }
        for (int i = 0; kind != 4 && i < w * h * samples; i++) {
            int s = pick(kind == 1 ? 2 : maxval + 1);
            if (kind == 1) {
                img += (i % 5 == 0 ? gap() : "") + std::to_string(s);
                values.push_back(s ? 0 : 255);
            } else if (kind <= 3) {
                img += (i ? gap() : "") + std::to_string(s);
                values.push_back(static_cast<int>(std::fmin(s * 255.0 / maxval + 0.5, 255.0)));
            } else {
                img += static_cast<char>(s);
                values.push_back(s);
            }
        }
        if (kind == 2 || kind == 3) {
            img += "\n"; // the byte that ends the last sample, which the read takes
        }
        std::vector<int> dims = { h, w };
        if (samples == 3) {
            dims.push_back(3);
        }
        expected.push_back({ img, "", dims, values, "" });
        file += img;
    }
    file += "END";
    for (int bufferSize : { 1, 4096, 1 << 20 }) {
        SCOPED_TRACE(bufferSize);
        Open(file, "auto", bufferSize);
        for (const Image &e : expected) {
            Outcome o = ReadImage();
            ASSERT_EQ(o.code, TCL_OK) << o.message;
            EXPECT_EQ(o.dims, e.dims);
            EXPECT_EQ(o.values, e.values);
            EXPECT_EQ(o.translation, "auto");
        }
        EXPECT_EQ(Rest(), "END");
    }
}

} // namespace

// int_lanes.cpp --
//
//	The integer-lane loops of the arithmetic with a number on integer elements, the byte table,
//	and the block copy from doubles into integer elements, against the element walk computed
//	here with Ostrel_GetElemValue and Ostrel_SetElemValue: the same bytes for every operator,
//	on edge elements of each type and numbers at the edges of the integer conditions (the
//	32-bit limits, 2^21, 2^32, 2^52, 2^53, fractions, NaN, the infinities, numbers that wrap),
//	over whole tensors and over columns, at 1, 2, 3 and 7 threads.

#include "fixture.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const int kOps[] = { 'c', '+', '-', '*', '/', 'x' };
const std::vector<int> kThreadCounts = { 1, 2, 3, 7 };

double
P2(int e)
{
    return std::ldexp(1.0, e);
}

// Numbers at the edges of each type's integer conditions and past them.
std::vector<double>
Numbers()
{
    std::vector<double> v = { 0.0,         -0.0,       1.0,         -1.0,       3.0,
                              -3.0,        7.0,        255.0,       256.0,      -256.0,
                              257.0,       65535.0,    65536.0,     -65537.0,   0.5,
                              -0.5,        2.5,        -2.75,       1e-300,     kNaN,
                              kInf,        -kInf,      1e300,       -1e300,     P2(31) - 1,
                              P2(31),      -P2(31),    -P2(31) - 1, P2(32),     -P2(32),
                              P2(32) + 1,  P2(32) - 1, P2(21),      P2(21) + 1, -P2(21),
                              -P2(21) - 1, P2(37),     P2(37) + 1,  -P2(37),    P2(45),
                              P2(45) + 1,  P2(52),     P2(52) + 1,  -P2(52),    -P2(52) - 1,
                              P2(53),      P2(53) + 2, P2(63),      -P2(63),    P2(64) };
    return v;
}

// Elements that meet every boundary of the type: its limits, around 2^31, small values.
std::vector<double>
Elements(int type)
{
    switch (type) {
    case TENSOR_BYTE: {
        std::vector<double> v;
        for (int x = 0; x < 256; x++) {
            v.push_back(x);
        }
        return v;
    }
    case TENSOR_SHORT:
        return { 0, 1, 2, 3, 127, 128, 255, 256, 257, 32767, 32768, 65533, 65534, 65535 };
    case TENSOR_UNSIGNED:
        return { 0,          1,          2,      3,          255,        65535,      65536,
                 P2(31) - 2, P2(31) - 1, P2(31), P2(31) + 1, P2(32) - 3, P2(32) - 2, P2(32) - 1 };
    case TENSOR_INT:
        return { 0,          1,          -1,      2,           -2,         3,       -3,
                 255,        -256,       P2(21),  -P2(21),     P2(30),     -P2(30), P2(31) - 1,
                 P2(31) - 2, P2(31) - 4, -P2(31), -P2(31) + 1, -P2(31) + 3 };
    default:
        return { 0.0, -0.0, 1.5, -2.5, 1e300, kNaN, kInf, 3.0, 255.0, P2(31) };
    }
}

class IntLanes : public ThreadsTest
{
  protected:
    // A rows x cols tensor of the type holding its edge elements over and over.
    Tensor *Edges(int type, int rows, int cols)
    {
        Tensor *t = Make(type, { rows, cols });
        std::vector<double> e = Elements(type), v;
        for (int64_t i = 0; i < int64_t(rows) * cols; i++) {
            v.push_back(e[static_cast<size_t>(i % int64_t(e.size()))]);
        }
        Fill(t, v);
        return t;
    }

    // The element walk of t op= value over rows 0 .. rows-1 and columns c0 .. c1.
    static void Walk(Tensor *t, int c0, int c1, int op, double y)
    {
        if (op == '/' && y == 0.0) {
            return;
        }
        int size = Ostrel_ElemSize(t->type);
        for (int r = 0; r < t->dims[0]; r++) {
            for (int c = c0; c <= c1; c++) {
                char *e = static_cast<char *>(t->data) + (int64_t(r) * t->dims[1] + c) * size;
                double x = Ostrel_GetElemValue(e, t->type), v;
                switch (op) {
                case 'c':
                    v = y;
                    break;
                case '+':
                    v = x + y;
                    break;
                case '-':
                    v = x - y;
                    break;
                case '*':
                    v = x * y;
                    break;
                case '/':
                    v = x / y;
                    break;
                default:
                    continue;
                }
                Ostrel_SetElemValue(e, t->type, v);
            }
        }
    }

    // OstrelOpScalar over the whole tensor and over its column 5 against the walk, at each of
    // the thread counts (none: at the count set now); the walk's bytes are made once for all.
    void ExpectScalarAsWalk(Tensor *start,
                            int op,
                            double y,
                            const std::string &what,
                            const std::vector<int> &counts = {})
    {
        const int rows = start->dims[0], cols = start->dims[1];
        Tensor *t = Make(start->type, { rows, cols });
        const size_t n = ElementBytes(start).size();
        for (bool column : { false, true }) {
            int low[2] = { 0, column ? 5 : 0 }, high[2] = { rows - 1, column ? 5 : cols - 1 };
            std::memcpy(t->data, start->data, n);
            Walk(t, low[1], high[1], op, y);
            std::vector<unsigned char> want = ElementBytes(t);
            for (size_t k = 0; k < std::max<size_t>(counts.size(), 1); k++) {
                std::string at = what;
                if (!counts.empty()) {
                    Threads(counts[k]);
                    at += " threads " + std::to_string(counts[k]);
                }
                std::memcpy(t->data, start->data, n);
                ASSERT_EQ(OstrelOpScalar(interp, t, low, high, op, y), TCL_OK);
                ASSERT_EQ(std::memcmp(t->data, want.data(), n), 0)
                  << at << " type " << start->type << " op " << char(op) << " number "
                  << testing::PrintToString(y) << (column ? " column" : " whole");
            }
        }
    }
};

} // namespace

// Every operator with every edge number on every integer type (and the others, whose loops are
// unchanged), on one thread: the bytes of the walk.
TEST_F(IntLanes, ScalarOperatorsGiveTheWalksBytes)
{
    for (int type : { TENSOR_BYTE, TENSOR_SHORT, TENSOR_UNSIGNED, TENSOR_INT, TENSOR_FLOAT }) {
        Tensor *start = Edges(type, 67, 41);
        for (int op : kOps) {
            for (double y : Numbers()) {
                ExpectScalarAsWalk(start, op, y, "edges");
            }
        }
    }
}

// Sections large enough to be cut among the pool's threads give the walk's bytes at each count.
TEST_F(IntLanes, ScalarOperatorsAtEveryThreadCount)
{
    for (int type : { TENSOR_BYTE, TENSOR_SHORT, TENSOR_UNSIGNED, TENSOR_INT }) {
        Tensor *start = Edges(type, 1900, 1000);
        for (int op : { '+', '-', '*', '/' }) {
            for (double y : { 3.0, -P2(31), 2.5 }) {
                ExpectScalarAsWalk(start, op, y, "pool", kThreadCounts);
            }
        }
    }
}

// Doubles copied into integer elements: blocks all within the 32-bit range, blocks holding one
// value beyond it (or a NaN) among values within, and tails, over whole rows and columns.
TEST_F(IntLanes, CopyFromDoublesGivesTheWalksBytes)
{
    const std::vector<double> far = { kNaN,          kInf,           -kInf,       1e300,
                                      -1e300,        P2(31),         -P2(31) - 1, P2(31) + 0.5,
                                      -P2(31) - 1.5, P2(32) + 7,     -P2(40) - 3, P2(63),
                                      -P2(63),       P2(64),         4.9e-324,    -0.0,
                                      P2(31) + 1000, -P2(31) - 1000, P2(32) - 0.5 };
    const std::vector<double> near = { 0.0,          0.5,     -0.5,          1.9,
                                       -1.9,         255.7,   256.0,         -1.5,
                                       65535.9,      65536.0, -1.0,          P2(31) - 1,
                                       P2(31) - 0.5, -P2(31), -P2(31) - 0.5, P2(31) - 1.5 };
    const int rows = 300, cols = 97;
    Tensor *src = Make(TENSOR_DOUBLE, { rows, cols });
    std::vector<double> v;
    for (int64_t i = 0; i < int64_t(rows) * cols; i++) {
        // Most 32-element blocks hold near values only; every fifth holds one far value.
        bool putFar = (i / 32) % 5 == 4 && i % 32 == (i / 160) % 32;
        v.push_back(putFar ? far[static_cast<size_t>(i / 160) % far.size()]
                           : near[static_cast<size_t>(i * 7 + i / 97) % near.size()]);
    }
    Fill(src, v);
    for (int type : { TENSOR_BYTE, TENSOR_SHORT, TENSOR_UNSIGNED, TENSOR_INT }) {
        Tensor *dest = Make(type, { rows, cols });
        Tensor *want = Make(type, { rows, cols });
        for (int threads : kThreadCounts) {
            Threads(threads);
            for (bool column : { false, true }) {
                int low[2] = { 0, column ? 3 : 0 }, high[2] = { rows - 1, column ? 3 : cols - 1 };
                int size = Ostrel_ElemSize(type);
                std::memset(dest->data, 0x5a, size_t(rows) * cols * size);
                std::memset(want->data, 0x5a, size_t(rows) * cols * size);
                for (int r = 0; r < rows; r++) {
                    for (int c = low[1]; c <= high[1]; c++) {
                        int64_t e = int64_t(r) * cols + c;
                        Ostrel_SetElemValue(
                          static_cast<char *>(want->data) + e * size, type, v[size_t(e)]);
                    }
                }
                ASSERT_EQ(OstrelCopySection(interp, dest, low, high, src, low, high), TCL_OK);
                EXPECT_EQ(std::memcmp(dest->data, want->data, size_t(rows) * cols * size), 0)
                  << "type " << type << " threads " << threads << (column ? " column" : " rows");
            }
        }
    }
}

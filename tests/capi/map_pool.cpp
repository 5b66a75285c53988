// map_pool.cpp --
//
//	apply with the library's own functions over sections large enough for the pool: the bytes
//	are those of the plain element walk with the C library's function at 1, 2, 3 and 7 threads,
//	for every element type, on edge values (NaN of both signs and with payloads, signalling
//	ones, zeros of both signs, infinities, subnormals, halves, values past 2^52). A function
//	registered from C, under a new name or a built-in's, runs on the calling thread in storage
//	order.

#include "fixture.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kThreadCounts[] = { 1, 2, 3, 7 };

// Elements at and above 7 * 2^18 keep seven threads busy.
constexpr int kRows = 1900, kCols = 1000;

double
FromBits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The edge values, then random ones of every magnitude.
std::vector<double>
EdgeValues(int64_t count)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {
        0.0,
        -0.0,
        inf,
        -inf,
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        FromBits(0x7ff8000000000123ull), // a quiet NaN with a payload
        FromBits(0x7ff0000000000001ull), // signalling
        FromBits(0xfff4000000000000ull), // signalling, negative
        5e-324,
        -5e-324,
        2.2250738585072009e-308,
        -2.2250738585072014e-308,
        0.5,
        -0.5,
        1.5,
        -1.5,
        2.5,
        -2.5,
        0.49999999999999994,
        -0.49999999999999994,
        0.5000000000000001,
        4503599627370495.5,
        -4503599627370495.5,
        4503599627370496.0,
        9007199254740993.0,
        -9007199254740992.0,
        1e300,
        -1e300,
        255.5,
        65535.5,
        2147483647.5,
        -2147483648.5,
        4294967295.5,
        4294967296.0,
        -1.0,
        -2.0,
        3.75,
        -3.75,
        700.0,
        -745.0,
        710.0,
    };
    std::mt19937_64 rng(29);
    std::uniform_int_distribution<int> scale(-60, 60);
    std::uniform_real_distribution<double> frac(-1.0, 1.0);
    while (static_cast<int64_t>(v.size()) < count) {
        int k = static_cast<int>(rng() % 4);
        double x = std::ldexp(frac(rng), scale(rng));
        // Quarters and halves of small integers, which the roundings meet at their edges.
        v.push_back(k == 0 ? std::round(x * 4) / 4 : x);
    }
    v.resize(static_cast<size_t>(count));
    return v;
}

using Fn = double (*)(double);

struct Builtin
{
    const char *name;
    Fn fn;
};

const Builtin kBuiltins[] = {
    { "sqrt", static_cast<Fn>(std::sqrt) },   { "fabs", static_cast<Fn>(std::fabs) },
    { "floor", static_cast<Fn>(std::floor) }, { "round", static_cast<Fn>(std::round) },
    { "trunc", static_cast<Fn>(std::trunc) }, { "sin", static_cast<Fn>(std::sin) },
    { "exp", static_cast<Fn>(std::exp) },
};

class MapPool : public ThreadsTest
{
  protected:
    // A tensor of the type holding the values; a double tensor takes their bits as they are.
    // The values (one set per test) are converted once per type, and each call fills the
    // type's one tensor with those bytes again.
    Tensor *Filled(int type, const std::vector<double> &values)
    {
        Tensor *&t = tensors_[type];
        std::vector<unsigned char> &bytes = filled_[type];
        if (!t) {
            t = Make(type, { kRows, kCols });
            if (type == TENSOR_DOUBLE) {
                std::memcpy(t->data, values.data(), values.size() * sizeof(double));
            } else {
                Fill(t, values);
            }
            bytes = ElementBytes(t);
        } else {
            std::memcpy(t->data, bytes.data(), bytes.size());
        }
        return t;
    }

    Tensor *tensors_[ostrel::kTypeCount] = {};
    std::vector<unsigned char> filled_[ostrel::kTypeCount];

    // The plain walk: every element of the box, read as a double, mapped and stored back.
    static void Reference(Tensor *t, const int *low, const int *high, Fn f)
    {
        const int esize = Ostrel_ElemSize(t->type);
        char *base = static_cast<char *>(t->data);
        for (int i = low[0]; i <= high[0]; i++) {
            for (int j = low[1]; j <= high[1]; j++) {
                char *p = base + (int64_t(i) * kCols + j) * esize;
                Ostrel_SetElemValue(p, t->type, f(Ostrel_GetElemValue(p, t->type)));
            }
        }
    }
};

TEST_F(MapPool, BuiltinsGiveTheBytesOfThePlainWalkAtEveryThreadCount)
{
    const std::vector<double> values = EdgeValues(int64_t(kRows) * kCols);
    // The whole tensor, and a box whose rows are cut short at both ends.
    const int boxes[2][4] = { { 0, 0, kRows - 1, kCols - 1 }, { 3, 1, kRows - 5, kCols - 4 } };
    for (const Builtin &b : kBuiltins) {
        for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
            for (const auto &box : boxes) {
                int low[2] = { box[0], box[1] }, high[2] = { box[2], box[3] };
                Tensor *want = Filled(type, values);
                Reference(want, low, high, b.fn);
                const std::vector<unsigned char> wantBytes = ElementBytes(want);
                for (int n : kThreadCounts) {
                    Threads(n);
                    Tensor *got = Filled(type, values);
                    ASSERT_EQ(OstrelApplyFunc(interp, got, low, high, const_cast<char *>(b.name)),
                              TCL_OK);
                    ASSERT_EQ(std::memcmp(got->data, wantBytes.data(), wantBytes.size()), 0)
                      << b.name << " type " << type << " threads " << n << " box " << low[0];
                }
            }
        }
    }
}

// What a probe saw: the threads it ran on and its arguments in call order.
std::vector<std::thread::id> gProbeThreads;
std::vector<double> gProbeArgs;

double
Probe(double x)
{
    gProbeThreads.push_back(std::this_thread::get_id());
    gProbeArgs.push_back(x);
    return std::trunc(x) + 1.0;
}

TEST_F(MapPool, RegisteredFunctionsRunOnTheCallingThreadInStorageOrder)
{
    Threads(7);
    // Under a new name, and under a built-in's name, which takes the built-in's place.
    for (const char *name : { "probe", "trunc" }) {
        Ostrel_AddApplyFunc(const_cast<char *>(name), Probe);
        gProbeThreads.clear();
        gProbeArgs.clear();
        Tensor *t = Make(TENSOR_DOUBLE, { kRows, kCols });
        std::vector<double> v(static_cast<size_t>(kRows) * kCols);
        for (size_t i = 0; i < v.size(); i++) {
            v[i] = static_cast<double>(i) + 0.25;
        }
        Fill(t, v);
        int low[2] = { 1, 2 }, high[2] = { kRows - 2, kCols - 3 };
        ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>(name)), TCL_OK);
        const size_t calls = size_t(kRows - 2) * (kCols - 4);
        ASSERT_EQ(gProbeArgs.size(), calls) << name;
        size_t k = 0;
        bool inOrder = true, here = true;
        for (int i = low[0]; i <= high[0]; i++) {
            for (int j = low[1]; j <= high[1]; j++, k++) {
                inOrder = inOrder && gProbeArgs[k] == v[size_t(i) * kCols + j];
                here = here && gProbeThreads[k] == std::this_thread::get_id();
            }
        }
        EXPECT_TRUE(inOrder) << name;
        EXPECT_TRUE(here) << name;
        EXPECT_EQ(Values(t)[size_t(kCols) + 2], v[size_t(kCols) + 2] - 0.25 + 1.0) << name;
    }
    // Bound to the library's function again, trunc is the built-in once more.
    Ostrel_AddApplyFunc(const_cast<char *>("trunc"), static_cast<Fn>(std::trunc));
    gProbeArgs.clear();
    Tensor *t = Make(TENSOR_DOUBLE, { 2 });
    Fill(t, { -2.5, 7.75 });
    int low[1] = { 0 }, high[1] = { 1 };
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("trunc")), TCL_OK);
    EXPECT_EQ(Values(t), (std::vector<double>{ -2, 7 }));
    EXPECT_TRUE(gProbeArgs.empty());
}

} // namespace

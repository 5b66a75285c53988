// traits_test.cpp --
//
//	Every element type through the paths a script takes, driven by the table of type facts
//	alone, so that a new type's entry is tried here without a line of its own: its extremes go
//	in as a list and come back as the same numbers, through the C accessors, and through a
//	binary, an ASCII and a .npy file read back with a plain -initfile. The conversion of a
//	double past each end of the range follows the entry's rule.

#include "fixture.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ostrel::Conversion;
using ostrel::kTypeCount;
using ostrel::kTypeFacts;
using ostrel::TypeFacts;

// A value of the type as a script writes it: an integer in full, a floating value with every
// digit it needs.
std::string
Word(const TypeFacts &type, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), type.floating ? "%.17g" : "%.0f", v);
    return buf;
}

// The first bytes of a file.
std::string
Head(const std::string &path, size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(&s[0], static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

class TraitsTest : public OstrelTest
{};

TEST_F(TraitsTest, EveryTypeKeepsItsExtremesOnEveryPath)
{
    for (int code = 0; code < kTypeCount; code++) {
        const TypeFacts &type = kTypeFacts[code];
        SCOPED_TRACE(type.name);
        ASSERT_EQ(type.code, code);
        EXPECT_EQ(Ostrel_ElemSize(code), type.size);

        const std::vector<double> values = { type.lowest, type.highest, 0, 1, type.highest - 1 };
        std::string list;
        for (double v : values) {
            list += Word(type, v) + " ";
        }
        ASSERT_EQ(
          Eval(std::string("ostrel::create A -type ") + type.name + " -initial {" + list + "}"),
          "A");
        EXPECT_EQ(Eval("A type"), type.name);
        Tensor *a = Ostrel_Lookup(interp, "A");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(Ostrel_NElements(a), static_cast<int>(values.size()));
        for (size_t i = 0; i < values.size(); i++) {
            void *elem = static_cast<char *>(a->data) + i * static_cast<size_t>(type.size);
            EXPECT_EQ(Ostrel_GetElemValue(elem, code), values[i]) << i;
            Tcl_Obj *objPtr = Ostrel_GetElemObj(elem, code);
            Tcl_IncrRefCount(objPtr);
            double back;
            ASSERT_EQ(Tcl_GetDoubleFromObj(nullptr, objPtr, &back), TCL_OK);
            EXPECT_EQ(back, values[i]) << i;
            if (!type.floating) {
                EXPECT_EQ(std::string(Tcl_GetString(objPtr)), Word(type, values[i])) << i;
            }
            Tcl_DecrRefCount(objPtr);
        }
        const std::string listBack = Eval("A");

        const std::string path = std::string(::testing::TempDir()) + "ostrel_traits_" + type.name;
        for (const char *format : { "binary", "ascii", "npy" }) {
            SCOPED_TRACE(format);
            ASSERT_EQ(Eval("A write {" + path + "} " + format), "");
            ASSERT_EQ(Eval("ostrel::create B -initfile {" + path + "}"), "B");
            EXPECT_EQ(Eval("B type"), type.name);
            EXPECT_EQ(Eval("B dimensions"), std::to_string(values.size()));
            EXPECT_EQ(Eval("B"), listBack);
            Eval("rename B {}");
            char magic[8];
            std::snprintf(magic,
                          sizeof(magic),
                          "T%02d",
                          std::string(format) == "binary" ? type.binaryCode : type.asciiCode);
            if (std::string(format) != "npy") {
                EXPECT_EQ(Head(path, 3), magic);
            } else {
                std::string dtype = std::string(1, type.npyKind) + type.npySize;
                EXPECT_NE(Head(path, 128).find(dtype + "', 'fortran_order'"), std::string::npos);
            }
        }
        std::remove(path.c_str());
        Eval("rename A {}");
    }
}

// A double past either end of the range, and a NaN, convert by the entry's rule.
TEST_F(TraitsTest, ADoublePastTheRangeConvertsByTheRule)
{
    for (int code = 0; code < kTypeCount; code++) {
        const TypeFacts &type = kTypeFacts[code];
        SCOPED_TRACE(type.name);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        // Pairs of a double and the element it becomes.
        using Cases = std::vector<std::pair<double, double>>;
        const Cases cases = [&]() -> Cases {
            switch (type.conversion) {
            case Conversion::kExact:
                return { { inf, inf }, { -inf, -inf }, { 5e-324, 5e-324 } };
            case Conversion::kRound:
                return { { 2 * type.highest, inf }, { 2 * type.lowest, -inf }, { 1e-300, 0 } };
            case Conversion::kTruncateOrLow:
                return { { type.highest + 1, type.lowest },
                         { type.lowest - 1, type.lowest },
                         { type.highest + 0.5, type.highest },
                         { -2.7, -2 },
                         { nan, type.lowest } };
            case Conversion::kTruncateAndWrap:
                return { { type.highest + 1, 0 },    { -1, type.highest }, { 2.9, 2 },
                         { -2.9, type.highest - 1 }, { nan, 0 },           { 1e300, 0 } };
            }
            return {};
        }();
        ASSERT_FALSE(cases.empty());
        for (auto [in, out] : cases) {
            alignas(8) unsigned char elem[16] = {};
            Ostrel_SetElemValue(elem, code, in);
            EXPECT_EQ(Ostrel_GetElemValue(elem, code), out) << in;
        }
    }
}

} // namespace

// compare_test.cpp --
//
//	Comparisons, index searches, min/max, masks and array export through the C API. The run
//	kernels are checked against a plain element-by-element walk with Ostrel_NextIndex over
//	random sections of every element type and pair of types.

#include "fixture.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace {

// Tests the section functions of the C API by calling them directly and comparing the text they
// leave in the interpreter, or the mask they fill, with expected values computed here. Relation
// and ElemAt define what a comparison means, and AppendIndex defines how a found index is written,
// so the expected results do not come from the functions under test. The randomised tests build
// tensors with CompareTest::Random, pick section bounds, walk the section from its low corner and
// compare the two answers. The remaining tests pin down fixed cases: NaN, empty sections, order 0,
// mismatched shapes, unknown codes and error messages. Each call overwrites the interpreter
// result, so a result must be read before the next call.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The comparison codes passed to the API, where 'g' means >= and 'l' means <=. Tests pick one with
// an index taken modulo 6, so adding a code means changing those expressions and Relation as well.
const int kCodes[] = { '=', '!', '<', '>', 'g', 'l' };

// The reference meaning of a comparison code. Both operands are doubles and the built-in operators
// are used, so a NaN on either side makes every code false except '!'. A code outside the six
// yields false, the behaviour UnknownCodeNeverHolds expects of the API.
bool
Relation(int op, double x, double y)
{
    switch (op) {
    case '=':
        return x == y;
    case '!':
        return x != y;
    case '<':
        return x < y;
    case '>':
        return x > y;
    case 'g':
        return x >= y;
    case 'l':
        return x <= y;
    }
    return false;
}

// Reads one element as a double whatever its stored type, so tensors of different types can be
// compared through the same Relation. The index must have one entry per dimension of the tensor.
double
ElemAt(const Tensor *t, const int *index)
{
    return Ostrel_GetElemValue(Ostrel_GetElemPtr(t, index), t->type);
}

// Writes one match in the list format expected of the searches. A single component is appended
// bare and several form a sublist, in the order given and with repeats kept: index {2, 0, 3} with
// components {2, 0} gives "{3 2}". With no components nothing is appended, so the list stays empty
// even when elements match.
void
AppendIndex(Tcl_DString *ds, const int *index, const std::vector<int> &components)
{
    auto one = [&](int v) { Tcl_DStringAppendElement(ds, std::to_string(v).c_str()); };
    if (components.size() == 1) {
        one(index[components[0]]);
    } else if (components.size() > 1) {
        Tcl_DStringStartSublist(ds);
        for (int c : components) {
            one(index[c]);
        }
        Tcl_DStringEndSublist(ds);
    }
}

// A mask record that owns no block on entry and frees whatever it receives.
struct ScratchMask
{
    Tensor t;
    ScratchMask()
    {
        // Zeroing the record leaves the data pointer null, which lets tests check that a call
        // allocated no block and lets the destructor run even if the mask was never filled.
        std::memset(&t, 0, sizeof(t));
        t.type = TENSOR_BYTE;
    }
    // A copy would share the data pointer, and both destructors would then free the same block.
    ScratchMask(const ScratchMask &) = delete;
    ScratchMask &operator=(const ScratchMask &) = delete;
    ~ScratchMask() { Ostrel_FreeData(&t); }
};

} // namespace

// Adds a random tensor builder, a reference search and a random generator to the common fixture.
class CompareTest : public OstrelTest
{
  protected:
    // A tensor of the type and shape holding small values, with repeats so that equalities
    // occur, and a few negative ones (which wrap in the unsigned types).
    Tensor *Random(int type, std::vector<int> dims)
    {
        Tensor *t = Make(type, dims);
        std::vector<double> v(Ostrel_NElements(t));
        for (double &x : v) {
            // Gives whole numbers from -2 to 6. The inner cast to int comes before the subtraction
            // because the generator's result is unsigned, and 0 - 2 would otherwise wrap to a huge
            // value.
            x = static_cast<double>(static_cast<int>(rng_() % 9) - 2);
        }
        Fill(t, v);
        return t;
    }

    // The index list of a search, built by walking the section one element at a time.
    std::string ReferenceList(const Tensor *t,
                              const int *low,
                              const int *high,
                              const std::vector<int> &components,
                              int op,
                              double value)
    {
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        int index[MAX_TENSOR_ORDER];
        // The walk starts at the low corner and tests it before the first step, so the section
        // must hold at least one element.
        std::copy(low, low + t->order, index);
        do {
            if (Relation(op, ElemAt(t, index), value)) {
                AppendIndex(&ds, index, components);
            }
        } while (Ostrel_NextIndex(t->order, low, high, index));
        // The text has to be copied out before the dynamic string that owns it is freed.
        std::string s(Tcl_DStringValue(&ds));
        Tcl_DStringFree(&ds);
        return s;
    }

    // The fixed seed gives every test the same sequence on each run, so a failing trial number can
    // be reproduced. Adding or removing a draw changes all later trials of that test.
    std::mt19937 rng_{ 12345 };
};

// ---------------------------------------------------------------------------------------------
// Relations.

TEST_F(CompareTest, RelationsFollowIeeeRules)
{
    // Every value is paired with every other and with itself, so NaN and infinity appear on both
    // sides of each code.
    const double values[] = { -1.0, 0.0, 2.5, kNaN, std::numeric_limits<double>::infinity() };
    Tensor *a = Make(TENSOR_DOUBLE, { 1 });
    // An order 0 tensor, passed below with null bounds. It matches the one-element section of a
    // because indices of extent 1 are dropped before shapes are compared.
    Tensor *b = Make(TENSOR_DOUBLE, {});
    int low[] = { 0 }, high[] = { 0 };
    for (double x : values) {
        for (double y : values) {
            Fill(a, { x });
            Fill(b, { y });
            for (int op : kCodes) {
                bool expected = Relation(op, x, y);
                ASSERT_EQ(OstrelCmpScalar(interp, a, low, high, op, y), TCL_OK);
                EXPECT_EQ(Result(), expected ? "1" : "0") << x << " " << char(op) << " " << y;
                ASSERT_EQ(OstrelCmpTensor(interp, a, low, high, op, b, nullptr, nullptr), TCL_OK);
                EXPECT_EQ(Result(), expected ? "1" : "0") << x << " " << char(op) << " " << y;
            }
        }
    }
    // NaN: only "!" holds.
    Fill(a, { kNaN });
    for (int op : kCodes) {
        ASSERT_EQ(OstrelCmpScalar(interp, a, low, high, op, kNaN), TCL_OK);
        EXPECT_EQ(Result(), op == '!' ? "1" : "0");
    }
}

TEST_F(CompareTest, EveryElementMustHoldAcrossLongRuns)
{
    // Runs of whole groups of tests and a tail; the one failing element is moved through every
    // position class: first, inside a group, last of a group, first of the next, in the tail.
    const int n = 203;
    // The 2 x 203 tensor has 406 elements. The failing position is an offset into them in row
    // order, so n + 17 is row 1, column 17, and 2 * n - 1 is the last element.
    Tensor *t = Make(TENSOR_FLOAT, { 2, n });
    int low[] = { 0, 0 }, high[] = { 1, n - 1 };
    Tensor *u = Make(TENSOR_INT, { n, 2 });
    // Filling u with 2.0 makes the tensor comparison below equivalent to the scalar one against
    // 2.0, so both must give the same answer.
    Fill(u, std::vector<double>(2 * n, 2.0));
    int ulow[] = { 0, 0 }, uhigh[] = { n - 1, 1 };
    // -1 stands for no failing element, the one case where the result must be 1.
    for (int bad : { -1, 0, 5, 63, 64, 127, 128, 191, 199, n + 17, 2 * n - 1 }) {
        std::vector<double> v(2 * n, 1.0);
        if (bad >= 0) {
            // 3.0 fails "< 2.0" while the 1.0 in every other place passes, so this single element
            // decides the result.
            v[bad] = 3.0;
        }
        Fill(t, v);
        ASSERT_EQ(OstrelCmpScalar(interp, t, low, high, '<', 2.0), TCL_OK);
        EXPECT_EQ(Result(), bad < 0 ? "1" : "0") << bad;
        // A 2 x n section against an n x 2 one fails the shape check; compare flat views.
        int vlow[] = { 0 }, vhigh[] = { 2 * n - 1 };
        // A copy of the record that shares u's data block. Only the copy's order and extent are
        // changed, so the tensor itself keeps its shape, and the copy must not be freed.
        Tensor flat = *u;
        flat.order = 1;
        flat.dims[0] = 2 * n;
        Tensor flatT = *t;
        flatT.order = 1;
        flatT.dims[0] = 2 * n;
        ASSERT_EQ(OstrelCmpTensor(interp, &flatT, vlow, vhigh, '<', &flat, vlow, vhigh), TCL_OK);
        EXPECT_EQ(Result(), bad < 0 ? "1" : "0") << bad;
        // Both sections hold 406 elements, but 2 x 203 against 203 x 2 is still refused: the
        // extents must agree index by index, not just in total.
        EXPECT_EQ(OstrelCmpTensor(interp, t, low, high, '<', u, ulow, uhigh), TCL_ERROR);
    }
}

TEST_F(CompareTest, SectionShapesMustAgree)
{
    Tensor *a = Make(TENSOR_DOUBLE, { 3, 4 });
    Tensor *b = Make(TENSOR_BYTE, { 4, 3 });
    int alow[] = { 0, 0 }, ahigh[] = { 2, 3 };
    int blow[] = { 0, 0 }, bhigh[] = { 3, 2 };
    // Both sections hold 12 elements; the message names the first index whose extents differ.
    EXPECT_EQ(OstrelCmpTensor(interp, a, alow, ahigh, '=', b, blow, bhigh), TCL_ERROR);
    EXPECT_EQ(Result(),
              "dimension of index 0 of tensor section (=3) is not equal to corresponding "
              "dimension of tensor section being compared to (=4)");
    // Row 1, columns 0 to 2. The fixed row index is dropped, leaving a section of order 1, hence
    // the order message rather than a dimension message.
    int rowLow[] = { 1, 0 }, rowHigh[] = { 1, 2 };
    int comps[] = { 0 };
    EXPECT_EQ(OstrelListIndicesTensor(interp, a, alow, ahigh, comps, 1, '=', b, rowLow, rowHigh),
              TCL_ERROR);
    EXPECT_EQ(Result(),
              "tensor section order (2) does not match order of tensor being compared "
              "to (1)");
    // Only one side empty: the dimension message names the extent 0.
    int emptyLow[] = { 1, 2 }, emptyHigh[] = { 0, 2 };
    // A low bound above the high bound makes an empty section. Column 2 is fixed and dropped, so
    // a's section counts as order 1 with extent 0, and it is compared with the row of 3.
    EXPECT_EQ(OstrelCmpTensor(interp, a, emptyLow, emptyHigh, '=', b, rowLow, rowHigh), TCL_ERROR);
    EXPECT_EQ(Result(),
              "dimension of index 0 of tensor section (=0) is not equal to corresponding "
              "dimension of tensor section being compared to (=3)");
    // Both empty: true, and an empty list.
    EXPECT_EQ(OstrelCmpTensor(interp, a, emptyLow, emptyHigh, '<', b, emptyLow, emptyHigh), TCL_OK);
    // With no elements there is none that fails, so the comparison holds.
    EXPECT_EQ(Result(), "1");
    EXPECT_EQ(OstrelListIndicesTensor(
                interp, a, emptyLow, emptyHigh, comps, 1, '<', b, emptyLow, emptyHigh),
              TCL_OK);
    EXPECT_EQ(Result(), "");
}

TEST_F(CompareTest, UnknownCodeNeverHolds)
{
    Tensor *t = Make(TENSOR_INT, { 3 });
    int low[] = { 0 }, high[] = { 2 };
    int comps[] = { 0 };
    // An unknown code is not reported as an error: the call returns TCL_OK, the comparison gives 0
    // and the search gives an empty list.
    EXPECT_EQ(OstrelCmpScalar(interp, t, low, high, 'x', 0.0), TCL_OK);
    EXPECT_EQ(Result(), "0");
    EXPECT_EQ(OstrelListIndicesScalar(interp, t, low, high, comps, 1, 'x', 0.0), TCL_OK);
    EXPECT_EQ(Result(), "");
}

// ---------------------------------------------------------------------------------------------
// Index searches.

TEST_F(CompareTest, SearchesMatchAnElementWalk)
{
    // The loop counts through the type constants, so it covers just the types numbered from
    // TENSOR_DOUBLE to TENSOR_UNSIGNED.
    for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
        Tensor *t = Random(type, { 3, 4, 2, 5 });
        for (int trial = 0; trial < 40; trial++) {
            int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
            RandomSection(rng_, t, low, high);
            std::vector<int> comps;
            // Draws 0 to 4 components, each from 0 to 3, so the list may be empty, out of order or
            // contain the same component twice.
            for (int c = 0, n = static_cast<int>(rng_() % 5); c < n; c++) {
                comps.push_back(static_cast<int>(rng_() % 4));
            }
            int op = kCodes[rng_() % 6];
            // Values from -1 to 5 lie inside the -2 to 6 range used by Random, so equalities can
            // occur and the ordered comparisons can go either way.
            double value = static_cast<double>(static_cast<int>(rng_() % 7) - 1);
            ASSERT_EQ(
              OstrelListIndicesScalar(
                interp, t, low, high, comps.data(), static_cast<int>(comps.size()), op, value),
              TCL_OK)
              << Result();
            EXPECT_EQ(Result(), ReferenceList(t, low, high, comps, op, value))
              << "type " << type << " trial " << trial;
        }
    }
}

TEST_F(CompareTest, PairedSearchesMatchAnElementWalk)
{
    // Every pair of types; the second tensor's section is a transposed layout of the same
    // reduced shape, so the two walks step through different runs.
    for (int ta = TENSOR_DOUBLE; ta <= TENSOR_UNSIGNED; ta++) {
        for (int tb = TENSOR_DOUBLE; tb <= TENSOR_UNSIGNED; tb++) {
            Tensor *a = Random(ta, { 4, 6 });
            Tensor *b = Random(tb, { 2, 4, 1, 6 });
            // Rows 0 to 3 and columns 1 to 5 of a, a 4 x 5 section. The bounds of b fix its first
            // and third indices, and what remains is also 4 x 5.
            int alow[] = { 0, 1 }, ahigh[] = { 3, 5 };
            int blow[] = { 1, 0, 0, 0 }, bhigh[] = { 1, 3, 0, 4 };
            int op = kCodes[(ta * 6 + tb) % 6];
            // Reversed components show that the list follows the requested order: a match at row
            // 2, column 3 is written "{3 2}".
            std::vector<int> comps = { 1, 0 };
            ASSERT_EQ(
              OstrelListIndicesTensor(interp, a, alow, ahigh, comps.data(), 2, op, b, blow, bhigh),
              TCL_OK)
              << Result();
            // Saved now because the later calls on the same interpreter replace the result.
            std::string got = Result();

            Tcl_DString ds;
            Tcl_DStringInit(&ds);
            int ia[MAX_TENSOR_ORDER], ib[MAX_TENSOR_ORDER];
            std::copy(alow, alow + 2, ia);
            std::copy(blow, blow + 4, ib);
            bool all = true;
            ScratchMask scratch;
            Tensor *mask = &scratch.t;
            std::vector<double> expectedMask;
            // One walk gathers the expected answers for three functions: the index list, the
            // single all-hold flag, and the mask in row order.
            do {
                bool holds = Relation(op, ElemAt(a, ia), ElemAt(b, ib));
                all = all && holds;
                expectedMask.push_back(holds);
                if (holds) {
                    AppendIndex(&ds, ia, comps);
                }
                // Steps b in time with a. The return value can be ignored because both sections
                // have 20 elements and the walk over a ends the loop.
                Ostrel_NextIndex(4, blow, bhigh, ib);
            } while (Ostrel_NextIndex(2, alow, ahigh, ia));
            EXPECT_EQ(got, Tcl_DStringValue(&ds)) << ta << " " << tb;
            Tcl_DStringFree(&ds);

            ASSERT_EQ(OstrelCmpTensor(interp, a, alow, ahigh, op, b, blow, bhigh), TCL_OK);
            EXPECT_EQ(Result(), all ? "1" : "0");
            ASSERT_EQ(OstrelBoolTensor(interp, a, alow, ahigh, b, blow, bhigh, op, mask), TCL_OK);
            EXPECT_EQ(mask->type, TENSOR_BYTE);
            ASSERT_EQ(mask->order, 2);
            // The mask takes the reduced shape of the sections, 4 x 5, and not the shape of either
            // whole tensor.
            EXPECT_EQ(mask->dims[0], 4);
            EXPECT_EQ(mask->dims[1], 5);
            EXPECT_EQ(Values(mask), expectedMask) << ta << " " << tb;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Counts and histograms.

TEST_F(CompareTest, CountsMatchAnElementWalk)
{
    for (int ta = TENSOR_DOUBLE; ta <= TENSOR_UNSIGNED; ta++) {
        Tensor *a = Random(ta, { 3, 4, 2, 5 });
        // Plants one NaN, so that a section containing it must count that element for '!' and for
        // no other code.
        if (ta <= TENSOR_FLOAT) {
            int at[] = { 1, 2, 0, 3 };
            Ostrel_SetElemValue(Ostrel_GetElemPtr(a, at), ta, kNaN);
        }
        for (int trial = 0; trial < 30; trial++) {
            int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
            RandomSection(rng_, a, low, high);
            int op = kCodes[rng_() % 6];
            double value = static_cast<double>(static_cast<int>(rng_() % 7) - 1);
            int64_t want = 0;
            int index[MAX_TENSOR_ORDER];
            std::copy(low, low + a->order, index);
            do {
                // The bool adds 1 or 0, so the sum is the number of elements for which the
                // comparison holds.
                want += Relation(op, ElemAt(a, index), value);
            } while (Ostrel_NextIndex(a->order, low, high, index));
            ASSERT_EQ(OstrelCountScalar(interp, a, low, high, op, value), TCL_OK);
            EXPECT_EQ(Result(), std::to_string(want)) << ta << " trial " << trial;
        }
        // Against every type, through a section of another layout with the same reduced shape.
        for (int tb = TENSOR_DOUBLE; tb <= TENSOR_UNSIGNED; tb++) {
            Tensor *b = Random(tb, { 2, 4, 1, 6 });
            // Both sections reduce to 3 x 5, though different indices are fixed in each. The
            // second index of a is held at 1, so the NaN planted at {1, 2, 0, 3} is outside this
            // section.
            int alow[] = { 0, 1, 1, 0 }, ahigh[] = { 2, 1, 1, 4 };
            int blow[] = { 1, 1, 0, 1 }, bhigh[] = { 1, 3, 0, 5 };
            for (int op : kCodes) {
                int64_t want = 0;
                int ia[MAX_TENSOR_ORDER], ib[MAX_TENSOR_ORDER];
                std::copy(alow, alow + 4, ia);
                std::copy(blow, blow + 4, ib);
                do {
                    want += Relation(op, ElemAt(a, ia), ElemAt(b, ib));
                    // Must run once per element of a, or the pairs drift apart; the walk over a
                    // decides when to stop.
                    Ostrel_NextIndex(4, blow, bhigh, ib);
                } while (Ostrel_NextIndex(4, alow, ahigh, ia));
                ASSERT_EQ(OstrelCountTensor(interp, a, alow, ahigh, op, b, blow, bhigh), TCL_OK)
                  << Result();
                EXPECT_EQ(Result(), std::to_string(want)) << ta << " " << tb << " " << char(op);
            }
        }
    }
    // An unknown code never holds; shapes that differ give the comparison's message.
    Tensor *t = Make(TENSOR_INT, { 3 });
    Tensor *u = Make(TENSOR_INT, { 4 });
    int low[] = { 0 }, high[] = { 2 }, uhigh[] = { 3 };
    EXPECT_EQ(OstrelCountScalar(interp, t, low, high, 'x', 0.0), TCL_OK);
    EXPECT_EQ(Result(), "0");
    // Unlike an unknown code, a shape mismatch is an error, here an extent of 3 against one of 4.
    EXPECT_EQ(OstrelCountTensor(interp, t, low, high, '=', u, low, uhigh), TCL_ERROR);
    EXPECT_EQ(Result(),
              "dimension of index 0 of tensor section (=3) is not equal to corresponding "
              "dimension of tensor section being compared to (=4)");
}

TEST_F(CompareTest, HistogramsMatchAnElementWalk)
{
    for (int type : { TENSOR_BYTE, TENSOR_SHORT }) {
        // One bin for each value the type can hold, so a value serves directly as its bin number.
        const int values = type == TENSOR_BYTE ? 256 : 65536;
        Tensor *t = Make(type, { 3, 5000, 2 });
        std::vector<double> v(Ostrel_NElements(t));
        for (double &x : v) {
            // Draws over the full range of the type, so the highest bins are exercised as well as
            // the low ones.
            x = static_cast<double>(rng_() % static_cast<unsigned>(values));
        }
        Fill(t, v);
        // In order: the whole tensor; two planes with the last index fixed at 1, so neighbouring
        // elements of the section are not adjacent in the tensor; a single column of 4305
        // elements; and a small section of 6 elements.
        int sections[][2][3] = { { { 0, 0, 0 }, { 2, 4999, 1 } },
                                 { { 1, 0, 1 }, { 2, 4999, 1 } },
                                 { { 2, 17, 0 }, { 2, 4321, 0 } },
                                 { { 0, 3, 0 }, { 2, 3, 1 } } };
        for (auto &section : sections) {
            int *low = section[0], *high = section[1];
            std::vector<int64_t> counts(values);
            int index[MAX_TENSOR_ORDER];
            std::copy(low, low + 3, index);
            do {
                counts[static_cast<size_t>(ElemAt(t, index))]++;
            } while (Ostrel_NextIndex(3, low, high, index));
            std::string want;
            for (int64_t c : counts) {
                // Joins the counts with single spaces and no leading one. Empty bins are written
                // as 0, so the result has 256 or 65536 numbers whatever the section holds.
                want += (want.empty() ? "" : " ") + std::to_string(c);
            }
            ASSERT_EQ(OstrelHistogram(interp, t, low, high), TCL_OK);
            EXPECT_EQ(Result(), want) << type << " from " << low[1] << " to " << high[1];
        }
    }
    // Types without a histogram, with the name each must have in the error message.
    const std::pair<int, const char *> refused[] = {
        { TENSOR_DOUBLE, "double" },
        { TENSOR_FLOAT, "float" },
        { TENSOR_INT, "int" },
        { TENSOR_UNSIGNED, "unsigned" },
    };
    for (auto [type, name] : refused) {
        Tensor *t = Make(type, { 2 });
        int low[] = { 0 }, high[] = { 1 };
        EXPECT_EQ(OstrelHistogram(interp, t, low, high), TCL_ERROR);
        EXPECT_EQ(Result(),
                  std::string("histogram takes a byte or short tensor, not a tensor of type \"") +
                    name + "\"");
    }
}

TEST_F(CompareTest, ComponentsAreCheckedAfterTheEmptyTest)
{
    Tensor *t = Make(TENSOR_DOUBLE, { 2, 3 });
    int low[] = { 0, 0 }, high[] = { 1, 2 };
    // An order 2 tensor has components 0 and 1, so 2 is the first number out of range.
    int bad[] = { 0, 2 };
    EXPECT_EQ(OstrelListIndicesScalar(interp, t, low, high, bad, 2, '=', 0.0), TCL_ERROR);
    EXPECT_EQ(Result(), "tensor index component number out of range");
    Tensor *e = Make(TENSOR_DOUBLE, { 2, 0 });
    // A high bound of -1 gives the second index extent 0. The same bad component list is accepted
    // here because an empty section returns before the components are looked at.
    int elow[] = { 0, 0 }, ehigh[] = { 1, -1 };
    EXPECT_EQ(OstrelListIndicesScalar(interp, e, elow, ehigh, bad, 2, '=', 0.0), TCL_OK);
    EXPECT_EQ(Result(), "");
}

// ---------------------------------------------------------------------------------------------
// Min/max.

TEST_F(CompareTest, MinMaxMatchesAnElementWalk)
{
    for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
        Tensor *t = Random(type, { 3, 4, 2, 5 });
        for (int trial = 0; trial < 30; trial++) {
            int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
            RandomSection(rng_, t, low, high);
            int index[MAX_TENSOR_ORDER], minAt[MAX_TENSOR_ORDER], maxAt[MAX_TENSOR_ORDER];
            std::copy(low, low + 4, index);
            std::copy(low, low + 4, minAt);
            std::copy(low, low + 4, maxAt);
            // Both extremes start from the first element of the section, so the walk needs at
            // least one.
            double lo = ElemAt(t, low), hi = lo;
            do {
                double v = ElemAt(t, index);
                // Strict comparisons keep the first of several equal extremes in walk order.
                // Random repeats its values often, so this tie rule is really tested.
                if (v > hi) {
                    hi = v;
                    std::copy(index, index + 4, maxAt);
                }
                if (v < lo) {
                    lo = v;
                    std::copy(index, index + 4, minAt);
                }
            } while (Ostrel_NextIndex(4, low, high, index));
            auto sub = [](const int *i) {
                return "{" + std::to_string(i[0]) + " " + std::to_string(i[1]) + " " +
                       std::to_string(i[2]) + " " + std::to_string(i[3]) + "}";
            };
            // A last argument of 1 asks for the positions of the minimum and then the maximum; 0
            // asks for their values.
            ASSERT_EQ(OstrelMinMax(interp, t, low, high, 1), TCL_OK);
            EXPECT_EQ(Result(), sub(minAt) + " " + sub(maxAt)) << type << " " << trial;
            ASSERT_EQ(OstrelMinMax(interp, t, low, high, 0), TCL_OK);
            // The expected text is built from Tcl double objects so that the numbers are formatted
            // by Tcl itself, for example -2 as "-2.0".
            Tcl_Obj *expected = Tcl_NewObj();
            Tcl_ListObjAppendElement(nullptr, expected, Tcl_NewDoubleObj(lo));
            Tcl_ListObjAppendElement(nullptr, expected, Tcl_NewDoubleObj(hi));
            EXPECT_EQ(Result(), Tcl_GetString(expected));
            // The new object was never given a reference, so this one decrement frees it.
            Tcl_DecrRefCount(expected);
        }
    }
}

TEST_F(CompareTest, MinMaxEdgeCases)
{
    Tensor *v = Make(TENSOR_DOUBLE, { 5 });
    int low[] = { 0 }, high[] = { 4 };
    Fill(v, { 3, 1, 4, 1, 5 });
    OstrelMinMax(interp, v, low, high, 1);
    // The minimum 1 occurs at 1 and 3, and the first position is reported.
    EXPECT_EQ(Result(), "{1} {4}");
    // A NaN in first place becomes the starting minimum and maximum. No later element compares
    // below or above it, so both positions stay at 0.
    Fill(v, { kNaN, 1, 4, 1, 5 });
    OstrelMinMax(interp, v, low, high, 1);
    EXPECT_EQ(Result(), "{0} {0}");
    // A NaN after the first element loses both comparisons and is passed over, leaving -5 at 4 and
    // 4 at 2.
    Fill(v, { 2, kNaN, 4, kNaN, -5 });
    OstrelMinMax(interp, v, low, high, 1);
    EXPECT_EQ(Result(), "{4} {2}");

    Tensor *s = Make(TENSOR_INT, {});
    Fill(s, { -7 });
    // An order 0 tensor has no indices, so null bounds are accepted and each position is an empty
    // list.
    OstrelMinMax(interp, s, nullptr, nullptr, 1);
    EXPECT_EQ(Result(), "{} {}");
    OstrelMinMax(interp, s, nullptr, nullptr, 0);
    // Values come back as doubles even for an int tensor.
    EXPECT_EQ(Result(), "-7.0 -7.0");

    Tensor *m = Make(TENSOR_DOUBLE, { 3, 2 });
    int elow[] = { 2, 1 }, ehigh[] = { 1, 1 };
    OstrelMinMax(interp, m, elow, ehigh, 0);
    // An empty section is reported with a minimum of 1.0 above a maximum of 0.0, which no real
    // section can give. The position form uses -1 for every index instead.
    EXPECT_EQ(Result(), "1.0 0.0");
    OstrelMinMax(interp, m, elow, ehigh, 1);
    EXPECT_EQ(Result(), "{-1 -1} {-1 -1}");
}

// ---------------------------------------------------------------------------------------------
// Masks.

TEST_F(CompareTest, MaskShapes)
{
    Tensor *m = Make(TENSOR_SHORT, { 3, 4 });
    // Each element equals 4 * row + column, so the expected masks for ">= 6" can be worked out by
    // hand: row 1 holds 4 5 6 7 and gives 0 0 1 1, and column 2 holds 2 6 10 and gives 0 1 1.
    Fill(m, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 });
    struct Case
    {
        std::vector<int> low, high;
        int order;
        std::vector<double> mask;
    };
    const Case cases[] = {
        { { 1, 0 }, { 1, 3 }, 1, { 0, 0, 1, 1 } }, // a row: a vector of 4
        { { 0, 2 }, { 2, 2 }, 1, { 0, 1, 1 } },    // a column
        { { 2, 1 }, { 2, 1 }, 0, { 1 } },          // one element: order 0
        { { 1, 2 }, { 0, 3 }, 1, {} },             // empty: order 1, extent 0, no block
    };
    for (const Case &c : cases) {
        // A new record for each case, so the null data check for the empty section cannot see a
        // block left by an earlier one.
        ScratchMask mask;
        int low[2] = { c.low[0], c.low[1] }, high[2] = { c.high[0], c.high[1] };
        ASSERT_EQ(OstrelBoolScalar(interp, m, low, high, 'g', 6.0, &mask.t), TCL_OK);
        EXPECT_EQ(mask.t.type, TENSOR_BYTE);
        EXPECT_EQ(mask.t.order, c.order);
        EXPECT_EQ(Values(&mask.t), c.mask);
        if (c.mask.empty()) {
            EXPECT_EQ(mask.t.dims[0], 0);
            EXPECT_EQ(mask.t.data, nullptr);
        }
    }
}

TEST_F(CompareTest, MaskOfMismatchedSectionsHoldsNoBlock)
{
    Tensor *a = Make(TENSOR_DOUBLE, { 2, 3 });
    Tensor *b = Make(TENSOR_DOUBLE, { 3, 2 });
    int alow[] = { 0, 0 }, ahigh[] = { 1, 2 }, blow[] = { 0, 0 }, bhigh[] = { 2, 1 };
    ScratchMask mask;
    // Both sections have 6 elements but different shapes. The mask call has its own message for
    // this, unlike the comparison and count calls.
    EXPECT_EQ(OstrelBoolTensor(interp, a, alow, ahigh, b, blow, bhigh, '<', &mask.t), TCL_ERROR);
    EXPECT_EQ(Result(), "Tensors in \"boolean\" comparison must be the same size");
    EXPECT_EQ(mask.t.data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Export to arrays.

TEST_F(CompareTest, PutIntoArrayConditionsAndOffsets)
{
    Tensor *t = Make(TENSOR_UNSIGNED, { 2, 2 });
    // In row order: (0,0) is the largest 32-bit unsigned value, (0,1) is 5, (1,0) is 6, and (1,1)
    // is set from a NaN.
    Fill(t, { 4294967295.0, 5, 6, kNaN });
    int low[] = { 0, 0 }, high[] = { 1, 1 };
    int offsets[] = { 1, -3 };
    Tcl_Obj *name = Tcl_NewStringObj("arr", -1);
    // The name is passed to several calls, so the test holds its own reference until the end.
    Tcl_IncrRefCount(name);
    // Condition 3 keeps elements greater than 5. Offsets are added to the indices to form the
    // array key: (0,0) becomes "1,-3" and (1,0) becomes "2,-3".
    OstrelPutIntoArray(interp, t, low, high, name, 3, 5.0, offsets);
    // Array order is unspecified in Tcl, so the key and value pairs are sorted by key before
    // comparing.
    EXPECT_EQ(Eval("lsort -stride 2 [array get arr]"), "1,-3 4294967295 2,-3 6");
    // The array must be gone before the next calls, or the existence check below would find the
    // old one.
    Eval("unset arr");
    // Conditions 7 and -1 match no element, and with nothing to store the array is not even
    // created.
    OstrelPutIntoArray(interp, t, low, high, name, 7, 5.0, offsets);
    OstrelPutIntoArray(interp, t, low, high, name, -1, 5.0, offsets);
    EXPECT_EQ(Eval("info exists arr"), "0");
    // Offsets near the int range give the exact sums.
    int big[] = { 2147483647, -2147483647 - 1 };
    OstrelPutIntoArray(interp, t, low, high, name, 1, 5.0, big);
    // Condition 1 keeps elements equal to 5, here only (0,1). Its key is 0 + 2147483647 and 1 +
    // (-2147483648) = -2147483647.
    EXPECT_EQ(Eval("array get arr"), "2147483647,-2147483647 5");
    Tcl_DecrRefCount(name);
}

// maps.cpp --
//
//	Element maps and the float and double arrays through the C API. The run kernels are checked
//	against a plain element walk with Ostrel_NextIndex over random sections of every element
//	type; registered functions, their NaN and infinite results, and the function table used from
//	several threads of the Thread package at once.

#include "fixture.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

// NaN is unequal to everything, itself included, so the checks below use std::isnan or compare
// bytes wherever a NaN can turn up.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Keeps no state, so the six threads of the last test can run it at the same time.
double
Twice(double x)
{
    return 2.0 * x;
}
double
Minus(double x)
{
    return -x;
}
double
AlwaysNaN(double)
{
    return kNaN;
}
double
AlwaysInf(double)
{
    return kInf;
}

// The element map applied by a plain walk: every element of the section, in storage order.
void
ReferenceMap(Tensor *t, const int *low, const int *high, const std::function<double(double)> &f)
{
    // The position of the walk, one entry per dimension; only the first t->order entries are set
    // and used.
    int index[MAX_TENSOR_ORDER];
    for (int k = 0; k < t->order; k++) {
        // A range with high below low, or a tensor without a block, holds no element. This has to
        // be settled first, because the do loop below maps one element before it asks for the next
        // index.
        if (high[k] < low[k] || !t->data) {
            return;
        }
        index[k] = low[k];
    }
    do {
        void *p = Ostrel_GetElemPtr(t, index);
        // Reads and writes go through the library's own element conversions, so the expected value
        // in a byte or int tensor is f's result as that type stores it, not the exact double.
        Ostrel_SetElemValue(p, t->type, f(Ostrel_GetElemValue(p, t->type)));
    } while (Ostrel_NextIndex(t->order, low, high, index));
}

// Bitwise equality, so NaN elements compare equal to NaN.
bool
SameBlocks(const Tensor *a, const Tensor *b)
{
    // The size is taken from a alone, so both tensors must have the same type and shape. The whole
    // block is compared, not just the section, so a kernel that writes outside its section is
    // caught as well.
    int n = Ostrel_NElements(a) * Ostrel_ElemSize(a->type);
    return std::memcmp(a->data, b->data, static_cast<size_t>(n)) == 0;
}

// Adds to the fixture a randomized comparison: two equal tensors are made, the operation under
// test changes one, the plain walk changes the other, and their blocks must then agree byte for
// byte.
class MapTest : public OstrelTest
{
  protected:
    // Runs op on random sections of random tensors of every type and compares each result with
    // ReferenceMap under f.
    void CheckAgainstWalk(const std::function<void(Tensor *, int *, int *)> &op,
                          const std::function<double(double)> &f)
    {
        // The fixed seed gives the same shapes, values and sections on each run, so a failure
        // reported by type and trial can be repeated.
        std::mt19937 rng(17);
        // The range goes below zero and above 255, so values that an unsigned or a narrow element
        // type can't hold are converted too.
        std::uniform_real_distribution<double> value(-20.0, 300.0);
        // Counts through the type constants as consecutive integers; a type numbered after
        // TENSOR_UNSIGNED would not be covered until this bound is moved.
        for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
            for (int trial = 0; trial < 40; trial++) {
                std::vector<int> dims;
                // One to four dimensions of one to six elements, so at most 6 * 6 * 6 * 6 = 1296
                // elements and never an empty tensor. Empty tensors have a test of their own
                // below.
                int order = 1 + static_cast<int>(rng() % 4);
                for (int k = 0; k < order; k++) {
                    dims.push_back(1 + static_cast<int>(rng() % 6));
                }
                Tensor *got = Make(type, dims);
                Tensor *want = Make(type, dims);
                std::vector<double> values(static_cast<size_t>(Ostrel_NElements(got)));
                for (double &v : values) {
                    v = value(rng);
                }
                // There is at least one element, so index 0 exists. The NaN is mapped only in
                // trials whose section includes the first element; in the others it must stay as
                // it was.
                values[0] = kNaN;
                Fill(got, values);
                Fill(want, values);
                int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
                RandomSection(rng, got, low, high);
                // The operation comes before the walk, an order that the OstrelSequ check relies
                // on to restart its counter.
                op(got, low, high);
                ReferenceMap(want, low, high, f);
                // A failed assertion here leaves only this helper, not the test that called it, so
                // the test's later checks still run.
                ASSERT_TRUE(SameBlocks(got, want)) << "type " << type << " trial " << trial;
            }
        }
    }
};

TEST_F(MapTest, KernelsMatchTheElementWalk)
{
    CheckAgainstWalk(
      [](Tensor *t, int *low, int *high) {
          // A null interpreter will do here, since a known function name leaves no message to
          // report. Negative elements give NaN, so the conversion of NaN to each integer type is
          // compared too.
          ASSERT_EQ(OstrelApplyFunc(nullptr, t, low, high, const_cast<char *>("sqrt")), TCL_OK);
      },
      [](double x) { return std::sqrt(x); });
    // A NaN fails both comparisons and comes through unchanged. The lower limit 3.5 is no integer,
    // so integer tensors also show how the limit itself is converted.
    CheckAgainstWalk([](Tensor *t, int *low, int *high) { OstrelSaturate(t, low, high, 3.5, 90); },
                     [](double x) { return x < 3.5 ? 3.5 : (x > 90 ? 90 : x); });
    // The entries include a negative, a fraction, one too large for 16 bits and one too large for
    // 32, so storing them tests the element conversion as well as the lookup.
    double table[] = { -1.5, 2.25, 70000.0, 1e10, 7.0 };
    CheckAgainstWalk([&](Tensor *t, int *low, int *high) { OstrelSubst(t, low, high, 5, table); },
                     [&](double x) {
                         // NaN must be taken out first: it would fail both range tests below and
                         // reach the cast to int, which is undefined for NaN.
                         if (std::isnan(x)) {
                             return x;
                         }
                         // The index is truncated and held to 0 ... 4: -3 gives entry 0 (-1.5),
                         // 2.9 gives entry 2 (70000) and 300 gives entry 4 (7).
                         return table[x < 0 ? 0 : (x >= 5 ? 4 : static_cast<int>(x))];
                     });
    // The operation runs before the walk, and restarts the walk's count.
    int counter = 0;
    CheckAgainstWalk(
      [&](Tensor *t, int *low, int *high) {
          OstrelSequ(t, low, high);
          // Without this the count would run on from the previous trial: after a section of 6
          // elements the next walk would expect 6, 7, 8 instead of 0, 1, 2.
          counter = 0;
      },
      [&](double) { return counter++; });
}

TEST_F(MapTest, RegisteredFunctionsJoinTheBuiltIns)
{
    // Registration takes no interpreter: the function table is shared by the whole process, and
    // what is put there outlasts the test.
    Ostrel_AddApplyFunc(const_cast<char *>("twice"), Twice);
    Ostrel_AddApplyFunc(const_cast<char *>("minus"), Minus);
    Tensor *t = Make(TENSOR_DOUBLE, { 3 });
    Fill(t, { 1, 4, 9 });
    int low[] = { 0 }, high[] = { 2 };
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("twice")), TCL_OK);
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("minus")), TCL_OK);
    EXPECT_EQ(Values(t), (std::vector<double>{ -2, -8, -18 }));
    // The elements are negative by now (1 became 2, then -2), so fabs has to come before sqrt, or
    // the results would be NaN.
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("fabs")), TCL_OK);
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("sqrt")), TCL_OK);
    EXPECT_EQ(Values(t), (std::vector<double>{ std::sqrt(2.0), std::sqrt(8.0), std::sqrt(18.0) }));

    // A name registered again, a built-in's too, takes the new function for good.
    Ostrel_AddApplyFunc(const_cast<char *>("minus"), Twice);
    // With both names rebound, 1 2 3 becomes 2 4 6 under "minus" and then -2 -4 -6 under "sin".
    Ostrel_AddApplyFunc(const_cast<char *>("sin"), Minus);
    Fill(t, { 1, 2, 3 });
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("minus")), TCL_OK);
    ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>("sin")), TCL_OK);
    EXPECT_EQ(Values(t), (std::vector<double>{ -2, -4, -6 }));
    EXPECT_EQ(Eval("ostrel::create A -initial {1 2}; A apply sin; A"), "-1.0 -2.0");
    // Puts the library's sine back, since later tests in the process share the table. The cast
    // picks the double overload of std::sin.
    Ostrel_AddApplyFunc(const_cast<char *>("sin"), static_cast<double (*)(double)>(std::sin));
}

TEST_F(MapTest, NaNAndInfiniteResultsStoreByTheElementConversion)
{
    Ostrel_AddApplyFunc(const_cast<char *>("nan"), AlwaysNaN);
    Ostrel_AddApplyFunc(const_cast<char *>("inf"), AlwaysInf);
    struct Case
    {
        int type;
        const char *func;
        // The value expected when the result is read back as a double; a NaN here asks for a NaN.
        double want;
    } cases[] = {
        { TENSOR_DOUBLE, "inf", kInf },       { TENSOR_FLOAT, "inf", kInf },
        { TENSOR_FLOAT, "nan", kNaN },        { TENSOR_INT, "nan", -2147483648.0 },
        { TENSOR_INT, "inf", -2147483648.0 }, { TENSOR_BYTE, "nan", 0 },
        { TENSOR_SHORT, "inf", 0 },           { TENSOR_UNSIGNED, "nan", 0 },
    };
    for (const Case &c : cases) {
        Tensor *t = Make(c.type, { 2 });
        Fill(t, { 1, 2 });
        // Only element 1 is mapped; element 0 must keep its 1.
        int low[] = { 1 }, high[] = { 1 };
        ASSERT_EQ(OstrelApplyFunc(interp, t, low, high, const_cast<char *>(c.func)), TCL_OK);
        std::vector<double> v = Values(t);
        EXPECT_EQ(v[0], 1) << c.type << c.func;
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(v[1])) << c.type << c.func;
        } else {
            EXPECT_EQ(v[1], c.want) << c.type << c.func;
        }
    }
}

TEST_F(MapTest, NothingToMapChangesNothing)
{
    Tensor *empty = Make(TENSOR_INT, { 2, 0 });
    Tensor *t = Make(TENSOR_INT, { 3 });
    Fill(t, { 5, -1, 9 });
    // In the second dimension high is -1 and low is 0, which is how a section without elements is
    // written.
    int low[] = { 0, 0 }, high[] = { 1, -1 };
    // An unknown name is no error when there is nothing to map; the same name fails below on a
    // tensor that has elements.
    EXPECT_EQ(OstrelApplyFunc(interp, empty, low, high, const_cast<char *>("nosuch")), TCL_OK);
    int tl[] = { 0 }, th[] = { 2 };
    ASSERT_EQ(OstrelApplyFunc(interp, t, tl, th, const_cast<char *>("nosuch")), TCL_ERROR);
    EXPECT_EQ(Result(), "unknown function \"nosuch\" in tensor apply");
    double one = 4;
    // A table of no entries leaves the elements alone. Had its one value been read in spite of the
    // count, a 4 would show up in t.
    OstrelSubst(t, tl, th, 0, &one);
    OstrelSaturate(empty, low, high, 0, 1);
    OstrelSequ(empty, low, high);
    EXPECT_EQ(Values(t), (std::vector<double>{ 5, -1, 9 }));
}

// A table that is a record over the target's own block (as a C caller may register one) is read
// as it was before the command, whatever the order of the writes.
TEST_F(MapTest, SubstituteReadsATableOverTheTargetsBlockAsItWas)
{
    ASSERT_EQ(Eval("ostrel::create P -initial {{2 0 1} {1 2 0}}"), "P");
    Tensor *p = Ostrel_Lookup(interp, "P");
    // A record built by hand, zeroed so that the fields not set below start out as zero.
    Tensor *row = reinterpret_cast<Tensor *>(ostrel::Alloc(sizeof(Tensor)));
    std::memset(row, 0, sizeof(Tensor));
    row->type = TENSOR_DOUBLE;
    row->order = 1;
    row->dims[0] = 3;
    // P is stored row by row as doubles, three to a row, so its second row begins at element 3.
    row->data = static_cast<double *>(p->data) + 3; // P's second row
    ASSERT_NE(Ostrel_Register(interp, row, "V"), nullptr);
    // Mapping P's second row overwrites the table itself. Read live, its entry 0 would already
    // have turned from 1 into 2 when the last element, 0, is looked up, and that element would
    // become 2 instead of 1.
    ASSERT_EQ(Eval("P substitute V"), "");
    // The table {1 2 0}: 0 gives 1, 1 gives 2, 2 gives 0.
    EXPECT_EQ(Values(p), (std::vector<double>{ 0, 1, 2, 2, 0, 1 }));
    // Detached before the interpreter is torn down with its tensors: this pointer leads into the
    // middle of P's block, and the record must not release it.
    row->data = nullptr; // the block is P's
}

// ---------------------------------------------------------------------------------------------
// Float and double arrays.

TEST_F(MapTest, ArraysAreLentOrConverted)
{
    ASSERT_EQ(Eval("ostrel::create F -type float -initial {0.1 2}; "
                   "ostrel::create D -initial {0.1 -3}; "
                   "ostrel::create U -type unsigned -initial {-1 7}; "
                   "ostrel::create E -type int -size {0}"),
              "E");
    Tensor *f = Ostrel_Lookup(interp, "F");
    float *fa = nullptr;
    double *da = nullptr;
    // Both start at -1, which no successful call leaves, so an output that was not set is noticed.
    int count = -1, mustFree = -1;

    // The element type matches, so the caller is lent the tensor's own block: mustFree is 0, and a
    // write through the pointer changes F.
    ASSERT_EQ(Ostrel_GetFloatArray(interp, "F", &fa, &count, &mustFree), TCL_OK);
    EXPECT_EQ(fa, f->data);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(mustFree, 0);
    fa[1] = 5;
    EXPECT_EQ(Eval("F section {1}"), "5.0");

    // Another element type calls for a converted copy, which the caller owns and releases with
    // ostrel::Free when mustFree is 1.
    ASSERT_EQ(Ostrel_GetDoubleArray(interp, "F", &da, &count, &mustFree), TCL_OK);
    EXPECT_EQ(mustFree, 1);
    // The float nearest to 0.1 is widened, so the copy holds that float's value and not the double
    // 0.1.
    EXPECT_EQ(da[0], static_cast<double>(0.1f));
    ostrel::Free(da);

    ASSERT_EQ(Ostrel_GetFloatArray(interp, "D", &fa, &count, &mustFree), TCL_OK);
    EXPECT_EQ(mustFree, 1);
    EXPECT_EQ(fa[0], 0.1f);
    EXPECT_EQ(fa[1], -3.0f);
    ostrel::Free(fa);

    ASSERT_EQ(Ostrel_GetDoubleArray(interp, "U", &da, &count, &mustFree), TCL_OK);
    // The -1 was stored as unsigned and wrapped to 2^32 - 1.
    EXPECT_EQ(da[0], 4294967295.0);
    ostrel::Free(da);

    ASSERT_EQ(Ostrel_GetDoubleArray(interp, "E", &da, &count, &mustFree), TCL_OK);
    EXPECT_EQ(count, 0);
    // Even with no elements the converted array is the caller's to free, so callers must go by
    // mustFree and not by count.
    EXPECT_EQ(mustFree, 1);
    ostrel::Free(da);
}

TEST_F(MapTest, ArraysFromLists)
{
    float *fa = nullptr;
    double *da = nullptr;
    int count = -1, mustFree = -1;
    // The text names no tensor, so it is read as a list, and the array is always a new one to
    // free.
    ASSERT_EQ(Ostrel_GetFloatArray(interp, "1 2.5 -3", &fa, &count, &mustFree), TCL_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(mustFree, 1);
    EXPECT_EQ(std::vector<float>(fa, fa + 3), (std::vector<float>{ 1, 2.5f, -3 }));
    ostrel::Free(fa);

    ASSERT_EQ(Ostrel_GetDoubleArray(interp, "", &da, &count, &mustFree), TCL_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mustFree, 1);
    ostrel::Free(da);

    // Failures leave nothing to free.
    struct Case
    {
        // Either the text of a list or the name of a tensor.
        const char *value;
        const char *message;
        const char *explanation;
    } cases[] = {
        { "1 x 3",
          "expected floating-point number but got \"x\"",
          "item 1 of the list is \"x\", which is no number" },
        { "{1 2", "unmatched open brace in list", "the value names no tensor and is no list" },
        { "M",
          "array must be order 1 tensor",
          "\"M\" is a tensor of shape 2 × 2; an array is an order-1 tensor or a list of numbers" },
    };
    // The line after the message in -errorinfo, without its indent and parentheses.
    auto explained = [this]() {
        std::string text = ReturnOption(interp, "-errorinfo");
        // The searched text is six characters long (a newline, four spaces and the parenthesis),
        // which is the 6 added and subtracted below.
        size_t open = text.find("\n    (");
        size_t close = text.find(")\n", open);
        // When the explanation ends the text no newline follows its parenthesis, so the last one
        // is taken instead.
        close = close == std::string::npos ? text.rfind(')') : close;
        // Without an explanation the whole text is returned, so that the failed comparison prints
        // it.
        return open == std::string::npos ? text : text.substr(open + 6, close - open - 6);
    };
    // Must exist before the loop: the last case names it, and without it "M" would be read as a
    // list.
    ASSERT_EQ(Eval("ostrel::create M -size {2 2}"), "M");
    for (const Case &c : cases) {
        // Each call stands for a command of its own, which begins with a fresh result.
        mustFree = -1;
        Tcl_ResetResult(interp);
        EXPECT_EQ(Ostrel_GetDoubleArray(interp, c.value, &da, &count, &mustFree), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(explained(), c.explanation);
        // A caller frees only when told 1, so after a failure any other value will do.
        EXPECT_NE(mustFree, 1) << c.value;
        Tcl_ResetResult(interp);
        EXPECT_EQ(Ostrel_GetFloatArray(interp, c.value, &fa, &count, &mustFree), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(explained(), c.explanation);
        EXPECT_NE(mustFree, 1) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// The function table from several threads.

// mapreg name: registers Twice under the name.
int
RegisterCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "name");
        return TCL_ERROR;
    }
    // The name goes into the process-wide table, so other threads' interpreters can apply it too,
    // although the command exists only where Mapreg was loaded.
    Ostrel_AddApplyFunc(Tcl_GetString(objv[1]), Twice);
    return TCL_OK;
}

// Has the name and signature that Tcl's load command expects of the package Mapreg.
int
Mapreg_Init(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "mapreg", RegisterCmd, nullptr, nullptr);
    return TCL_OK;
}

TEST_F(MapTest, ThreadsRegisterAndApplyAtOnce)
{
    // Sets up Tcl's script library, which package require needs to find the Thread package.
    ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Result();
    // Eval reports a failure as text beginning with "error"; searching back from position 0
    // matches only at the very start.
    ASSERT_EQ(Eval("package require Thread").rfind("error", 0), std::string::npos)
      << "the Thread package (tcl-thread) is needed";
    // Makes the package known without loading it into an interpreter; each thread's "load {}
    // Mapreg" then runs Mapreg_Init in its own.
    Tcl_StaticPackage(nullptr, "Mapreg", Mapreg_Init, nullptr);
    // The threads' interpreters can't see this variable, so the script pastes its value, and each
    // thread's number, into the thread's body.
    Tcl_SetVar(interp, "lib", OSTREL_LIBRARY, TCL_GLOBAL_ONLY);
    // Each thread registers names of its own and one shared name, all starting together, and
    // applies them with a built-in; then checks that every name it registered is still there.
    // A bad result or an error is counted.
    std::string script = R"(
        tsv::set maps bad 0
        tsv::set maps done 0
        tsv::set maps ready 0
        set ids {}
        for {set i 0} {$i < 6} {incr i} {
            lappend ids [thread::create -joinable [string map [list @LIB@ $lib @I@ $i] {
                load @LIB@ Ostrel
                load {} Mapreg
                ostrel::create A -size {1}
                set bad 0
                tsv::incr maps ready
                while {[tsv::get maps ready] < 6} {}
                for {set j 0} {$j < 2000} {incr j} {
                    if {[catch {
                        mapreg f@I@_$j
                        mapreg shared
                        A = scalar 2
                        A apply f@I@_$j
                        A apply shared
                        A apply sqrt
                        if {[A] != sqrt(8.0)} {incr bad}
                    }]} {incr bad}
                }
                for {set j 0} {$j < 2000} {incr j} {
                    if {[catch {A apply f@I@_$j}]} {incr bad}
                }
                tsv::incr maps bad $bad
                tsv::incr maps done
            }]]
        }
        foreach id $ids {thread::join $id}
        list [tsv::get maps bad] [tsv::get maps done]
    )";
    // Each round takes 2 to 4, 8 and then sqrt(8). The second number counts the threads that
    // reached their end: one that stopped early would add nothing to the bad results, but would
    // leave this below 6.
    EXPECT_EQ(Eval(script), "0 6");
}

} // namespace

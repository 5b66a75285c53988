// basics_test.cpp --
//
//	The tensor core through the C API: element conversions, blocks, the odometer, sections,
//	dimension lists, the registry, and section copy and arithmetic.

#include "fixture.hpp"
#include "ostrelCmdTable.hpp"

#include <cmath>
#include <limits>

// C linkage keeps these two names unmangled, so they resolve to functions defined in a C source
// that includes the public header.
extern "C" int OstrelHeaderIsC(void);
extern "C" int OstrelHeaderExports(void);

TEST(Header, IsValidC)
{
    // The value matters less than reaching it: the call links only if the header compiled as plain
    // C.
    EXPECT_EQ(OstrelHeaderIsC(), 1);
    EXPECT_EQ(OstrelHeaderExports(), 58); // every exported function, linked from C
}

TEST(Header, RecordLayout)
{
    // Code compiled against the header reads the fields at fixed offsets, so moving or resizing
    // one breaks it without a link error.
    EXPECT_EQ(offsetof(Tensor, type), 0u);
    EXPECT_EQ(offsetof(Tensor, order), 4u);
    EXPECT_EQ(offsetof(Tensor, dims), 8u);
    // Sixteen 4-byte dimensions after offset 8 end at 72, a multiple of 8, so an 8-byte pointer
    // follows with no padding.
    EXPECT_EQ(offsetof(Tensor, data), 8u + 16 * 4);
}

// One store and read-back: `in` is stored as an element of `type`, and `out` is the double that
// reading that element must give.
struct Conversion
{
    int type;
    double in;
    double out;
};

TEST(Elements, SizesAndAnInvalidTypeAborts)
{
    // Indexed by type code, so the entries must stay in the order of the codes. A new type needs
    // an entry here, or the loop below reads past the end.
    const int sizes[] = { 8, 4, 4, 1, 2, 4 };
    for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
        EXPECT_EQ(Ostrel_ElemSize(type), sizes[type]);
    }
    // A death test runs the call in a child process and matches its error output, so the abort
    // does not end the test program. Codes 6 and -1 lie just outside the valid range on either
    // side.
    EXPECT_DEATH(Ostrel_ElemSize(6), "Invalid tensor type 6");
    EXPECT_DEATH(Ostrel_ElemSize(-1), "Invalid tensor type -1");
}

TEST(Elements, ConversionsOnStore)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values are first cut toward zero. An int that does not fit, or a NaN, becomes -2147483648.
    // The unsigned types keep the low bits: 300.7 becomes 300, then 300 - 256 = 44 in a byte, and
    // -1.5 becomes -1, then 255. Huge values and NaN give 0 in the unsigned cases listed.
    const Conversion cases[] = {
        { TENSOR_INT, 2.9, 2 },
        { TENSOR_INT, -2.9, -2 },
        { TENSOR_INT, -1.0, -1 },
        { TENSOR_INT, nan, -2147483648.0 },
        { TENSOR_INT, 2147483648.0, -2147483648.0 },
        { TENSOR_INT, -2147483649.0, -2147483648.0 },
        { TENSOR_INT, 2147483647.9, 2147483647.0 },
        { TENSOR_BYTE, -1.5, 255 },
        { TENSOR_BYTE, 300.7, 44 },
        { TENSOR_BYTE, 256.0, 0 },
        { TENSOR_BYTE, -1.0, 255 },
        { TENSOR_BYTE, nan, 0 },
        { TENSOR_BYTE, 1e300, 0 },
        { TENSOR_SHORT, -1.0, 65535 },
        { TENSOR_SHORT, 65537.9, 1 },
        { TENSOR_UNSIGNED, -1.0, 4294967295.0 },
        { TENSOR_UNSIGNED, 4294967296.0 + 7.5, 7 },
        { TENSOR_UNSIGNED, -1e300, 0 },
        { TENSOR_FLOAT, 0.1, static_cast<double>(0.1f) },
        { TENSOR_FLOAT, 1e300, std::numeric_limits<double>::infinity() },
        { TENSOR_DOUBLE, 0.1, 0.1 },
    };
    for (const Conversion &c : cases) {
        // Eight aligned bytes hold the widest element, so one buffer serves each type in the table
        // without a misaligned access.
        alignas(8) unsigned char elem[8] = {};
        Ostrel_SetElemValue(elem, c.type, c.in);
        // Exact comparison works because each expected value is exactly what the element type
        // holds. No row may expect NaN, which never compares equal to itself.
        EXPECT_EQ(Ostrel_GetElemValue(elem, c.type), c.out) << "type " << c.type << " in " << c.in;
    }
}

TEST(Elements, ObjectsShowUnsignedValues)
{
    // This is 2^31, the smallest value with the top bit set. Read through a signed 32-bit integer
    // it would print as -2147483648, and 0xFFFFFFFF further down would print as -1.
    uint32_t u = 0x80000000u;
    Tcl_Obj *o = Ostrel_GetElemObj(&u, TENSOR_UNSIGNED);
    // The reference keeps the object alive while its string is compared; the matching decrement
    // releases it before `o` is reused.
    Tcl_IncrRefCount(o);
    EXPECT_STREQ(Tcl_GetString(o), "2147483648");
    Tcl_DecrRefCount(o);
    u = 0xFFFFFFFFu;
    o = Ostrel_GetElemObj(&u, TENSOR_UNSIGNED);
    Tcl_IncrRefCount(o);
    EXPECT_STREQ(Tcl_GetString(o), "4294967295");
    Tcl_DecrRefCount(o);
    int32_t i = -5;
    o = Ostrel_GetElemObj(&i, TENSOR_INT);
    Tcl_IncrRefCount(o);
    EXPECT_STREQ(Tcl_GetString(o), "-5");
    Tcl_DecrRefCount(o);
    EXPECT_EQ(Ostrel_GetElemValue(&u, TENSOR_UNSIGNED), 4294967295.0);
}

TEST_F(OstrelTest, AllocationAndAddressing)
{
    // With no dimensions the element count is the empty product, 1, so a block is still allocated.
    // There is no index to read, which is why a null index is accepted below.
    Tensor *scalar = Make(TENSOR_SHORT, {});
    EXPECT_EQ(Ostrel_NElements(scalar), 1);
    ASSERT_NE(scalar->data, nullptr);
    EXPECT_EQ(Ostrel_GetElemPtr(scalar, nullptr), scalar->data);

    // A zero extent makes the element count 0, and such a tensor has a null block. Code that uses
    // `data` must allow for that.
    Tensor *empty = Make(TENSOR_DOUBLE, { 3, 0 });
    EXPECT_EQ(empty->data, nullptr);

    for (int type = 0; type <= TENSOR_UNSIGNED; type++) {
        Tensor *t = Make(type, { 2, 3 });
        for (double v : Values(t)) {
            EXPECT_EQ(v, 0.0);
        }
        // In row-major order, index (1, 0) of a 2 x 3 tensor is element 1 * 3 + 0 = 3, which is 24
        // bytes into a block of doubles. The casts to char * make the difference count bytes.
        int index[] = { 1, 0 };
        EXPECT_EQ(static_cast<char *>(Ostrel_GetElemPtr(t, index)) - static_cast<char *>(t->data),
                  3 * Ostrel_ElemSize(type));
    }
}

TEST_F(OstrelTest, OversizedBlocksAreRefused)
{
    // The message depends on the element count wrapped to 32 bits. 65536 * 32768 = 2^31 wraps to a
    // negative number, and so does 10^15. Where the wrapped count is zero or positive, the true
    // size decides: 2^28 doubles need 2^31 bytes, one more than a signed 32-bit integer can hold.
    struct Case
    {
        std::vector<int> dims;
        int type;
        const char *message;
    } cases[] = {
        { { 65536, 32768 }, TENSOR_BYTE, "Number of tensor elements is negative!" },
        { { 65536, 65536 }, TENSOR_BYTE, "tensor is too large" }, // wraps to 0
        { { 65536, 65536, 2 }, TENSOR_BYTE, "tensor is too large" },
        { { 100000, 100000, 100000 }, TENSOR_DOUBLE, "Number of tensor elements is negative!" },
        { { 1 << 28 }, TENSOR_DOUBLE, "tensor is too large" }, // 2^31 bytes
        { { 1 << 28, 3 }, TENSOR_DOUBLE, "tensor is too large" },
    };
    for (const Case &c : cases) {
        Tensor t;
        // The record lives on the stack, so it must be cleared by hand: the null check below then
        // shows that a refused allocation leaves no pointer behind.
        std::memset(&t, 0, sizeof(t));
        t.type = c.type;
        t.order = static_cast<int>(c.dims.size());
        for (size_t k = 0; k < c.dims.size(); k++) {
            t.dims[k] = c.dims[k];
        }
        EXPECT_EQ(Ostrel_AllocData(interp, &t), TCL_ERROR);
        EXPECT_EQ(t.data, nullptr);
        // Freeing a refused record must be harmless, and it comes before the message is read, so
        // it must also leave the interpreter's result alone.
        Ostrel_FreeData(&t);
        EXPECT_EQ(Result(), c.message);
    }
}

TEST(Odometer, StepsInStorageOrder)
{
    // Both bounds are inclusive, and the index must start at `low`. The starting position goes
    // into `seen` by hand because Ostrel_NextIndex only steps onward from it.
    int low[] = { 0, 0 }, high[] = { 1, 2 }, index[] = { 0, 0 };
    std::vector<std::pair<int, int>> seen{ { 0, 0 } };
    while (Ostrel_NextIndex(2, low, high, index)) {
        seen.emplace_back(index[0], index[1]);
    }
    std::vector<std::pair<int, int>> want{ { 0, 0 }, { 0, 1 }, { 0, 2 },
                                           { 1, 0 }, { 1, 1 }, { 1, 2 } };
    EXPECT_EQ(seen, want);
    // Passing the last position returns 0 and also winds the index back to `low`, so the same
    // array can start another walk.
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(index[1], 0);

    int one[] = { 4 };
    // A range of one position has no next one, so the first call already returns 0. With order 0
    // there is nothing to step and the null pointers are not read.
    int at[] = { 4 };
    EXPECT_EQ(Ostrel_NextIndex(1, one, one, at), 0);
    EXPECT_EQ(Ostrel_NextIndex(0, nullptr, nullptr, nullptr), 0);
}

TEST_F(OstrelTest, SectionSpecifications)
{
    Tensor *t = Make(TENSOR_DOUBLE, { 4, 5 });
    // Each spec is wrapped in an outer list, and its single item is the section. For the 4 x 5
    // tensor, "*" on index 1 means 0 to 4, while "{end-2 end} {1+1 end-1}" gives 1 to 3 and 2 to
    // 3.
    struct Case
    {
        const char *spec;
        const char *error; // null for success
        std::vector<int> low, high;
    } cases[] = {
        { "{1 *}", nullptr, { 1, 0 }, { 1, 4 } },
        { "{{1 2} {0 4}}", nullptr, { 1, 0 }, { 2, 4 } },
        { "{{2 2} 3}", nullptr, { 2, 3 }, { 2, 3 } },
        { "{{3} {4}}", nullptr, { 3, 4 }, { 3, 4 } },
        { "{{3 1} 0}",
          "for index 0 of tensor cross-section, high index is less than low index",
          {},
          {} },
        { "{1 5}", "low index 1 in tensor cross-section is out of range", {}, {} },
        { "{-1 0}", "low index 0 in tensor cross-section is out of range", {}, {} },
        { "{{1 7} 0}", "high index 0 in tensor cross-section is out of range", {}, {} },
        { "{1 2 3}", "order of cross-section does not match order of tensor", {}, {} },
        { "{{1 2 3} 0}",
          "each item in a tensor cross-section must have one or two elements",
          {},
          {} },
        { "{{} 0}", "each item in a tensor cross-section must have one or two elements", {}, {} },
        { "{x 0}", "expected integer but got \"x\"", {}, {} },
        { "{{1 y} 0}", "expected integer but got \"y\"", {}, {} },
        { "{\"a 0}", "unmatched open quote in list", {}, {} },
        // Tcl's index forms, end being the last position of each index.
        { "{end *}", nullptr, { 3, 0 }, { 3, 4 } },
        { "{{end-2 end} {1+1 end-1}}", nullptr, { 1, 2 }, { 3, 3 } },
        { "{{0x1+0 2-1} end-4}", nullptr, { 1, 0 }, { 1, 0 } },
        { "{end+1 0}", "low index 0 in tensor cross-section is out of range", {}, {} },
        { "{0 {1 end+1}}", "high index 1 in tensor cross-section is out of range", {}, {} },
        { "{end-x 0}", "expected integer but got \"end-x\"", {}, {} },
    };
    for (const Case &c : cases) {
        int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
        Tcl_Obj *spec = Tcl_NewStringObj(c.spec, -1);
        Tcl_IncrRefCount(spec);
        Tcl_Obj *item;
        // Taking the item out of the outer list lets a malformed section, such as the one with an
        // open quote, reach the parser intact while the outer list stays valid.
        ASSERT_EQ(Tcl_ListObjIndex(nullptr, spec, 0, &item), TCL_OK);
        int code = OstrelGetSectionIndex(interp, item, t, low, high);
        // The item is held by the outer list, so the list may be released only after the call. The
        // bounds are plain integers and outlive it.
        Tcl_DecrRefCount(spec);
        if (c.error) {
            EXPECT_EQ(code, TCL_ERROR) << c.spec;
            EXPECT_EQ(Result(), c.error) << c.spec;
        } else {
            ASSERT_EQ(code, TCL_OK) << c.spec << ": " << Result();
            EXPECT_EQ(std::vector<int>(low, low + 2), c.low) << c.spec;
            EXPECT_EQ(std::vector<int>(high, high + 2), c.high) << c.spec;
        }
    }
}

TEST(Sections, ReducedShapes)
{
    int order, dims[MAX_TENSOR_ORDER], kept[MAX_TENSOR_ORDER];
    // An index with a single position is dropped from the reduced shape. Here index 0 runs from 1
    // to 1 and goes, index 1 leaves extent 5, and `kept` records that reduced index 0 came from
    // index 1.
    int low1[] = { 1, 0 }, high1[] = { 1, 4 };
    OstrelSectionDims(2, low1, high1, &order, dims, kept);
    EXPECT_EQ(order, 1);
    EXPECT_EQ(dims[0], 5);
    EXPECT_EQ(kept[0], 1);
    // Index 1 runs from 2 to 1 and is empty. One empty index collapses the whole section to the
    // shape (0), whatever the extents 4 and 6 of the others.
    int low2[] = { 0, 2, 0 }, high2[] = { 3, 1, 5 };
    OstrelSectionDims(3, low2, high2, &order, dims, kept);
    EXPECT_EQ(order, 1);
    EXPECT_EQ(dims[0], 0);
    EXPECT_EQ(kept[0], 0);
    int low3[] = { 2, 3 }, high3[] = { 2, 3 };
    OstrelSectionDims(2, low3, high3, &order, dims, kept);
    EXPECT_EQ(order, 0);
}

TEST_F(OstrelTest, DimensionLists)
{
    struct Case
    {
        const char *list;
        int count;
        const char *error;
    } cases[] = {
        { "{}", 0, nullptr },
        { "{2 0 3}", 3, nullptr },
        { "{2 -1}", 2, "negative tensor indices not allowed" },
        { "{1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1}", 17, "too many tensor indices" },
        { "{2 x}", 2, "expected integer but got \"x\"" },
    };
    for (const Case &c : cases) {
        // The odd starting count shows that the call stores the list's length even when it fails:
        // 17 is reported although `dims` has no room for that many.
        int count = -7, dims[MAX_TENSOR_ORDER];
        Tcl_Obj *list = Tcl_NewStringObj(c.list, -1);
        Tcl_IncrRefCount(list);
        Tcl_Obj *inner;
        Tcl_ListObjIndex(nullptr, list, 0, &inner);
        int code = OstrelGetDims(interp, inner ? inner : Tcl_NewObj(), &count, dims);
        Tcl_DecrRefCount(list);
        EXPECT_EQ(count, c.count) << c.list;
        EXPECT_EQ(code, c.error ? TCL_ERROR : TCL_OK) << c.list;
        if (c.error) {
            EXPECT_EQ(Result(), c.error);
        }
    }
}

TEST_F(OstrelTest, CheckIndex)
{
    Tensor *t = Make(TENSOR_INT, { 2, 3 });
    // The bad index is 3 at position 1, where the extent is 3 and the last valid value is 2. The
    // message names the position, not the value.
    int good[] = { 1, 2 }, bad[] = { 1, 3 };
    EXPECT_EQ(Ostrel_CheckIndex(interp, t, good), TCL_OK);
    EXPECT_EQ(Ostrel_CheckIndex(interp, t, bad), TCL_ERROR);
    EXPECT_EQ(Result(), "tensor index 1 out of range");
}

TEST_F(OstrelTest, RegistryFindsOnlyTensorCommands)
{
    // The record comes from the package's own allocator because registering hands it over: the
    // registry releases it when the command is replaced or deleted, so a stack record would not do
    // here.
    Tensor *t = reinterpret_cast<Tensor *>(ostrel::Alloc(sizeof(Tensor)));
    std::memset(t, 0, sizeof(*t));
    t->type = TENSOR_DOUBLE;
    t->order = 1;
    t->dims[0] = 3;
    ASSERT_EQ(Ostrel_AllocData(interp, t), TCL_OK);
    ASSERT_NE(Ostrel_Register(interp, t, "::v"), nullptr);
    // The tensor was registered as "::v", and the unqualified name finds the same command from the
    // global namespace. A command that is not a tensor gives null, just like a name that does not
    // exist.
    EXPECT_EQ(Ostrel_Lookup(interp, "v"), t);
    EXPECT_EQ(Ostrel_Lookup(interp, "ostrel::create"), nullptr);
    EXPECT_EQ(Ostrel_Lookup(interp, "nosuch"), nullptr);
    EXPECT_EQ(Eval("v dimensions"), "3");

    // Registering over an existing tensor replaces it and releases the old record.
    Tensor *u = reinterpret_cast<Tensor *>(ostrel::Alloc(sizeof(Tensor)));
    // Clearing the record leaves order 0, so this is a scalar int with one element.
    std::memset(u, 0, sizeof(*u));
    u->type = TENSOR_INT;
    ASSERT_EQ(Ostrel_AllocData(interp, u), TCL_OK);
    Ostrel_Register(interp, u, "v");
    // From here on `t` points to a released record and must not be used.
    EXPECT_EQ(Ostrel_Lookup(interp, "v"), u);
    EXPECT_EQ(Eval("v type"), "int");
    // The lookup follows the command, not the name it was created under. Renaming a command to the
    // empty string deletes it, and the tensor goes with it.
    EXPECT_EQ(Eval("rename v w; list [ostrel::exists v] [ostrel::exists w]"), "0 1");
    EXPECT_EQ(Eval("rename w {}; ostrel::exists w"), "0");
    EXPECT_EQ(Ostrel_Lookup(interp, "w"), nullptr);
}

// The usage message is the library's one constant with the command's name at each of its
// places, whatever the name holds: spaces, a namespace, the placeholder itself, UTF-8. The Tcl
// tests read their copy of the text from the same constant.
TEST_F(OstrelTest, UsageMessageIsTheConstantWithTheName)
{
    ASSERT_EQ(Eval("namespace eval ::ns {}"), "");
    for (std::string name : { "A", "a b", "::ns::t", "x%Ny", "%N", "\xC3\xA9t\xC3\xA9" }) {
        std::string expected;
        std::string_view rest = ostrel::kInstanceUsage;
        int places = 0;
        // Each pass copies the text up to the next placeholder, adds the name and cuts both off
        // the front of `rest`. The added name is never searched, so a name that contains the
        // placeholder is not expanded again.
        for (size_t at; (at = rest.find(ostrel::kUsageName)) != std::string_view::npos; places++) {
            expected.append(rest.substr(0, at)).append(name);
            rest.remove_prefix(at + ostrel::kUsageName.size());
        }
        expected.append(rest);
        EXPECT_EQ(places, 7);
        // Passing the name through a variable keeps it one word in the scripts below, even with a
        // space in it.
        Tcl_SetVar(interp, "name", name.c_str(), 0);
        ASSERT_EQ(Eval("ostrel::create $name -size 2"), name);
        EXPECT_EQ(Eval("$name bogus"), "error: " + expected) << name;
    }
}

TEST_F(OstrelTest, CopyPairsSectionsOfEqualReducedShape)
{
    Tensor *row = Make(TENSOR_DOUBLE, { 1, 3 });
    Tensor *col = Make(TENSOR_INT, { 3, 1 });
    Fill(col, { 7, 8, 9 });
    // The 1 x 3 row and the 3 x 1 column both reduce to one index of extent 3, so they pair
    // although their full shapes differ.
    int rl[] = { 0, 0 }, rh[] = { 0, 2 }, cl[] = { 0, 0 }, ch[] = { 2, 0 };
    ASSERT_EQ(OstrelCopySection(interp, row, rl, rh, col, cl, ch), TCL_OK);
    EXPECT_EQ(Values(row), (std::vector<double>{ 7, 8, 9 }));

    Tensor *d = Make(TENSOR_DOUBLE, { 2 });
    Fill(d, { 2.9, -2.9 });
    Tensor *i = Make(TENSOR_INT, { 2 });
    int l1[] = { 0 }, h1[] = { 1 };
    // Copying converts as a store does: 2.9 and -2.9 are cut toward zero to 2 and -2. Into floats
    // they are rounded to the nearest float, hence the expected values built from float literals.
    ASSERT_EQ(OstrelCopySection(interp, i, l1, h1, d, l1, h1), TCL_OK);
    EXPECT_EQ(Values(i), (std::vector<double>{ 2, -2 }));
    Tensor *f = Make(TENSOR_FLOAT, { 2 });
    ASSERT_EQ(OstrelCopySection(interp, f, l1, h1, d, l1, h1), TCL_OK);
    EXPECT_EQ(Values(f), (std::vector<double>{ double(2.9f), double(-2.9f) }));

    // A one-element section accepts the element of an order-0 tensor.
    Tensor *s = Make(TENSOR_SHORT, {});
    Fill(s, { 5 });
    // Order 0 has no bounds to give, but C++ has no empty arrays, so `none` is a one-element
    // filler. Position 1 to 1 of `d` also reduces to order 0, which makes the shapes match.
    int one[] = { 1 }, none[1] = {};
    ASSERT_EQ(OstrelCopySection(interp, d, one, one, s, none, none), TCL_OK);
    EXPECT_EQ(Values(d)[1], 5);
}

TEST_F(OstrelTest, CopyShapeMessages)
{
    Tensor *a = Make(TENSOR_DOUBLE, { 2, 3 });
    Tensor *b = Make(TENSOR_DOUBLE, { 3, 2 });
    Tensor *v = Make(TENSOR_DOUBLE, { 6 });
    Tensor *z = Make(TENSOR_DOUBLE, { 0 });
    Tensor *w = Make(TENSOR_DOUBLE, { 4 });
    Tensor *m = Make(TENSOR_DOUBLE, { 3, 5 });
    Tensor *c = Make(TENSOR_DOUBLE, { 2, 3, 5 });
    int al[] = { 0, 0 }, ah[] = { 1, 2 }, bl[] = { 0, 0 }, bh[] = { 2, 1 }, vl[] = { 0 },
        vh[] = { 5 };
    // A high bound of -1 is how a section of an extent-0 index is written: its length is -1 - 0 +
    // 1 = 0.
    int zl[] = { 0 }, zh[] = { -1 }, wh[] = { 3 }, ml[] = { 0, 0 }, mh[] = { 2, 4 };
    // Index 0 is a single position and drops out, leaving 3 x 4 against the 3 x 5 of `m`. The
    // message therefore says index 1, counted in the reduced shape, although it is index 2 of the
    // tensor.
    int cl[] = { 0, 0, 1 }, ch[] = { 0, 2, 4 };
    Fill(a, { 1, 2, 3, 4, 5, 6 });
    std::vector<double> before = Values(a);
    struct Case
    {
        Tensor *dest;
        int *dl, *dh;
        Tensor *src;
        int *sl, *sh;
        const char *message;
    } cases[] = {
        { a,
          al,
          ah,
          v,
          vl,
          vh,
          "destination section order (2) does not match source section order (1)" },
        { a,
          al,
          ah,
          b,
          bl,
          bh,
          "dimension of index 0 of destination tensor section (=2) is not equal to corresponding "
          "dimension of source tensor section (=3)" },
        { z,
          zl,
          zh,
          w,
          vl,
          wh,
          "dimension of index 0 of destination tensor section (=0) is not equal to corresponding "
          "dimension of source tensor section (=4)" },
        { c,
          cl,
          ch,
          m,
          ml,
          mh,
          "dimension of index 1 of destination tensor section (=4) is not equal to corresponding "
          "dimension of source tensor section (=5)" },
    };
    for (const Case &k : cases) {
        EXPECT_EQ(OstrelCopySection(interp, k.dest, k.dl, k.dh, k.src, k.sl, k.sh), TCL_ERROR);
        EXPECT_EQ(Result(), k.message);
        // Arithmetic checks shapes as copying does and must give the same message for the same
        // pair.
        EXPECT_EQ(OstrelOpTensor(interp, k.dest, k.dl, k.dh, '+', k.src, k.sl, k.sh), TCL_ERROR);
        EXPECT_EQ(Result(), k.message);
    }
    // Two of the cases use `a` as the destination, each for a copy and an addition. The shapes
    // must be checked before the first element is written, or a refused call would leave it half
    // changed.
    EXPECT_EQ(Values(a), before);
    // Two empty sections both reduce to (0).
    Tensor *z2 = Make(TENSOR_INT, { 2, 0 });
    int z2l[] = { 0, 0 }, z2h[] = { 1, -1 };
    EXPECT_EQ(OstrelCopySection(interp, z, zl, zh, z2, z2l, z2h), TCL_OK);
}

TEST_F(OstrelTest, ArithmeticCodes)
{
    // Dividing by 0 or -0.0 keeps the old element, so 9 and 10 survive in the '/' row. The unknown
    // code '%' changes nothing and still returns TCL_OK.
    struct Case
    {
        int op;
        std::vector<double> x, y, want;
    } cases[] = {
        { 'c', { 1, 2, 3 }, { 4, 5, 6 }, { 4, 5, 6 } },
        { '+', { 1, 2, 3 }, { 4, 5, 6 }, { 5, 7, 9 } },
        { '-', { 1, 2, 3 }, { 4, 5, 6 }, { -3, -3, -3 } },
        { '*', { 1, 2, 3 }, { 4, 5, 6 }, { 4, 10, 18 } },
        { '/', { 8, 9, 10 }, { 2, 0, -0.0 }, { 4, 9, 10 } },
        { '%', { 1, 2, 3 }, { 4, 5, 6 }, { 1, 2, 3 } },
    };
    for (const Case &c : cases) {
        Tensor *x = Make(TENSOR_DOUBLE, { 3 });
        // The operand is float while the target is double, so the values are also converted on the
        // way. The small whole numbers used are exact in both.
        Tensor *y = Make(TENSOR_FLOAT, { 3 });
        Fill(x, c.x);
        Fill(y, c.y);
        int l[] = { 0 }, h[] = { 2 };
        ASSERT_EQ(OstrelOpTensor(interp, x, l, h, c.op, y, l, h), TCL_OK);
        EXPECT_EQ(Values(x), c.want) << char(c.op);
    }
    Tensor *i = Make(TENSOR_INT, { 2 });
    Fill(i, { 7, -7 });
    int l[] = { 0 }, h[] = { 1 };
    EXPECT_EQ(OstrelOpScalar(interp, i, l, h, '/', 0.0), TCL_OK);
    EXPECT_EQ(OstrelOpScalar(interp, i, l, h, '/', -0.0), TCL_OK);
    EXPECT_EQ(Values(i), (std::vector<double>{ 7, -7 }));
    // The quotient is computed in double and cut on store: 7 / 2 = 3.5 becomes 3, and -3.5 becomes
    // -3. Integer division is not involved.
    EXPECT_EQ(OstrelOpScalar(interp, i, l, h, '/', 2.0), TCL_OK);
    EXPECT_EQ(Values(i), (std::vector<double>{ 3, -3 }));
    EXPECT_EQ(OstrelOpScalar(interp, i, l, h, 'x', 2.0), TCL_OK);
    EXPECT_EQ(Values(i), (std::vector<double>{ 3, -3 }));
    Tensor *b = Make(TENSOR_BYTE, { 2 });
    // The new tensor holds zeros, so each element becomes 0 - 1 = -1, which wraps to 255 in a
    // byte.
    EXPECT_EQ(OstrelOpScalar(interp, b, l, h, '-', 1.0), TCL_OK);
    EXPECT_EQ(Values(b), (std::vector<double>{ 255, 255 }));
}

TEST_F(OstrelTest, OverlappingSectionsOfOneTensor)
{
    // Copying 0..2 onto 1..3 of the same vector propagates the first element.
    Tensor *v = Make(TENSOR_DOUBLE, { 4 });
    Fill(v, { 1, 2, 3, 4 });
    int sl[] = { 0 }, sh[] = { 2 }, dl[] = { 1 }, dh[] = { 3 };
    // Elements move one at a time in ascending order: v[1] takes v[0], then v[2] takes the v[1]
    // just written. A copy that buffered the source, or used memmove, would give 1 1 2 3 instead.
    ASSERT_EQ(OstrelCopySection(interp, v, dl, dh, v, sl, sh), TCL_OK);
    EXPECT_EQ(Values(v), (std::vector<double>{ 1, 1, 1, 1 }));
    // The other direction shifts.
    Fill(v, { 1, 2, 3, 4 });
    // Here each source element lies ahead of its target and is read before it is overwritten. The
    // last element is outside the destination and keeps its 4.
    ASSERT_EQ(OstrelCopySection(interp, v, sl, sh, v, dl, dh), TCL_OK);
    EXPECT_EQ(Values(v), (std::vector<double>{ 2, 3, 4, 4 }));
    // Accumulating onto a shifted copy of itself reads earlier results.
    Tensor *w = Make(TENSOR_INT, { 1000 });
    std::vector<double> ones(1000, 1.0);
    Fill(w, ones);
    int a0[] = { 0 }, a1[] = { 998 }, b0[] = { 1 }, b1[] = { 999 };
    // Each element adds its already updated left neighbour: w[1] = 1 + 1 = 2, w[2] = 1 + 2 = 3, up
    // to w[999] = 1000. Loading several operands before storing, as a vectorised loop may do,
    // would break this running sum.
    ASSERT_EQ(OstrelOpTensor(interp, w, b0, b1, '+', w, a0, a1), TCL_OK);
    std::vector<double> got = Values(w);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(got[i], i + 1) << i;
    }
}

TEST_F(OstrelTest, StridedSectionsMatchTheElementWalk)
{
    // Sections with every combination of partial and whole trailing indices pair in walk order.
    Tensor *src = Make(TENSOR_DOUBLE, { 3, 4, 5 });
    std::vector<double> vals;
    for (int i = 0; i < 60; i++) {
        vals.push_back(i);
    }
    Fill(src, vals);
    Tensor *dst = Make(TENSOR_SHORT, { 2, 3, 4 });
    int sl[] = { 1, 0, 1 }, sh[] = { 2, 3, 3 }; // 2 x 4 x 3
    int dl[] = { 0, 0, 0 }, dh[] = { 1, 2, 3 }; // 2 x 3 x 4: same element count, other shape
    // Both sections hold 24 elements, but equal counts are not enough: the reduced shapes 2 x 4 x
    // 3 and 2 x 3 x 4 must agree index by index.
    EXPECT_EQ(OstrelCopySection(interp, dst, dl, dh, src, sl, sh), TCL_ERROR);
    Tensor *dst2 = Make(TENSOR_SHORT, { 5, 2, 4, 3 });
    // Index 0 is fixed at 4 and drops out, leaving 2 x 4 x 3 like the source. The other indices
    // are whole, so the target is one contiguous stretch of 24 elements, while the source comes in
    // stretches of 3.
    int d2l[] = { 4, 0, 0, 0 }, d2h[] = { 4, 1, 3, 2 };
    ASSERT_EQ(OstrelCopySection(interp, dst2, d2l, d2h, src, sl, sh), TCL_OK);
    std::vector<double> got = Values(dst2);
    int n = 0;
    for (int i = 1; i <= 2; i++) {
        for (int j = 0; j <= 3; j++) {
            for (int k = 1; k <= 3; k++) {
                // The target starts after four blocks of 2 * 4 * 3 = 24 elements. Each source
                // element was filled with its own offset, i * 20 + j * 5 + k, so the first value
                // expected is 20 + 0 + 1 = 21.
                EXPECT_EQ(got[4 * 24 + n], i * 20 + j * 5 + k);
                n++;
            }
        }
    }
}

TEST_F(OstrelTest, NestedListReadKeepsResultAndFreesOnFailure)
{
    // A marker result shows that a successful read does not touch the interpreter's result.
    Tcl_SetObjResult(interp, Tcl_NewStringObj("keep", -1));
    Tensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = TENSOR_INT;
    // One row of two numbers: the nesting depth gives order 2, with shape 1 x 2.
    Tcl_Obj *list = Tcl_NewStringObj("{1 2}", -1);
    Tcl_IncrRefCount(list);
    ASSERT_EQ(OstrelGet(interp, list, &t), TCL_OK);
    EXPECT_EQ(Result(), "keep");
    EXPECT_EQ(t.order, 2);
    EXPECT_EQ(Values(&t), (std::vector<double>{ 1, 2 }));
    Ostrel_FreeData(&t);
    Tcl_DecrRefCount(list);

    list = Tcl_NewStringObj("{1 2} {3 x}", -1);
    Tcl_IncrRefCount(list);
    // The bad number is the last of four, so the failure comes after earlier ones could be read.
    // The record must still come back with a null block, since the caller does not free it.
    EXPECT_EQ(OstrelGet(interp, list, &t), TCL_ERROR);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(Result(), "expected integer but got \"x\"");
    Tcl_DecrRefCount(list);
}

TEST_F(OstrelTest, PutSectionShapes)
{
    Tensor *t = Make(TENSOR_INT, { 2, 3 });
    Fill(t, { 1, 2, 3, 4, 5, 6 });
    int low[] = { 0, 0 }, high[] = { 1, 2 };
    ASSERT_EQ(OstrelPutSection(interp, t, low, high), TCL_OK);
    EXPECT_EQ(Result(), "{1 2 3} {4 5 6}");
    // Fixing index 0 drops a level of nesting, so the row comes back as a flat list. With both
    // indices fixed, as further down, the result is the bare element.
    int rl[] = { 1, 0 }, rh[] = { 1, 2 };
    ASSERT_EQ(OstrelPutSection(interp, t, rl, rh), TCL_OK);
    EXPECT_EQ(Result(), "4 5 6");
    int el[] = { 1, 2 }, eh[] = { 1, 2 };
    ASSERT_EQ(OstrelPutSection(interp, t, el, eh), TCL_OK);
    EXPECT_EQ(Result(), "6");
    // Index 0 runs from 1 to 0, so the section is empty and gives an empty result, not an error.
    int zl[] = { 1, 2 }, zh[] = { 0, 2 };
    ASSERT_EQ(OstrelPutSection(interp, t, zl, zh), TCL_OK);
    EXPECT_EQ(Result(), "");
}

// The exported functions set -errorcode {OSTREL class} with their message, as the commands do,
// without Ostrel_FinishCommand; a message of Tcl's own keeps Tcl's code.
TEST_F(OstrelTest, FailuresOfExportedFunctionsCarryTheirClass)
{
    Tensor *t = Make(TENSOR_DOUBLE, { 4, 5 });
    auto codeOf = [&](int status) {
        EXPECT_EQ(status, TCL_ERROR);
        std::string code = ReturnOption(interp, "-errorcode");
        // The code is read before the reset, which clears the result and its options so that the
        // next failure cannot pass on a leftover code.
        Tcl_ResetResult(interp);
        return code;
    };
    // The spec is handed over directly here, without the outer list used in SectionSpecifications,
    // so the strings have one level of braces fewer.
    auto section = [&](const char *spec) {
        int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
        Tcl_Obj *specPtr = Tcl_NewStringObj(spec, -1);
        Tcl_IncrRefCount(specPtr);
        int status = OstrelGetSectionIndex(interp, specPtr, t, low, high);
        Tcl_DecrRefCount(specPtr);
        return status;
    };
    EXPECT_EQ(codeOf(section("1 5")), "OSTREL INDEX");
    EXPECT_EQ(codeOf(section("1 2 3")), "OSTREL SHAPE");
    EXPECT_EQ(codeOf(section("{1 2 3} 0")), "OSTREL SYNTAX");
    EXPECT_EQ(codeOf(section("x 0")), "TCL VALUE INTEGER");
    Tensor big;
    std::memset(&big, 0, sizeof(big));
    big.type = TENSOR_BYTE;
    big.order = 2;
    big.dims[0] = big.dims[1] = 65536;
    EXPECT_EQ(codeOf(Ostrel_AllocData(interp, &big)), "OSTREL SHAPE");
    // The tensor has order 2, so only indices 0 and 1 exist and 7 cannot be contracted.
    int indices[2] = { 0, 7 };
    Tensor result;
    std::memset(&result, 0, sizeof(result));
    EXPECT_EQ(codeOf(OstrelContract(interp, t, 2, indices, &result)), "OSTREL INDEX");
    double *array = nullptr;
    int count = 0, mustFree = 0;
    // The text is neither a tensor's name nor a valid list. The failure comes from Tcl's list
    // parser, and its own error code must come through unchanged.
    EXPECT_EQ(codeOf(Ostrel_GetDoubleArray(interp, "1 {2", &array, &count, &mustFree)),
              "TCL VALUE LIST BRACE");
}

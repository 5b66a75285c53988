// product_test.cpp --
//
//	Contraction, multiplication and outer product through the C API: results bit for bit against
//	straightforward element loops, the messages and the order of the checks, the arithmetic of
//	each type pair, shapes at the order limit and with zero extents, and refusal of results too
//	large to address.

#include "fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

std::vector<int>
Dims(const Tensor &t)
{
    return std::vector<int>(t.dims, t.dims + t.order);
}

// Element values that make sums depend on their order: for the floating types magnitudes over
// many binades and signed zeros; for the integer types any bit pattern, so products wrap.
void
FillRandom(Tensor *t, std::mt19937_64 &rng)
{
    if (!t->data) {
        return;
    }
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-20, 20), pick(0, 9);
    int esize = Ostrel_ElemSize(t->type);
    int n = Ostrel_NElements(t);
    for (int e = 0; e < n; e++) {
        char *elem = static_cast<char *>(t->data) + e * esize;
        if (t->type == TENSOR_DOUBLE || t->type == TENSOR_FLOAT) {
            double v = pick(rng) == 0 ? -0.0 : std::ldexp(mant(rng), expo(rng));
            Ostrel_SetElemValue(elem, t->type, v);
        } else {
            uint64_t bits = rng();
            std::memcpy(elem, &bits, static_cast<size_t>(esize));
        }
    }
}

// The contraction by its definition.
std::vector<double>
RefContract(const Tensor *t, const std::vector<int> &list, std::vector<int> *dims)
{
    bool listed[MAX_TENSOR_ORDER] = {};
    for (int q : list) {
        listed[q] = true;
    }
    dims->clear();
    for (int q = 0; q < t->order; q++) {
        if (!listed[q]) {
            dims->push_back(t->dims[q]);
        }
    }
    std::vector<double> out(static_cast<size_t>(CountOf(*dims)));
    if (out.empty()) {
        return out;
    }
    size_t e = 0;
    ForEachIndex(*dims, [&](const int *r) {
        int x[MAX_TENSOR_ORDER];
        for (int q = 0, p = 0; q < t->order; q++) {
            x[q] = listed[q] ? 0 : r[p++];
        }
        double sum = 0.0;
        for (int k = 0; k < t->dims[list[0]]; k++) {
            for (int q : list) {
                x[q] = k;
            }
            sum += Ostrel_GetElemValue(Ostrel_GetElemPtr(t, x), t->type);
        }
        out[e++] = sum;
    });
    return out;
}

std::vector<int>
RandomDims(int order, std::mt19937_64 &rng)
{
    std::uniform_int_distribution<int> extent(1, 5);
    std::vector<int> dims;
    for (int q = 0; q < order; q++) {
        dims.push_back(extent(rng));
    }
    return dims;
}

} // namespace

class ProductTest : public OstrelTest
{
  protected:
    // Multiplies and compares type, shape and block with the definition.
    void ExpectMultiplyMatches(Tensor *a, int ia, Tensor *b, int ib)
    {
        Tensor *operands[2] = { a, b };
        int indices[2] = { ia, ib };
        ResultTensor r;
        ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK) << Result();
        int type;
        std::vector<int> dims;
        std::vector<unsigned char> want = RefProduct(a, ia, b, ib, &type, &dims);
        EXPECT_EQ(r.t.type, type);
        ASSERT_EQ(Dims(r.t), dims);
        if (want.empty()) {
            EXPECT_EQ(r.t.data, nullptr);
        } else {
            ASSERT_NE(r.t.data, nullptr);
            EXPECT_EQ(std::memcmp(r.t.data, want.data(), want.size()), 0)
              << "types " << a->type << " " << b->type << " indices " << ia << " " << ib;
        }
    }

    // Runs a multiplication expected to fail; checks the message and that no block is left.
    void ExpectMultiplyFails(Tensor *a, int ia, Tensor *b, int ib, const char *message)
    {
        Tensor *operands[2] = { a, b };
        int indices[2] = { ia, ib };
        ResultTensor r;
        EXPECT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_ERROR);
        EXPECT_EQ(Result(), message);
        EXPECT_EQ(r.t.data, nullptr);
    }

    // Builds an order-n tensor of ones-extents with dims[at] = d.
    Tensor *Tall(int type, int n, int at, int d)
    {
        std::vector<int> dims(static_cast<size_t>(n), 1);
        dims[static_cast<size_t>(at)] = d;
        return Make(type, dims);
    }
};

// Every pair of element types, every pair of contracted indices on operands of order 1 to 3:
// the result's type, shape and every byte equal the definition's.
TEST_F(ProductTest, MultiplyMatchesDefinitionForEveryTypePairAndIndexPair)
{
    std::mt19937_64 rng(42);
    for (int ta = 0; ta <= TENSOR_UNSIGNED; ta++) {
        for (int tb = 0; tb <= TENSOR_UNSIGNED; tb++) {
            for (int oa = 1; oa <= 3; oa++) {
                for (int ob = 1; ob <= 3; ob++) {
                    for (int ia = 0; ia < oa; ia++) {
                        for (int ib = 0; ib < ob; ib++) {
                            std::vector<int> da = RandomDims(oa, rng), db = RandomDims(ob, rng);
                            db[static_cast<size_t>(ib)] = da[static_cast<size_t>(ia)];
                            Tensor *a = Make(ta, da), *b = Make(tb, db);
                            FillRandom(a, rng);
                            FillRandom(b, rng);
                            ExpectMultiplyMatches(a, ia, b, ib);
                        }
                    }
                }
            }
        }
    }
}

// Larger operands, whose sums run through several blocks of the kernel, with the contracted
// index first, last and in the middle (which needs a rearranged copy), and one tensor as both
// operands.
TEST_F(ProductTest, MultiplyMatchesDefinitionOnLargerShapes)
{
    std::mt19937_64 rng(5);
    for (int type : { TENSOR_DOUBLE, TENSOR_FLOAT, TENSOR_INT, TENSOR_UNSIGNED, TENSOR_SHORT }) {
        Tensor *a = Make(type, { 7, 300, 3 });
        Tensor *b = Make(type, { 300, 13 });
        Tensor *c = Make(type, { 5, 300 });
        Tensor *s = Make(type, { 40, 40 });
        for (Tensor *t : { a, b, c, s }) {
            FillRandom(t, rng);
        }
        ExpectMultiplyMatches(a, 1, b, 0);
        ExpectMultiplyMatches(b, 0, a, 1);
        ExpectMultiplyMatches(c, 1, b, 0);
        ExpectMultiplyMatches(b, 0, c, 1);
        ExpectMultiplyMatches(s, 1, s, 0);
        ExpectMultiplyMatches(s, 0, s, 0);
    }
    Tensor *mixed = Make(TENSOR_BYTE, { 300, 9 });
    FillRandom(mixed, rng);
    Tensor *d = Make(TENSOR_DOUBLE, { 11, 300 });
    FillRandom(d, rng);
    ExpectMultiplyMatches(d, 1, mixed, 0);
}

// Checks run in order: the first operand's index, the second's, the result order, the
// contracted extents, then the size of the result; each refusal leaves no block.
TEST_F(ProductTest, MultiplyRefusals)
{
    Tensor *m23 = Make(TENSOR_DOUBLE, { 2, 3 });
    Tensor *m34 = Make(TENSOR_DOUBLE, { 3, 4 });
    Tensor *big10a = Tall(TENSOR_DOUBLE, 10, 0, 2), *big10b = Tall(TENSOR_DOUBLE, 10, 0, 3);
    const char *first = "Index # out of range for first tensor";
    const char *second = "Index # out of range for second tensor";
    const char *order = "Order of tensor product exceeds limit";
    const char *extent = "Dimensions of contracted indices do not match";
    ExpectMultiplyFails(m23, -1, m34, 0, first);
    ExpectMultiplyFails(m23, 2, m34, 9, first);
    ExpectMultiplyFails(m23, 1, m34, 2, second);
    ExpectMultiplyFails(m23, 1, m34, -1, second);
    ExpectMultiplyFails(big10a, 0, big10b, 10, second);
    ExpectMultiplyFails(big10a, 0, big10a, 0, order);
    ExpectMultiplyFails(big10a, 0, big10b, 0, order);
    ExpectMultiplyFails(m23, 0, m34, 0, extent);
    ExpectMultiplyFails(m23, 1, m34, 1, extent);

    Tensor *wide = Make(TENSOR_BYTE, { 65536, 2 });
    Tensor *tall = Make(TENSOR_BYTE, { 2, 65536 });
    Tensor *half = Make(TENSOR_BYTE, { 2, 32768 });
    Tensor *three = Make(TENSOR_BYTE, { 3, 65536 });
    ExpectMultiplyFails(wide, 1, three, 0, extent);
    ExpectMultiplyFails(wide, 1, tall, 0, "tensor is too large");
    ExpectMultiplyFails(wide, 1, half, 0, "Number of tensor elements is negative!");
}

// The arithmetic of each same-type pair: 32-bit wrapping products before the sum, a sum that
// leaves the int range stored as the int conversion does, single-precision products with a
// double sum rounded once, and byte sums that wrap on store.
TEST_F(ProductTest, MultiplyArithmeticOfTypePairs)
{
    struct Case
    {
        int type;
        std::vector<double> a, b; // two vectors, contracted over {0 0}
        double want;
    } cases[] = {
        // 65536 * 65536 wraps to 0; 3 * 5 = 15.
        { TENSOR_INT, { 65536, 3 }, { 65536, 5 }, 15 },
        // 46341^2 = 2147488281 wraps to -2147479015.
        { TENSOR_INT, { 46341 }, { 46341 }, -2147479015.0 },
        // 2^30 + 2^30 does not fit an int: the store gives -2^31.
        { TENSOR_INT, { 32768, 32768 }, { 32768, 32768 }, -2147483648.0 },
        // -3 * 7 + 1 = -20, no wrapping.
        { TENSOR_INT, { -3, 1 }, { 7, 1 }, -20 },
        // 65536 * 65537 = 2^32 + 65536 wraps to 65536; large values read unsigned.
        { TENSOR_UNSIGNED,
          { 65536, 4294967295.0 },
          { 65537, 1 },
          65536 + 4294967295.0 - 4294967296.0 },
        { TENSOR_UNSIGNED, { 4294967295.0 }, { 1 }, 4294967295.0 },
        // Three single products 1 + 2^-11 sum to 3 + 3*2^-11; double products would round up.
        { TENSOR_FLOAT,
          { 1 + std::ldexp(1, -12), 1 + std::ldexp(1, -12), 1 + std::ldexp(1, -12) },
          { 1 + std::ldexp(1, -12), 1 + std::ldexp(1, -12), 1 + std::ldexp(1, -12) },
          3 + 3 * std::ldexp(1, -11) },
        // 1 + 2^-24 + 2^-24 held in double is 1 + 2^-23; a single-precision sum would give 1.
        { TENSOR_FLOAT,
          { 1, std::ldexp(1, -12), std::ldexp(1, -12) },
          { 1, std::ldexp(1, -12), std::ldexp(1, -12) },
          1 + std::ldexp(1, -23) },
        // 200 * 2 = 400 wraps to 144 on store.
        { TENSOR_BYTE, { 200 }, { 2 }, 144 },
        { TENSOR_SHORT, { 300, 300 }, { 300, 300 }, 180000 - 131072 },
    };
    for (const Case &c : cases) {
        Tensor *a = Make(c.type, { static_cast<int>(c.a.size()) });
        Tensor *b = Make(c.type, { static_cast<int>(c.b.size()) });
        Fill(a, c.a);
        Fill(b, c.b);
        Tensor *operands[2] = { a, b };
        int indices[2] = { 0, 0 };
        ResultTensor r;
        ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK) << Result();
        EXPECT_EQ(r.t.type, c.type);
        EXPECT_EQ(r.t.order, 0);
        EXPECT_EQ(Values(&r.t), std::vector<double>{ c.want }) << "type " << c.type;
    }

    // Differing types multiply as doubles into a double result.
    Tensor *i = Make(TENSOR_INT, { 2 });
    Tensor *d = Make(TENSOR_DOUBLE, { 2 });
    Fill(i, { 65536, -1 });
    Fill(d, { 65536, 0.5 });
    Tensor *operands[2] = { i, d };
    int indices[2] = { 0, 0 };
    ResultTensor r;
    ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK);
    EXPECT_EQ(r.t.type, TENSOR_DOUBLE);
    EXPECT_EQ(Values(&r.t), std::vector<double>{ 4294967296.0 - 0.5 });
}

// Shapes at the limits: the matrix product, the dot product, order 9 + 9 giving 16, a zero
// contracted extent giving zeros, and a zero extent elsewhere giving no block.
TEST_F(ProductTest, MultiplyShapes)
{
    Tensor *a = Make(TENSOR_DOUBLE, { 2, 3 });
    Tensor *b = Make(TENSOR_DOUBLE, { 3, 4 });
    Fill(a, { 1, 2, 3, 4, 5, 6 });
    Fill(b, { 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1 });
    {
        Tensor *operands[2] = { a, b };
        int indices[2] = { 1, 0 };
        ResultTensor r;
        ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK);
        EXPECT_EQ(Dims(r.t), (std::vector<int>{ 2, 4 }));
        EXPECT_EQ(Values(&r.t), (std::vector<double>{ 1, 2, 3, 6, 4, 5, 6, 15 }));
    }
    {
        Tensor *v = Make(TENSOR_DOUBLE, { 3 });
        Fill(v, { 1, 2, 3 });
        Tensor *operands[2] = { v, v };
        int indices[2] = { 0, 0 };
        ResultTensor r;
        ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK);
        EXPECT_EQ(r.t.order, 0);
        EXPECT_EQ(Values(&r.t), std::vector<double>{ 14 });
    }
    {
        Tensor *x = Tall(TENSOR_FLOAT, 9, 4, 3), *y = Tall(TENSOR_FLOAT, 9, 8, 3);
        Fill(x, { 1, 2, 3 });
        Fill(y, { 4, 5, 6 });
        Tensor *operands[2] = { x, y };
        int indices[2] = { 4, 8 };
        ResultTensor r;
        ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK) << Result();
        EXPECT_EQ(r.t.order, 16);
        EXPECT_EQ(Values(&r.t), std::vector<double>{ 32 });
    }
    for (int type : { TENSOR_DOUBLE, TENSOR_INT, TENSOR_BYTE }) {
        Tensor *x = Make(type, { 2, 0 }), *y = Make(type, { 0, 3 });
        Tensor *operands[2] = { x, y };
        int indices[2] = { 1, 0 };
        ResultTensor r;
        ASSERT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK);
        EXPECT_EQ(Dims(r.t), (std::vector<int>{ 2, 3 }));
        EXPECT_EQ(Values(&r.t), std::vector<double>(6, 0.0));

        Tensor *z = Make(type, { 0, 3 }), *w = Make(type, { 3, 4 });
        Tensor *operands2[2] = { z, w };
        ResultTensor e;
        ASSERT_EQ(OstrelMultiply(interp, operands2, indices, &e.t), TCL_OK);
        EXPECT_EQ(Dims(e.t), (std::vector<int>{ 0, 4 }));
        EXPECT_EQ(e.t.data, nullptr);
    }
}

// Random tensors of every type contracted over random index lists, including rows longer than
// one pass of the summing loop and strided rows: every sum equals the definition's bit for bit.
TEST_F(ProductTest, ContractMatchesDefinition)
{
    std::mt19937_64 rng(11);
    auto check = [&](Tensor *t, const std::vector<int> &list) {
        FillRandom(t, rng);
        std::vector<int> dims;
        std::vector<double> want = RefContract(t, list, &dims);
        ResultTensor r;
        std::vector<int> l = list;
        ASSERT_EQ(OstrelContract(interp, t, static_cast<int>(l.size()), l.data(), &r.t), TCL_OK)
          << Result();
        EXPECT_EQ(r.t.type, TENSOR_DOUBLE);
        ASSERT_EQ(Dims(r.t), dims);
        if (want.empty()) {
            EXPECT_EQ(r.t.data, nullptr);
        } else {
            EXPECT_EQ(std::memcmp(r.t.data, want.data(), want.size() * sizeof(double)), 0);
        }
    };
    for (int type = 0; type <= TENSOR_UNSIGNED; type++) {
        for (int trial = 0; trial < 30; trial++) {
            int order = 1 + static_cast<int>(rng() % 4);
            std::vector<int> dims = RandomDims(order, rng);
            std::vector<int> perm(static_cast<size_t>(order));
            for (int q = 0; q < order; q++) {
                perm[static_cast<size_t>(q)] = q;
            }
            std::shuffle(perm.begin(), perm.end(), rng);
            std::vector<int> list(perm.begin(), perm.begin() + 1 + rng() % order);
            for (int q : list) {
                dims[static_cast<size_t>(q)] = dims[static_cast<size_t>(list[0])];
            }
            check(Make(type, dims), list);
        }
        check(Make(type, { 3, 1500, 3 }), { 2, 0 });
        check(Make(type, { 600, 4, 4 }), { 1, 2 });
        check(Make(type, { 40, 7, 40 }), { 0, 2 });
    }
}

// The cases that pin the contraction's shape and arithmetic.
TEST_F(ProductTest, ContractShapes)
{
    Tensor *m = Make(TENSOR_DOUBLE, { 3, 3 });
    Fill(m, { 1, 2, 3, 4, 5, 6, 7, 8, 9 });
    int both[] = { 0, 1 };
    {
        ResultTensor r;
        ASSERT_EQ(OstrelContract(interp, m, 2, both, &r.t), TCL_OK);
        EXPECT_EQ(r.t.order, 0);
        EXPECT_EQ(Values(&r.t), std::vector<double>{ 15 });
    }
    {
        Tensor *t = Make(TENSOR_DOUBLE, { 2, 3 });
        Fill(t, { 1, 2, 3, 4, 5, 6 });
        int one[] = { 1 };
        ResultTensor r;
        ASSERT_EQ(OstrelContract(interp, t, 1, one, &r.t), TCL_OK);
        EXPECT_EQ(Dims(r.t), std::vector<int>{ 2 });
        EXPECT_EQ(Values(&r.t), (std::vector<double>{ 6, 15 }));
    }
    {
        // R[j, l] = sum over k of T[k, j, k, l], T holding its own element offset.
        Tensor *t = Make(TENSOR_DOUBLE, { 2, 3, 2, 5 });
        std::vector<double> v(60);
        for (int e = 0; e < 60; e++) {
            v[static_cast<size_t>(e)] = e;
        }
        Fill(t, v);
        int list[] = { 0, 2 };
        ResultTensor r;
        ASSERT_EQ(OstrelContract(interp, t, 2, list, &r.t), TCL_OK);
        EXPECT_EQ(Dims(r.t), (std::vector<int>{ 3, 5 }));
        std::vector<double> want;
        for (int j = 0; j < 3; j++) {
            for (int l = 0; l < 5; l++) {
                want.push_back((j * 10 + l) + (30 + j * 10 + 5 + l));
            }
        }
        EXPECT_EQ(Values(&r.t), want);
    }
    {
        // Integer elements sum in double: 2^30 + 2^30 is 2^31, beyond the int range.
        Tensor *t = Make(TENSOR_INT, { 2, 2 });
        Fill(t, { 1073741824.0, 7, 7, 1073741824.0 });
        ResultTensor r;
        ASSERT_EQ(OstrelContract(interp, t, 2, both, &r.t), TCL_OK);
        EXPECT_EQ(r.t.type, TENSOR_DOUBLE);
        EXPECT_EQ(Values(&r.t), std::vector<double>{ 2147483648.0 });
    }
    {
        // A zero contracted extent gives zeros; a zero kept extent gives no block.
        Tensor *t = Make(TENSOR_DOUBLE, { 0, 4, 0 });
        int list[] = { 0, 2 };
        ResultTensor r;
        ASSERT_EQ(OstrelContract(interp, t, 2, list, &r.t), TCL_OK);
        EXPECT_EQ(Values(&r.t), std::vector<double>(4, 0.0));
        int kept[] = { 1 };
        ResultTensor e;
        ASSERT_EQ(OstrelContract(interp, t, 1, kept, &e.t), TCL_OK);
        EXPECT_EQ(Dims(e.t), (std::vector<int>{ 0, 0 }));
        EXPECT_EQ(e.t.data, nullptr);
    }
}

// Checks run in order: an empty list, the list's length, each entry in list order (range, then
// duplicates), then the extents; each refusal leaves no block.
TEST_F(ProductTest, ContractRefusals)
{
    Tensor *t3 = Make(TENSOR_DOUBLE, { 2, 2, 2 });
    Tensor *m23 = Make(TENSOR_DOUBLE, { 2, 3 });
    struct Case
    {
        Tensor *t;
        std::vector<int> list;
        const char *message;
    } cases[] = {
        { t3, {}, "Empty index list" },
        { t3, { 0, 1, 2, 0 }, "Length of index list is greater than tensor order" },
        { t3, { 9, 9, 9, 9 }, "Length of index list is greater than tensor order" },
        { t3, { 0, 0 }, "Index #1 is a duplicate of a previous index" },
        { t3, { 0, 5 }, "Index #1 is out of range" },
        { t3, { -1, 0 }, "Index #0 is out of range" },
        { t3, { 1, 1, 7 }, "Index #1 is a duplicate of a previous index" },
        { t3, { 1, 3, 1 }, "Index #1 is out of range" },
        { t3, { 2, 0, 2 }, "Index #2 is a duplicate of a previous index" },
        { m23, { 0, 1 }, "selected indices do not all have the same dimension" },
        { m23, { 1, 1 }, "Index #1 is a duplicate of a previous index" },
    };
    for (const Case &c : cases) {
        std::vector<int> list = c.list;
        ResultTensor r;
        EXPECT_EQ(OstrelContract(interp, c.t, static_cast<int>(list.size()), list.data(), &r.t),
                  TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(r.t.data, nullptr);
    }
}

// The outer product: shapes and values for mixed types and order-0 operands, the order limit,
// results too large to address, and zero extents.
TEST_F(ProductTest, OuterProduct)
{
    Tensor *v2 = Make(TENSOR_INT, { 2 });
    Tensor *v3 = Make(TENSOR_BYTE, { 3 });
    Fill(v2, { -2, 3 });
    Fill(v3, { 1, 10, 255 });
    {
        Tensor *operands[2] = { v2, v3 };
        ResultTensor r;
        ASSERT_EQ(OstrelOuterProduct(interp, operands, &r.t), TCL_OK);
        EXPECT_EQ(r.t.type, TENSOR_DOUBLE);
        EXPECT_EQ(Dims(r.t), (std::vector<int>{ 2, 3 }));
        EXPECT_EQ(Values(&r.t), (std::vector<double>{ -2, -20, -510, 3, 30, 765 }));
    }
    {
        Tensor *s = Make(TENSOR_FLOAT, {});
        Fill(s, { 0.5 });
        Tensor *operands[2] = { s, s };
        ResultTensor r;
        ASSERT_EQ(OstrelOuterProduct(interp, operands, &r.t), TCL_OK);
        EXPECT_EQ(r.t.order, 0);
        EXPECT_EQ(Values(&r.t), std::vector<double>{ 0.25 });
    }
    {
        Tensor *o8 = Tall(TENSOR_DOUBLE, 8, 3, 2);
        Fill(o8, { 1, 2 });
        Tensor *operands[2] = { o8, o8 };
        ResultTensor r;
        ASSERT_EQ(OstrelOuterProduct(interp, operands, &r.t), TCL_OK);
        EXPECT_EQ(r.t.order, 16);
        EXPECT_EQ(Values(&r.t), (std::vector<double>{ 1, 2, 2, 4 }));
    }
    struct Refusal
    {
        Tensor *a, *b;
        const char *message;
    } refusals[] = {
        { Tall(TENSOR_DOUBLE, 9, 0, 1),
          Tall(TENSOR_DOUBLE, 9, 0, 1),
          "dimension of outer product is too large" },
        { Make(TENSOR_BYTE, { 65536 }), Make(TENSOR_BYTE, { 65536 }), "tensor is too large" },
        { Make(TENSOR_BYTE, { 65536 }),
          Make(TENSOR_BYTE, { 32768 }),
          "Number of tensor elements is negative!" },
    };
    for (const Refusal &c : refusals) {
        Tensor *operands[2] = { c.a, c.b };
        ResultTensor r;
        EXPECT_EQ(OstrelOuterProduct(interp, operands, &r.t), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(r.t.data, nullptr);
    }
    {
        Tensor *empty = Make(TENSOR_DOUBLE, { 4, 0 });
        Tensor *operands[2] = { v2, empty };
        ResultTensor r;
        ASSERT_EQ(OstrelOuterProduct(interp, operands, &r.t), TCL_OK);
        EXPECT_EQ(Dims(r.t), (std::vector<int>{ 2, 4, 0 }));
        EXPECT_EQ(r.t.data, nullptr);
    }
}

// Records over the blocks of others, as a C caller may register them: a target whose block is
// an operand's, whole or in part, takes the product through a temporary, so the operand is read
// as it was before the command.
TEST_F(OstrelTest, ProductTargetOverAnOperandsBlock)
{
    ASSERT_EQ(Eval("ostrel::create P -size {12 6}; P sequence; P apply sin; "
                   "ostrel::create B -size {6 6}; B sequence; B apply cos; "
                   "ostrel::create R -size {6 6}"),
              "R");
    Tensor *p = Ostrel_Lookup(interp, "P");
    double *base = static_cast<double *>(p->data);
    // A is rows 0-5 of P, V the same rows, W rows 3-8.
    Tensor *views[3];
    const char *names[3] = { "A", "V", "W" };
    double *starts[3] = { base, base, base + 18 };
    for (int i = 0; i < 3; i++) {
        views[i] = reinterpret_cast<Tensor *>(ostrel::Alloc(sizeof(Tensor)));
        std::memset(views[i], 0, sizeof(Tensor));
        views[i]->type = TENSOR_DOUBLE;
        views[i]->order = 2;
        views[i]->dims[0] = views[i]->dims[1] = 6;
        views[i]->data = starts[i];
        ASSERT_NE(Ostrel_Register(interp, views[i], names[i]), nullptr);
    }
    for (const char *target : { "V", "W" }) {
        ASSERT_EQ(Eval("R = multensor A B {1 0}"), "");
        std::vector<double> want = Values(Ostrel_Lookup(interp, "R"));
        ASSERT_EQ(Eval(std::string(target) + " = multensor A B {1 0}"), "");
        EXPECT_EQ(Values(Ostrel_Lookup(interp, target)), want) << target;
    }
    // The views' blocks are P's: only P frees its own.
    for (Tensor *v : views) {
        v->data = nullptr;
    }
}

// structure.cpp --
//
//	Index rearrangement through the C API. Every operation is checked against a plain
//	element-by-element gather over random shapes, element types and arguments, on random bits
//	so that the moves are seen to copy every element exactly (NaN payloads included).

#include "fixture.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

namespace {

// Maps an index of the result to the index of the source element it holds; false where the
// result holds a zero.
using SourceOf = std::function<bool(const int *b, int *a)>;

class StructureTest : public OstrelTest
{
  protected:
    std::mt19937 rng{ 20261222 };

    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // A tensor of random shape (extents 0 to maxExtent, mostly nonzero) filled with random bits.
    Tensor *Random(int type, int order, int maxExtent)
    {
        std::vector<int> dims(static_cast<size_t>(order));
        for (int &d : dims) {
            d = Uniform(0, 9) == 0 ? Uniform(0, 1) : Uniform(1, maxExtent);
        }
        Tensor *t = Make(type, dims);
        if (t->data) {
            auto *p = static_cast<unsigned char *>(t->data);
            size_t n = static_cast<size_t>(Ostrel_NElements(t)) * Ostrel_ElemSize(type);
            for (size_t i = 0; i < n; i++) {
                p[i] = static_cast<unsigned char>(rng());
            }
        }
        return t;
    }

    // A copy of a tensor's record and block, kept for comparison.
    Tensor *Copy(const Tensor *t)
    {
        Tensor *c = Make(t->type, std::vector<int>(t->dims, t->dims + t->order));
        if (t->data) {
            std::memcpy(c->data,
                        t->data,
                        static_cast<size_t>(Ostrel_NElements(t)) * Ostrel_ElemSize(t->type));
        }
        return c;
    }

    // Expects t to have the given shape and, element by element, the bytes of old at the index
    // that map names (zero where it names none).
    void ExpectGather(const Tensor *t,
                      const Tensor *old,
                      const std::vector<int> &dims,
                      const SourceOf &map)
    {
        ASSERT_EQ(t->order, static_cast<int>(dims.size()));
        ASSERT_EQ(std::vector<int>(t->dims, t->dims + t->order), dims);
        bool empty = std::find(dims.begin(), dims.end(), 0) != dims.end();
        ASSERT_EQ(t->data == nullptr, empty);
        if (empty) {
            return;
        }
        int esize = Ostrel_ElemSize(t->type);
        int low[MAX_TENSOR_ORDER] = {}, high[MAX_TENSOR_ORDER], b[MAX_TENSOR_ORDER] = {};
        for (int k = 0; k < t->order; k++) {
            high[k] = dims[k] - 1;
        }
        std::vector<unsigned char> zero(static_cast<size_t>(esize), 0);
        do {
            int a[MAX_TENSOR_ORDER];
            const void *want = map(b, a) ? Ostrel_GetElemPtr(old, a) : zero.data();
            ASSERT_EQ(std::memcmp(Ostrel_GetElemPtr(t, b), want, esize), 0);
        } while (Ostrel_NextIndex(t->order, low, high, b));
    }

    std::vector<int> Shape(const Tensor *t)
    {
        return std::vector<int>(t->dims, t->dims + t->order);
    }

    // A random permutation of 0 .. n-1.
    std::vector<int> Permutation(int n)
    {
        std::vector<int> p(static_cast<size_t>(n));
        std::iota(p.begin(), p.end(), 0);
        std::shuffle(p.begin(), p.end(), rng);
        return p;
    }

    // Random trials over every element type: small tensors of order 0 to 5, and larger ones of
    // order 2 and 3 whose extents reach past the transpose tiles.
    void Trials(const std::function<void(Tensor *)> &trial)
    {
        for (int type = 0; type < ostrel::kTypeCount; type++) {
            for (int i = 0; i < 60; i++) {
                trial(Random(type, Uniform(0, 5), 5));
            }
            for (int i = 0; i < 6; i++) {
                trial(Random(type, Uniform(2, 3), 90));
            }
        }
    }
};

TEST_F(StructureTest, FlipIndicesMatchesTheElementWalk)
{
    Trials([&](Tensor *t) {
        Tensor *old = Copy(t);
        bool flags[MAX_TENSOR_ORDER] = {};
        std::vector<int> list;
        for (int k : Permutation(t->order)) {
            if (Uniform(0, 1)) {
                list.push_back(k);
                flags[k] = true;
            }
        }
        ASSERT_EQ(OstrelFlipIndices(interp, t, list.data(), static_cast<int>(list.size())), TCL_OK);
        ExpectGather(t, old, Shape(old), [&](const int *b, int *a) {
            for (int k = 0; k < old->order; k++) {
                a[k] = flags[k] ? old->dims[k] - 1 - b[k] : b[k];
            }
            return true;
        });
    });
}

TEST_F(StructureTest, PermuteIndicesMatchesTheElementWalk)
{
    Trials([&](Tensor *t) {
        Tensor *old = Copy(t);
        std::vector<int> perm = Permutation(t->order);
        std::vector<int> dims;
        for (int j : perm) {
            dims.push_back(old->dims[j]);
        }
        ASSERT_EQ(OstrelPermuteIndices(interp, t, perm.data(), t->order), TCL_OK);
        ExpectGather(t, old, dims, [&](const int *b, int *a) {
            for (int j = 0; j < old->order; j++) {
                a[perm[j]] = b[j];
            }
            return true;
        });
    });
}

// A random index of a tensor of order at least 1 with a nonzero extent, or -1.
int
SliceIndex(std::mt19937 &rng, const Tensor *t)
{
    if (t->order == 0) {
        return -1;
    }
    int q = static_cast<int>(rng() % t->order);
    return t->dims[q] > 0 ? q : -1;
}

TEST_F(StructureTest, SliceMovesMatchTheElementWalk)
{
    Trials([&](Tensor *t) {
        int q = SliceIndex(rng, t);
        if (q < 0) {
            return;
        }
        int d = t->dims[q];
        Tensor *old = Copy(t);
        std::vector<int> dims = Shape(old);
        auto along = [&](std::function<int(int)> f) {
            return [&, f](const int *b, int *a) {
                std::copy(b, b + old->order, a);
                a[q] = f(b[q]);
                return a[q] >= 0;
            };
        };
        switch (Uniform(0, 3)) {
        case 0: {
            int pair[2] = { Uniform(0, d - 1), Uniform(0, d - 1) };
            ASSERT_EQ(OstrelSwap(interp, t, q, pair), TCL_OK);
            ExpectGather(t, old, dims, along([&](int s) {
                             return s == pair[0] ? pair[1] : s == pair[1] ? pair[0] : s;
                         }));
            break;
        }
        case 1: {
            std::vector<int> perm = Permutation(d);
            ASSERT_EQ(OstrelPermute(interp, t, q, perm.data()), TCL_OK);
            ExpectGather(t, old, dims, along([&](int s) { return perm[s]; }));
            break;
        }
        case 2: {
            std::vector<int> list = Permutation(d);
            list.resize(static_cast<size_t>(Uniform(0, d)));
            std::vector<int> kept;
            for (int s = 0; s < d; s++) {
                if (std::find(list.begin(), list.end(), s) == list.end()) {
                    kept.push_back(s);
                }
            }
            std::vector<int> sorted = list;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(OstrelDelete(interp, t, q, static_cast<int>(list.size()), list.data()),
                      TCL_OK);
            if (kept.size() > 0) {
                EXPECT_EQ(list, sorted); // the caller's list is left in ascending order
            }
            if (old->data) { // a tensor without elements keeps its shape
                dims[q] = static_cast<int>(kept.size());
            } else {
                std::iota(kept.begin(), kept.end(), 0);
            }
            ExpectGather(t, old, dims, along([&](int s) { return kept[s]; }));
            break;
        }
        default: {
            int c = Uniform(0, 3), p = Uniform(0, d);
            ASSERT_EQ(OstrelInsert(interp, t, c, q, p), TCL_OK);
            dims[q] += c;
            ExpectGather(t, old, dims, along([&](int s) {
                             return s < p ? s : s < p + c ? -1 : s - c;
                         }));
            break;
        }
        }
    });
}

TEST_F(StructureTest, ListErrorsLeaveTheTensorUnchanged)
{
    Tensor *t = Make(TENSOR_INT, { 2, 3 });
    Fill(t, { 1, 2, 3, 4, 5, 6 });
    void *data = t->data;
    struct Case
    {
        bool flip;
        std::vector<int> list;
        const char *message;
    } cases[] = {
        { true, { 0, 1, 0 }, "number of flipped indices exceeds tensor order" },
        { true, { 2 }, "indices to be flipped must be >= 0 and less than the tensor order" },
        { true, { -1 }, "indices to be flipped must be >= 0 and less than the tensor order" },
        { true, { 0, 0 }, "Index 0 is repeated in list of indices to be flipped" },
        { false, { 0 }, "length of list of permuted indices must equal tensor order" },
        { false, { 0, 1, 2 }, "length of list of permuted indices must equal tensor order" },
        { false,
          { 1, 2 },
          "indices in permutation list must be >= 0 and less than the tensor order" },
        { false, { 1, 1 }, "Index 1 is repeated in list of permuted indices" },
    };
    for (const Case &c : cases) {
        std::vector<int> list = c.list;
        int n = static_cast<int>(list.size());
        int code = c.flip ? OstrelFlipIndices(interp, t, list.data(), n)
                          : OstrelPermuteIndices(interp, t, list.data(), n);
        EXPECT_EQ(code, TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(t->data, data);
        EXPECT_EQ(Shape(t), std::vector<int>({ 2, 3 }));
        EXPECT_EQ(Values(t), std::vector<double>({ 1, 2, 3, 4, 5, 6 }));
    }
}

TEST_F(StructureTest, EmptyTensorsChangeOnlyTheirShape)
{
    Tensor *t = Make(TENSOR_FLOAT, { 2, 0, 3 });
    int perm[3] = { 2, 0, 1 };
    ASSERT_EQ(OstrelPermuteIndices(interp, t, perm, 3), TCL_OK);
    EXPECT_EQ(Shape(t), std::vector<int>({ 3, 2, 0 }));
    int flip[1] = { 0 };
    ASSERT_EQ(OstrelFlipIndices(interp, t, flip, 1), TCL_OK);
    // Inserting along the only zero extent gives zero slices; along another, only the shape
    // changes.
    ASSERT_EQ(OstrelInsert(interp, t, 4, 0, 1), TCL_OK);
    EXPECT_EQ(Shape(t), std::vector<int>({ 7, 2, 0 }));
    EXPECT_EQ(t->data, nullptr);
    ASSERT_EQ(OstrelInsert(interp, t, 2, 2, 0), TCL_OK);
    EXPECT_EQ(Shape(t), std::vector<int>({ 7, 2, 2 }));
    EXPECT_EQ(Values(t), std::vector<double>(28, 0.0));
    // Deleting every slice empties the tensor.
    int all[2] = { 1, 0 };
    ASSERT_EQ(OstrelDelete(interp, t, 1, 2, all), TCL_OK);
    EXPECT_EQ(Shape(t), std::vector<int>({ 7, 0, 2 }));
    EXPECT_EQ(t->data, nullptr);
}

TEST_F(StructureTest, InsertRefusesResultsTooLargeAndLeavesTheTensor)
{
    Tensor *t = Make(TENSOR_DOUBLE, { 3, 4 });
    Fill(t, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 });
    void *data = t->data;
    struct
    {
        int count, q;
    } cases[] = {
        { INT32_MAX, 0 },     // the extent itself overflows
        { INT32_MAX / 4, 0 }, // the element count overflows
        { (1 << 28) - 3, 0 }, // 2^30 elements: the byte size does not fit
        { (1 << 29) - 4, 1 }, // 3 * 2^29 elements
        { (1 << 16) - 3, 0 }, // 2^16 * 4 fits, so this one succeeds
    };
    for (auto c : cases) {
        int code = OstrelInsert(interp, t, c.count, c.q, 0);
        if (c.count == (1 << 16) - 3) {
            EXPECT_EQ(code, TCL_OK) << Result();
            EXPECT_EQ(Shape(t), std::vector<int>({ 1 << 16, 4 }));
            break;
        }
        EXPECT_EQ(code, TCL_ERROR);
        EXPECT_EQ(Result(), "tensor is too large");
        EXPECT_EQ(t->data, data);
        EXPECT_EQ(Shape(t), std::vector<int>({ 3, 4 }));
    }
}

} // namespace

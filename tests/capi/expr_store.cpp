// expr_store.cpp --
//
//	The store of ostrel::expr against the element walk: every destination element, in walk
//	order, reads its operand from the source section as a double, combines it under the
//	operator in double and converts it on store. Sections written across each other (the
//	transposing store, walked in blocks), stepped and reversed ranges, range sets, every pair of
//	element types and every operator; results must agree byte for byte.

#include "fixture.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// One index of a section as written and the positions it visits, in order.
struct Index
{
    std::string name;
    std::string ranges; // as written after the name, "" for the whole index
    std::vector<int> positions;
};

// The positions of one range written first:last:step ("end" resolved).
std::vector<int>
Positions(int first, int last, int step)
{
    std::vector<int> p;
    for (int x = first; step > 0 ? x <= last : x >= last; x += step) {
        p.push_back(x);
    }
    return p;
}

Index
Whole(const std::string &name, int dim)
{
    return { name, "", Positions(0, dim - 1, 1) };
}

Index
Range(const std::string &name, int dim, int first, int last, int step)
{
    std::string text =
      "=" + std::to_string(first) + ":" + std::to_string(last) + ":" + std::to_string(step);
    (void)dim;
    return { name, text, Positions(first, last, step) };
}

std::string
Reference(const std::string &tensor, const std::vector<Index> &idx)
{
    std::string s = tensor + "(";
    for (size_t k = 0; k < idx.size(); k++) {
        s += (k ? "," : "") + idx[k].name + idx[k].ranges;
    }
    return s + ")";
}

// A statement D(dest) op= S(src): the shapes of both tensors and their written indices.
struct StoreCase
{
    std::vector<int> destDims;
    std::vector<Index> dest;
    std::vector<int> srcDims;
    std::vector<Index> src;
};

class ExprStore : public OstrelTest
{
  protected:
    // A registered tensor of the type and shape with random elements: zeros, fractions of both
    // signs, values beyond the integer types' ranges.
    Tensor *NewTensor(const char *name, int type, const std::vector<int> &dims)
    {
        std::string size;
        for (int d : dims) {
            size += std::to_string(d) + " ";
        }
        std::string r = Eval(std::string("ostrel::create ") + name + " -type " +
                             ostrel::kTypeFacts[type].name + " -size {" + size + "}");
        EXPECT_EQ(r, name);
        Tensor *t = Ostrel_Lookup(interp, name);
        const double values[] = { 0.0,  0.5,   -1.5,    3.0, -7.25, 300.7,
                                  1e10, -1e10, 65536.5, 2.0, -0.0,  1e-3 };
        std::vector<double> fill(static_cast<size_t>(CountOf(dims)));
        for (double &v : fill) {
            v = values[rng_() % (sizeof(values) / sizeof(values[0]))] + (rng_() % 7);
        }
        Fill(t, fill);
        return t;
    }

    // The bytes of the destination after the statement, computed element by element.
    static std::vector<char> Expected(const Tensor *d,
                                      const std::vector<Index> &dest,
                                      char op,
                                      const Tensor *s,
                                      const std::vector<Index> &src)
    {
        int64_t bytes = int64_t(Ostrel_NElements(d)) * Ostrel_ElemSize(d->type);
        std::vector<char> out(static_cast<const char *>(d->data),
                              static_cast<const char *>(d->data) + bytes);
        Tensor copy = *d;
        copy.data = out.data();
        // The source index of each destination index, by name.
        std::vector<size_t> map(dest.size());
        for (size_t k = 0; k < dest.size(); k++) {
            for (size_t m = 0; m < src.size(); m++) {
                if (src[m].name == dest[k].name) {
                    map[k] = m;
                }
            }
        }
        std::vector<int> extents;
        for (const Index &i : dest) {
            extents.push_back(static_cast<int>(i.positions.size()));
        }
        ForEachIndex(extents, [&](const int *ord) {
            int at[MAX_TENSOR_ORDER], from[MAX_TENSOR_ORDER];
            for (size_t k = 0; k < dest.size(); k++) {
                at[k] = dest[k].positions[static_cast<size_t>(ord[k])];
                from[map[k]] = src[map[k]].positions[static_cast<size_t>(ord[k])];
            }
            double v = Ostrel_GetElemValue(Ostrel_GetElemPtr(s, from), s->type);
            void *e = Ostrel_GetElemPtr(&copy, at);
            double x = Ostrel_GetElemValue(e, copy.type);
            switch (op) {
            case '=':
                x = v;
                break;
            case '+':
                x = x + v;
                break;
            case '-':
                x = x - v;
                break;
            case '*':
                x = x * v;
                break;
            default:
                if (v == 0.0) {
                    return;
                }
                x = x / v;
            }
            Ostrel_SetElemValue(e, copy.type, x);
        });
        return out;
    }

    void Check(const StoreCase &c, int destType, int srcType, char op)
    {
        Tensor *s = NewTensor("S", srcType, c.srcDims);
        Tensor *d = NewTensor("D", destType, c.destDims);
        std::vector<char> expected = Expected(d, c.dest, op, s, c.src);
        std::string script =
          Reference("D", c.dest) + " " + op + (op == '=' ? " " : "= ") + Reference("S", c.src);
        std::string what = script + " " + ostrel::kTypeFacts[destType].name + " <- " +
                           ostrel::kTypeFacts[srcType].name;
        ASSERT_EQ(Eval("ostrel::expr {" + script + "}"), "") << what;
        EXPECT_EQ(std::memcmp(d->data, expected.data(), expected.size()), 0) << what;
        Eval("rename S {}; rename D {}");
    }

    std::mt19937 rng_{ 20261222 };
};

const char kOps[] = { '=', '+', '-', '*', '/' };

} // namespace

// Sections written across each other in every shape the store walks differently: blocks with
// edges left over on both sides, more columns than one strip, too few columns for blocks,
// stepped and reversed ranges (no blocks), a plane that is not the first index, a destination
// with range sets (walked position by position), and sections read along their rows.
TEST_F(ExprStore, EveryTypePairAndOperatorMatchesTheElementWalk)
{
    const std::vector<StoreCase> cases = {
        { { 9, 1030 },
          { Whole("i", 9), Whole("j", 1030) },
          { 1030, 9 },
          { Whole("j", 1030), Whole("i", 9) } },
        { { 11, 13 },
          { Whole("i", 11), Whole("j", 13) },
          { 13, 11 },
          { Whole("j", 13), Whole("i", 11) } },
        { { 6, 5 }, { Whole("i", 6), Whole("j", 5) }, { 5, 6 }, { Whole("j", 5), Whole("i", 6) } },
        { { 12, 21 },
          { Range("i", 12, 1, 11, 2), Range("j", 21, 20, 0, -2) },
          { 33, 9 },
          { Range("j", 33, 0, 32, 3), Range("i", 9, 8, 3, -1) } },
        { { 10, 20 },
          { Whole("i", 10), Whole("j", 20) },
          { 20, 10 },
          { Range("j", 20, 19, 0, -1), Whole("i", 10) } },
        { { 5, 3, 17 },
          { Whole("i", 5), Whole("j", 3), Whole("k", 17) },
          { 17, 3, 5 },
          { Whole("k", 17), Whole("j", 3), Whole("i", 5) } },
        { { 7, 12 },
          { { "i", "=(0,2:4,6)", { 0, 2, 3, 4, 6 } }, Whole("j", 12) },
          { 12, 5 },
          { Whole("j", 12), Whole("i", 5) } },
        { { 4, 30 },
          { Whole("i", 4), Whole("j", 30) },
          { 4, 30 },
          { Whole("i", 4), Whole("j", 30) } },
    };
    for (const StoreCase &c : cases) {
        for (int destType = 0; destType < ostrel::kTypeCount; destType++) {
            for (int srcType = 0; srcType < ostrel::kTypeCount; srcType++) {
                for (char op : kOps) {
                    Check(c, destType, srcType, op);
                    if (HasFatalFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Plain copies across into doubles of 16 MiB and more, whose blocks go past the caches where
// the destination's rows lie on 16-byte boundaries: a whole matrix with edges on both sides and
// two strips (on one thread and on four), rows of an odd number of elements, and sections
// starting one and two elements into their rows; from doubles, floats and bytes.
TEST_F(ExprStore, LargeCopiesAcrossMatchTheElementWalk)
{
    const int n = 1450;
    const std::vector<StoreCase> cases = {
        { { n, n }, { Whole("i", n), Whole("j", n) }, { n, n }, { Whole("j", n), Whole("i", n) } },
        { { n - 1, n + 1 },
          { Whole("i", n - 1), Whole("j", n + 1) },
          { n + 1, n - 1 },
          { Whole("j", n + 1), Whole("i", n - 1) } },
        { { n, n + 2 },
          { Whole("i", n), Range("j", n + 2, 1, n, 1) },
          { n, n },
          { Whole("j", n), Whole("i", n) } },
        { { n, n + 2 },
          { Whole("i", n), Range("j", n + 2, 2, n + 1, 1) },
          { n, n },
          { Whole("j", n), Whole("i", n) } },
    };
    for (const char *threads : { "4", "1" }) {
        Eval(std::string("ostrel::threads ") + threads);
        for (size_t k = 0; k < (threads[0] == '1' ? cases.size() : 1); k++) {
            for (int srcType : { TENSOR_DOUBLE, TENSOR_FLOAT, TENSOR_BYTE }) {
                if (!HasFatalFailure()) {
                    Check(cases[k], TENSOR_DOUBLE, srcType, '=');
                }
            }
        }
    }
    Eval("ostrel::threads 1");
}

// A statement that reads its own destination across itself reads the elements as they were
// before the first write, whatever the element type.
TEST_F(ExprStore, ReadingItsOwnDestinationSeesTheOldElements)
{
    for (int type = 0; type < ostrel::kTypeCount; type++) {
        for (char op : kOps) {
            Tensor *a = NewTensor("A", type, { 13, 13 });
            std::vector<Index> idx = { Whole("i", 13), Whole("j", 13) };
            std::vector<Index> across = { Whole("j", 13), Whole("i", 13) };
            Tensor before = *a;
            std::vector<char> old(static_cast<char *>(a->data),
                                  static_cast<char *>(a->data) + 169 * Ostrel_ElemSize(type));
            before.data = old.data();
            std::vector<char> expected = Expected(a, idx, op, &before, across);
            std::string script = std::string("A(i,j) ") + op + (op == '=' ? " " : "= ") + "A(j,i)";
            ASSERT_EQ(Eval("ostrel::expr {" + script + "}"), "") << script;
            EXPECT_EQ(std::memcmp(a->data, expected.data(), expected.size()), 0)
              << script << " " << ostrel::kTypeFacts[type].name;
            Eval("rename A {}");
        }
    }
}

// A failing check of the destination leaves it unchanged also when the value reads a tensor of
// another element type in place.
TEST_F(ExprStore, ChecksComeBeforeTheFirstWrite)
{
    NewTensor("S", TENSOR_INT, { 8, 9 });
    Tensor *d = NewTensor("D", TENSOR_FLOAT, { 9, 9 });
    std::vector<char> before(static_cast<char *>(d->data),
                             static_cast<char *>(d->data) + 81 * sizeof(float));
    const char *const refused[][2] = {
        { "D(i,j) = S(j,i)", "Range extents don't match" },
        { "D(i,k) = S(j,i)", "Unmatched tensor index name!!!" },
        { "D(i,i) = S(i,j)", "Range extents don't match" },
        { "D(i,j) = S(j,i,k)",
          "Order of tensor \"S\" (= 2) doesn't match number of indices (= 3)" },
        { "D(i) = S(j,i)", "Number of indices (=1) does not match tensor order (=2)" },
    };
    for (const auto &r : refused) {
        EXPECT_EQ(Eval(std::string("ostrel::expr {") + r[0] + "}"), std::string("error: ") + r[1])
          << r[0];
        EXPECT_EQ(std::memcmp(d->data, before.data(), before.size()), 0) << r[0];
    }
}

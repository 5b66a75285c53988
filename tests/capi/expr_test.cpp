// expr_test.cpp --
//
//	ostrel::expr against a straightforward evaluation of the same statements: sections read
//	element by element, repeated names contracted one pair at a time, products visiting every
//	combination of names, sums matching positions by name, the destination written element by
//	element. Random shapes, index orders, ranges and element types; results must agree bit for
//	bit.

#include "fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>

namespace {

// ---------------------------------------------------------------------------------------------
// The straightforward evaluation.

struct RefValue
{
    // When this is set, s is the value and data may still hold the element it was loaded from,
    // which RefCombine does not update. Readers must therefore test this flag before they touch
    // data.
    bool scalar = false;
    double s = 0.0;
    // The entry names[k] labels axis k of dims, and data is laid out row-major with the last axis
    // fastest.
    std::vector<int> dims;
    std::vector<std::string> names;
    std::vector<double> data;
};

// Row-major offset of a position.
int64_t
OffsetOf(const std::vector<int> &dims, const std::vector<int> &pos)
{
    // With dims {3,4} and pos {2,1} the offset goes 0, 2, then 2 * 4 + 1 = 9. With no dims it
    // stays 0, which is how a value without axes finds its single element.
    int64_t o = 0;
    for (size_t k = 0; k < dims.size(); k++) {
        o = o * dims[k] + pos[k];
    }
    return o;
}

// Steps pos through 0 .. dims-1, the last fastest; false after the last position.
bool
Step(const std::vector<int> &dims, std::vector<int> &pos)
{
    // Works like an odometer: with dims {2,3}, {0,2} overflows its last place, which is reset to
    // 0, and carries to {1,0}. With no dims it returns false at once, so the do-while loops built
    // on it run their body exactly once. Those loops visit the first position before asking, so
    // extents must be at least 1.
    for (int k = static_cast<int>(dims.size()) - 1; k >= 0; k--) {
        if (++pos[k] < dims[k]) {
            return true;
        }
        pos[k] = 0;
    }
    return false;
}

// One index of a section: its name and the positions it visits, in order.
struct RefIndex
{
    std::string name;
    // May run backwards or repeat a position. The text beside it must describe the same positions,
    // since the reference reads this list and the interpreter reads the text.
    std::vector<int> positions;
    std::string text; // as written
};

// Copies the section into doubles in walk order, then sums over repeated names until each name is
// left once. A section named i,j,i ends with the single axis j.
RefValue
RefLoad(const Tensor *t, const std::vector<RefIndex> &idx)
{
    RefValue v;
    for (const RefIndex &i : idx) {
        v.dims.push_back(static_cast<int>(i.positions.size()));
        v.names.push_back(i.name);
    }
    v.data.resize(static_cast<size_t>(CountOf(v.dims)));
    std::vector<int> ord(v.dims.size(), 0);
    int64_t e = 0;
    do {
        int at[MAX_TENSOR_ORDER];
        for (size_t k = 0; k < idx.size(); k++) {
            at[k] = idx[k].positions[static_cast<size_t>(ord[k])];
        }
        // Step visits positions in row-major order, so the running count e equals OffsetOf(v.dims,
        // ord).
        v.data[static_cast<size_t>(e++)] = Ostrel_GetElemValue(Ostrel_GetElemPtr(t, at), t->type);
    } while (Step(v.dims, ord));
    // Contract the first pair of equal names until none repeats.
    for (;;) {
        // Only one pair is removed per round. The names i,i,i therefore lose their first two axes
        // and keep the third as a free i.
        size_t a = 0, b = 0;
        bool found = false;
        for (a = 0; a < v.names.size() && !found; a++) {
            for (b = a + 1; b < v.names.size(); b++) {
                if (v.names[a] == v.names[b]) {
                    found = true;
                    break;
                }
            }
            if (found) {
                // Leaving here skips the a++ of the loop header, so a and b still point at the
                // matching pair below.
                break;
            }
        }
        if (!found) {
            break;
        }
        RefValue c;
        for (size_t k = 0; k < v.dims.size(); k++) {
            if (k != a && k != b) {
                c.dims.push_back(v.dims[k]);
                c.names.push_back(v.names[k]);
            }
        }
        c.data.resize(static_cast<size_t>(CountOf(c.dims)));
        std::vector<int> pos(c.dims.size(), 0);
        do {
            // Terms are added in ascending k starting from 0.0. The results are compared bit for
            // bit, so another order of addition could round differently and fail the test.
            double sum = 0.0;
            // The extent of axis a serves for both axes, so equal names must have equal extents.
            // The tests see to this by looking extents up by name.
            for (int k = 0; k < v.dims[a]; k++) {
                std::vector<int> old;
                size_t m = 0;
                for (size_t q = 0; q < v.dims.size(); q++) {
                    // Axes a and b both take k and the others take pos in order. For i,j,i with
                    // pos {2} and k = 1 the old position is {1,2,1}.
                    old.push_back(q == a || q == b ? k : pos[m++]);
                }
                sum += v.data[static_cast<size_t>(OffsetOf(v.dims, old))];
            }
            c.data[static_cast<size_t>(OffsetOf(c.dims, pos))] = sum;
        } while (Step(c.dims, pos));
        v = c;
    }
    if (v.dims.empty()) {
        // From here on the value is read through s.
        v.scalar = true;
        v.s = v.data[0];
    }
    return v;
}

// Division by zero gives back the left operand, so 5 / 0 is 5. Every operator other than '+', '-'
// and '*' ends up in the division, so '=' must not be passed.
double
ApplyOp(char op, double a, double b)
{
    switch (op) {
    case '+':
        return a + b;
    case '-':
        return a - b;
    case '*':
        return a * b;
    default:
        return b == 0.0 ? a : a / b;
    }
}

// Callers that cast the result straight to size_t rely on the name being present, because -1 would
// become a huge index.
int
Find(const std::vector<std::string> &names, const std::string &n)
{
    for (size_t k = 0; k < names.size(); k++) {
        if (names[k] == n) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// Combines element by element, matching axes by name rather than by place. Both sides must carry
// the same names unless one is a scalar, and the result keeps the left side's axis order. The left
// operand is taken by value because it is reused as the result.
RefValue
RefCombine(RefValue l, const RefValue &r, char op)
{
    if (l.scalar && r.scalar) {
        l.s = ApplyOp(op, l.s, r.s);
        return l;
    }
    if (r.scalar) {
        if (!(op == '/' && r.s == 0.0)) {
            for (double &e : l.data) {
                e = ApplyOp(op, e, r.s);
            }
        }
        return l;
    }
    if (l.scalar) {
        // A scalar on the left is spread over the shape and names of r so that the loop below
        // keeps the operands in order: 2 - r must not turn into r - 2.
        RefValue spread = r;
        for (double &e : spread.data) {
            e = l.s;
        }
        l = spread;
    }
    EXPECT_EQ(l.dims.size(), r.dims.size());
    std::vector<int> pos(l.dims.size(), 0);
    int64_t e = 0;
    do {
        std::vector<int> rp(r.dims.size());
        for (size_t k = 0; k < l.dims.size(); k++) {
            // With l named i,j and r named j,i, position {1,2} of l reads position {2,1} of r.
            rp[static_cast<size_t>(Find(r.names, l.names[k]))] = pos[k];
        }
        double &x = l.data[static_cast<size_t>(e++)];
        x = ApplyOp(op, x, r.data[static_cast<size_t>(OffsetOf(r.dims, rp))]);
    } while (Step(l.dims, pos));
    return l;
}

// Names found in both operands are summed and the rest stay free, those of l first. For l named
// i,k and r named k,j the walk covers i,k,j and the result is named i,j.
RefValue
RefMultiply(const RefValue &l, const RefValue &r, char op)
{
    // A scalar has no names to share, so nothing is summed and the elementwise routine gives the
    // result.
    if (l.scalar || r.scalar) {
        return RefCombine(l, r, op);
    }
    std::vector<std::string> names = l.names;
    std::vector<int> ext = l.dims;
    std::vector<bool> summed(names.size(), false);
    for (size_t k = 0; k < r.names.size(); k++) {
        int m = Find(names, r.names[k]);
        if (m >= 0) {
            // Names must be distinct within each operand, as RefLoad leaves them. One repeated
            // inside r would be found again here and summed by mistake. The extent used for the
            // walk is the one from l.
            summed[static_cast<size_t>(m)] = true;
        } else {
            names.push_back(r.names[k]);
            ext.push_back(r.dims[k]);
            summed.push_back(false);
        }
    }
    // When every name is summed the result has no axes and one element, with scalar left unset.
    // Later steps still read it correctly, since OffsetOf gives 0 for it.
    RefValue res;
    for (size_t k = 0; k < names.size(); k++) {
        if (!summed[k]) {
            res.names.push_back(names[k]);
            res.dims.push_back(ext[k]);
        }
    }
    res.data.assign(static_cast<size_t>(CountOf(res.dims)), 0.0);
    // The last name runs fastest, which fixes the order in which terms reach each result element
    // and so how the sums round.
    std::vector<int> pos(names.size(), 0);
    do {
        std::vector<int> lp, rp(r.dims.size()), op_;
        for (size_t k = 0; k < l.names.size(); k++) {
            // The names of l come first in the combined list, so its position is simply the
            // leading part of pos.
            lp.push_back(pos[k]);
        }
        for (size_t k = 0; k < r.names.size(); k++) {
            rp[k] = pos[static_cast<size_t>(Find(names, r.names[k]))];
        }
        for (size_t k = 0; k < res.names.size(); k++) {
            op_.push_back(pos[static_cast<size_t>(Find(names, res.names[k]))]);
        }
        double a = l.data[static_cast<size_t>(OffsetOf(l.dims, lp))];
        double b = r.data[static_cast<size_t>(OffsetOf(r.dims, rp))];
        // A zero divisor contributes the dividend itself instead of dropping the term: 6 / 0 adds
        // 6 to the sum.
        double term = op == '*' ? a * b : (b == 0.0 ? a : a / b);
        double &c = res.data[static_cast<size_t>(OffsetOf(res.dims, op_))];
        c = c + term;
    } while (Step(ext, pos));
    return res;
}

// Stores position by position in walk order. A destination position listed twice is written twice,
// and with a compound operator the second write starts from the stored result of the first.
void
RefAssign(Tensor *t, const std::vector<RefIndex> &idx, char op, const RefValue &v)
{
    std::vector<int> dims;
    for (const RefIndex &i : idx) {
        dims.push_back(static_cast<int>(i.positions.size()));
    }
    std::vector<int> ord(dims.size(), 0);
    do {
        double x = v.s;
        if (!v.scalar) {
            std::vector<int> vp(v.dims.size());
            for (size_t k = 0; k < idx.size(); k++) {
                // Each destination name must occur in the value. The lookup by name lets the
                // destination list its axes in a different order.
                vp[static_cast<size_t>(Find(v.names, idx[k].name))] = ord[k];
            }
            x = v.data[static_cast<size_t>(OffsetOf(v.dims, vp))];
        }
        int at[MAX_TENSOR_ORDER];
        for (size_t k = 0; k < idx.size(); k++) {
            at[k] = idx[k].positions[static_cast<size_t>(ord[k])];
        }
        void *elem = Ostrel_GetElemPtr(t, at);
        double e = Ostrel_GetElemValue(elem, t->type);
        if (op == '=') {
            // Plain assignment is handled apart because ApplyOp would treat '=' as a division.
            Ostrel_SetElemValue(elem, t->type, x);
        } else if (!(op == '/' && x == 0.0)) {
            // The sum is formed in double from the element as stored and converted only here. With
            // a zero divisor no store takes place at all.
            Ostrel_SetElemValue(elem, t->type, ApplyOp(op, e, x));
        }
    } while (Step(dims, ord));
}

// ---------------------------------------------------------------------------------------------
// Random statements.

class ExprRandom : public OstrelTest
{
  protected:
    // The fixture is built anew for each test, so each starts from this same seed. Adding or
    // moving a single draw changes every statement generated after it.
    std::mt19937 rng{ 20261222 };

    // Both bounds are inclusive, and lo must not exceed hi.
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // A registered tensor of random contents; the interpreter releases it.
    Tensor *NewTensor(const std::string &name, int type, const std::vector<int> &dims)
    {
        Tensor *t = reinterpret_cast<Tensor *>(ostrel::Alloc(sizeof(Tensor)));
        std::memset(t, 0, sizeof(*t));
        // Type, order and dims must be in place before Ostrel_AllocData, which is handed nothing
        // but the tensor to size the block from.
        t->type = type;
        t->order = static_cast<int>(dims.size());
        for (size_t k = 0; k < dims.size(); k++) {
            t->dims[k] = dims[k];
        }
        EXPECT_EQ(Ostrel_AllocData(interp, t), TCL_OK);
        int esize = Ostrel_ElemSize(type);
        for (int i = 0; i < Ostrel_NElements(t); i++) {
            double v;
            // One draw in six gives an exact zero, so the rule for zero divisors is met often.
            // Another gives a whole number and the other four give fractions.
            switch (Uniform(0, 5)) {
            case 0:
                v = 0.0;
                break;
            case 1:
                v = Uniform(-300, 300);
                break;
            default:
                v = std::uniform_real_distribution<double>(-100, 100)(rng);
                break;
            }
            Ostrel_SetElemValue(static_cast<char *>(t->data) + i * esize, type, v);
        }
        Ostrel_Register(interp, t, name.c_str());
        return t;
    }

    // An index of the given extent over a tensor index of dimension dim >= extent, written in
    // one of the range forms.
    RefIndex RandomIndex(const std::string &name, int extent, int dim)
    {
        // Builds positions and text side by side, and the two must stay in step. Form 0 writes the
        // bare name when the whole index is read and otherwise falls into the first:last form.
        // Forms 4 and 5 both write a list.
        RefIndex idx;
        idx.name = name;
        std::ostringstream s;
        s << name;
        int form = Uniform(0, 5);
        if (extent == dim && form == 0) {
            for (int p = 0; p < dim; p++) {
                idx.positions.push_back(p);
            }
        } else if (form <= 1) {
            // The bound keeps the last position inside the index: extent 3 over dimension 5 allows
            // a from 0 to 2, and a = 2 is written =2:4 or =2:end.
            int a = Uniform(0, dim - extent);
            for (int p = 0; p < extent; p++) {
                idx.positions.push_back(a + p);
            }
            s << "=" << a << ":"
              << (a + extent - 1 == dim - 1 && Uniform(0, 1) ? std::string("end")
                                                             : std::to_string(a + extent - 1));
        } else if (form == 2) {
            // Starting no lower than extent - 1 keeps the final position at 0 or above. Extent 3
            // with b = 4 visits 4, 3, 2 and is written =4:2:-1.
            int b = Uniform(extent - 1, dim - 1);
            for (int p = 0; p < extent; p++) {
                idx.positions.push_back(b - p);
            }
            s << "=" << b << ":" << b - extent + 1 << ":-1";
        } else if (form == 3) {
            // The upper bound is the widest step that still fits: dimension 8 and extent 3 give 7
            // / 2 = 3. An extent of 1 is taken apart because it would divide by zero.
            int step = extent > 1 ? Uniform(1, std::max(1, (dim - 1) / (extent - 1))) : 1;
            int a = Uniform(0, dim - 1 - step * (extent - 1));
            for (int p = 0; p < extent; p++) {
                idx.positions.push_back(a + p * step);
            }
            // The written end may lie up to step - 1 beyond the last position without adding one:
            // 0:7:3 still visits 0, 3, 6.
            s << "=" << a << ":" << a + step * (extent - 1) + Uniform(0, step - 1) << ":" << step;
        } else {
            s << "=(";
            for (int p = 0; p < extent; p++) {
                // Positions are drawn independently, so they may repeat and come in any order.
                int q = Uniform(0, dim - 1);
                idx.positions.push_back(q);
                s << (p ? "," : "") << q;
            }
            s << ")";
        }
        idx.text = s.str();
        return idx;
    }

    struct Section
    {
        std::string text;
        RefValue value;
    };

    // A random tensor of a random type read through ranges, its indices named by names; each
    // name's extent comes from the table.
    Section RandomSection(const std::string &tname,
                          const std::vector<std::string> &names,
                          std::map<std::string, int> &extents)
    {
        // Every name must already be in the table, since operator[] would add a missing one with
        // extent 0 and leave no position to draw.
        std::vector<int> dims;
        std::vector<RefIndex> idx;
        for (const std::string &n : names) {
            int e = extents[n];
            // Two times in three the tensor fits the extent exactly. Otherwise it may be up to 3
            // larger, which leaves room for offsets and steps.
            int dim = Uniform(0, 2) ? e : e + Uniform(0, 3);
            dims.push_back(dim);
            idx.push_back(RandomIndex(n, e, dim));
        }
        // Double tensors read through single ranges are used in place; others are copied.
        Tensor *t = NewTensor(tname, Uniform(0, 1) ? TENSOR_DOUBLE : Uniform(1, 5), dims);
        Section s;
        s.text = tname + "(";
        for (size_t k = 0; k < idx.size(); k++) {
            s.text += (k ? "," : "") + idx[k].text;
        }
        s.text += ")";
        // The reference value is taken before any statement runs, so it does not depend on what
        // ostrel::expr does.
        s.value = RefLoad(t, idx);
        return s;
    }

    std::vector<std::string> Shuffled(std::vector<std::string> v)
    {
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    }

    // Runs dest op= expression through ostrel::expr and through the reference on a copy of the
    // destination, and compares the blocks bit for bit.
    void Check(const std::vector<std::string> &freeNames,
               std::map<std::string, int> &extents,
               const std::string &expression,
               const RefValue &value)
    {
        std::vector<int> dims;
        std::vector<RefIndex> idx;
        // Shuffling the destination's names makes the store permute axes as well.
        std::vector<std::string> order = Shuffled(freeNames);
        for (const std::string &n : order) {
            int e = value.scalar ? 1 : extents[n];
            int dim = Uniform(0, 1) ? e : e + Uniform(1, 2);
            dims.push_back(dim);
            idx.push_back(RandomIndex(n, e, dim));
        }
        // Positions written twice are written in the same order by both.
        int type = Uniform(0, 3) ? TENSOR_DOUBLE : Uniform(1, 5);
        Tensor *d = NewTensor("D", type, dims);
        int64_t bytes = int64_t(Ostrel_NElements(d)) * Ostrel_ElemSize(type);
        std::vector<char> expected(static_cast<char *>(d->data),
                                   static_cast<char *>(d->data) + bytes);
        // Only the header is copied. With data pointed at the saved bytes, RefAssign works on
        // those and leaves D as it was for the interpreter, so both start from the same contents.
        Tensor copy = *d;
        copy.data = expected.data();
        const char ops[] = { '=', '+', '-', '*', '/' };
        char op = ops[Uniform(0, 4)];
        RefAssign(&copy, idx, op, value);

        std::string script = "D(";
        for (size_t k = 0; k < idx.size(); k++) {
            script += (k ? "," : "") + idx[k].text;
        }
        script += std::string(") ") + op + (op == '=' ? " " : "= ") + expression;
        std::string r = Eval("ostrel::expr {" + script + "}");
        ASSERT_EQ(r, "") << script;
        EXPECT_EQ(std::memcmp(d->data, expected.data(), static_cast<size_t>(bytes)), 0) << script;
        // Removes every tensor command, so the next trial can create A, B, D and the others under
        // the same names.
        Eval("foreach t [info commands ::*] {if {[ostrel::exists $t]} {rename $t {}}}");
    }
};

// Products and quotients of two sections: shared names summed, traces inside each factor, free
// names in every order, operands laid out as they come, transposed or permuted.
TEST_F(ExprRandom, ProductsMatchReference)
{
    const std::vector<std::string> pool = { "i", "j", "k", "l", "m" };
    for (int trial = 0; trial < 400; trial++) {
        std::map<std::string, int> extents;
        for (const std::string &n : pool) {
            // Every fifth trial uses long indices and at most two names per factor, which limits
            // the walk over A and B to 40^4 combinations. The others use short indices and up to
            // four names.
            extents[n] = trial % 5 == 0 ? Uniform(8, 40) : Uniform(1, 6);
        }
        int na = Uniform(0, trial % 5 == 0 ? 2 : 4), nb = Uniform(0, trial % 5 == 0 ? 2 : 4);
        std::vector<std::string> an, bn;
        for (int k = 0; k < na; k++) {
            // Names are drawn with replacement, so one may repeat inside a factor, giving a trace,
            // or appear in both factors and be summed.
            an.push_back(pool[static_cast<size_t>(Uniform(0, 4))]);
        }
        for (int k = 0; k < nb; k++) {
            bn.push_back(pool[static_cast<size_t>(Uniform(0, 4))]);
        }
        Section a = RandomSection("A", an, extents);
        Section b = RandomSection("B", bn, extents);
        char op = Uniform(0, 3) ? '*' : '/';
        RefValue v = RefMultiply(a.value, b.value, op);
        std::string expression = a.text + " " + op + " " + b.text;
        if (Uniform(0, 2) == 0) {
            std::vector<std::string> cn = Shuffled(pool);
            cn.resize(static_cast<size_t>(Uniform(0, 2)));
            Section c = RandomSection("C", cn, extents);
            // The parentheses in the text fix the grouping computed here. A name already summed
            // between A and B is gone from v, so if C carries it, it is free again.
            v = RefMultiply(v, c.value, '*');
            expression = "(" + expression + ") * " + c.text;
        }
        if (v.names.size() > 4) {
            continue; // keep the destination small
        }
        Check(v.names, extents, expression, v);
    }
}

// Sums and differences of sections carrying the same names in different orders, with scalars,
// negation and traces mixed in.
TEST_F(ExprRandom, SumsMatchReference)
{
    const std::vector<std::string> pool = { "i", "j", "k", "l" };
    for (int trial = 0; trial < 300; trial++) {
        std::map<std::string, int> extents;
        for (const std::string &n : pool) {
            extents[n] = trial % 3 == 0 ? Uniform(8, 100) : Uniform(1, 6);
        }
        // The name t is kept out of the pool because it only ever appears as a traced pair.
        extents["t"] = Uniform(1, 4);
        std::vector<std::string> names(pool.begin(), pool.begin() + Uniform(0, trial % 3 ? 4 : 2));
        std::string expression;
        RefValue v;
        int terms = Uniform(1, 3);
        for (int q = 0; q < terms; q++) {
            std::vector<std::string> order = Shuffled(names);
            if (Uniform(0, 3) == 0) {
                // Both copies go to random places, so the trace may run over any two axes. RefLoad
                // sums the pair away, which leaves the term with the same names as the others.
                order.insert(order.begin() + Uniform(0, static_cast<int>(order.size())), "t");
                order.insert(order.begin() + Uniform(0, static_cast<int>(order.size())), "t");
            }
            Section s = RandomSection(std::string("S") + char('0' + q), order, extents);
            std::string text = s.text;
            RefValue term = s.value;
            // The value 3 leaves the term undecorated.
            int decor = Uniform(0, 3);
            if (decor == 0) {
                RefValue c;
                c.scalar = true;
                c.s = -2.5;
                term = RefCombine(c, term, '*');
                text = "-2.5 * " + text;
            } else if (decor == 1) {
                // Both data and s are negated, since which one counts depends on whether the term
                // is a scalar.
                for (double &e : term.data) {
                    e = -e;
                }
                term.s = -term.s;
                text = "-" + text;
            } else if (decor == 2) {
                RefValue c;
                c.scalar = true;
                c.s = 3.0;
                // Divides by 3 rather than multiplying by a rounded third, which could differ in
                // the last bit.
                term = RefCombine(term, c, '/');
                text = text + " / 3";
            }
            if (q == 0) {
                v = term;
                expression = text;
            } else {
                char op = Uniform(0, 1) ? '+' : '-';
                // Terms are folded from the left, as the text reads: S0 - S1 + S2 is (S0 - S1) +
                // S2.
                v = RefCombine(v, term, op);
                expression += std::string(" ") + op + " " + text;
            }
        }
        Check(v.names, extents, expression, v);
    }
}

} // namespace

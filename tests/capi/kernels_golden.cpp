// kernels_golden.cpp --
//
//	The element kernels of the section operations pinned to recorded outputs: comparisons (all
//	six codes and one outside the table), index lists, masks, minima and maxima, "put into",
//	the section arithmetic and the copy, for every element type and pair of types, on edge
//	values (signed zeros, the integer limits, fractions, the largest doubles, infinities, NaN,
//	subnormals) and on whole, strided, column-against-row, single-element, empty and
//	overlapping sections. Each case's results (interpreter results, mask and destination
//	bytes, a NaN read as NaN) are folded into a checksum; tests/capi/kernels.golden holds one
//	line per case. OSTREL_GOLDEN_WRITE=1 rewrites the file from the library under test.

#include "fixture.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The edge values. The rows of the left tensor repeat one value each, the right tensor holds
// them rotated, so every pair of values meets somewhere.
const double kValues[] = { 0.0,          -0.0,          1.0,          -1.0,  0.5,      -0.5,
                           2147483647.0, -2147483648.0, 4294967296.0, 255.7, 65535.9,  -1e300,
                           1e300,        kInf,          -kInf,        kNaN,  4.9e-324, -1e-310 };
// The 18 values set the size of the test tensors and several section bounds below. The fixed
// indices in kKinds, up to 16, have to stay below it, and a change to the values changes the
// recorded checksums.
constexpr int kN = sizeof(kValues) / sizeof(kValues[0]);

using ostrel::kTypeNames;
const int kCmpCodes[] = { '=', '!', '<', '>', 'g', 'l', 'q' };
const int kArithCodes[] = { 'c', '+', '-', '*', '/', 'x' };

// A section of an 18 x 18 tensor and the section of the other operand it pairs with.
struct Kind
{
    // Part of each case's key in the golden file, so it must be unique and free of line breaks.
    const char *name;
    int low[2], high[2];           // left or destination
    int otherLow[2], otherHigh[2]; // right or source
};

// Bounds are inclusive. "block" pairs 12 x 16 elements at different offsets, "colrow" sets column
// 5 against row 7, "empty" has a high row below its low one, and "mismatch" pairs 3 x 4 with 4 x
// 3: equal counts, different shapes. "whole" must stay first, because Compute compares with the
// address of the first entry.
const Kind kKinds[] = {
    { "whole", { 0, 0 }, { kN - 1, kN - 1 }, { 0, 0 }, { kN - 1, kN - 1 } },
    { "block", { 2, 1 }, { 13, 16 }, { 3, 0 }, { 14, 15 } },
    { "colrow", { 0, 5 }, { kN - 1, 5 }, { 7, 0 }, { 7, kN - 1 } },
    { "rowcol", { 4, 0 }, { 4, kN - 1 }, { 0, 11 }, { kN - 1, 11 } },
    { "one", { 4, 9 }, { 4, 9 }, { 11, 2 }, { 11, 2 } },
    { "empty", { 3, 0 }, { 2, kN - 1 }, { 5, 0 }, { 4, kN - 1 } },
    { "mismatch", { 0, 0 }, { 2, 3 }, { 0, 0 }, { 3, 2 } },
};

// FNV-1a over everything a case produces.
struct Sum
{
    // The running state. The order of what is folded in counts, so moving a call inside Compute
    // changes the checksum even when the kernels give the same results.
    uint64_t h = 1469598103934665603ull;
    void Bytes(const void *p, size_t n)
    {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++) {
            // The byte is mixed in before the multiplication, which wraps modulo 2^64 as unsigned
            // arithmetic does.
            h = (h ^ b[i]) * 1099511628211ull;
        }
    }
    void Text(const std::string &s)
    {
        Bytes(s.data(), s.size());
        // The separator keeps neighbouring texts apart: "ab" then "c" is folded as ab|c|, "a" then
        // "bc" as a|bc|.
        Bytes("|", 1);
    }
    // Folds the bytes as they lie in memory, so the sum depends on the machine's byte order.
    void Int(int v) { Bytes(&v, sizeof(v)); }
};

std::string
Hex(uint64_t h)
{
    char buf[20];
    // Always sixteen digits with leading zeros. They contain no space, which the parser of the
    // golden file relies on.
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Left and Right build the operands, Block, Outcome and Mask fold what a call produced into a Sum,
// and Compute runs the cases and returns one checksum for each key.
class KernelsGolden : public OstrelTest
{
  protected:
    // The left operand: row i holds value i throughout.
    Tensor *Left(int type)
    {
        Tensor *t = Make(type, { kN, kN });
        std::vector<double> v;
        for (int i = 0; i < kN; i++) {
            for (int j = 0; j < kN; j++) {
                v.push_back(kValues[i]);
            }
        }
        Fill(t, v);
        return t;
    }
    // The right operand: element (i, j) holds value (i + j) mod kN.
    Tensor *Right(int type)
    {
        Tensor *t = Make(type, { kN, kN });
        std::vector<double> v;
        for (int i = 0; i < kN; i++) {
            for (int j = 0; j < kN; j++) {
                // Along row i the index i + j runs through all 18 values, while row i of Left
                // holds value i, so each pair meets once. For i = 2 and j = 17 the index is 19 mod
                // 18 = 1: 1.0 on the left meets -0.0.
                v.push_back(kValues[(i + j) % kN]);
            }
        }
        Fill(t, v);
        return t;
    }
    // Type, order and dimensions go in before the elements, so equal bytes in another shape give
    // another sum. A tensor without data ends after its shape.
    static void Block(Sum &s, const Tensor *t)
    {
        s.Int(t->type);
        s.Int(t->order);
        for (int k = 0; k < t->order; k++) {
            s.Int(t->dims[k]);
        }
        if (!t->data) {
            return;
        }
        int n = Ostrel_NElements(t);
        // A NaN counts as NaN whatever its sign and payload: x op y of two NaNs gives either
        // one, as the compiler orders the operands of a commutative operation (a vector
        // body and its scalar tail may differ).
        if (t->type == TENSOR_DOUBLE) {
            // The NaNs are replaced in a copy, and the tensor keeps its own. Folding bytes still
            // tells -0.0 from 0.0.
            std::vector<double> v(static_cast<const double *>(t->data),
                                  static_cast<const double *>(t->data) + n);
            for (double &x : v) {
                x = std::isnan(x) ? kNaN : x;
            }
            s.Bytes(v.data(), v.size() * sizeof(double));
        } else if (t->type == TENSOR_FLOAT) {
            std::vector<float> v(static_cast<const float *>(t->data),
                                 static_cast<const float *>(t->data) + n);
            for (float &x : v) {
                x = std::isnan(x) ? static_cast<float>(kNaN) : x;
            }
            s.Bytes(v.data(), v.size() * sizeof(float));
        } else {
            s.Bytes(t->data, static_cast<size_t>(n) * Ostrel_ElemSize(t->type));
        }
    }
    // The kernel has already run when this is entered, as its return code is the argument.
    // Clearing the result keeps one call's message out of the next outcome.
    void Outcome(Sum &s, int code)
    {
        s.Int(code);
        s.Text(Result());
        Tcl_ResetResult(interp);
    }
    // A successful call contributes the mask, a failed one its message. The mask is freed in both
    // cases, so the caller must zero the record before the kernel call; it is zeroed again here
    // and can be used for another call.
    void Mask(Sum &s, int code, Tensor *mask)
    {
        s.Int(code);
        if (code == TCL_OK) {
            Block(s, mask);
        } else {
            s.Text(Result());
        }
        Tcl_ResetResult(interp);
        Ostrel_FreeData(mask);
        std::memset(mask, 0, sizeof(*mask));
    }

    // Every case's checksum by name.
    std::map<std::string, std::string> Compute()
    {
        std::map<std::string, std::string> out;
        // Stores under the key and would silently replace an earlier sum with the same one, so
        // keys must differ. The map also sorts them, which fixes the order of lines in the golden
        // file.
        auto put = [&](const std::string &key, const Sum &s) { out[key] = Hex(s.h); };
        // Choices of index components for the lists: both, the second alone, none with a null
        // pointer, and three with one repeated.
        int comps01[] = { 0, 1 }, comps1[] = { 1 }, comps101[] = { 1, 0, 1 };
        struct Comps
        {
            int *c;
            int n;
        } comps[] = { { comps01, 2 }, { comps1, 1 }, { nullptr, 0 }, { comps101, 3 } };

        for (int ta = 0; ta < ostrel::kTypeCount; ta++) {
            // a and c serve all cases of this type and are not given to the operations that write;
            // those get a fresh tensor, so no case sees another's results.
            Tensor *a = Left(ta);
            Tensor *c = Right(ta);
            std::string na = kTypeNames[ta];
            // One operand: comparisons, index lists, masks with a number; min/max; put into.
            for (const Kind &k : kKinds) {
                // The kernels take pointers to plain int, while the table is const. Writing
                // through these pointers would be undefined behaviour, so the bounds must be
                // treated as input.
                int *lo = const_cast<int *>(k.low), *hi = const_cast<int *>(k.high);
                Sum cmp, list, mask, mm, put_, arith;
                for (int op : kCmpCodes) {
                    for (double v : kValues) {
                        Outcome(cmp, OstrelCmpScalar(interp, a, lo, hi, op, v));
                        Outcome(cmp, OstrelCmpScalar(interp, c, lo, hi, op, v));
                        for (const Comps &q : comps) {
                            Outcome(list,
                                    OstrelListIndicesScalar(interp, c, lo, hi, q.c, q.n, op, v));
                        }
                        Tensor m;
                        std::memset(&m, 0, sizeof(m));
                        Mask(mask, OstrelBoolScalar(interp, c, lo, hi, op, v, &m), &m);
                    }
                }
                for (Tensor *t : { a, c }) {
                    Outcome(mm, OstrelMinMax(interp, t, lo, hi, 0));
                    Outcome(mm, OstrelMinMax(interp, t, lo, hi, 1));
                }
                // Rows and columns one by one, each holding a NaN somewhere else.
                for (int i = 0; i < kN; i++) {
                    // rl to rh is row i and cl to ch column i. In c the NaN, value 15, stands at
                    // column 15 of row 0 but at column 17 of row 16, so it is met early, late and
                    // in between.
                    int rl[2] = { i, 0 }, rh[2] = { i, kN - 1 }, cl[2] = { 0, i },
                        ch[2] = { kN - 1, i };
                    // These sections do not depend on k, so they run once, and their outcomes are
                    // folded into the sums of "whole".
                    if (&k == &kKinds[0]) {
                        for (int ind = 0; ind < 2; ind++) {
                            Outcome(mm, OstrelMinMax(interp, c, rl, rh, ind));
                            Outcome(mm, OstrelMinMax(interp, c, cl, ch, ind));
                        }
                        for (int op : kCmpCodes) {
                            for (double v : { 0.0, 1.0, 255.7, kNaN, -kInf }) {
                                Outcome(cmp, OstrelCmpScalar(interp, a, rl, rh, op, v));
                                Outcome(cmp, OstrelCmpScalar(interp, a, cl, ch, op, v));
                            }
                        }
                    }
                }
                int offsets[2][2] = { { 0, 0 }, { 1, -2 } };
                for (int cond = 0; cond < 8; cond++) {
                    for (double v : { 0.0, -0.5, 255.7, 65535.9, kNaN, kInf }) {
                        for (auto &off : offsets) {
                            // The array is removed first, or elements stored in the previous round
                            // would be listed again.
                            Tcl_UnsetVar(interp, "g", 0);
                            Tcl_Obj *name = Tcl_NewStringObj("g", -1);
                            // Holds a reference during the call, so the name object cannot be
                            // freed while it is in use; the matching release follows.
                            Tcl_IncrRefCount(name);
                            OstrelPutIntoArray(interp, c, lo, hi, name, cond, v, off);
                            Tcl_DecrRefCount(name);
                            // The message of the call is folded and cleared before the next script
                            // puts its own result in the interpreter.
                            put_.Text(Result());
                            Tcl_ResetResult(interp);
                            Outcome(put_,
                                    Tcl_Eval(interp, "lsort -stride 2 -index 0 [array get g]"));
                        }
                    }
                }
                // Arithmetic with a number.
                for (int op : kArithCodes) {
                    for (double v : kValues) {
                        // The operation overwrites its section, so each operator and number starts
                        // from a new tensor. The whole tensor is folded afterwards, which also
                        // catches writes outside the section.
                        Tensor *d = Right(ta);
                        Outcome(arith, OstrelOpScalar(interp, d, lo, hi, op, v));
                        Block(arith, d);
                    }
                }
                std::string key = " " + na + " " + k.name;
                put("cmpscalar" + key, cmp);
                put("listscalar" + key, list);
                put("boolscalar" + key, mask);
                put("minmax" + key, mm);
                put("putinto" + key, put_);
                put("opscalar" + key, arith);
            }
            // A section onto an overlapping section of the same tensor: rows shifted by one, and
            // the transposed square onto itself.
            {
                Sum s;
                // l1 to h1 is rows 1 to 17 and l0 to h0 rows 0 to 16, both 17 x 18. Column 3 and
                // row 3 have 18 elements each and share element (3, 3).
                int l1[2] = { 1, 0 }, h1[2] = { kN - 1, kN - 1 }, l0[2] = { 0, 0 },
                    h0[2] = { kN - 2, kN - 1 };
                int cl[2] = { 0, 3 }, ch[2] = { kN - 1, 3 }, rl[2] = { 3, 0 },
                    rh[2] = { 3, kN - 1 };
                for (int op : kArithCodes) {
                    Tensor *d = Right(ta);
                    // Source and destination overlap, once in each direction. Going down, a plain
                    // forward loop would overwrite row 1 before reading it as the source of row 2.
                    // The three calls work on the same tensor, so each starts from the result of
                    // the one before.
                    Outcome(s, OstrelOpTensor(interp, d, l1, h1, op, d, l0, h0));
                    Outcome(s, OstrelOpTensor(interp, d, l0, h0, op, d, l1, h1));
                    Outcome(s, OstrelOpTensor(interp, d, cl, ch, op, d, rl, rh));
                    Block(s, d);
                }
                // The copy gets a fresh tensor, not the last operator's output.
                Tensor *d = Right(ta);
                Outcome(s, OstrelCopySection(interp, d, l1, h1, d, l0, h0));
                Outcome(s, OstrelCopySection(interp, d, rl, rh, d, cl, ch));
                Block(s, d);
                put("overlap " + na, s);
            }
            // Two operands: every pair of types.
            for (int tb = 0; tb < ostrel::kTypeCount; tb++) {
                // b pairs with a, and bt with c, so the repeated rows and the rotated values each
                // serve once as the left and once as the right operand. This matters for operators
                // that are not symmetric, such as < and -.
                Tensor *b = Right(tb);
                Tensor *bt = Left(tb);
                std::string nb = kTypeNames[tb];
                for (const Kind &k : kKinds) {
                    int *lo = const_cast<int *>(k.low), *hi = const_cast<int *>(k.high);
                    int *olo = const_cast<int *>(k.otherLow), *ohi = const_cast<int *>(k.otherHigh);
                    Sum cmp, list, mask, arith, copy;
                    for (int op : kCmpCodes) {
                        Outcome(cmp, OstrelCmpTensor(interp, a, lo, hi, op, b, olo, ohi));
                        Outcome(cmp, OstrelCmpTensor(interp, c, lo, hi, op, bt, olo, ohi));
                        for (const Comps &q : comps) {
                            Outcome(list,
                                    OstrelListIndicesTensor(
                                      interp, a, lo, hi, q.c, q.n, op, b, olo, ohi));
                        }
                        Tensor m;
                        std::memset(&m, 0, sizeof(m));
                        Mask(mask, OstrelBoolTensor(interp, a, lo, hi, b, olo, ohi, op, &m), &m);
                        std::memset(&m, 0, sizeof(m));
                        Mask(mask, OstrelBoolTensor(interp, c, lo, hi, bt, olo, ohi, op, &m), &m);
                    }
                    for (int op : kArithCodes) {
                        // A new destination for each call: first the repeated rows combined with
                        // rotated values, then the reverse.
                        Tensor *d = Left(ta);
                        Outcome(arith, OstrelOpTensor(interp, d, lo, hi, op, b, olo, ohi));
                        Block(arith, d);
                        d = Right(ta);
                        Outcome(arith, OstrelOpTensor(interp, d, lo, hi, op, bt, olo, ohi));
                        Block(arith, d);
                    }
                    Tensor *d = Left(ta);
                    Outcome(copy, OstrelCopySection(interp, d, lo, hi, b, olo, ohi));
                    Block(copy, d);
                    std::string key = " " + na + " " + nb + " " + k.name;
                    put("cmptensor" + key, cmp);
                    put("listtensor" + key, list);
                    put("booltensor" + key, mask);
                    put("optensor" + key, arith);
                    put("copy" + key, copy);
                }
            }
        }
        // Sections large enough to be cut among the pool's threads.
        std::string threads = Eval("ostrel::threads");
        Eval("ostrel::threads 4");
        for (int ta : { TENSOR_DOUBLE, TENSOR_BYTE, TENSOR_INT }) {
            for (int tb : { TENSOR_DOUBLE, TENSOR_FLOAT, TENSOR_BYTE }) {
                std::vector<double> va, vb;
                for (int i = 0; i < 700 * 800; i++) {
                    // 560,000 elements each. The left values change every 7 elements, the right
                    // ones follow another pattern: at i = 7 the left is value 1, -0.0, and the
                    // right is value 7 / 5 + 7 % 3 = 2, which is 1.0.
                    va.push_back(kValues[(i / 7) % kN]);
                    vb.push_back(kValues[(i / 5 + i % 3) % kN]);
                }
                Tensor *a = Make(ta, { 700, 800 }), *b = Make(tb, { 700, 800 });
                Fill(b, vb);
                // a holds va again before each operator: its bytes are made once.
                Fill(a, va);
                const std::vector<unsigned char> aBytes = ElementBytes(a);
                auto refill = [&] { std::memcpy(a->data, aBytes.data(), aBytes.size()); };
                Sum s;
                // Three inclusive sections: everything, rows 3 to 698 with columns 2 to 797, and
                // rows 1 to 696 with columns 0 to 795. The last two are both 696 x 796, so they
                // pair up although they start at different places.
                int lo[2] = { 0, 0 }, hi[2] = { 699, 799 }, bl[2] = { 3, 2 }, bh[2] = { 698, 797 },
                    cl[2] = { 1, 0 }, ch[2] = { 696, 795 };
                for (int op : kCmpCodes) {
                    refill();
                    Outcome(s, OstrelCmpScalar(interp, a, lo, hi, op, 255.7));
                    Outcome(s, OstrelCmpScalar(interp, a, bl, bh, op, -kInf));
                    Outcome(s, OstrelCmpTensor(interp, a, lo, hi, op, b, lo, hi));
                    Outcome(s, OstrelCmpTensor(interp, a, bl, bh, op, b, cl, ch));
                    Tensor m;
                    std::memset(&m, 0, sizeof(m));
                    Mask(s, OstrelBoolTensor(interp, a, bl, bh, b, cl, ch, op, &m), &m);
                    int comps[] = { 1, 0 };
                    Outcome(s, OstrelListIndicesScalar(interp, a, bl, bh, comps, 2, op, 0.5));
                    Outcome(s, OstrelListIndicesTensor(interp, a, bl, bh, comps, 1, op, b, cl, ch));
                }
                for (int op : kArithCodes) {
                    // Restored once per operator, not per call: the three operations below build
                    // on each other, and their order is part of the recorded result.
                    refill();
                    Outcome(s, OstrelOpScalar(interp, a, bl, bh, op, -0.5));
                    Outcome(s, OstrelOpTensor(interp, a, bl, bh, op, b, cl, ch));
                    Outcome(s, OstrelOpTensor(interp, a, lo, hi, op, b, lo, hi));
                    Block(s, a);
                }
                // The copy starts from the original elements, not from what the last operator
                // left.
                refill();
                Outcome(s, OstrelCopySection(interp, a, bl, bh, b, cl, ch));
                Block(s, a);
                put(std::string("large ") + kTypeNames[ta] + " " + kTypeNames[tb], s);
            }
        }
        Eval("ostrel::threads " + threads);
        return out;
    }
};

TEST_F(KernelsGolden, EveryKernelGivesTheRecordedResults)
{
    std::map<std::string, std::string> now = Compute();
    std::string path = std::string(OSTREL_SOURCE_DIR) + "/tests/capi/kernels.golden";
    const char *write = std::getenv("OSTREL_GOLDEN_WRITE");
    // Only the first character is looked at, so "1" rewrites the file, while "0", an empty value
    // or an unset variable leads to the comparison.
    if (write && *write == '1') {
        std::ofstream f(path);
        f << "# Checksums of the section kernels' results: tests/capi/kernels_golden.cpp.\n";
        for (const auto &[key, sum] : now) {
            f << key << " " << sum << "\n";
        }
        // Leaves the test as skipped, so a run that has just written the file does not count as a
        // check against it.
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream f(path);
    ASSERT_TRUE(f) << path;
    std::map<std::string, std::string> golden;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Keys contain spaces, as in "cmptensor double int whole", and the checksum has none, so
        // the last space divides the two.
        size_t cut = line.rfind(' ');
        golden[line.substr(0, cut)] = line.substr(cut + 1);
    }
    // Notices recorded lines whose case no longer exists; the loop below goes through the computed
    // cases and would miss them.
    EXPECT_EQ(golden.size(), now.size());
    int wrong = 0;
    for (const auto &[key, sum] : now) {
        auto it = golden.find(key);
        if (it == golden.end() || it->second != sum) {
            ADD_FAILURE() << key << ": " << sum << ", recorded "
                          << (it == golden.end() ? "nothing" : it->second);
            // Stops after the 41st difference, so that a change affecting many cases does not
            // flood the output.
            if (++wrong > 40) {
                break;
            }
        }
    }
}

} // namespace

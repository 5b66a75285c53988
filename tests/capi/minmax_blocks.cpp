// minmax_blocks.cpp --
//
//	Minima and maxima tested a block at a time against the element walk computed here: the
//	extremes and their ties planted inside and at the edges of blocks, signed zeros, NaN first
//	and NaN elsewhere, for every element type, over whole tensors, rows of odd length and
//	columns; both the values and the positions.

#include "fixture.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

class MinMaxBlocks : public OstrelTest
{
  protected:
    // The walk over a section of a matrix: the first element, then strictly greater or smaller
    // elements only, in storage order.
    static void Walk(const Tensor *t,
                     const int *low,
                     const int *high,
                     double &lo,
                     double &hi,
                     int lohi[2][2])
    {
        bool first = true;
        int size = Ostrel_ElemSize(t->type);
        for (int r = low[0]; r <= high[0]; r++) {
            for (int c = low[1]; c <= high[1]; c++) {
                double v = Ostrel_GetElemValue(static_cast<const char *>(t->data) +
                                                 (int64_t(r) * t->dims[1] + c) * size,
                                               t->type);
                if (first || v > hi) {
                    hi = v;
                    lohi[1][0] = r;
                    lohi[1][1] = c;
                }
                if (first || v < lo) {
                    lo = v;
                    lohi[0][0] = r;
                    lohi[0][1] = c;
                }
                first = false;
            }
        }
    }

    void ExpectAsWalk(Tensor *t, const int *low, const int *high, const std::string &what)
    {
        double lo = 0, hi = 0;
        int at[2][2] = {};
        Walk(t, low, high, lo, hi, at);
        int l[2] = { low[0], low[1] }, h[2] = { high[0], high[1] };
        ASSERT_EQ(OstrelMinMax(interp, t, l, h, 1), TCL_OK);
        char want[128];
        std::snprintf(want, sizeof want, "{%d %d} {%d %d}", at[0][0], at[0][1], at[1][0], at[1][1]);
        EXPECT_EQ(Result(), want) << what;
        ASSERT_EQ(OstrelMinMax(interp, t, l, h, 0), TCL_OK);
        Tcl_Obj *res = Tcl_GetObjResult(interp), *e;
        double got[2];
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(Tcl_ListObjIndex(interp, res, k, &e), TCL_OK);
            // Tcl reads no double from a NaN's string.
            if (std::string(Tcl_GetString(e)) == "NaN") {
                got[k] = kNaN;
            } else {
                ASSERT_EQ(Tcl_GetDoubleFromObj(interp, e, &got[k]), TCL_OK);
            }
        }
        const double want2[2] = { lo, hi };
        for (int k = 0; k < 2; k++) {
            EXPECT_TRUE(std::isnan(got[k]) ? std::isnan(want2[k])
                                           : std::memcmp(&got[k], &want2[k], sizeof(double)) == 0)
              << what << " value " << k << " " << got[k] << " want " << want2[k];
        }
    }
};

} // namespace

TEST_F(MinMaxBlocks, ValuesAndPositionsAreTheWalks)
{
    const int rows = 23, cols = 301;
    std::mt19937 rng(5);
    // Where the extremes and their later ties stand: block edges 63/64/127/128, the run's tail.
    const int spots[] = { 0, 1, 63, 64, 65, 127, 128, 300, 301 + 64, 2 * 301 + 7, rows * cols - 1 };
    for (int type = TENSOR_DOUBLE; type <= TENSOR_UNSIGNED; type++) {
        const bool real = type == TENSOR_DOUBLE || type == TENSOR_FLOAT;
        for (int variant = 0; variant < 6; variant++) {
            std::vector<double> v(size_t(rows) * cols);
            for (double &x : v) {
                x = 10 + rng() % 200; // ties everywhere
            }
            int a = spots[rng() % 11], b = spots[rng() % 11], c = spots[rng() % 11];
            v[size_t(a)] = 250;
            v[size_t(b)] = 250; // a tie of the maximum: the first position stays
            v[size_t(c)] = 2;
            v[size_t(spots[rng() % 11])] = 2;
            if (real) {
                if (variant == 1) {
                    v[0] = kNaN; // a NaN first stays both extremes
                } else if (variant == 2) {
                    for (int k = 3; k < rows * cols; k += 97) {
                        v[size_t(k)] = kNaN;
                    }
                } else if (variant == 3) {
                    std::fill(v.begin(), v.end(), 0.0);
                    v[size_t(a)] = -0.0; // signed zeros tie: the first one found stays
                    v[size_t(b)] = -0.0;
                }
            }
            Tensor *t = Make(type, { rows, cols });
            Fill(t, v);
            const int sections[][4] = { { 0, 0, rows - 1, cols - 1 },
                                        { 0, 5, rows - 1, 5 },
                                        { 2, 3, 17, 200 },
                                        { 1, 0, 1, cols - 1 } };
            for (const auto &s : sections) {
                int low[2] = { s[0], s[1] }, high[2] = { s[2], s[3] };
                ExpectAsWalk(t,
                             low,
                             high,
                             "type " + std::to_string(type) + " variant " +
                               std::to_string(variant) + " section " + std::to_string(s[0]) + " " +
                               std::to_string(s[1]));
            }
        }
    }
}

// bench_product.cpp --
//
//	Products beside same-run baselines: the matrix product against OpenBLAS dgemm and
//	against the plain triple loop, and contractions against plain loops.

#include "bench.hpp"

#include "ostrel.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// A double matrix with random entries; the caller frees the block.
Tensor
RandomMatrix(Tcl_Interp *interp, int rows, int cols, unsigned seed)
{
    // The record comes back by value and its data pointer goes with it, so each result needs
    // exactly one Ostrel_FreeData, made on the caller's copy at the end of its block.
    Tensor t = bench::NewRecord(interp, TENSOR_DOUBLE, { rows, cols });
    bench::FillUniform(&t, seed);
    return t;
}

// Results are stored here because a volatile store has to be carried out, which keeps the summing
// loops that feed it from being dropped as dead code.
volatile double sink;

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();

    {
        const int n = 1024;
        Tensor a = RandomMatrix(interp, n, n, 1), b = RandomMatrix(interp, n, n, 2);
        double ours = bench::Best([&] { bench::Multiply(interp, &a, &b); });
#ifdef OSTREL_HAVE_OPENBLAS
        // One thread for the baseline, as its label says; otherwise the ratio would depend on the
        // processor count.
        openblas_set_num_threads(1);
        // Allocated before the timing starts and overwritten by every run, so the baseline's time
        // holds no allocation.
        std::vector<double> c(static_cast<size_t>(n) * n);
        double blas = bench::Best([&] {
            bench::Dgemm(false,
                         n,
                         n,
                         n,
                         static_cast<double *>(a.data),
                         n,
                         static_cast<double *>(b.data),
                         n,
                         c.data());
        });
        bench::Report("multiply 1024x1024 double {1 0}", ours, "OpenBLAS dgemm 1 thr", blas, 1.6);
        // Contracted index first in both: the first operand is read transposed, without a copy.
        double oursT = bench::Best([&] { bench::Multiply(interp, &a, &b, 0, 0); });
        // With the contracted index first in both operands, element (i, j) is the sum over p of
        // a[p, i] * b[p, j], which is A^T B; hence the true flag here where the product above
        // passes false.
        double blasT = bench::Best([&] {
            bench::Dgemm(true,
                         n,
                         n,
                         n,
                         static_cast<double *>(a.data),
                         n,
                         static_cast<double *>(b.data),
                         n,
                         c.data());
        });
        bench::Report(
          "multiply 1024x1024 double {0 0}", oursT, "OpenBLAS dgemm A^T 1 thr", blasT, 1.6);
#else
        std::printf("multiply 1024x1024 double {1 0}: ostrel %.3f ms (OpenBLAS not found)\n",
                    ours * 1e3);
#endif
        Ostrel_FreeData(&a);
        Ostrel_FreeData(&b);
    }

    {
        const int n = 512;
        Tensor a = RandomMatrix(interp, n, n, 3), b = RandomMatrix(interp, n, n, 4);
        double ours = bench::Best([&] { bench::Multiply(interp, &a, &b); }, 3);
        std::vector<double> c(static_cast<size_t>(n) * n);
        const double *pa = static_cast<double *>(a.data), *pb = static_cast<double *>(b.data);
        double plain = bench::Best(
          [&] {
              // Textbook i, j, p order: the inner loop walks b down a column, 512 doubles (4096
              // bytes) per step, with no blocking. The int indices are enough, the largest being
              // 512 * 512 - 1 = 262143.
              for (int i = 0; i < n; i++) {
                  for (int j = 0; j < n; j++) {
                      double sum = 0.0;
                      for (int p = 0; p < n; p++) {
                          sum += pa[i * n + p] * pb[p * n + j];
                      }
                      c[static_cast<size_t>(i) * n + j] = sum;
                  }
              }
          },
          3);
        bench::Report("multiply 512x512 double {1 0}", ours, "plain triple loop", plain, 1.0);
        Ostrel_FreeData(&a);
        Ostrel_FreeData(&b);
    }

    {
        // One trace reads only 2000 elements, too little to time well, so each timed run does 200
        // of them on both sides.
        const int n = 2000, reps = 200;
        Tensor t = RandomMatrix(interp, n, n, 5);
        int list[2] = { 0, 1 };
        double ours = bench::Best([&] {
            for (int r = 0; r < reps; r++) {
                // The record is zeroed before every call and its block released after it. Without
                // the release inside the loop, each repetition would leave a block behind; the
                // measured time therefore includes this handling, which the plain loop does not
                // have.
                Tensor res;
                std::memset(&res, 0, sizeof(res));
                if (OstrelContract(interp, &t, 2, list, &res) != TCL_OK) {
                    std::exit(1);
                }
                // Both axes are summed, so the result is a single double at the start of the
                // block.
                sink = *static_cast<double *>(res.data);
                Ostrel_FreeData(&res);
            }
        });
        const double *d = static_cast<double *>(t.data);
        double plain = bench::Best([&] {
            for (int r = 0; r < reps; r++) {
                double sum = 0.0;
                for (int k = 0; k < n; k++) {
                    // Diagonal element (k, k) lies at k * n + k = k * (n + 1); for k = 3 that is
                    // 6003.
                    sum += d[static_cast<size_t>(k) * (n + 1)];
                }
                sink = sum;
            }
        });
        bench::Report("contract 2000x2000 double {0 1} (x200)", ours, "plain loop", plain, 1.5);
        Ostrel_FreeData(&t);
    }

    {
        // R[l] = sum over k of T[k, k, l]: each pass over k adds a contiguous run of terms.
        const int n = 300;
        Tensor t;
        std::memset(&t, 0, sizeof(t));
        t.type = TENSOR_DOUBLE;
        t.order = 3;
        // Type, order and extents are filled in before the allocation, which needs them to size
        // the block: 27,000,000 doubles, about 216 MB. The element count still fits an int, as the
        // fill loop requires.
        t.dims[0] = t.dims[1] = t.dims[2] = n;
        if (Ostrel_AllocData(interp, &t) != TCL_OK) {
            std::exit(1);
        }
        double *d = static_cast<double *>(t.data);
        for (int e = 0; e < n * n * n; e++) {
            d[e] = (e % 1000) * 0.001;
        }
        int list[2] = { 0, 1 };
        double ours = bench::Best([&] {
            Tensor res;
            std::memset(&res, 0, sizeof(res));
            if (OstrelContract(interp, &t, 2, list, &res) != TCL_OK) {
                std::exit(1);
            }
            // Axis 2 is the one left, so the result has n elements and n - 1 is the last.
            sink = static_cast<double *>(res.data)[n - 1];
            Ostrel_FreeData(&res);
        });
        std::vector<double> r(n);
        double plain = bench::Best([&] {
            // Here l is the outer loop, so consecutive terms are (n + 1) * n = 90300 doubles
            // apart. For k = 2, l = 5 the offset is (2 * 300 + 2) * 300 + 5 = 180605.
            for (int l = 0; l < n; l++) {
                double sum = 0.0;
                for (int k = 0; k < n; k++) {
                    sum += d[(static_cast<size_t>(k) * n + k) * n + l];
                }
                r[static_cast<size_t>(l)] = sum;
            }
            sink = r[n - 1];
        });
        bench::Report("contract 300x300x300 double {0 1}", ours, "plain loop", plain, 1.0);
        Ostrel_FreeData(&t);
    }

    Tcl_DeleteInterp(interp);
    return 0;
}

// bench_expr.cpp --
//
//	ostrel::expr beside baselines from the same run: matrix products against the tensor
//	command's product (OstrelMultiply) and OpenBLAS, a product over two summed names, a trace
//	and an element-wise sum with a transpose against plain loops; a batch of small products in
//	one statement against the Tcl loop that multiplies the batch slice by slice.

#include "bench.hpp"
#include "ostrel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A registered double tensor filled with a simple pattern; its command owns it.
Tensor *
NewTensor(Tcl_Interp *interp, const char *name, std::initializer_list<int> dims)
{
    Tensor *t = bench::Create(interp, name, "double", dims);
    double *p = static_cast<double *>(t->data);
    int n = Ostrel_NElements(t);
    for (int i = 0; i < n; i++) {
        p[i] = ((i * 7919) % 1013) / 512.0 - 1.0;
    }
    return t;
}

// Times one n x n product as a statement, then as OstrelMultiply and, where it is linked, as dgemm
// on the same blocks. The statement writes into the existing M, while the multiply baseline makes
// and frees a result in each run.
void
MatrixProduct(Tcl_Interp *interp, int n, int reps)
{
    Tensor *a = NewTensor(interp, "A", { n, n });
    Tensor *b = NewTensor(interp, "B", { n, n });
    Tensor *m = NewTensor(interp, "M", { n, n });
    double ex = bench::TimeScript(interp, "ostrel::expr {M(i,k) = A(i,j)*B(j,k)}", reps);
    std::string what = "expr M(i,k) = A(i,j)*B(j,k), " + std::to_string(n) + "^2 doubles";

    // Index 1 of A is summed with index 0 of B, the same pairing that the repeated name j
    // expresses in the statement.
    Tensor *factors[2] = { a, b };
    int indices[2] = { 1, 0 };
    Tensor probe;
    std::memset(&probe, 0, sizeof(probe));
    // A trial product decides whether this baseline can be timed at all. If it fails, the
    // statement's time is still printed with the reason and the benchmark goes on, unlike
    // bench::Multiply, which would exit.
    if (OstrelMultiply(interp, factors, indices, &probe) == TCL_OK) {
        Ostrel_FreeData(&probe);
        double mt = bench::Best(
          [&] {
              Tensor r;
              // The record is cleared before each product, since the previous run's block has been
              // freed and must not be seen again.
              std::memset(&r, 0, sizeof(r));
              OstrelMultiply(interp, factors, indices, &r);
              bench::Keep(r.data);
              Ostrel_FreeData(&r);
          },
          reps);
        bench::Report(what.c_str(), ex, "multensor A B {1 0}", mt, 1.2);
    } else {
        // The message must be read from the interpreter before the reset below clears it.
        std::printf("%-58s ostrel %9.3f ms | multensor baseline skipped: %s\n",
                    what.c_str(),
                    ex * 1e3,
                    Tcl_GetStringResult(interp));
        Tcl_ResetResult(interp);
    }
#ifdef OSTREL_HAVE_OPENBLAS
    std::vector<double> c(static_cast<size_t>(n) * n);
    double blas = bench::Best(
      [&] {
          bench::Dgemm(false,
                       n,
                       n,
                       n,
                       static_cast<const double *>(a->data),
                       n,
                       static_cast<const double *>(b->data),
                       n,
                       c.data());
          bench::Keep(c.data());
      },
      reps);
    bench::Report(what.c_str(), ex, "OpenBLAS dgemm, 1 thr", blas, 1.8);
#endif
    (void)m;
    // Renaming to the empty name deletes the commands and their tensors, so a and b must not be
    // used after this. It also lets the next benchmark create the same names.
    bench::Eval(interp, "rename A {}; rename B {}; rename M {}");
}

// Contracts two 64^3 tensors over the adjacent names j and k. Since these are the last two indices
// of A and the first two of B, both baselines can treat the pair as one index of 4096 without
// moving data.
void
TwoSummedNames(Tcl_Interp *interp, int reps)
{
    const int n = 64;
    Tensor *a = NewTensor(interp, "A", { n, n, n });
    Tensor *b = NewTensor(interp, "B", { n, n, n });
    NewTensor(interp, "T", { n, n });
    double ex = bench::TimeScript(interp, "ostrel::expr {T(i,l) = A(i,j,k)*B(j,k,l)}", reps);
    const char *what = "expr T(i,l) = A(i,j,k)*B(j,k,l), 64^3 doubles";
    const double *pa = static_cast<const double *>(a->data);
    const double *pb = static_cast<const double *>(b->data);
    std::vector<double> c(static_cast<size_t>(n) * n);
    double plain = bench::Best(
      [&] {
          // The same sums in the same order: i, l outer; (j, k) inner, k fastest.
          for (int i = 0; i < n; i++) {
              for (int l = 0; l < n; l++) {
                  double s = 0.0;
                  // The counter jk stands for j * 64 + k: j = 2, k = 3 gives 131, read at offset i
                  // * 4096 + 131 in A and 131 * 64 + l in B.
                  for (int jk = 0; jk < n * n; jk++) {
                      s += pa[i * n * n + jk] * pb[jk * n + l];
                  }
                  c[static_cast<size_t>(i) * n + l] = s;
              }
          }
          bench::Keep(c.data());
      },
      reps);
    // A target of 1.0 asks the statement to be no slower than this loop, which jumps n doubles
    // through B at each step.
    bench::Report(what, ex, "plain loop", plain, 1.0);
#ifdef OSTREL_HAVE_OPENBLAS
    double blas = bench::Best(
      [&] {
          // The same flattening as a matrix product: A is read as 64 x 4096 with row length n * n,
          // B as 4096 x 64 with row length n.
          bench::Dgemm(false, n, n, n * n, pa, n * n, pb, n, c.data());
          bench::Keep(c.data());
      },
      reps);
    bench::Report(what, ex, "OpenBLAS dgemm, 1 thr", blas, 1.8);
#endif
    bench::Eval(interp, "rename A {}; rename B {}; rename T {}");
}

// Sums the diagonal of a 2000 x 2000 matrix. Only 2000 elements are touched per run, so the fixed
// cost of evaluating a statement weighs more here than in the other large cases.
void
Trace(Tcl_Interp *interp, int reps)
{
    const int n = 2000;
    Tensor *a = NewTensor(interp, "A", { n, n });
    // An empty extent list makes a tensor of order zero, which the statement addresses as s() with
    // no indices.
    NewTensor(interp, "s", {});
    double ex = bench::TimeScript(interp, "ostrel::expr {s() = A(i,i)}", reps);
    const double *p = static_cast<const double *>(a->data);
    // Storing the sum in a volatile keeps the compiler from dropping the loop, the part Keep plays
    // elsewhere.
    volatile double sink = 0.0;
    double plain = bench::Best(
      [&] {
          double s = 0.0;
          for (int i = 0; i < n; i++) {
              // Diagonal elements lie n + 1 apart: i = 3 reads p[6003].
              s += p[static_cast<size_t>(i) * n + i];
          }
          sink = s;
      },
      reps);
    (void)sink;
    bench::Report("expr s() = A(i,i), 2000^2 doubles", ex, "plain loop", plain, 2.0);
    bench::Eval(interp, "rename A {}; rename s {}");
}

// Adds a matrix to the transpose of another, so whatever the loop order, one operand is read along
// its rows and the other across them.
void
SumWithTranspose(Tcl_Interp *interp, int reps)
{
    const int n = 2000;
    Tensor *a = NewTensor(interp, "A", { n, n });
    Tensor *b = NewTensor(interp, "B", { n, n });
    Tensor *c = NewTensor(interp, "C", { n, n });
    double ex = bench::TimeScript(interp, "ostrel::expr {C(i,j) = A(i,j) + B(j,i)}", reps);
    const double *pa = static_cast<const double *>(a->data);
    const double *pb = static_cast<const double *>(b->data);
    // The loop writes into C's own block, already filled by the statement timed before it, so both
    // sides store to the same memory.
    double *pc = static_cast<double *>(c->data);
    double plain = bench::Best(
      [&] {
          for (int i = 0; i < n; i++) {
              for (int j = 0; j < n; j++) {
                  // For i = 1, j = 2 this stores element 2002 from A's element 2002 and B's
                  // element 4001.
                  pc[static_cast<size_t>(i) * n + j] =
                    pa[static_cast<size_t>(i) * n + j] + pb[static_cast<size_t>(j) * n + i];
              }
          }
          bench::Keep(pc);
      },
      reps);
    bench::Report("expr C(i,j) = A(i,j) + B(j,i), 2000^2 doubles", ex, "plain loop", plain, 2.0);
    bench::Eval(interp, "rename A {}; rename B {}; rename C {}");
}

// Here the transpose is on the destination: the statement names C(j,i) while reading A(i,j), and
// also scales by 2, so it is not a bare copy.
void
TransposedStore(Tcl_Interp *interp, int reps)
{
    const int n = 2000;
    Tensor *a = NewTensor(interp, "A", { n, n });
    Tensor *c = NewTensor(interp, "C", { n, n });
    double ex = bench::TimeScript(interp, "ostrel::expr {C(j,i) = 2 * A(i,j)}", reps);
    const double *pa = static_cast<const double *>(a->data);
    double *pc = static_cast<double *>(c->data);
    double plain = bench::Best(
      [&] {
          // With j outside, the loop fills C in storage order and strides through A: j = 1, i = 2
          // writes element 2002 and reads element 4001.
          for (int j = 0; j < n; j++) {
              for (int i = 0; i < n; i++) {
                  pc[static_cast<size_t>(j) * n + i] = 2 * pa[static_cast<size_t>(i) * n + j];
              }
          }
          bench::Keep(pc);
      },
      reps);
    bench::Report("expr C(j,i) = 2 * A(i,j), 2000^2 doubles", ex, "plain loop", plain, 2.0);
    bench::Eval(interp, "rename A {}; rename C {}");
}

// The outer product of two vectors of 4000 into a 4000^2 destination, beside the plain loop
// writing the same block and the tensor command's outer product.
void
OuterProduct(Tcl_Interp *interp, int reps)
{
    const int n = 4000;
    Tensor *u = NewTensor(interp, "U", { n });
    Tensor *v = NewTensor(interp, "V", { n });
    Tensor *c = NewTensor(interp, "C", { n, n });
    double ex = bench::TimeScript(interp, "ostrel::expr {C(i,j) = U(i)*V(j)}", reps);
    // Overwrites the same C as the statement above, so one plain-loop time can serve as the
    // baseline for both reports.
    double op = bench::TimeScript(interp, "C = outer U V", reps);
    const double *pu = static_cast<const double *>(u->data);
    const double *pv = static_cast<const double *>(v->data);
    double *pc = static_cast<double *>(c->data);
    double plain = bench::Best(
      [&] {
          for (int i = 0; i < n; i++) {
              for (int j = 0; j < n; j++) {
                  pc[static_cast<size_t>(i) * n + j] = pu[i] * pv[j];
              }
          }
          bench::Keep(pc);
      },
      reps);
    bench::Report("expr C(i,j) = U(i)*V(j), 4000^2 doubles", ex, "plain loop", plain, 1.0);
    bench::Report("C = outer U V, 4000^2 doubles", op, "plain loop", plain, 1.0);
    bench::Eval(interp, "rename U {}; rename V {}; rename C {}");
}

// Row and column sums of a 4000^2 matrix: products with a vector of ones, sums over a named
// index and the contraction operand, beside plain loops that add as NumPy does (rows in eight
// interleaved partial sums, columns row after row), which the exact order may not.
void
RowAndColumnSums(Tcl_Interp *interp, int reps)
{
    const int n = 4000;
    Tensor *a = NewTensor(interp, "A", { n, n });
    NewTensor(interp, "O", { n });
    NewTensor(interp, "S", { n });
    // Replaces the fill pattern with ones, so that a product with O leaves A's elements unchanged
    // and the statement yields plain sums.
    bench::Eval(interp, "O = scalar 1");
    const double *pa = static_cast<const double *>(a->data);
    std::vector<double> s(n);
    double rows = bench::Best(
      [&] {
          for (int i = 0; i < n; i++) {
              const double *r = pa + static_cast<size_t>(i) * n;
              double part[8] = {};
              // Handles whole groups of eight only. With n = 4000 that is exactly 500 groups; an n
              // that is not a multiple of 8 would need a loop for the remaining columns.
              for (int j = 0; j + 8 <= n; j += 8) {
                  for (int q = 0; q < 8; q++) {
                      part[q] += r[j + q];
                  }
              }
              // The partial sums are joined in pairs, so rounding can differ in the last bits from
              // adding the row left to right.
              s[i] = ((part[0] + part[1]) + (part[2] + part[3])) +
                     ((part[4] + part[5]) + (part[6] + part[7]));
          }
          bench::Keep(s.data());
      },
      reps);
    double cols = bench::Best(
      [&] {
          // The sums accumulate in s, which still holds the row sums or the previous run's result,
          // so it must be cleared in each run.
          std::fill(s.begin(), s.end(), 0.0);
          for (int i = 0; i < n; i++) {
              const double *r = pa + static_cast<size_t>(i) * n;
              for (int j = 0; j < n; j++) {
                  // Adding whole rows into s visits A in storage order, where summing one column
                  // at a time would jump 4000 doubles per step.
                  s[j] += r[j];
              }
          }
          bench::Keep(s.data());
      },
      reps);
    // Each entry pairs a label with its script; byRow picks which of the two loop times above it
    // is compared with, so it must match the direction the script sums in.
    struct Row
    {
        const char *what, *script;
        bool byRow;
    } table[] = {
        { "row sums expr S(i) = A(i,j)*O(j), 4000^2", "ostrel::expr {S(i) = A(i,j)*O(j)}", true },
        { "row sums expr S(i) = sum(j: A(i,j)), 4000^2",
          "ostrel::expr {S(i) = sum(j: A(i,j))}",
          true },
        { "row sums S = contraction A {1}, 4000^2", "S = contraction A {1}", true },
        { "column sums expr S(j) = A(i,j)*O(i), 4000^2",
          "ostrel::expr {S(j) = A(i,j)*O(i)}",
          false },
        { "column sums expr S(j) = sum(i: A(i,j)), 4000^2",
          "ostrel::expr {S(j) = sum(i: A(i,j))}",
          false },
        { "column sums S = contraction A {0}, 4000^2", "S = contraction A {0}", false },
    };
    for (const Row &r : table) {
        double ex = bench::TimeScript(interp, r.script, reps);
        bench::Report(r.what,
                      ex,
                      r.byRow ? "loop, 8 partial sums" : "loop, rows added",
                      r.byRow ? rows : cols,
                      1.2);
    }
    bench::Eval(interp, "rename A {}; rename O {}; rename S {}");
}

} // namespace

// A statement on tiny tensors run many times: the parse kept with the script value makes a
// repeat cost about what the product operand does.
void
TinyRepeat(Tcl_Interp *interp)
{
    NewTensor(interp, "A", { 3, 3 });
    NewTensor(interp, "B", { 3, 3 });
    NewTensor(interp, "M", { 3, 3 });
    // The loop runs inside the script, so its own cost is in both times and pulls the ratio
    // towards 1. A printed 1 ms stands for 10 ns per repeat.
    const char *loop = "for {set r 0} {$r < 100000} {incr r} {%s}";
    char exprScript[160], mulScript[160];
    // The filled script is 76 characters long. snprintf would cut a text over 159 characters,
    // losing the closing brace, so a longer statement needs a larger buffer.
    std::snprintf(exprScript, sizeof(exprScript), loop, "ostrel::expr {M(i,k) = A(i,j)*B(j,k)}");
    std::snprintf(mulScript, sizeof(mulScript), loop, "M = multensor A B {1 0}");
    double ex = bench::TimeScript(interp, exprScript, 5);
    double mt = bench::TimeScript(interp, mulScript, 5);
    bench::Report(
      "expr M(i,k) = A(i,j)*B(j,k), 3x3 (x100000)", ex, "M = multensor A B {1 0}", mt, 1.2);
    bench::Eval(interp, "rename A {}; rename B {}; rename M {}");
}

// 10^4 products of 3 x 3 matrices: one statement that matches the batch name against a Tcl
// procedure that copies each slice into 3 x 3 temporaries, multiplies them with multensor and
// copies the product back.
void
BatchedProducts(Tcl_Interp *interp)
{
    const int batch = 10000;
    NewTensor(interp, "A", { batch, 3, 3 });
    NewTensor(interp, "B", { batch, 3, 3 });
    NewTensor(interp, "C", { batch, 3, 3 });
    // Tcl names are case-sensitive, so the 3 x 3 temporaries a, b and m live beside the batches A,
    // B and C. They are created once, outside the procedure, so the loop is not charged for making
    // them.
    bench::Eval(interp,
                "ostrel::create a -size {3 3}; ostrel::create b -size {3 3};"
                "ostrel::create m -size {3 3};"
                "proc sliceLoop {n} {"
                "  for {set k 0} {$k < $n} {incr k} {"
                "    a = tensor A section [list $k * *]; b = tensor B section [list $k * *]"
                "    m = multensor a b {1 0}; C section [list $k * *] = tensor m"
                "  }"
                "}");
    // The name n appears in both factors and in the destination, so it selects matching slices,
    // while j is summed within each slice.
    double ex =
      bench::TimeScript(interp, "ostrel::expr {C(n,i,k) = each(n: A(n,i,j) * B(n,j,k))}", 5);
    char loop[64];
    std::snprintf(loop, sizeof(loop), "sliceLoop %d", batch);
    // Two timed runs after the warm-up make three passes, or 30000 slice products.
    double tcl = bench::TimeScript(interp, loop, 2);
    // The target of 0.05 asks the single statement to be at least twenty times as fast as the
    // loop.
    bench::Report(
      "expr each(n: A(n,i,j)*B(n,j,k)), 10^4 x 3x3", ex, "Tcl loop of multensor", tcl, 0.05);
    bench::Eval(interp,
                "rename A {}; rename B {}; rename C {}; rename a {}; rename b {}; rename m {};"
                "rename sliceLoop {}");
}

// Runs the benchmarks one after another in a single interpreter. They reuse names such as A, B and
// C, which works because each function deletes its tensors before returning; a new benchmark must
// do the same. A script error in the shared helpers ends the whole program, so later benchmarks
// are then not run.
int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    MatrixProduct(interp, 512, 5);
    MatrixProduct(interp, 1024, 3);
    TinyRepeat(interp);
    TwoSummedNames(interp, 5);
    Trace(interp, 20);
    SumWithTranspose(interp, 5);
    TransposedStore(interp, 5);
    BatchedProducts(interp);
    OuterProduct(interp, 5);
    RowAndColumnSums(interp, 5);
    Tcl_DeleteInterp(interp);
    return 0;
}

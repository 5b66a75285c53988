// pool.cpp --
//
//	The worker pool: every task runs once, on a slot of its run, also when several threads call
//	at once; and the products through the C API give the same bytes whatever the thread count.
//	The pool is internal to the library, so its source is compiled in here.

#include "fixture.hpp"

#include "ostrelPool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

// Runs `tasks` tasks on `width` threads and checks that each ran exactly once, on a slot below
// the width.
void
ExpectEachTaskOnce(int width, int64_t tasks)
{
    std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
    std::atomic<bool> badSlot{ false };
    auto body = [&](int64_t t, int slot) {
        if (slot < 0 || slot >= width) {
            badSlot = true;
        }
        runs[static_cast<size_t>(t)]++;
    };
    ostrel::PoolFor(width, tasks, body);
    EXPECT_FALSE(badSlot);
    for (int64_t t = 0; t < tasks; t++) {
        ASSERT_EQ(runs[static_cast<size_t>(t)].load(), 1) << "task " << t << " width " << width;
    }
}

} // namespace

TEST(Pool, EveryTaskRunsOnce)
{
    for (int width : { 1, 2, 3, 7 }) {
        for (int64_t tasks : { 0, 1, 5, 1000 }) {
            ExpectEachTaskOnce(width, tasks);
        }
    }
}

// Callers on several threads at once: each run gets all its tasks done, whether it holds the
// pool or runs alone, and the widths may change from run to run.
TEST(Pool, ConcurrentCallers)
{
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; c++) {
        callers.emplace_back([c] {
            for (int r = 0; r < 25; r++) {
                ExpectEachTaskOnce(2 + (c + r) % 6, 200 + r);
            }
        });
    }
    for (std::thread &t : callers) {
        t.join();
    }
}

// A child of a fork has none of the workers: it runs its tasks and exits without waiting for
// them.
TEST(Pool, ForkedChildRunsAndExits)
{
    ExpectEachTaskOnce(4, 100); // the workers exist before the fork
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20); // a hang ends the child with a signal
        std::atomic<int> runs{ 0 };
        auto body = [&](int64_t, int) { runs++; };
        ostrel::PoolFor(1, 50, body);
        std::exit(runs == 50 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ExpectEachTaskOnce(4, 100); // and the parent's pool is as it was
}

// Runs in every state the workers may be in: back to back (the workers still spin for the next
// run), after a pause longer than the spin (they sleep and must be woken), narrow runs that leave
// some workers alone between wide ones, and tasks that outlast the spin (the caller sleeps until
// the last worker is done). Every task runs once, and a run's results are all in when it returns.
TEST(Pool, RunsAfterSpinAndSleep)
{
    const int widths[] = { 7, 2, 7, 3, 1, 5 };
    for (int pass = 0; pass < 3; pass++) {
        for (int r = 0; r < 40; r++) {
            ExpectEachTaskOnce(widths[r % 6], 1 + r % 9);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ExpectEachTaskOnce(7, 7);
        std::vector<int64_t> written(6, 0);
        auto slow = [&](int64_t t, int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(t == 5 ? 3 : 0));
            written[static_cast<size_t>(t)] = t + 1;
        };
        ostrel::PoolFor(6, 6, slow);
        for (int64_t t = 0; t < 6; t++) {
            EXPECT_EQ(written[static_cast<size_t>(t)], t + 1) << "task " << t << " pass " << pass;
        }
    }
}

TEST(Pool, ThreadCountIsClamped)
{
    int before = ostrel::PoolThreads();
    EXPECT_GE(before, 1);
    ostrel::SetPoolThreads(0);
    EXPECT_EQ(ostrel::PoolThreads(), 1);
    ostrel::SetPoolThreads(1 << 20);
    EXPECT_EQ(ostrel::PoolThreads(), ostrel::kMaxThreads);
    ostrel::SetPoolThreads(before);
}

namespace {

} // namespace

class PoolProductTest : public ThreadsTest
{
  protected:
    // Fills a tensor at random: wide-ranging magnitudes for the floating types, any bits for the
    // integer types, so that sums depend on their order and integer products wrap.
    static void FillRandom(Tensor *t, std::mt19937_64 &rng)
    {
        int type = t->type;
        std::uniform_real_distribution<double> mant(-1.0, 1.0);
        std::uniform_int_distribution<int> expo(-20, 20);
        int esize = Ostrel_ElemSize(type);
        for (int e = 0; e < Ostrel_NElements(t); e++) {
            char *elem = static_cast<char *>(t->data) + e * esize;
            if (type == TENSOR_DOUBLE || type == TENSOR_FLOAT) {
                Ostrel_SetElemValue(elem, type, std::ldexp(mant(rng), expo(rng)));
            } else {
                uint64_t bits = rng();
                std::memcpy(elem, &bits, static_cast<size_t>(esize));
            }
        }
    }

    Tensor *Random(int type, std::vector<int> dims, std::mt19937_64 &rng)
    {
        Tensor *t = Make(type, dims);
        FillRandom(t, rng);
        return t;
    }

    // The bytes of A x B over the given indices with the pool at `threads` threads.
    std::vector<unsigned char> Multiply(int threads, Tensor *a, int ia, Tensor *b, int ib)
    {
        EXPECT_EQ(Eval("ostrel::threads " + std::to_string(threads)), std::to_string(threads));
        Tensor *operands[2] = { a, b };
        int indices[2] = { ia, ib };
        ResultTensor r;
        EXPECT_EQ(OstrelMultiply(interp, operands, indices, &r.t), TCL_OK) << Result();
        return ElementBytes(&r.t);
    }
};

// Every type pair the products take (the native kinds and those that run on double copies),
// large enough to be split, with shapes that cross the tile, block and k-block edges and both
// a contiguous and a transposed first operand: the bytes agree for 1, 2, 3 and 7 threads.
TEST_F(PoolProductTest, SameBytesAtEveryThreadCount)
{
    std::mt19937_64 rng(5);
    const int pairs[][2] = { { TENSOR_DOUBLE, TENSOR_DOUBLE }, { TENSOR_FLOAT, TENSOR_FLOAT },
                             { TENSOR_INT, TENSOR_INT },       { TENSOR_UNSIGNED, TENSOR_UNSIGNED },
                             { TENSOR_SHORT, TENSOR_SHORT },   { TENSOR_FLOAT, TENSOR_INT },
                             { TENSOR_BYTE, TENSOR_DOUBLE } };
    for (const auto &pair : pairs) {
        Tensor *a = Random(pair[0], { 151, 301 }, rng);
        Tensor *b = Random(pair[1], { 301, 107 }, rng);
        Tensor *at = Random(pair[0], { 301, 151 }, rng);
        std::vector<unsigned char> one = Multiply(1, a, 1, b, 0);
        std::vector<unsigned char> oneT = Multiply(1, at, 0, b, 0);
        for (int threads : { 2, 3, 7 }) {
            EXPECT_TRUE(Multiply(threads, a, 1, b, 0) == one)
              << "types " << pair[0] << " " << pair[1] << " threads " << threads;
            EXPECT_TRUE(Multiply(threads, at, 0, b, 0) == oneT)
              << "types " << pair[0] << " " << pair[1] << " threads " << threads << " transposed";
        }
    }
}

// Outer products large enough to be cut into rows: the same bytes at every count, and those of
// the plain loop R[i][j] = A[i] * B[j] in double.
TEST_F(PoolProductTest, OuterProductSameBytes)
{
    std::mt19937_64 rng(21);
    Tensor *a = Random(TENSOR_DOUBLE, { 1501 }, rng);
    Tensor *b = Random(TENSOR_INT, { 1301 }, rng);
    std::vector<double> want(1501 * 1301);
    const double *pa = static_cast<const double *>(a->data);
    const int32_t *pb = static_cast<const int32_t *>(b->data);
    for (size_t i = 0; i < 1501; i++) {
        for (size_t j = 0; j < 1301; j++) {
            want[i * 1301 + j] = pa[i] * static_cast<double>(pb[j]);
        }
    }
    for (int threads : { 1, 2, 3, 7 }) {
        Eval("ostrel::threads " + std::to_string(threads));
        Tensor *operands[2] = { a, b };
        ResultTensor r;
        ASSERT_EQ(OstrelOuterProduct(interp, operands, &r.t), TCL_OK) << Result();
        std::vector<unsigned char> got = ElementBytes(&r.t);
        ASSERT_EQ(got.size(), want.size() * sizeof(double));
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0) << "threads " << threads;
    }
}

// A double product split seven ways against the plain loop that adds each element's terms in
// increasing k from +0.
TEST_F(PoolProductTest, SplitProductMatchesPlainLoop)
{
    std::mt19937_64 rng(9);
    const int m = 97, k = 1031, n = 203;
    Tensor *a = Random(TENSOR_DOUBLE, { m, k }, rng);
    Tensor *b = Random(TENSOR_DOUBLE, { k, n }, rng);
    std::vector<unsigned char> got = Multiply(7, a, 1, b, 0);
    const double *pa = static_cast<const double *>(a->data);
    const double *pb = static_cast<const double *>(b->data);
    std::vector<double> want(static_cast<size_t>(m) * n);
    for (int i = 0; i < m; i++) {
        for (int j = 0; j < n; j++) {
            double sum = 0.0;
            for (int p = 0; p < k; p++) {
                sum += pa[i * k + p] * pb[p * n + j];
            }
            want[static_cast<size_t>(i) * n + j] = sum;
        }
    }
    ASSERT_EQ(got.size(), want.size() * sizeof(double));
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0);
}

// The products of ostrel::expr go through the same kernel: a product over two summed names
// gives the same bytes on one thread and on seven.
TEST_F(PoolProductTest, ExprProductSameBytes)
{
    std::mt19937_64 rng(13);
    ASSERT_EQ(Eval("ostrel::create A -size {64 33 29}; ostrel::create B -size {33 29 64};"
                   "ostrel::create R -size {64 64}"),
              "R");
    FillRandom(Ostrel_Lookup(interp, "A"), rng);
    FillRandom(Ostrel_Lookup(interp, "B"), rng);
    const Tensor *r = Ostrel_Lookup(interp, "R");
    std::vector<std::vector<unsigned char>> results;
    for (int threads : { 1, 2, 3, 7 }) {
        Eval("ostrel::threads " + std::to_string(threads));
        ASSERT_EQ(Eval("ostrel::expr {R(i,l) = A(i,j,k)*B(j,k,l)}"), "");
        results.push_back(ElementBytes(&*r));
    }
    for (size_t i = 1; i < results.size(); i++) {
        EXPECT_TRUE(results[i] == results[0]) << "run " << i;
    }
}

// allocfail.cpp --
//
//	Allocation failures in the functions only other extensions call: the float and double
//	arrays and the section reads and writes through a channel. Each runs with the package's Nth
//	allocation failing, for N = 1, 2, ... until a run hits no failure; a failed call must give
//	the allocation message, hand out nothing to free and leave the tensor as it was. Needs the
//	allocation counter of a fault-injection build; skipped elsewhere.

#include "fixture.hpp"

#include <cstdio>
#include <functional>

namespace {

class AllocFailTest : public OstrelTest
{
  protected:
    void SetUp() override
    {
        OstrelTest::SetUp();
        if (Eval("info commands ostrel::_faultinject").empty()) {
            GTEST_SKIP() << "no allocation counter in this build";
        }
        ASSERT_EQ(Eval("ostrel::create D -initial {0.5 -3 7}; "
                       "ostrel::create F -type float -initial {1.5 2}; "
                       "ostrel::create A -initial {{1 2 3} {4 5 6}}"),
                  "A");
        path_ = ::testing::TempDir() + "ostrel_allocfail.bin";
        ASSERT_EQ(Eval("A write " + path_), "");
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
        OstrelTest::TearDown();
    }

    // Calls run() with attempt n failing, for n = 1, 2, ... until a run hits no failure, then
    // check(code, failed) after each run; returns the runs made.
    int EveryFailure(const std::function<int()> &run, const std::function<void(int, bool)> &check)
    {
        for (int n = 1; n < 1000; n++) {
            EXPECT_EQ(Eval("ostrel::_faultinject arm " + std::to_string(n)), "");
            int code = run();
            std::string message = Result();
            std::string counts = Eval("ostrel::_faultinject disarm");
            bool failed = counts.substr(counts.find(' ') + 1) != "0";
            Tcl_SetResult(interp, const_cast<char *>(message.c_str()), TCL_VOLATILE);
            check(code, failed);
            if (!failed) {
                return n;
            }
        }
        ADD_FAILURE() << "a run kept failing";
        return 0;
    }

    // A file channel on the tensor file written in SetUp.
    Tcl_Channel OpenFile(const char *mode)
    {
        Tcl_Channel chan = Tcl_OpenFileChannel(interp, path_.c_str(), mode, 0644);
        EXPECT_NE(chan, nullptr) << Result();
        return chan;
    }

    // A converted array, or a failure that hands out nothing, whatever allocation fails.
    template<typename T>
    void CheckArrays(int (*get)(Tcl_Interp *, const char *, T **, int *, int *),
                     const char *value,
                     const std::vector<T> &want)
    {
        T *array = nullptr;
        int count = -1, mustFree = -1;
        int runs = EveryFailure([&] { return get(interp, value, &array, &count, &mustFree); },
                                [&](int code, bool) {
                                    if (code == TCL_OK) {
                                        ASSERT_EQ(mustFree, 1) << value;
                                        EXPECT_EQ(std::vector<T>(array, array + count), want);
                                        ostrel::Free(array);
                                    } else {
                                        EXPECT_EQ(Result(), "out of memory") << value;
                                        EXPECT_NE(mustFree, 1) << value;
                                    }
                                });
        EXPECT_GE(runs, 2) << value << ": no allocation was made to fail";
    }

    std::string path_;
};

const std::string kNoMemoryMessage = "couldn't allocate memory for tensor";

TEST_F(AllocFailTest, ArraysFailCleanly)
{
    CheckArrays<float>(Ostrel_GetFloatArray, "D", { 0.5f, -3.0f, 7.0f });
    CheckArrays<float>(Ostrel_GetFloatArray, "1 2.5", { 1.0f, 2.5f });
    CheckArrays<double>(Ostrel_GetDoubleArray, "F", { 1.5, 2.0 });
    CheckArrays<double>(Ostrel_GetDoubleArray, "-1 8", { -1.0, 8.0 });
}

TEST_F(AllocFailTest, SectionReadsLeaveTheTensorUnchanged)
{
    Tensor *a = Ostrel_Lookup(interp, "A");
    std::vector<double> before = Values(a);
    ASSERT_EQ(Eval("ostrel::create B -size {3 2 3}"), "B");
    Tensor *b = Ostrel_Lookup(interp, "B");
    std::vector<double> want = Values(b);
    std::copy(before.begin(), before.end(), want.begin() + 6);
    int low[MAX_TENSOR_ORDER] = { 1, 0, 0 }, high[MAX_TENSOR_ORDER] = { 1, 1, 2 };
    std::vector<double> blank = Values(b);
    Tcl_Channel chan = nullptr;
    int runs = EveryFailure(
      [&] {
          chan = OpenFile("r");
          return OstrelReadSection(interp, b, low, high, chan);
      },
      [&](int code, bool) {
          Tcl_Close(interp, chan);
          if (code == TCL_OK) {
              EXPECT_EQ(Values(b), want);
          } else {
              EXPECT_EQ(Result(), kNoMemoryMessage);
              EXPECT_EQ(Values(b), blank);
          }
      });
    EXPECT_GE(runs, 2);
}

TEST_F(AllocFailTest, SectionWritesWriteEverythingOrFail)
{
    Tensor *a = Ostrel_Lookup(interp, "A");
    int low[MAX_TENSOR_ORDER] = { 0, 1 }, high[MAX_TENSOR_ORDER] = { 1, 2 };
    Tcl_Channel chan = nullptr;
    int runs = EveryFailure(
      [&] {
          chan = OpenFile("w");
          return OstrelWriteSection(interp, a, low, high, chan, 0);
      },
      [&](int code, bool) {
          Tcl_Close(interp, chan);
          if (code == TCL_OK) {
              EXPECT_EQ(Eval("ostrel::create R -initfile " + path_ + "; R"), "{2.0 3.0} {5.0 6.0}");
              Eval("rename R {}");
          } else {
              EXPECT_EQ(Result(), kNoMemoryMessage);
          }
      });
    EXPECT_GE(runs, 2);
}

} // namespace

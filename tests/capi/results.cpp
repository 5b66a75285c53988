// results.cpp --
//
//	A list text too long for the memory left: Ostrel_GetDoubleArray and Ostrel_GetFloatArray
//	refuse it before Tcl splits it, since Tcl's allocator would end the process instead. The
//	process's address space is limited for the length of the test; sanitizer builds, whose
//	runtimes hold address space of their own, leave it out.

#include "fixture.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// OSTREL_SANITIZED: the library runs under a sanitizer though these sources may not be instrumented.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(OSTREL_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The address space the process holds now, in bytes, or 0 when it cannot be read.
int64_t
AddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

// Lowers the address-space limit to what the process holds plus some room, for its lifetime.
class AddressLimit
{
  public:
    explicit AddressLimit(int64_t room)
    {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(AddressSpace() + room);
        set_ = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    AddressLimit(const AddressLimit &) = delete;
    AddressLimit &operator=(const AddressLimit &) = delete;
    ~AddressLimit() { setrlimit(RLIMIT_AS, &saved_); }
    bool Set() const { return set_; }

  private:
    rlimit saved_{};
    bool set_ = false;
};

TEST_F(OstrelTest, ArrayFromAListTooLongForMemoryIsRefused)
{
    if (kSanitized || AddressSpace() == 0) {
        GTEST_SKIP() << "the address-space limit does not hold under a sanitizer";
    }
    // Ten million words: over a gigabyte of Tcl objects, far past the room left.
    std::string text;
    text.reserve(20000000);
    for (int i = 0; i < 10000000; i++) {
        text += "1 ";
    }
    double *da = nullptr;
    float *fa = nullptr;
    int count = -1, mustFree = -1;
    {
        AddressLimit limit(int64_t(256) << 20);
        ASSERT_TRUE(limit.Set());
        EXPECT_EQ(Ostrel_GetDoubleArray(interp, text.c_str(), &da, &count, &mustFree), TCL_ERROR);
        EXPECT_EQ(Result(), "out of memory");
        EXPECT_NE(mustFree, 1);
        EXPECT_EQ(Ostrel_GetFloatArray(interp, text.c_str(), &fa, &count, &mustFree), TCL_ERROR);
        EXPECT_EQ(Result(), "out of memory");
        EXPECT_NE(mustFree, 1);
        // A short list still goes through under the limit.
        ASSERT_EQ(Ostrel_GetDoubleArray(interp, "1 2.5 -3", &da, &count, &mustFree), TCL_OK);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(mustFree, 1);
        EXPECT_EQ(da[1], 2.5);
        ostrel::Free(da);
    }
}

} // namespace

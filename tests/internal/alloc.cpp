// alloc.cpp --
//
//	The huge-page advice of fresh blocks: it covers the page-aligned interior of a block and
//	nothing outside it, leaves the block's bytes and its release to Tcl_Free as they were, and
//	reaches element blocks from 4 MiB on and none below. The kernel's own record of the advice
//	(the "hg" flag of /proc/self/smaps) is read back; where the kernel has no transparent huge
//	pages only the bytes are checked.

#include "ostrel.h"
#include "ostrelAlloc.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Mapping
{
    uintptr_t begin, end;
    bool advised;
};

// The process's mappings with their huge-page advice, as the kernel reports them.
std::vector<Mapping>
Mappings()
{
    std::vector<Mapping> maps;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long long b, e;
        char dash;
        std::istringstream head(line);
        if (line.find(':') > line.find(' ') && (head >> std::hex >> b >> dash >> e) &&
            dash == '-') {
            maps.push_back({ static_cast<uintptr_t>(b), static_cast<uintptr_t>(e), false });
        } else if (line.rfind("VmFlags:", 0) == 0 && !maps.empty()) {
            maps.back().advised = (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return maps;
}

// Whether any byte of begin ... end - 1 lies in an advised mapping, and whether all do.
void
Advice(uintptr_t begin, uintptr_t end, bool *any, bool *all)
{
    *any = false;
    *all = begin < end;
    uintptr_t covered = begin;
    for (const Mapping &m : Mappings()) {
        if (m.end <= begin || m.begin >= end) {
            continue;
        }
        *any = *any || m.advised;
        *all = *all && m.advised && m.begin <= covered;
        covered = m.end;
    }
    *all = *all && covered >= end;
}

bool
HugePagesOffered()
{
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string setting;
    std::getline(f, setting);
    return setting.find("[always]") != std::string::npos ||
           setting.find("[madvise]") != std::string::npos;
}

class HugePageTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Every large block a fresh mapping of its own, so that no earlier advice of a reused
        // heap range is seen.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        offered = HugePagesOffered();
    }
    uintptr_t page = 4096;
    bool offered = false;
};

TEST_F(HugePageTest, InteriorOnlyBytesKept)
{
    // A block whose ends are not page-aligned, filled before the advice: the advice of a
    // block that is already in use must not change it either.
    const size_t n = (size_t(5) << 20) + 100;
    char *p = Tcl_Alloc(static_cast<unsigned>(n));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < n; i++) {
        p[i] = static_cast<char>(i * 7 + 3);
    }
    ostrel::AdviseHugePages(p, n);
    size_t wrong = 0;
    for (size_t i = 0; i < n; i++) {
        wrong += p[i] != static_cast<char>(i * 7 + 3);
    }
    EXPECT_EQ(wrong, 0u);
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
    bool any, all;
    if (offered) {
        Advice(begin, end, &any, &all);
        EXPECT_TRUE(all) << "the page-aligned interior is advised";
    }
    // Nothing before or after the interior: the partial pages at the ends hold other data.
    Advice(reinterpret_cast<uintptr_t>(p) / page * page, begin, &any, &all);
    EXPECT_FALSE(any);
    Advice(end, end + page, &any, &all);
    EXPECT_FALSE(any);
    Tcl_Free(p);

    // No huge page fits: nothing is advised, and a null block is ignored.
    char *small = Tcl_Alloc(1 << 20);
    ostrel::AdviseHugePages(small, 1 << 20);
    Advice(reinterpret_cast<uintptr_t>(small),
           reinterpret_cast<uintptr_t>(small) + (1 << 20),
           &any,
           &all);
    EXPECT_FALSE(any);
    Tcl_Free(small);
    ostrel::AdviseHugePages(nullptr, size_t(8) << 20);
}

TEST_F(HugePageTest, ElementBlocksFromFourMiB)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    // 4 MiB of doubles is advised, one element less is not; both read 0 everywhere.
    for (int count : { 1 << 19, (1 << 19) - 1 }) {
        Tensor t;
        std::memset(&t, 0, sizeof(t));
        t.type = TENSOR_DOUBLE;
        t.order = 1;
        t.dims[0] = count;
        ASSERT_EQ(Ostrel_AllocData(interp, &t), TCL_OK);
        const double *d = static_cast<const double *>(t.data);
        int nonzero = 0;
        for (int i = 0; i < count; i++) {
            nonzero += d[i] != 0.0;
        }
        EXPECT_EQ(nonzero, 0);
        uintptr_t at = reinterpret_cast<uintptr_t>(t.data);
        uintptr_t begin = (at + page - 1) / page * page;
        uintptr_t end = (at + static_cast<size_t>(count) * 8) / page * page;
        bool any, all;
        Advice(begin, end, &any, &all);
        if (count == 1 << 19) {
            EXPECT_TRUE(all || !offered) << count;
        } else {
            EXPECT_FALSE(any) << count;
        }
        Ostrel_FreeData(&t);
    }
    Tcl_DeleteInterp(interp);
}

} // namespace

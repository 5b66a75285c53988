// ostrelOpsGemm.cpp --
//
//	The shared product kernel's framework, split as BLIS splits it: this file blocks the
//	product for the caches, packs the operands and cuts the work among threads; the
//	micro-kernels, one file per instruction set, only add a packed sliver of A times a packed
//	sliver of B into a tile of C (ostrelGemmKernel.hpp). A context per product holds what
//	a path needs: its micro-kernel and tile, and the block sizes, which come from the
//	caches the processor reports.
//
//	A panel of B (kc rows by up to nc columns) and a block of A (up to mc rows by kc
//	columns) are packed into buffers laid out in the order the micro-kernel reads them,
//	and the micro-kernel keeps an mr x nr tile of C in registers while it runs through one
//	k-block. Every vector lane owns one element of C, and each element adds its terms one
//	at a time in increasing k: k-blocks are taken in increasing order, and an element's
//	running sum is carried from one k-block to the next in C itself, in double, so the
//	value stored and reloaded is the sum unchanged. Multiplies and adds stay separate
//	instructions (no fused multiply-add), so the sums are bit for bit those of the plain
//	triple loop, whatever the path, the block sizes or the thread count.

#include "ostrelGemm.hpp"
#include "ostrelGemmKernel.hpp"
#include "ostrelOwn.hpp"
#include "ostrelPool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <type_traits>

namespace ostrel {

namespace {

// ---------------------------------------------------------------------------------------------
// The caches and the block sizes.

// The data caches one core sees, in bytes.
struct Caches
{
    int64_t l1, l2, l3;
};

// A cache size as the kernel's sysfs entry gives it ("48K", "1024K", "32768K"); 0 when unread.
int64_t
ReadCacheSize(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (!f) {
        return 0;
    }
    char text[32] = {};
    bool read = std::fgets(text, sizeof(text), f) != nullptr;
    std::fclose(f);
    if (!read) {
        return 0;
    }
    char *end;
    long long v = std::strtoll(text, &end, 10);
    if (v <= 0) {
        return 0;
    }
    if (*end == 'K') {
        v <<= 10;
    } else if (*end == 'M') {
        v <<= 20;
    }
    return static_cast<int64_t>(v);
}

// The data and unified caches of the first processor, read once from sysfs (the system's own
// figure for the whole package's last level can be far from what one core shares), each clamped
// to a sane range; common sizes where there is nothing to read.
const Caches &
CacheSizes()
{
    static const Caches caches = [] {
        Caches c{ 32 << 10, 512 << 10, 8 << 20 };
        for (int index = 0; index < 8; index++) {
            char dir[64];
            std::snprintf(dir, sizeof(dir), "/sys/devices/system/cpu/cpu0/cache/index%d/", index);
            std::string base(dir);
            FILE *f = std::fopen((base + "type").c_str(), "r");
            if (!f) {
                break;
            }
            char type[32] = {};
            bool read = std::fgets(type, sizeof(type), f) != nullptr;
            std::fclose(f);
            if (!read || std::strncmp(type, "Instruction", 11) == 0) {
                continue;
            }
            int64_t level = ReadCacheSize((base + "level").c_str());
            int64_t size = ReadCacheSize((base + "size").c_str());
            if (size <= 0) {
                continue;
            }
            if (level == 1) {
                c.l1 = size;
            } else if (level == 2) {
                c.l2 = size;
            } else if (level == 3) {
                c.l3 = size;
            }
        }
        c.l1 = std::clamp<int64_t>(c.l1, 16 << 10, 256 << 10);
        c.l2 = std::clamp<int64_t>(c.l2, 128 << 10, 8 << 20);
        c.l3 = std::clamp<int64_t>(c.l3, 1 << 20, 64 << 20);
        return c;
    }();
    return caches;
}

// Block sizes a test has forced (0: chosen from the caches).
std::atomic<int64_t> forcedKc{ 0 }, forcedMc{ 0 }, forcedNc{ 0 };

// What a product on one path needs: the micro-kernel and its tile, and the block sizes. The
// k-block is long, so that each element of C is loaded and stored as few times as can be: a
// sliver of B (kc x nr) takes about twice the first-level cache and streams from the second,
// as the slivers of A do; a block of A (mc x kc) fills about half the second-level cache, a
// panel of B (kc x nc) about a quarter of the last. mc is a whole number of tiles, nc of
// slivers. (On a 48 KiB / 1 MiB / 32 MiB core, AVX-512 doubles take 768 x 84 x 1360.)
template<GemmKind K>
struct Context
{
    MicroFn<K> micro;
    int64_t mr, nr;
    int64_t kc, mc, nc;
};

template<GemmKind K>
Context<K>
MakeContext(const GemmMicro<K> &micro)
{
    constexpr int64_t esize = sizeof(typename KindTraits<K>::T);
    const Caches &caches = CacheSizes();
    Context<K> x{ micro.fn, micro.mr, micro.nr, 0, 0, 0 };
    x.kc = std::clamp<int64_t>(caches.l1 * 2 / (x.nr * esize) / 16 * 16, 128, 1024);
    x.mc = std::clamp<int64_t>(caches.l2 / 2 / (x.kc * esize), x.mr, 4096) / x.mr * x.mr;
    x.nc = std::clamp<int64_t>(caches.l3 / 4 / (x.kc * esize), x.nr, 8192) / x.nr * x.nr;
    if (int64_t kc = forcedKc.load(std::memory_order_relaxed)) {
        x.kc = kc;
    }
    if (int64_t mc = forcedMc.load(std::memory_order_relaxed)) {
        x.mc = (mc + x.mr - 1) / x.mr * x.mr;
    }
    if (int64_t nc = forcedNc.load(std::memory_order_relaxed)) {
        x.nc = (nc + x.nr - 1) / x.nr * x.nr;
    }
    return x;
}

// ---------------------------------------------------------------------------------------------
// The columns and the paths.

// True when the processor can run the path's instructions.
bool
Supported(GemmPath path)
{
    switch (path) {
    case GemmPath::kPortable:
        return true;
    case GemmPath::kAvx2:
#if defined(__x86_64__) || defined(__i386__)
        return GemmColumnAvx2() && __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    case GemmPath::kAvx512:
#if defined(__x86_64__)
        return GemmColumnAvx512() && __builtin_cpu_supports("avx512f");
#else
        return false;
#endif
    }
    return false;
}

// The column of a path.
const GemmColumn *
ColumnOf(GemmPath path)
{
    switch (path) {
    case GemmPath::kPortable:
        return GemmColumnGeneric();
    case GemmPath::kAvx2:
        return GemmColumnAvx2();
    case GemmPath::kAvx512:
        return GemmColumnAvx512();
    }
    return GemmColumnGeneric();
}

// The path below a path, where a column without a kernel for a kind sends it.
GemmPath
Below(GemmPath path)
{
    return path == GemmPath::kAvx512 ? GemmPath::kAvx2 : GemmPath::kPortable;
}

// The context of a kind on a path: the path's own micro-kernel, or the nearest below it.
template<GemmKind K>
Context<K>
ContextOf(GemmPath path)
{
    for (;;) {
        const GemmColumn *column = ColumnOf(path);
        if (column && column->Get<K>().fn) {
            return MakeContext<K>(column->Get<K>());
        }
        if (path == GemmPath::kPortable) {
            std::fprintf(stderr, "The generic product column lacks a kernel\n");
            std::abort();
        }
        path = Below(path);
    }
}

// The path products take: the fastest the processor has, or the one OSTREL_ISA names (generic,
// avx2 or avx512; read once), when the processor has it.
GemmPath
DefaultPath()
{
    static const GemmPath path = [] {
        GemmPath best = Supported(GemmPath::kAvx512) ? GemmPath::kAvx512
                        : Supported(GemmPath::kAvx2) ? GemmPath::kAvx2
                                                     : GemmPath::kPortable;
        const char *isa = std::getenv("OSTREL_ISA");
        if (isa) {
            const struct
            {
                const char *name;
                GemmPath path;
            } names[] = { { "generic", GemmPath::kPortable },
                          { "avx2", GemmPath::kAvx2 },
                          { "avx512", GemmPath::kAvx512 } };
            for (const auto &entry : names) {
                if (std::strcmp(isa, entry.name) == 0 && Supported(entry.path)) {
                    return entry.path;
                }
            }
        }
        return best;
    }();
    return path;
}

// ---------------------------------------------------------------------------------------------
// Packing.

// Packs a strided operand into slivers of `width` values: for each group of `width` lines
// (rows of A, columns of B), each of `depth` steps in turn, the group's values one line apart,
// zero-padded beyond `lines`. from(i, p) is element i of the group at step p at
// src + i*lineStride + p*stepStride.
template<typename T>
void
PackStrided(int64_t width,
            int64_t lines,
            int64_t depth,
            const T *src,
            int64_t lineStride,
            int64_t stepStride,
            T *dst)
{
    for (int64_t i0 = 0; i0 < lines; i0 += width) {
        int64_t count = std::min<int64_t>(width, lines - i0);
        for (int64_t p = 0; p < depth; p++) {
            const T *from = src + i0 * lineStride + p * stepStride;
            for (int64_t i = 0; i < count; i++) {
                dst[i] = from[i * lineStride];
            }
            for (int64_t i = count; i < width; i++) {
                dst[i] = T(0);
            }
            dst += width;
        }
    }
}

// Packs rows 0 .. mc-1, columns 0 .. kc-1 of A into slivers of mr rows: sliver s holds, for each
// p in turn, the mr values A(s*mr + i, p). Rows beyond mc are padded with zeros, which feed only
// tile lanes that are never stored.
template<typename T>
void
PackA(int64_t mr, int64_t mc, int64_t kc, const T *a, int64_t rsA, int64_t csA, T *dst)
{
    PackStrided(mr, mc, kc, a, rsA, csA, dst);
}

// Copies `count` runs of nr values, consecutive at `from`, to runs `stride` apart at `to`. The
// common widths copy a fixed count, a few vector moves, rather than calling memcpy per run.
template<typename T>
inline void
CopySlivers(int64_t nr, int64_t count, int64_t stride, const T *from, T *to)
{
    auto fixed = [&](auto width) {
        constexpr int64_t w = decltype(width)::value;
        for (int64_t s = 0; s < count; s++) {
            for (int64_t j = 0; j < w; j++) {
                to[s * stride + j] = from[s * w + j];
            }
        }
    };
    if (nr == 8) {
        fixed(std::integral_constant<int64_t, 8>{});
    } else if (nr == 16) {
        fixed(std::integral_constant<int64_t, 16>{});
    } else {
        for (int64_t s = 0; s < count; s++) {
            std::memcpy(to + s * stride, from + s * nr, static_cast<size_t>(nr) * sizeof(T));
        }
    }
}

// Packs rows 0 .. kc-1, columns 0 .. nc-1 of B into slivers of nr columns: sliver s holds, for
// each p in turn, the nr values B(p, s*nr + j), zero-padded beyond nc. Rows of B that are
// contiguous are read along their length, each row feeding every sliver in turn, so that B
// streams through the caches once.
template<typename T>
void
PackB(int64_t nr, int64_t kc, int64_t nc, const T *b, int64_t rsB, int64_t csB, T *dst)
{
    const int64_t full = nc / nr, rest = nc - full * nr;
    if (csB == 1) {
        for (int64_t p = 0; p < kc; p++) {
            const T *row = b + p * rsB;
            T *out = dst + p * nr;
            CopySlivers(nr, full, kc * nr, row, out);
            if (rest > 0) {
                T *to = out + full * kc * nr;
                for (int64_t j = 0; j < nr; j++) {
                    to[j] = j < rest ? row[full * nr + j] : T(0);
                }
            }
        }
        return;
    }
    PackStrided(nr, nc, kc, b, csB, rsB, dst);
}

// Where a matrix lies: element (i, j) at p + i*rs + j*cs.
template<typename E>
struct Strided
{
    E *p;
    int64_t rs, cs;

    E *At(int64_t i, int64_t j) const { return p + i * rs + j * cs; }
    Strided Transposed() const { return Strided{ p, cs, rs }; }
};

// Where C lies.
using CMatrix = Strided<double>;

// Runs the micro-kernel over an mc x nc block of C from packed A and B. Tiles at the edges, and
// every tile when C's columns are not contiguous, go through a full-size copy of the tile, so
// the micro-kernel never touches C outside the block.
template<GemmKind K>
void
MacroKernel(const Context<K> &x,
            int64_t mc,
            int64_t nc,
            int64_t kc,
            const typename KindTraits<K>::T *pa,
            const typename KindTraits<K>::T *pb,
            CMatrix c)
{
    const int64_t MR = x.mr, NR = x.nr;
    for (int64_t j0 = 0; j0 < nc; j0 += NR) {
        int64_t nr = std::min<int64_t>(NR, nc - j0);
        const typename KindTraits<K>::T *bp = pb + j0 * kc;
        for (int64_t i0 = 0; i0 < mc; i0 += MR) {
            int64_t mr = std::min<int64_t>(MR, mc - i0);
            const typename KindTraits<K>::T *ap = pa + i0 * kc;
            double *ct = c.p + i0 * c.rs + j0 * c.cs;
            if (mr == MR && nr == NR && c.cs == 1) {
                // The rows of the next tile's C lie on as many pages: ask for them now, so that
                // they arrive while this tile runs.
                int64_t ni = i0 + MR < mc ? i0 + MR : 0, nj = i0 + MR < mc ? j0 : j0 + NR;
                if (nj < nc) {
                    const double *next = c.p + ni * c.rs + nj;
                    int64_t rows = std::min<int64_t>(MR, mc - ni);
                    for (int64_t i = 0; i < rows; i++) {
                        __builtin_prefetch(next + i * c.rs, 1);
                        __builtin_prefetch(next + i * c.rs + NR - 1, 1);
                    }
                }
                x.micro(kc, ap, bp, ct, c.rs);
                continue;
            }
            double tile[kGemmMaxMR * kGemmMaxNR] = {};
            for (int64_t i = 0; i < mr; i++) {
                for (int64_t j = 0; j < nr; j++) {
                    tile[i * NR + j] = ct[i * c.rs + j * c.cs];
                }
            }
            x.micro(kc, ap, bp, tile, NR);
            for (int64_t i = 0; i < mr; i++) {
                for (int64_t j = 0; j < nr; j++) {
                    ct[i * c.rs + j * c.cs] = tile[i * NR + j];
                }
            }
        }
    }
}

// Rounds a buffer pointer up to a 64-byte boundary.
template<typename T>
T *
Aligned(char *p)
{
    auto u = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<T *>((u + 63) & ~uintptr_t(63));
}

// A packing buffer of n bytes, its large ones on huge pages where the system has them.
TclBlock<char>
PackingBuffer(int64_t n)
{
    TclBlock<char> buffer = AttemptBlock<char>(n);
    if (buffer) {
        AdviseHugePages(buffer.get(), static_cast<size_t>(n));
    }
    return buffer;
}

// One product in the kernel's terms: C (m x n) += A (m x k) B (k x n), strides in elements.
template<typename T>
struct Problem
{
    int64_t m, n, k;
    Strided<const T> a, b;
    CMatrix c;
    bool fresh; // C holds nothing yet: each block starts from +0.0
};

// Sets an mc x nc block of C to +0.0, the start of every sum of a fresh product.
inline void
ZeroBlock(CMatrix c, int64_t mc, int64_t nc)
{
    for (int64_t i = 0; i < mc; i++) {
        double *row = c.p + i * c.rs;
        if (c.cs == 1) {
            std::fill(row, row + nc, 0.0);
        } else {
            for (int64_t j = 0; j < nc; j++) {
                row[j * c.cs] = 0.0;
            }
        }
    }
}

// A product with fewer columns than a tile and more rows than columns (a matrix times a vector,
// say) is computed as its transpose, C^T = B^T A^T, so that the tiles' lanes run along the
// longer side; the terms are the same products (multiplication commutes exactly, in every kind)
// added in the same order.
template<typename T>
Problem<T>
Oriented(Problem<T> p, int64_t nr)
{
    if (p.n < nr && p.m > p.n) {
        return Problem<T>{ p.n,    p.m, p.k, p.b.Transposed(), p.a.Transposed(), p.c.Transposed(),
                           p.fresh };
    }
    return p;
}

// The blocked product on the calling thread.
template<GemmKind K>
bool
Blocked(const Context<K> &x, const Problem<typename KindTraits<K>::T> &q)
{
    using T = typename KindTraits<K>::T;
    const int64_t MR = x.mr, NR = x.nr, kKC = x.kc, kMC = x.mc, kNC = x.nc;
    const int64_t m = q.m, n = q.n, k = q.k;
    int64_t kcMax = std::min(k, kKC);
    int64_t mcMax = std::min(kMC, (m + MR - 1) / MR * MR);
    int64_t ncMax = std::min(kNC, (n + NR - 1) / NR * NR);
    int64_t aCount = mcMax * kcMax, bCount = ncMax * kcMax;
    TclBlock<char> buffer =
      PackingBuffer(static_cast<int64_t>((aCount + bCount) * sizeof(T)) + 128);
    if (!buffer) {
        return false;
    }
    T *pa = Aligned<T>(buffer.get());
    T *pb = Aligned<T>(reinterpret_cast<char *>(pa + aCount));

    for (int64_t jc = 0; jc < n; jc += kNC) {
        int64_t nc = std::min(kNC, n - jc);
        // k-blocks in increasing order: each element's running sum passes through them in turn.
        for (int64_t pc = 0; pc < k; pc += kKC) {
            int64_t kc = std::min(kKC, k - pc);
            PackB(NR, kc, nc, q.b.At(pc, jc), q.b.rs, q.b.cs, pb);
            for (int64_t ic = 0; ic < m; ic += kMC) {
                int64_t mc = std::min(kMC, m - ic);
                PackA(MR, mc, kc, q.a.At(ic, pc), q.a.rs, q.a.cs, pa);
                CMatrix cb{ q.c.At(ic, jc), q.c.rs, q.c.cs };
                if (q.fresh && pc == 0) {
                    ZeroBlock(cb, mc, nc);
                }
                MacroKernel<K>(x, mc, nc, kc, pa, pb, cb);
            }
        }
    }
    return true;
}

// How the output is cut for a parallel run: rowParts x colParts tasks, each rowUnits tiles of MR
// rows high and colUnits slivers of kNR columns wide (the last ones may be narrower).
struct Grid
{
    int64_t rowParts, colParts, rowUnits, colUnits;
};

// Picks the cut whose slowest thread has the least to do, counting for each task its tiles and
// the packing of its rows of A (about one tile of work per packed row) and the reading of its
// slivers of B from the shared cache (about half a tile per sliver), and one task more
// than the even share: on a busy machine some thread starts late, and smaller tasks let the
// others take up its share.
Grid
ChooseGrid(int64_t rowTiles, int64_t colTiles, int width)
{
    Grid best{ 1, 1, rowTiles, colTiles };
    double bestCost = -1.0;
    int64_t maxParts = 4 * static_cast<int64_t>(width);
    for (int64_t pr = 1; pr <= std::min(rowTiles, maxParts); pr++) {
        int64_t ru = (rowTiles + pr - 1) / pr;
        int64_t nr = (rowTiles + ru - 1) / ru;
        if (nr != pr) {
            continue; // the same cut as a smaller count
        }
        for (int64_t pcn = 1; pcn <= std::min(colTiles, maxParts); pcn++) {
            int64_t cu = (colTiles + pcn - 1) / pcn;
            int64_t nc = (colTiles + cu - 1) / cu;
            if (nc != pcn) {
                continue;
            }
            int64_t rounds = (nr * nc + width - 1) / width;
            double cost = static_cast<double>(rounds + 1) *
                          (static_cast<double>(ru) * static_cast<double>(cu + 1) + 0.5 * cu);
            if (bestCost < 0 || cost < bestCost) {
                bestCost = cost;
                best = Grid{ nr, nc, ru, cu };
            }
        }
    }
    return best;
}

// The most bytes of packed B a parallel run shares at a time: the panel covers as many
// k-blocks as fit, and stays in the last-level cache while the tasks read it.
#ifndef OSTREL_PANEL_BYTES
#define OSTREL_PANEL_BYTES (int64_t(4) << 20)
#endif
constexpr int64_t kPanelBytes = OSTREL_PANEL_BYTES;

// The blocked product on up to `width` threads. Each output element belongs to exactly one
// task, which adds its terms k-block by k-block in increasing order exactly as the single-thread
// product does; the panel of B is packed once, by the tasks that read it, and then only read. A
// task packs the rows of A it needs into its thread's own buffer; where the buffer holds all of a
// task's rows for the panel's k range, the thread keeps them for its next task in the same rows, so
// that a cut into several column parts does not pack A once per part.
template<GemmKind K>
bool
BlockedParallel(const Context<K> &x, const Problem<typename KindTraits<K>::T> &q, int width)
{
    using T = typename KindTraits<K>::T;
    const int64_t MR = x.mr, NR = x.nr, kKC = x.kc, kMC = x.mc, kNC = x.nc;
    width = std::min(width, kMaxThreads);
    const int64_t m = q.m, n = q.n, k = q.k;
    const int64_t esize = static_cast<int64_t>(sizeof(T));
    const int64_t ncMax = std::min(kNC, (n + NR - 1) / NR * NR);
    const int64_t kSuper = std::max<int64_t>(1, kPanelBytes / (ncMax * esize * kKC)) * kKC;
    const int64_t ksMax = std::min(k, kSuper);
    const int64_t mcMax = std::min(kMC, (m + MR - 1) / MR * MR);
    const int64_t kcMax = std::min(k, kKC);
    const int64_t rowTiles = (m + MR - 1) / MR;
    // The cut of each panel width: all panels but the last are kNC columns wide.
    const int64_t lastCols = n - (n - 1) / kNC * kNC;
    const Grid fullGrid = ChooseGrid(rowTiles, (ncMax + NR - 1) / NR, width);
    const Grid lastGrid = ChooseGrid(rowTiles, (lastCols + NR - 1) / NR, width);
    const int64_t taskRows = std::max(fullGrid.rowUnits, lastGrid.rowUnits) * MR;
    const bool keep = taskRows <= 2 * kPanelBytes / (ksMax * esize * width);
    const int64_t bCount = ksMax * ncMax;
    const int64_t aCount = (keep ? taskRows * ksMax : mcMax * kcMax) + 64 / esize;
    // One state per k-block and sliver of the panel, at most: 0 unpacked, 1 being packed, 2
    // packed.
    const int64_t states = (ksMax + kKC - 1) / kKC * (ncMax / NR);
    const int64_t stateBytes = (states * int64_t(sizeof(std::atomic<int32_t>)) + 63) / 64 * 64;
    TclBlock<char> buffer = PackingBuffer((bCount + aCount * width) * esize + stateBytes + 128);
    if (!buffer) {
        return Blocked<K>(x, q); // the single-thread product needs less
    }
    auto *state = reinterpret_cast<std::atomic<int32_t> *>(Aligned<char>(buffer.get()));
    T *pb = Aligned<T>(reinterpret_cast<char *>(state) + stateBytes);
    T *paBase = Aligned<T>(reinterpret_cast<char *>(pb + bCount));
    int64_t held[kMaxThreads]; // per slot: the row part whose rows of A its buffer holds

    for (int64_t jc = 0; jc < n; jc += kNC) {
        const int64_t nc = std::min(kNC, n - jc);
        const int64_t colTiles = (nc + NR - 1) / NR;
        const int64_t ncPad = colTiles * NR;
        const Grid grid = nc == kNC ? fullGrid : lastGrid;
        for (int64_t ks = 0; ks < k; ks += kSuper) {
            const int64_t ksz = std::min(kSuper, k - ks);
            const int64_t blocks = (ksz + kKC - 1) / kKC;
            // The panel is packed by the tasks that read it, in chunks of slivers: a task packs
            // each chunk of its columns that no other task has taken, then waits for the others'
            // (whose packers wait for nothing meanwhile). Tasks that share columns share their
            // packing, and the run needs one round of the pool.
            const int64_t perChunk = std::max<int64_t>(1, grid.colUnits / grid.rowParts);
            const int64_t chunks = (colTiles + perChunk - 1) / perChunk;
            for (int64_t i = 0; i < blocks * chunks; i++) {
                new (&state[i]) std::atomic<int32_t>(0);
            }
            // Packs k-block p of the panel, chunk g of its slivers, at pb + p*kKC*ncPad.
            auto pack = [&](int64_t p, int64_t g) {
                int64_t s0 = g * perChunk, s1 = std::min(colTiles, s0 + perChunk);
                int64_t pc = ks + p * kKC, kc = std::min(kKC, k - pc);
                int64_t c0 = s0 * NR, c1 = std::min(nc, s1 * NR);
                PackB(NR,
                      kc,
                      c1 - c0,
                      q.b.At(pc, jc + c0),
                      q.b.rs,
                      q.b.cs,
                      pb + p * kKC * ncPad + c0 * kc);
            };
            // Makes sure slivers [s0, s1) of k-block p are packed.
            auto ensure = [&](int64_t p, int64_t s0, int64_t s1) {
                const int64_t g0 = s0 / perChunk, g1 = (s1 + perChunk - 1) / perChunk;
                for (int64_t g = g0; g < g1; g++) {
                    int32_t unpacked = 0;
                    std::atomic<int32_t> &st = state[p * chunks + g];
                    if (st.load(std::memory_order_acquire) == 0 &&
                        st.compare_exchange_strong(unpacked, 1, std::memory_order_acq_rel)) {
                        pack(p, g);
                        st.store(2, std::memory_order_release);
                    }
                }
                for (int64_t g = g0; g < g1; g++) {
                    while (state[p * chunks + g].load(std::memory_order_acquire) != 2) {
                        std::this_thread::yield();
                    }
                }
            };

            std::fill(held, held + width, int64_t(-1));
            auto compute = [&](int64_t t, int slot) {
                T *pa = paBase + slot * aCount;
                int64_t part = t / grid.colParts;
                int64_t r0 = part * grid.rowUnits * MR;
                int64_t r1 = std::min(m, r0 + grid.rowUnits * MR);
                int64_t c0 = (t % grid.colParts) * grid.colUnits * NR;
                int64_t c1 = std::min(nc, c0 + grid.colUnits * NR);
                const bool packed = keep && held[slot] == part;
                for (int64_t p = 0; p < blocks; p++) {
                    int64_t pc = ks + p * kKC, kc = std::min(kKC, k - pc);
                    ensure(p, c0 / NR, (c1 + NR - 1) / NR);
                    const T *bp = pb + p * kKC * ncPad + c0 * kc;
                    for (int64_t ic = r0; ic < r1; ic += kMC) {
                        int64_t mc = std::min(kMC, r1 - ic);
                        // Kept rows: k-block p of the task's rows at p*kKC*taskRows, its block
                        // of rows from ic (a whole number of slivers) further on.
                        T *ap = keep ? pa + p * kKC * taskRows + (ic - r0) * kc : pa;
                        if (!packed) {
                            PackA(MR, mc, kc, q.a.At(ic, pc), q.a.rs, q.a.cs, ap);
                        }
                        CMatrix cb{ q.c.At(ic, jc + c0), q.c.rs, q.c.cs };
                        if (q.fresh && pc == 0) {
                            ZeroBlock(cb, mc, c1 - c0);
                        }
                        MacroKernel<K>(x, mc, c1 - c0, kc, ap, bp, cb);
                    }
                }
                held[slot] = part;
            };
            PoolFor(width, grid.rowParts * grid.colParts, compute);
        }
    }
    return true;
}

// Products with fewer multiply-adds than this per thread are not worth waking a worker for.
constexpr int64_t kTermsPerThread = int64_t(1) << 19;

// The threads a product of m*n*k terms gets: one per kTermsPerThread terms, up to the pool's.
int
WidthFor(int64_t m, int64_t n, int64_t k, int threads)
{
    if (threads <= 1) {
        return 1;
    }
    int64_t terms;
    if (__builtin_mul_overflow(m, n, &terms) || __builtin_mul_overflow(terms, k, &terms)) {
        return threads;
    }
    return static_cast<int>(
      std::min<int64_t>(threads, std::max<int64_t>(1, terms / kTermsPerThread)));
}

using Operands = GemmOperands;

[[noreturn]] void
BadKind(GemmKind kind)
{
    std::fprintf(stderr, "Invalid product kind %1d\n", static_cast<int>(kind));
    std::abort();
}

// Calls f(std::integral_constant<GemmKind, K>{}) for the kind's K: the one switch over kinds.
template<typename F>
decltype(auto)
WithKind(GemmKind kind, F &&f)
{
    switch (kind) {
    case GemmKind::kDouble:
        return f(std::integral_constant<GemmKind, GemmKind::kDouble>{});
    case GemmKind::kFloat:
        return f(std::integral_constant<GemmKind, GemmKind::kFloat>{});
    case GemmKind::kInt32:
        return f(std::integral_constant<GemmKind, GemmKind::kInt32>{});
    case GemmKind::kUInt32:
        return f(std::integral_constant<GemmKind, GemmKind::kUInt32>{});
    }
    BadKind(kind);
}

template<GemmKind K>
bool
Run(GemmPath path, int width, bool fresh, const Operands &o)
{
    using T = typename KindTraits<K>::T;
    const Context<K> x = ContextOf<K>(path);
    const Problem<T> q = Oriented(Problem<T>{ o.m,
                                              o.n,
                                              o.k,
                                              { static_cast<const T *>(o.a), o.rsA, o.csA },
                                              { static_cast<const T *>(o.b), o.rsB, o.csB },
                                              CMatrix{ o.c, o.ldc, 1 },
                                              fresh },
                                  x.nr);
    if (width > 1) {
        return BlockedParallel<K>(x, q, width);
    }
    return Blocked<K>(x, q);
}

// The plain loop, for products too small to repay packing: the same sums by definition.
template<GemmKind K>
void
PlainLoop(const Operands &o)
{
    using T = typename KindTraits<K>::T;
    const T *a = static_cast<const T *>(o.a);
    const T *b = static_cast<const T *>(o.b);
    for (int64_t i = 0; i < o.m; i++) {
        for (int64_t j = 0; j < o.n; j++) {
            double sum = o.c[i * o.ldc + j];
            for (int64_t p = 0; p < o.k; p++) {
                sum += KindTraits<K>::Term(a[i * o.rsA + p * o.csA], b[p * o.rsB + j * o.csB]);
            }
            o.c[i * o.ldc + j] = sum;
        }
    }
}

// Products with fewer terms than this in all go through the plain loop.
constexpr int64_t kPlainTerms = 512;

// Where every entry point ends: the product on a path and at most `width` threads (0: as many
// as its size repays, up to the pool's count); a fresh one first sets each block of C to +0.0.
bool
Dispatch(GemmPath path, int width, bool fresh, GemmKind kind, const Operands &o)
{
    if (width == 0) {
        width = WidthFor(o.m, o.n, o.k, PoolThreads());
    }
    return WithKind(kind, [&](auto K) { return Run<decltype(K)::value>(path, width, fresh, o); });
}

// A single sum (a dot product) or a tiny product gains nothing from tiles: the plain loop.
bool
PlainFits(int64_t m, int64_t n, int64_t k)
{
    return (m == 1 && n == 1) || (m * n <= kPlainTerms && m * n * k <= kPlainTerms);
}

// The plain loop when the product fits it; false, doing nothing, otherwise.
bool
TryPlain(GemmKind kind, const Operands &o)
{
    if (!PlainFits(o.m, o.n, o.k)) {
        return false;
    }
    WithKind(kind, [&](auto K) { PlainLoop<decltype(K)::value>(o); });
    return true;
}

} // namespace

bool
GemmPathAvailable(GemmPath path)
{
    return Supported(path);
}

void
GemmSetBlocking(int64_t kc, int64_t mc, int64_t nc)
{
    forcedKc.store(std::max<int64_t>(0, kc), std::memory_order_relaxed);
    forcedMc.store(std::max<int64_t>(0, mc), std::memory_order_relaxed);
    forcedNc.store(std::max<int64_t>(0, nc), std::memory_order_relaxed);
}

bool
GemmAccumulateSplit(GemmPath path, int threads, GemmKind kind, const GemmOperands &o)
{
    if (o.m <= 0 || o.n <= 0 || o.k <= 0) {
        return true; // no term to add: C stays as it is
    }
    return Dispatch(path, threads, false, kind, o);
}

bool
GemmAccumulateOn(GemmPath path, GemmKind kind, const GemmOperands &o)
{
    return GemmAccumulateSplit(path, 1, kind, o);
}

bool
GemmAccumulate(GemmKind kind, const GemmOperands &o)
{
    if (o.m <= 0 || o.n <= 0 || o.k <= 0 || TryPlain(kind, o)) {
        return true;
    }
    return Dispatch(DefaultPath(), 0, false, kind, o);
}

bool
GemmProduct(GemmKind kind, const GemmOperands &o)
{
    if (o.m <= 0 || o.n <= 0) {
        return true;
    }
    // C is written only where nothing can fail any more: the plain loop allocates nothing, and
    // the blocked product clears each block of C only once its buffers are in hand.
    if (o.k <= 0 || PlainFits(o.m, o.n, o.k)) {
        ZeroBlock(CMatrix{ o.c, o.ldc, 1 }, o.m, o.n);
        return o.k <= 0 || TryPlain(kind, o);
    }
    return Dispatch(DefaultPath(), 0, true, kind, o);
}

} // namespace ostrel

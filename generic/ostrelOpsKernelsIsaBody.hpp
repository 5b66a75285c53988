// ostrelOpsKernelsIsaBody.hpp --
//
//	The body of one column of the element loops on doubles, included inside a namespace of its
//	own by a file that sets the column's instruction set (ostrelOpsKernelsGeneric.cpp,
//	ostrelOpsKernelsAvx2.cpp, ostrelOpsKernelsAvx512.cpp) and defines kLaneBytes first. The
//	loops work on vectors of kLaneBytes bytes with the compiler's vector types: each lane does
//	the one operation of the plain loop on its pair (no contraction: products and sums stay
//	separate), so the bytes are the plain loop's. Runs that are not contiguous, and contiguous
//	runs whose source trails the destination within the run (which must see earlier writes),
//	take the plain loop.

// No include guard: the file is included once per column.

typedef double Lanes __attribute__((vector_size(kLaneBytes)));
typedef int64_t Masks __attribute__((vector_size(kLaneBytes)));
constexpr int64_t kLanes = kLaneBytes / 8;

inline Lanes
Load(const double *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Every lane v (an addition to zero would turn -0 into +0).
inline Lanes
Broadcast(double v)
{
    Lanes r;
    for (int64_t k = 0; k < kLanes; k++) {
        r[k] = v;
    }
    return r;
}

inline void
Store(double *p, Lanes v)
{
    std::memcpy(p, &v, sizeof v);
}

template<int Op>
inline Lanes
CombineLanes(Lanes x, Lanes y)
{
    if constexpr (Op == 'c') {
        return y;
    } else if constexpr (Op == '+') {
        return x + y;
    } else if constexpr (Op == '-') {
        return x - y;
    } else if constexpr (Op == '*') {
        return x * y;
    } else {
        Masks zero = y == Lanes{};
        Lanes q = x / y;
        return zero ? x : q;
    }
}

template<int Op>
void
TensorRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    double *d = static_cast<double *>(dv);
    const double *s = static_cast<const double *>(sv);
    const double *dc = d;
    if (sd != 1 || ss != 1 || (dc > s && dc < s + n)) {
        kArithRuns[ArithOf(Op)][TENSOR_DOUBLE][TENSOR_DOUBLE](dv, sd, sv, ss, n);
        return;
    }
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Store(d + i, CombineLanes<Op>(Load(d + i), Load(s + i)));
    }
    for (; i < n; i++) {
        d[i] = Combine<Op>(d[i], s[i]);
    }
}

template<int Op>
void
ScalarRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    double *d = static_cast<double *>(dv);
    const double y = *static_cast<const double *>(sv);
    if (sd != 1) {
        kArithRuns[ArithOf(Op)][TENSOR_DOUBLE][TENSOR_DOUBLE](dv, sd, sv, ss, n);
        return;
    }
    const Lanes yy = Broadcast(y);
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Store(d + i, CombineLanes<Op>(Load(d + i), yy));
    }
    for (; i < n; i++) {
        d[i] = Combine<Op>(d[i], y);
    }
}

// Minima and maxima as in ostrelOpsKernelsMinMax.cpp: a block with no element beyond the
// extremes so far is only tested.
void
MinMaxRun(const void *av, int64_t sa, int64_t n, int64_t offset, Extremes &e)
{
    const double *a = static_cast<const double *>(av);
    double lo = e.lo, hi = e.hi;
    int64_t loAt = e.loAt, hiAt = e.hiAt;
    auto plain = [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; i++) {
            double v = a[i * sa];
            if (v > hi) {
                hi = v;
                hiAt = offset + i * sa;
            }
            if (v < lo) {
                lo = v;
                loAt = offset + i * sa;
            }
        }
    };
    int64_t i = 0;
    if (sa == 1) {
        constexpr int64_t kBlock = 64;
        static_assert(kBlock % kLanes == 0);
        for (; i + kBlock <= n; i += kBlock) {
            const Lanes l = Broadcast(lo), h = Broadcast(hi);
            Masks any{};
            for (int64_t j = 0; j < kBlock; j += kLanes) {
                Lanes v = Load(a + i + j);
                any |= (v > h) | (v < l);
            }
            bool beyond = false;
            for (int64_t k = 0; k < kLanes; k++) {
                beyond |= any[k] != 0;
            }
            if (beyond) {
                plain(i, i + kBlock);
            }
        }
    }
    plain(i, n);
    e = Extremes{ lo, hi, loAt, hiAt };
}

const DoubleColumn kColumn = {
    { &TensorRun<'c'>, &TensorRun<'+'>, &TensorRun<'-'>, &TensorRun<'*'>, &TensorRun<'/'> },
    { &ScalarRun<'c'>, &ScalarRun<'+'>, &ScalarRun<'-'>, &ScalarRun<'*'>, &ScalarRun<'/'> },
    &MinMaxRun,
};

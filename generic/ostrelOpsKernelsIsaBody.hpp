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

// Sixteen doubles, each within the 32-bit range, truncated to 32-bit words and stored as the low
// bits of each word in a D, in the instruction set's own lanes.
template<typename D>
inline void
Truncate16(D *d, const double *s)
{
    if constexpr (kLanes == 8) {
        // The zero-masked forms: the plain ones start from an undefined register.
        __m512i w = _mm512_maskz_inserti64x4(
          0xff,
          _mm512_maskz_inserti64x4(
            0xff, _mm512_setzero_si512(), _mm512_maskz_cvttpd_epi32(0xff, _mm512_loadu_pd(s)), 0),
          _mm512_maskz_cvttpd_epi32(0xff, _mm512_loadu_pd(s + 8)),
          1);
        if constexpr (sizeof(D) == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm512_maskz_cvtepi32_epi8(0xffff, w));
        } else if constexpr (sizeof(D) == 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d),
                                _mm512_maskz_cvtepi32_epi16(0xffff, w));
        } else {
            _mm512_storeu_si512(d, w);
        }
    } else {
        // Four lanes (AVX2).
        __m128i w[4];
        for (int k = 0; k < 4; k++) {
            w[k] = _mm256_cvttpd_epi32(_mm256_loadu_pd(s + 4 * k));
        }
        if constexpr (sizeof(D) == 4) {
            std::memcpy(d, w, sizeof w);
        } else {
            // The low byte or two of each word, gathered into the low half of the vector.
            const __m128i low =
              sizeof(D) == 1
                ? _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                : _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
            for (int k = 0; k < 4; k++) {
                w[k] = _mm_shuffle_epi8(w[k], low);
            }
            if constexpr (sizeof(D) == 1) {
                __m128i r = _mm_unpacklo_epi64(_mm_unpacklo_epi32(w[0], w[1]),
                                               _mm_unpacklo_epi32(w[2], w[3]));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), r);
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi64(w[0], w[1]));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 8),
                                 _mm_unpacklo_epi64(w[2], w[3]));
            }
        }
    }
}

// Doubles copied into integer elements as the generic loop copies them: a block whose values all
// lie strictly between -2^31 - 1 and 2^31 truncates in 32-bit lanes and keeps their low bits
// (those of the 64-bit truncation); a block holding any other value (a NaN among them), the
// tail, and runs that are not contiguous take the generic loop.
template<typename D>
void
FromDoubleRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    const ArithRunFn plain = IntArithRun(kArithAssign, ElemTraits<D>::code, TENSOR_DOUBLE);
    D *d = static_cast<D *>(dv);
    const double *s = static_cast<const double *>(sv);
    int64_t i = 0;
    if (sd == 1 && ss == 1) {
        constexpr int64_t kBlock = 32;
        static_assert(kBlock % kLanes == 0);
        for (; i + kBlock <= n; i += kBlock) {
            bool all = true;
            if constexpr (kLanes == 8) {
                // Comparisons into mask registers, which AVX-512 tests at once.
                const __m512d low = _mm512_set1_pd(-2147483649.0);
                const __m512d high = _mm512_set1_pd(2147483648.0);
                __mmask8 within = 0xff;
                for (int64_t j = 0; j < kBlock; j += kLanes) {
                    __m512d v = _mm512_loadu_pd(s + i + j);
                    within &= _mm512_cmp_pd_mask(v, low, _CMP_GT_OQ) &
                              _mm512_cmp_pd_mask(v, high, _CMP_LT_OQ);
                }
                all = within == 0xff;
            } else {
                const Lanes lo = Broadcast(-2147483649.0), hi = Broadcast(2147483648.0);
                Masks within = ~Masks{};
                for (int64_t j = 0; j < kBlock; j += kLanes) {
                    Lanes v = Load(s + i + j);
                    within &= (v > lo) & (v < hi);
                }
                for (int64_t k = 0; k < kLanes; k++) {
                    all &= within[k] != 0;
                }
            }
            if (!all) {
                plain(d + i, 1, s + i, 1, kBlock);
                continue;
            }
            for (int64_t j = 0; j < kBlock; j += 16) {
                Truncate16(d + i + j, s + i + j);
            }
        }
    }
    if (i < n) {
        plain(d + i * sd, sd, s + i * ss, ss, n - i);
    }
}

// kLanes elements of a non-double type at p, widened to doubles. The narrower integers go
// through 32-bit lanes, an unsigned one as the signed word x - 2^31 with 2^31 added back: every
// step is exact, so each lane holds the plain loop's double.
template<typename T>
inline Lanes
Widen(const T *p)
{
    if constexpr (kLanes == 8 && std::is_integral_v<T>) {
        // Eight words in one register, widened at once (AVX-512 converts unsigned words too).
        __m256i w;
        if constexpr (sizeof(T) == 1) {
            w = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        } else if constexpr (sizeof(T) == 2) {
            w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        } else {
            w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        }
        // The zero-masked forms: the plain ones start from an undefined register.
        __m512d r;
        if constexpr (std::is_same_v<T, uint32_t>) {
            r = _mm512_maskz_cvtepu32_pd(0xff, w);
        } else {
            r = _mm512_maskz_cvtepi32_pd(0xff, w);
        }
        Lanes v;
        std::memcpy(&v, &r, sizeof v);
        return v;
    }
    typedef T Elems __attribute__((vector_size(kLanes * sizeof(T))));
    typedef int32_t Words __attribute__((vector_size(kLanes * 4)));
    Elems e;
    std::memcpy(&e, p, sizeof e);
    if constexpr (std::is_floating_point_v<T>) {
        return __builtin_convertvector(e, Lanes);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        Elems flipped = e ^ 0x80000000u;
        Words w;
        std::memcpy(&w, &flipped, sizeof w);
        return __builtin_convertvector(w, Lanes) + Broadcast(2147483648.0);
    } else {
        return __builtin_convertvector(__builtin_convertvector(e, Words), Lanes);
    }
}

// A run read as doubles: a contiguous one converts in the instruction set's lanes, a strided
// one takes the plain loop.
template<typename T>
void
ToDoublesRun(const void *v, int64_t s, int64_t n, double *out)
{
    if (s != 1) {
        kToDoubles[ElemTraits<T>::code](v, s, n, out);
        return;
    }
    const T *x = static_cast<const T *>(v);
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Store(out + i, Widen(x + i));
    }
    for (; i < n; i++) {
        out[i] = ElemTraits<T>::ToDouble(x[i]);
    }
}

// d[i] = d[i] op s[i] for the whole vectors of lanes of contiguous doubles d and elements s of
// another type, each widened in its lane; returns the elements done. The operator's branch is
// taken once a vector and always the same way.
template<typename T>
int64_t
CombineFromRun(int arith, void *dv, const void *sv, int64_t n)
{
    double *d = static_cast<double *>(dv);
    const T *s = static_cast<const T *>(sv);
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Lanes x = Load(d + i), y = Widen(s + i);
        switch (arith) {
        case kArithAdd:
            Store(d + i, CombineLanes<'+'>(x, y));
            break;
        case kArithSub:
            Store(d + i, CombineLanes<'-'>(x, y));
            break;
        case kArithMul:
            Store(d + i, CombineLanes<'*'>(x, y));
            break;
        default:
            Store(d + i, CombineLanes<'/'>(x, y));
            break;
        }
    }
    return i;
}

// Doubles stored into float elements, rounded as the plain loop rounds them.
void
StoreFloatRun(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    if (sd != 1 || ss != 1) {
        kArithRuns[kArithAssign][TENSOR_FLOAT][TENSOR_DOUBLE](dv, sd, sv, ss, n);
        return;
    }
    float *d = static_cast<float *>(dv);
    const double *s = static_cast<const double *>(sv);
    for (int64_t i = 0; i < n; i++) {
        d[i] = ElemTraits<float>::FromDouble(s[i]);
    }
}

// The relation of each pair of lanes, all ones where it holds: the vector form of Holds, under
// the same IEEE rules (a NaN fails every relation but '!').
template<int Op>
inline Masks
Relate(Lanes x, Lanes y)
{
    static_assert(Op == '=' || Op == '!' || Op == '<' || Op == 'l', "a relation that reads");
    if constexpr (Op == '=' || Op == '!') {
        return Op == '=' ? x == y : x != y;
    } else {
        return Op == '<' ? x < y : x <= y;
    }
}

typedef int8_t Flags __attribute__((vector_size(kLanes)));

// m[i] = 1 where the relation holds for the pair i of two contiguous runs of doubles; other
// layouts take the plain loop of the row.
template<int Row, int Op>
void
MaskPairRun(const void *av, int64_t sa, const void *bv, int64_t sb, int64_t n, uint8_t *m)
{
    const double *a = static_cast<const double *>(av), *b = static_cast<const double *>(bv);
    if (sa != 1 || sb != 1) {
        kMaskRuns[Row][TENSOR_DOUBLE][TENSOR_DOUBLE](av, sa, bv, sb, n, m);
        return;
    }
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Flags f = -__builtin_convertvector(Relate<Op>(Load(a + i), Load(b + i)), Flags);
        std::memcpy(m + i, &f, sizeof f);
    }
    for (; i < n; i++) {
        m[i] = Holds<Op>(a[i], b[i]);
    }
}

void
PlainToDoubles(const void *v, int64_t s, int64_t n, double *out)
{
    kToDoubles[TENSOR_DOUBLE](v, s, n, out);
}

void
PlainStoreDoubles(void *dv, int64_t sd, const void *sv, int64_t ss, int64_t n)
{
    kArithRuns[kArithAssign][TENSOR_DOUBLE][TENSOR_DOUBLE](dv, sd, sv, ss, n);
}

const DoubleColumn kColumn = {
    { &TensorRun<'c'>, &TensorRun<'+'>, &TensorRun<'-'>, &TensorRun<'*'>, &TensorRun<'/'> },
    { &ScalarRun<'c'>, &ScalarRun<'+'>, &ScalarRun<'-'>, &ScalarRun<'*'>, &ScalarRun<'/'> },
    &MinMaxRun,
    { nullptr,
      nullptr,
      &FromDoubleRun<int32_t>,
      &FromDoubleRun<uint8_t>,
      &FromDoubleRun<uint16_t>,
      &FromDoubleRun<uint32_t> },
    // No pair through doubles has a double on either side: the double rows are the plain loops.
    { &PlainToDoubles,
      &ToDoublesRun<float>,
      &ToDoublesRun<int32_t>,
      &ToDoublesRun<uint8_t>,
      &ToDoublesRun<uint16_t>,
      &ToDoublesRun<uint32_t> },
    { &PlainStoreDoubles,
      &StoreFloatRun,
      &FromDoubleRun<int32_t>,
      &FromDoubleRun<uint8_t>,
      &FromDoubleRun<uint16_t>,
      &FromDoubleRun<uint32_t> },
    { nullptr,
      &CombineFromRun<float>,
      &CombineFromRun<int32_t>,
      &CombineFromRun<uint8_t>,
      &CombineFromRun<uint16_t>,
      &CombineFromRun<uint32_t> },
    { &MaskPairRun<kRelEq, '='>,
      &MaskPairRun<kRelNe, '!'>,
      &MaskPairRun<kRelLt, '<'>,
      &MaskPairRun<kRelLe, 'l'> },
};
static_assert(kRelEq == 0 && kRelNe == 1 && kRelLt == 2 && kRelLe == 3 && kRelAlways == 4,
              "the column's rows by relation follow the relation table");
static_assert(TENSOR_DOUBLE == 0 && TENSOR_FLOAT == 1 && TENSOR_INT == 2 && TENSOR_BYTE == 3 &&
                TENSOR_SHORT == 4 && TENSOR_UNSIGNED == 5 && kTypeCount == 6,
              "the column's rows by type follow the type codes");

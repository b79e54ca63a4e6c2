// AVX2 kernels of the wavelet: 16 samples per step, the terms computed in
// 32-bit lanes exactly as the scalar formulas do; the last samples of a row
// go through the scalar formulas.
#include <cstddef>
#include <cstdint>

#include "compiler.h"
#include "dsp/wavelet_kernels.h"

#if KAVO_HAVE_AVX2

#include <immintrin.h>

KAVO_TARGET_BEGIN("avx2")

#include "dsp/wavelet_terms.h"

namespace kavo::dsp {

namespace {

inline __m256i load(const int16_t* p) { return _mm256_loadu_si256((const __m256i*)p); }
inline void store(int16_t* p, __m256i v) { _mm256_storeu_si256((__m256i*)p, v); }

// Sign-extended 32-bit lanes of v: lo holds samples 0-3 and 8-11, hi 4-7
// and 12-15, the order in which _mm256_packs_epi32 puts them back.
inline __m256i widenLo(__m256i v) { return _mm256_srai_epi32(_mm256_unpacklo_epi16(v, v), 16); }
inline __m256i widenHi(__m256i v) { return _mm256_srai_epi32(_mm256_unpackhi_epi16(v, v), 16); }

// Low 16 bits of each 32-bit lane, packed back (wrap-around, no saturation).
inline __m256i narrowWrap(__m256i lo, __m256i hi) {
    lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16);
    hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16);
    return _mm256_packs_epi32(lo, hi);
}

// v / 2^k truncating toward zero.
template <int K>
inline __m256i divPow2(__m256i v) {
    const __m256i bias = _mm256_srli_epi32(_mm256_srai_epi32(v, 31), 32 - K);
    return _mm256_srai_epi32(_mm256_add_epi32(v, bias), K);
}

// The rounded cubic quotient before reduction, (v +- 8) / 16 truncating,
// for v = 9 (b + c) - a - d in 32-bit lanes: bc holds b and c interleaved
// and ad holds a and d, so that one multiply-add each forms 9 (b + c) and
// -(a + d). For v >= 0 the quotient is (v + 8) >> 4; for v < 0 it is
// ceil((v - 8) / 16) = floor((v + 7) / 16) = (v + 7) >> 4, so adding the
// sign (-1 or 0) to v + 8 serves both.
inline __m256i cubicQuotient(__m256i bc, __m256i ad) {
    const __m256i v = _mm256_add_epi32(_mm256_madd_epi16(bc, _mm256_set1_epi16(9)),
                                       _mm256_madd_epi16(ad, _mm256_set1_epi16(-1)));
    const __m256i rounded =
        _mm256_add_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(8)), _mm256_srai_epi32(v, 31));
    return _mm256_srai_epi32(rounded, 4);
}

template <bool Cubic, bool Update>
inline __m256i termVector(__m256i a, __m256i b, __m256i c, __m256i d) {
    if constexpr (Cubic) {
        const __m256i r =
            narrowWrap(cubicQuotient(_mm256_unpacklo_epi16(b, c), _mm256_unpacklo_epi16(a, d)),
                       cubicQuotient(_mm256_unpackhi_epi16(b, c), _mm256_unpackhi_epi16(a, d)));
        const __m256i t =
            _mm256_min_epi16(_mm256_max_epi16(r, _mm256_min_epi16(b, c)), _mm256_max_epi16(b, c));
        if constexpr (!Update) return t;
        return _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 15)), 1);
    } else {
        // (b + c) / 2^k in 16-bit lanes: the floor of the halves' sum with
        // the carry of the low bits, plus one where the sum is negative and
        // not a multiple of 2^k (truncation toward zero).
        constexpr int k = Update ? 2 : 1;
        const __m256i low = _mm256_set1_epi16((1 << k) - 1);
        const __m256i lb = _mm256_and_si256(b, low), lc = _mm256_and_si256(c, low);
        const __m256i lowSum = _mm256_add_epi16(lb, lc);
        const __m256i floor =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(b, k), _mm256_srai_epi16(c, k)),
                             _mm256_srli_epi16(lowSum, k));
        const __m256i exact =
            _mm256_cmpeq_epi16(_mm256_and_si256(lowSum, low), _mm256_setzero_si256());
        return _mm256_add_epi16(floor, _mm256_andnot_si256(exact, _mm256_srli_epi16(floor, 15)));
    }
}

template <bool Cubic, bool Update, bool Inverse>
void liftRowAvx2(int16_t* x, const int16_t* a, const int16_t* b, const int16_t* c, const int16_t* d,
                 Index n) {
    Index j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i t =
            termVector<Cubic, Update>(load(a + j), load(b + j), load(c + j), load(d + j));
        const __m256i v = load(x + j);
        store(x + j, Update != Inverse ? _mm256_add_epi16(v, t) : _mm256_sub_epi16(v, t));
    }
    liftRowScalar<Cubic, Update, Inverse>(x + j, a + j, b + j, c + j, d + j, n - j);
}

void splitAvx2(const int16_t* x, Index m, int16_t* even, int16_t* odd) {
    Index i = 0;
    for (; 2 * i + 32 <= m; i += 16) {
        const __m256i v0 = load(x + 2 * i), v1 = load(x + 2 * i + 16);
        const __m256i e0 = _mm256_srai_epi32(_mm256_slli_epi32(v0, 16), 16);
        const __m256i e1 = _mm256_srai_epi32(_mm256_slli_epi32(v1, 16), 16);
        const __m256i o0 = _mm256_srai_epi32(v0, 16), o1 = _mm256_srai_epi32(v1, 16);
        store(even + i, _mm256_permute4x64_epi64(_mm256_packs_epi32(e0, e1), 0xD8));
        store(odd + i, _mm256_permute4x64_epi64(_mm256_packs_epi32(o0, o1), 0xD8));
    }
    splitScalar(x + 2 * i, m - 2 * i, even + i, odd + i);
}

void mergeAvx2(int16_t* x, Index m, const int16_t* even, const int16_t* odd) {
    Index i = 0;
    for (; 2 * i + 32 <= m; i += 16) {
        const __m256i e = load(even + i), o = load(odd + i);
        const __m256i lo = _mm256_unpacklo_epi16(e, o), hi = _mm256_unpackhi_epi16(e, o);
        store(x + 2 * i, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(x + 2 * i + 16, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    mergeScalar(x + 2 * i, m - 2 * i, even + i, odd + i);
}

// Keeps the even samples of `old` when only the odd ones are scaled.
inline __m256i keepEvens(__m256i old, __m256i scaled, bool oddOnly) {
    return oddOnly ? _mm256_blend_epi16(old, scaled, 0xAA) : scaled;
}

// maxQuality 2^K: the 32-bit product (below 2^28 in magnitude) divided by
// a shift with the truncation bias.
template <int K>
void quantizePow2(int16_t* row, Index n, bool oddOnly, int32_t levelQuality) {
    const __m256i q = _mm256_set1_epi32(levelQuality);
    Index j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i v = load(row + j);
        const __m256i lo = divPow2<K>(_mm256_mullo_epi32(widenLo(v), q));
        const __m256i hi = divPow2<K>(_mm256_mullo_epi32(widenHi(v), q));
        store(row + j, keepEvens(v, _mm256_packs_epi32(lo, hi), oddOnly));
    }
    // j is a multiple of 16, so the parity of the remaining indices holds.
    quantizeRowScalar(row + j, n - j, oddOnly, levelQuality, int32_t(1) << K);
}

void quantizeRowAvx2(int16_t* row, Index n, bool oddOnly, int32_t levelQuality,
                     int32_t maxQuality) {
    if (maxQuality == 1024)
        quantizePow2<10>(row, n, oddOnly, levelQuality);
    else if (maxQuality == 8192)
        quantizePow2<13>(row, n, oddOnly, levelQuality);
    else
        quantizeRowScalar(row, n, oddOnly, levelQuality, maxQuality);
}

// Division of 0 <= n < 2^29 by a fixed d >= 1 as a multiply and a shift:
// with l = ceil(log2 d), k = 29 + l and m = ceil(2^k / d), floor(n / d) is
// floor(n m / 2^k). Proof: m d = 2^k + e with 0 <= e < d <= 2^l, so
// n m / 2^k = n / d + n e / (d 2^k), and n e < 2^29 2^l = 2^k makes the
// second term below 1 / d; with n = q d + r, r <= d - 1, the sum stays
// below q + 1, so its floor is q. m <= 2^k / d + 1 <= 2^30 + 1 fits in 32
// bits and n m < 2^60 in 64.
struct Reciprocal {
    __m256i multiplier;
    __m128i shift;
    explicit Reciprocal(int32_t d) {
        int l = 0;
        while ((int64_t(1) << l) < d) ++l;
        const int k = 29 + l;
        multiplier = _mm256_set1_epi64x(((int64_t(1) << k) + d - 1) / d);
        shift = _mm_cvtsi32_si128(k);
    }
    // Eight 32-bit lanes 0 <= n < 2^29, each divided by d.
    __m256i divide(__m256i n) const {
        const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, multiplier), shift);
        const __m256i odd =
            _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), multiplier), shift);
        return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    }
};

// (c maxQuality +- maxQuality / 2) / levelQuality, truncating: the quotient
// of the magnitude carries the numerator's sign, and c = 0 gives 0. With
// |c| <= 2^15 and maxQuality <= 2^13 the magnitude is below 2^29.
inline __m256i dequantizeLanes(__m256i c, __m256i maxQ, __m256i half, const Reciprocal& r) {
    const __m256i num = _mm256_add_epi32(_mm256_mullo_epi32(c, maxQ), _mm256_sign_epi32(half, c));
    return _mm256_sign_epi32(r.divide(_mm256_abs_epi32(num)), num);
}

void dequantizeRowAvx2(int16_t* row, Index n, bool oddOnly, int32_t levelQuality,
                       int32_t maxQuality) {
    Index j = 0;
    if (maxQuality <= 8192 && levelQuality >= 1) {
        const __m256i maxQ = _mm256_set1_epi32(maxQuality);
        const __m256i half = _mm256_set1_epi32(maxQuality / 2);
        const Reciprocal r(levelQuality);
        for (; j + 16 <= n; j += 16) {
            const __m256i v = load(row + j);
            const __m256i lo = dequantizeLanes(widenLo(v), maxQ, half, r);
            const __m256i hi = dequantizeLanes(widenHi(v), maxQ, half, r);
            store(row + j, keepEvens(v, narrowWrap(lo, hi), oddOnly));
        }
    }
    dequantizeRowScalar(row + j, n - j, oddOnly, levelQuality, maxQuality);
}

}  // namespace

}  // namespace kavo::dsp

KAVO_TARGET_END

namespace kavo::dsp {

// Outside the region: the table is read before the processor is checked.
const WaveletKernels& avx2WaveletKernels() {
    static const WaveletKernels table{
        {{{liftRowAvx2<false, false, false>, liftRowAvx2<false, false, true>},
          {liftRowAvx2<false, true, false>, liftRowAvx2<false, true, true>}},
         {{liftRowAvx2<true, false, false>, liftRowAvx2<true, false, true>},
          {liftRowAvx2<true, true, false>, liftRowAvx2<true, true, true>}}},
        splitAvx2,
        mergeAvx2,
        quantizeRowAvx2,
        dequantizeRowAvx2};
    return table;
}

}  // namespace kavo::dsp

#endif

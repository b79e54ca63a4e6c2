// AVX2 kernels of the block coder's context: four positions per step in
// 64-bit lanes of packed measures (the two 32-bit halves of a lane are the
// two sums, which never carry into each other); the last positions of a run
// go through the scalar formulas.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler.h"
#include "dsp/context_kernels.h"

#if KAVO_HAVE_AVX2

#include <immintrin.h>

KAVO_TARGET_BEGIN("avx2")

namespace kavo::dsp {

const ContextKernels& scalarContextKernels();

namespace {

inline __m256i load(const uint64_t* p) { return _mm256_loadu_si256((const __m256i*)p); }
inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }
inline __m256i twice(__m256i v) { return _mm256_slli_epi64(v, 1); }

// p[0], p[2], p[4], p[6] (reads p[7] too).
inline __m256i loadEven(const uint64_t* p) {
    const __m256i a = load(p), b = load(p + 4);
    return _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
}

// Packed measures of two coefficients, one per 64-bit half.
inline __m128i measure2(int16_t a, int16_t b) {
    const __m128i v = _mm_abs_epi32(_mm_set_epi32(0, 0, b, a));
    const __m128i clamped = _mm_min_epu32(v, _mm_set1_epi32(4096));
    return _mm_unpacklo_epi32(v, _mm_mullo_epi32(clamped, clamped));
}

// The row-above terms of positions i .. i + 3 (i a multiple of 4). Their
// parents: in odd rows (x / s a multiple of 4, then + 1, + 2, + 3) the
// columns x, x + 2s, x, x + 2s; in even rows (x / s one above a multiple of
// 4, then + 2, + 4, + 6) the columns c, c, c + 4s, c + 4s with c = x + s.
template <bool OddRow>
inline __m256i aboveTerms4(const AboveRows& r, Index i) {
    const Index s = r.s;
    __m256i t, parents;
    if constexpr (OddRow) {
        const uint64_t *m2 = r.m2 + i, *m4 = r.m4 + i;
        const __m256i m1 = load(r.m1 + i);
        t = add(_mm256_slli_epi64(load(m2), 2),
                twice(add(add(load(m2 - 2), load(m2 + 2)),
                          add(load(m4), _mm256_unpackhi_epi64(m1, m1)))));
        t = add(t, add(load(m4 - 4), load(m4 + 4)));
        const int16_t* p = r.parentRow + r.first + i * s;
        parents = _mm256_broadcastsi128_si256(measure2(p[0], p[2 * s]));
    } else {
        const uint64_t *m2 = r.m2 + 2 * i, *m4 = r.m4 + 2 * i;
        t = add(_mm256_slli_epi64(loadEven(m2), 2),
                twice(add(add(loadEven(m2 - 2), loadEven(m2 + 2)), loadEven(m4))));
        t = add(t, add(loadEven(m4 - 4), loadEven(m4 + 4)));
        const int16_t* p = r.parentRow + r.first + (2 * i + 1) * s;
        parents = _mm256_permute4x64_epi64(_mm256_castsi128_si256(measure2(p[0], p[4 * s])), 0x50);
    }
    return add(t, twice(parents));
}

// Unsigned 32-bit a >= b and a < b, as lane masks.
inline __m256i atLeast(__m256i a, __m256i b) {
    return _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a);
}
inline __m256i below(__m256i a, __m256i b) {
    return _mm256_xor_si256(atLeast(a, b), _mm256_set1_epi32(-1));
}
inline __m256i k32(int32_t v) { return _mm256_set1_epi32(v); }

// The means of eight sums in 32-bit lanes: the even lanes and the odd lanes
// each by one multiply in the 64-bit halves, put back together.
template <bool OddRow>
inline __m256i meansOf(__m256i sum) {
    if constexpr (OddRow) {
        static_assert(DivideBy22.preShift == 1 && DivideBy24.preShift == 0);
        const __m256i x = _mm256_add_epi32(_mm256_slli_epi32(sum, 4),
                                           _mm256_setr_epi32(11, 12, 11, 12, 11, 12, 11, 12));
        const __m256i even = _mm256_srli_epi64(
            _mm256_mul_epu32(_mm256_srli_epi32(x, 1), _mm256_set1_epi64x(DivideBy22.multiplier)),
            DivideBy22.shift);
        const __m256i odd = _mm256_srli_epi64(
            _mm256_mul_epu32(_mm256_srli_epi64(x, 32), _mm256_set1_epi64x(DivideBy24.multiplier)),
            DivideBy24.shift);
        return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    } else {
        static_assert(DivideBy20.preShift == 0);
        const __m256i x = _mm256_add_epi32(_mm256_slli_epi32(sum, 4), k32(10));
        const __m256i m = _mm256_set1_epi64x(DivideBy20.multiplier);
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, m), DivideBy20.shift);
        const __m256i odd =
            _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), m), DivideBy20.shift);
        return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    }
}

// Context means, code choices and run orders.
//
// The means divide exactly by reciprocal multiplies (DivideBy20, 22, 24).
//
// The choice: the mean energy m is below 2^28 (a mean of clamped squares
// times 16, or a wrapped numerator over W >= 20), so no threshold a m + b
// wraps and they grow in the order the choice tests them; the first one that
// holds is then found by counting those that fail.
//
// Eight positions i .. i + 7 (i a multiple of 8), their packed sums in t0 and
// t1, four each: the sums of absolute values and of squares are moved into
// 32-bit lanes of their own, one position per lane.
template <bool OddRow>
inline __m256i codes8(__m256i t0, __m256i t1, __m256i chromaLimit, bool lossless) {
    const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i a = _mm256_permutevar8x32_epi32(t0, halves);
    const __m256i b = _mm256_permutevar8x32_epi32(t1, halves);
    const __m256i sums = _mm256_permute2x128_si256(a, b, 0x20);
    const __m256i squares = _mm256_permute2x128_si256(a, b, 0x31);
    const __m256i mag = meansOf<OddRow>(sums), m = meansOf<OddRow>(squares);
    const __m256i g = _mm256_mullo_epi32(mag, mag);
    const __m256i m2 = _mm256_add_epi32(m, m), m3 = _mm256_add_epi32(m2, m);
    const __m256i m4 = _mm256_add_epi32(m2, m2), m5 = _mm256_add_epi32(m4, m),
                  m6 = _mm256_add_epi32(m3, m3);
    const __m256i failed = _mm256_add_epi32(
        _mm256_add_epi32(atLeast(g, _mm256_add_epi32(m2, chromaLimit)),
                         atLeast(g, _mm256_add_epi32(m2, k32(950)))),
        _mm256_add_epi32(_mm256_add_epi32(atLeast(g, _mm256_add_epi32(m3, k32(3000))),
                                          atLeast(g, _mm256_add_epi32(m3, k32(12000)))),
                         atLeast(g, _mm256_add_epi32(m4, k32(44000)))));
    const __m256i order = _mm256_sub_epi32(_mm256_setzero_si256(), failed);  // 0 .. 5
    auto is = [&](int32_t v) { return _mm256_cmpeq_epi32(order, k32(v)); };
    const __m256i signMask = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(is(2), below(g, _mm256_add_epi32(m5, k32(400)))),
                        _mm256_and_si256(is(3), below(g, _mm256_add_epi32(m5, k32(3000))))),
        _mm256_or_si256(_mm256_and_si256(is(4), below(g, _mm256_add_epi32(m6, k32(12000)))),
                        is(5)));
    const __m256i sign = _mm256_and_si256(signMask, k32(1));
    const __m256i code = _mm256_or_si256(_mm256_sub_epi32(order, sign), _mm256_slli_epi32(sign, 3));
    __m256i run;
    if (lossless) {
        run = _mm256_and_si256(below(mag, k32(2)), k32(1));
    } else {
        const __m256i g2 = _mm256_add_epi32(g, g);
        run = _mm256_and_si256(below(g2, _mm256_add_epi32(m5, k32(32))), k32(1));
        run = _mm256_blendv_epi8(run, k32(2), below(g2, _mm256_add_epi32(m3, k32(48))));
        run =
            _mm256_blendv_epi8(run, k32(3), _mm256_and_si256(below(mag, k32(8)), below(m, k32(4))));
        run =
            _mm256_blendv_epi8(run, k32(4), _mm256_and_si256(below(mag, k32(4)), below(m, k32(2))));
    }
    return _mm256_or_si256(code, _mm256_slli_epi32(run, 4));
}

// The low bytes of the eight 32-bit lanes (each below 128).
inline void storeLowBytes(uint8_t* out, __m256i v) {
    const __m256i words = _mm256_packus_epi32(v, v);  // lanes 0-3 | 4-7, twice each
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const uint32_t lo = uint32_t(_mm256_cvtsi256_si32(bytes));
    const uint32_t hi = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    std::memcpy(out, &lo, 4);
    std::memcpy(out + 4, &hi, 4);
}

// The packed sums of all eleven neighbours of positions i .. i + 3.
template <bool OddRow>
inline __m256i sums4(const AboveRows& r, const uint64_t* m0, Index i) {
    const __m256i t = aboveTerms4<OddRow>(r, i);
    if constexpr (OddRow) {
        const __m256i oddLanes = _mm256_setr_epi64x(0, -1, 0, -1);
        return add(t,
                   add(_mm256_slli_epi64(load(m0 + i - 2), 2),
                       twice(add(load(m0 + i - 4), _mm256_and_si256(load(m0 + i - 1), oddLanes)))));
    } else {
        return add(t, add(_mm256_slli_epi64(loadEven(m0 + 2 * i - 2), 2),
                          twice(loadEven(m0 + 2 * i - 4))));
    }
}

template <bool OddRow>
void rowCodesAvx2(uint8_t* codes, const AboveRows& r, const uint64_t* m0, Index n, bool chromaBlock,
                  int32_t quality) {
    const __m256i chromaLimit = k32(chromaBlock ? 250 : 100);
    const bool lossless = quality == 1024;
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        storeLowBytes(codes + i,
                      codes8<OddRow>(sums4<OddRow>(r, m0, i), sums4<OddRow>(r, m0, i + 4),
                                     chromaLimit, lossless));
    // The rest (fewer than eight, from a multiple of eight, so that the
    // parity of every index is kept) by the scalar reference.
    const Index j = OddRow ? i : 2 * i;
    if (i < n)
        scalarContextKernels().rowCodes[OddRow](codes + i, aboveFrom(r, j), m0 + j, n - i,
                                                chromaBlock, quality);
}

}  // namespace

}  // namespace kavo::dsp

KAVO_TARGET_END

namespace kavo::dsp {

// Outside the region: the table is read before the processor is checked.
const ContextKernels& avx2ContextKernels() {
    static const ContextKernels table{{rowCodesAvx2<false>, rowCodesAvx2<true>}};
    return table;
}

}  // namespace kavo::dsp

#endif

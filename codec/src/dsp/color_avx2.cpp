// AVX2 kernels of the colour program. The pixel kernels take 32 pixels per
// step, each 16-pixel half rearranged by byte shuffles within its 128-bit
// lane, and finish with the scalar kernels; the term loops are the scalar
// ones compiled for AVX2.
#include <algorithm>
#include <array>
#include <cstdint>

#include "compiler.h"
#include "dsp/color_kernels.h"

#if KAVO_HAVE_AVX2

#include <immintrin.h>

KAVO_TARGET_BEGIN("avx2")

#include "dsp/color_scalar.h"

namespace kavo::dsp {

namespace {

using Mask = std::array<int8_t, 16>;

// Byte p of channel ch in 16 pixels is byte 3p + ch of their 48 bytes; the
// mask picks from the 16-byte chunk k those that lie in it (-1 clears).
constexpr Mask splitMask(int ch, int k) {
    Mask m{};
    for (int p = 0; p < 16; ++p) {
        const int g = 3 * p + ch;
        m[p] = int8_t(g / 16 == k ? g % 16 : -1);
    }
    return m;
}

// Byte i of chunk k of the 48 interleaved bytes comes from channel g % 3,
// pixel g / 3, with g = 16k + i.
constexpr Mask mergeMask(int k, int ch) {
    Mask m{};
    for (int i = 0; i < 16; ++i) {
        const int g = 16 * k + i;
        m[i] = int8_t(g % 3 == ch ? g / 3 : -1);
    }
    return m;
}

// The mask in both 128-bit lanes.
inline __m256i twice(const Mask& m) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data()));
    return _mm256_broadcastsi128_si256(v);
}

inline __m256i loadTwo(const uint8_t* lo, const uint8_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

void split3Avx2(const uint8_t* pixels, int64_t n, uint8_t* a, uint8_t* b, uint8_t* c) {
    static const std::array<std::array<Mask, 3>, 3> masks = [] {
        std::array<std::array<Mask, 3>, 3> t{};
        for (int ch = 0; ch < 3; ++ch)
            for (int k = 0; k < 3; ++k) t[ch][k] = splitMask(ch, k);
        return t;
    }();
    __m256i m[3][3];
    for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 3; ++k) m[ch][k] = twice(masks[ch][k]);
    uint8_t* out[3] = {a, b, c};
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Lane 0 holds pixels i .. i + 15, lane 1 the next 16.
        const uint8_t* p = pixels + 3 * i;
        const __m256i in[3] = {loadTwo(p, p + 48), loadTwo(p + 16, p + 64),
                               loadTwo(p + 32, p + 80)};
        for (int ch = 0; ch < 3; ++ch) {
            const __m256i v = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(in[0], m[ch][0]),
                                                              _mm256_shuffle_epi8(in[1], m[ch][1])),
                                              _mm256_shuffle_epi8(in[2], m[ch][2]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[ch] + i), v);
        }
    }
    split3Scalar(pixels + 3 * i, n - i, a + i, b + i, c + i);
}

// Samples 0 .. 31 of a plane as bytes clamped to 0 .. 255, after the
// truncating division by 8 when Eight: a negative value gets 7 added
// before the arithmetic shift.
template <bool Eight>
inline __m256i bytesOf(const int16_t* x) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16));
    if constexpr (Eight) {
        lo = _mm256_srai_epi16(
            _mm256_add_epi16(lo, _mm256_srli_epi16(_mm256_srai_epi16(lo, 15), 13)), 3);
        hi = _mm256_srai_epi16(
            _mm256_add_epi16(hi, _mm256_srli_epi16(_mm256_srai_epi16(hi, 15), 13)), 3);
    }
    // The saturating pack is the clamp; it interleaves the lanes, which the
    // permutation undoes.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}

template <bool Eight>
void merge3Vector(const int16_t* a, const int16_t* b, const int16_t* c, uint8_t* pixels, int64_t n,
                  int32_t scale) {
    static const std::array<std::array<Mask, 3>, 3> masks = [] {
        std::array<std::array<Mask, 3>, 3> t{};
        for (int k = 0; k < 3; ++k)
            for (int ch = 0; ch < 3; ++ch) t[k][ch] = mergeMask(k, ch);
        return t;
    }();
    __m256i m[3][3];
    for (int k = 0; k < 3; ++k)
        for (int ch = 0; ch < 3; ++ch) m[k][ch] = twice(masks[k][ch]);
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Lane 0 holds pixels i .. i + 15 of each channel, lane 1 the next 16.
        const __m256i v[3] = {bytesOf<Eight>(a + i), bytesOf<Eight>(b + i), bytesOf<Eight>(c + i)};
        __m256i chunk[3];
        for (int k = 0; k < 3; ++k)
            chunk[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(v[0], m[k][0]),
                                                       _mm256_shuffle_epi8(v[1], m[k][1])),
                                       _mm256_shuffle_epi8(v[2], m[k][2]));
        uint8_t* p = pixels + 3 * i;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                            _mm256_permute2x128_si256(chunk[0], chunk[1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32),
                            _mm256_permute2x128_si256(chunk[2], chunk[0], 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 64),
                            _mm256_permute2x128_si256(chunk[1], chunk[2], 0x31));
    }
    merge3Scalar(a + i, b + i, c + i, pixels + 3 * i, n - i, scale);
}

void merge3Avx2(const int16_t* a, const int16_t* b, const int16_t* c, uint8_t* pixels, int64_t n,
                int32_t scale) {
    if (scale <= 1) return merge3Vector<false>(a, b, c, pixels, n, scale);
    if (scale == 8) return merge3Vector<true>(a, b, c, pixels, n, scale);
    merge3Scalar(a, b, c, pixels, n, scale);
}

}  // namespace

}  // namespace kavo::dsp

KAVO_TARGET_END

namespace kavo::dsp {

// Outside the region: the table is read before the processor is checked.
const ColorKernels& avx2ColorKernels() {
    static const ColorKernels table{split3Avx2,   merge3Avx2,    addBytesLoop, fillBytesLoop,
                                    addPlaneLoop, fillPlaneLoop, shiftLoop,    subtractLoop};
    return table;
}

}  // namespace kavo::dsp

#endif

// AVX2 kernel of the static mode's encoder: eight codes per step in 32-bit
// lanes; other steps than 1 and 2 and the last positions of a row go
// through the scalar formula.
#include <cstddef>
#include <cstdint>

#include "compiler.h"
#include "dsp/static_kernels.h"

#if KAVO_HAVE_AVX2

#include <immintrin.h>

KAVO_TARGET_BEGIN("avx2")

namespace kavo::dsp {

const StaticKernels& scalarStaticKernels();

namespace {

// p[0 .. 7] (dx 1) or p[0], p[2], .. p[14] (dx 2, reading p[15]), widened.
template <int DX>
inline __m256i load8(const int16_t* p) {
    if constexpr (DX == 1) return _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)p));
    const __m256i pairs = _mm256_loadu_si256((const __m256i*)p);
    return _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16);  // the low half of each lane
}

template <int DX, bool AfterRun>
void rowCodes(uint32_t* codes, const int16_t* p, Index n) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1),
                  two = _mm256_set1_epi32(2), limit = _mm256_set1_epi32(23);
    Index i = 0;
    // With dx 2 the load takes p[15] too, so it stops a position early.
    for (; i + 8 + (DX == 2) <= n; i += 8) {
        __m256i v = load8<DX>(p + i * DX);
        const __m256i isZero = _mm256_cmpeq_epi32(v, zero);
        const __m256i negative = _mm256_cmpgt_epi32(zero, v);
        if constexpr (AfterRun) v = _mm256_sub_epi32(v, negative);  // v + 1 when negative
        // u = 2v - 1 for v > 0, else -2v: ((2v ^ m) - m) - 1 when positive,
        // with m all ones where v <= 0.
        const __m256i positive = _mm256_cmpgt_epi32(v, zero);
        const __m256i m = _mm256_xor_si256(positive, _mm256_set1_epi32(-1));
        const __m256i t = _mm256_add_epi32(v, v);
        const __m256i u = _mm256_add_epi32(_mm256_sub_epi32(_mm256_xor_si256(t, m), m), positive);
        const __m256i pattern = _mm256_or_si256(two, _mm256_and_si256(u, one));
        const __m256i length = _mm256_add_epi32(_mm256_srli_epi32(u, 1), two);
        __m256i code = _mm256_or_si256(_mm256_slli_epi32(pattern, 8), length);
        code = _mm256_blendv_epi8(code, one, _mm256_cmpgt_epi32(u, limit));
        if constexpr (AfterRun) code = _mm256_andnot_si256(isZero, code);
        _mm256_storeu_si256((__m256i*)(codes + i), code);
    }
    for (; i < n; ++i) codes[i] = staticCode(p[i * DX], AfterRun);
}

void rowCodesAvx2(uint32_t* codes, const int16_t* p, Index n, Index dx, bool afterRun) {
    if (dx == 1) return afterRun ? rowCodes<1, true>(codes, p, n) : rowCodes<1, false>(codes, p, n);
    if (dx == 2) return afterRun ? rowCodes<2, true>(codes, p, n) : rowCodes<2, false>(codes, p, n);
    scalarStaticKernels().rowCodes(codes, p, n, dx, afterRun);
}

}  // namespace

}  // namespace kavo::dsp

KAVO_TARGET_END

namespace kavo::dsp {

// Outside the region: the table is read before the processor is checked.
const StaticKernels& avx2StaticKernels() {
    static const StaticKernels table{rowCodesAvx2};
    return table;
}

}  // namespace kavo::dsp

#endif

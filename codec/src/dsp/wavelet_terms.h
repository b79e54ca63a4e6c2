// The scalar lifting and scaling formulas. Every function has internal
// linkage, so each kernel file compiles its own copy for its instruction set.
#pragma once

#include <cstdint>

#include "dsp/wavelet_kernels.h"

namespace kavo::dsp {
namespace {

inline int16_t addWrap(int16_t x, int32_t t) {
    // Unsigned arithmetic makes the wrap-around well defined: 32767 + 1 gives -32768, and subWrap
    // with the same t restores 32767.
    return int16_t(uint16_t(uint32_t(uint16_t(x)) + uint32_t(t)));
}

inline int16_t subWrap(int16_t x, int32_t t) {
    return int16_t(uint16_t(uint32_t(uint16_t(x)) - uint32_t(t)));
}

// Rounded (9(b + c) - a - d) / 16, reduced to 16 bits and clamped between
// b and c (int16 values).
inline int32_t cubicTerm(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t v = 9 * (b + c) - a - d;
    // The reduction comes before the clamp, so an overflowing quotient can land on the opposite
    // bound: a = d = -32768, b = 32767, c = 32765 gives 40958, which wraps to -24578 and clamps to
    // 32765. Other kernel paths must keep this order to match.
    const int16_t r = int16_t(uint16_t(uint32_t((v + (v >= 0 ? 8 : -8)) / 16)));
    const int16_t lo = int16_t(b < c ? b : c);
    const int16_t hi = int16_t(b < c ? c : b);
    return r < lo ? lo : (r > hi ? hi : r);
}

template <bool Cubic, bool Update>
inline int32_t liftTerm(int32_t a, int32_t b, int32_t c, int32_t d) {
    if constexpr (Cubic) return Update ? cubicTerm(a, b, c, d) / 2 : cubicTerm(a, b, c, d);
    // Division truncates toward zero, which an arithmetic shift would not: b + c = -3 gives -1 for
    // a predict and 0 for an update.
    return Update ? (b + c) / 4 : (b + c) / 2;
}

template <bool Cubic, bool Update, bool Inverse>
inline int16_t liftSample(int16_t x, int32_t a, int32_t b, int32_t c, int32_t d) {
    // The term never depends on x, so the inverse recomputes the same t from unchanged neighbours
    // and cancels it exactly.
    const int32_t t = liftTerm<Cubic, Update>(a, b, c, d);
    return Update != Inverse ? addWrap(x, t) : subWrap(x, t);
}

template <bool Cubic, bool Update, bool Inverse>
inline void liftRowScalar(int16_t* x, const int16_t* a, const int16_t* b, const int16_t* c,
                          const int16_t* d, Index n) {
    for (Index j = 0; j < n; ++j)
        x[j] = liftSample<Cubic, Update, Inverse>(x[j], a[j], b[j], c[j], d[j]);
}

inline void splitScalar(const int16_t* x, Index m, int16_t* even, int16_t* odd) {
    // An odd m leaves one more even than odd sample: m = 5 fills three evens and two odds.
    for (Index i = 0; 2 * i < m; ++i) even[i] = x[2 * i];
    for (Index i = 0; 2 * i + 1 < m; ++i) odd[i] = x[2 * i + 1];
}

inline void mergeScalar(int16_t* x, Index m, const int16_t* even, const int16_t* odd) {
    for (Index i = 0; 2 * i < m; ++i) x[2 * i] = even[i];
    for (Index i = 0; 2 * i + 1 < m; ++i) x[2 * i + 1] = odd[i];
}

inline int16_t quantizeSample(int16_t c, int32_t levelQuality, int32_t maxQuality) {
    // With levelQuality 300 and maxQuality 1024, 100 becomes 30000 / 1024 = 29, and
    // dequantizeSample returns (29696 + 512) / 300 = 100.
    return int16_t(uint16_t(uint64_t(int64_t(c) * levelQuality / maxQuality)));
}

inline int16_t dequantizeSample(int16_t c, int32_t levelQuality, int32_t maxQuality) {
    // Without this return a zero would take the negative half below and could come back nonzero:
    // -512 / 300 = -1.
    if (c == 0) return 0;
    const int64_t half = c > 0 ? maxQuality / 2 : -(maxQuality / 2);
    return int16_t(uint16_t(uint64_t((int64_t(c) * maxQuality + half) / levelQuality)));
}

inline void quantizeRowScalar(int16_t* row, Index n, bool oddOnly, int32_t levelQuality,
                              int32_t maxQuality) {
    const Index by = oddOnly ? 2 : 1;
    // Parity counts from the pointer passed in, so a caller handing over the tail of a row must
    // start it at an even index.
    for (Index j = oddOnly ? 1 : 0; j < n; j += by)
        row[j] = quantizeSample(row[j], levelQuality, maxQuality);
}

inline void dequantizeRowScalar(int16_t* row, Index n, bool oddOnly, int32_t levelQuality,
                                int32_t maxQuality) {
    const Index by = oddOnly ? 2 : 1;
    for (Index j = oddOnly ? 1 : 0; j < n; j += by)
        row[j] = dequantizeSample(row[j], levelQuality, maxQuality);
}

}  // namespace
}  // namespace kavo::dsp

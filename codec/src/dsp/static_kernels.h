// Row kernel of the static mode's encoder: the order-1 code of every
// coefficient of a row, found before the row is packed. One table per
// kernel path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codes.h"

namespace kavo::dsp {

using Index = std::ptrdiff_t;

// The code of one coefficient v, as pattern << 8 | length: the interleaved
// order-1 code u / 2 zeros, a 1 and the low bit of u, so the pattern is
// 2 + (u & 1) in u / 2 + 2 bits. With afterRun the value is the one that
// ends a zero run, sent as v + 1 when negative, and a zero (never coded
// there) gives 0. A code that escapes (u >= 24) gives 1, for the caller's
// general writer.
static inline uint32_t staticCode(int16_t value, bool afterRun) {
    int32_t v = value;
    if (afterRun) {
        if (v == 0) return 0;
        v += int32_t(v < 0);
    }
    const uint32_t u = interleave(v);
    if (u >= 24) return 1;
    return (2u | (u & 1u)) << 8 | ((u >> 1) + 2u);
}

// codes[i] = staticCode(p[i dx], afterRun) for i < n; dx is 1 or 2 on the
// vector paths (other steps take the scalar loop).
using StaticCodesFn = void (*)(uint32_t* codes, const int16_t* p, Index n, Index dx, bool afterRun);

struct StaticKernels {
    StaticCodesFn rowCodes;
};

const StaticKernels& scalarStaticKernels();
// Built where KAVO_HAVE_AVX2 holds (compiler.h).
const StaticKernels& avx2StaticKernels();
// The table of the kernel path in use (dsp/dispatch.h).
const StaticKernels& staticKernels();

}  // namespace kavo::dsp

// Row kernels of the block coder's neighbour context, one table per kernel
// path. A context sums packed measures (absolute value in the low 32 bits,
// clamped square in the high 32 bits) of a position's neighbours. The
// encoder, which has every value before coding it, finds the contexts, codes
// and run orders of a whole inner run of a row at once, before coding it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codes.h"

namespace kavo::dsp {

using Index = std::ptrdiff_t;

// The rows above an inner run, as the block coder's row ring holds them:
// m1, m2 and m4 point at the run's first lattice column in the ring rows
// r - 1, r - 2 and r - 4; parentRow is the parent's plane row relative to
// the block origin; the run's positions lie at x = first + j s with j = i
// in odd rows and j = 2 i in even rows. A run starts at first = 4 s in odd
// rows and 5 s in even rows; the kernels also take any part of a run that
// starts at a multiple of 8 positions, its pointers and first moved there.
struct AboveRows {
    const uint64_t *m1, *m2, *m4;
    const int16_t* parentRow;
    Index first, s;
};

// The code and next run order of the n positions of an inner run whose own
// row is measured too (m0, from the run's first column, as m1 is): codes[i]
// holds the code choice in the low four bits and the context run order
// above them, from the context of all eleven neighbours.
using RowCodesFn = void (*)(uint8_t* codes, const AboveRows& rows, const uint64_t* m0, Index n,
                            bool chromaBlock, int32_t quality);

struct ContextKernels {
    RowCodesFn rowCodes[2];  // [odd row]
};

const ContextKernels& scalarContextKernels();
// Built where KAVO_HAVE_AVX2 holds (compiler.h).
const ContextKernels& avx2ContextKernels();
// The table of the kernel path in use (dsp/dispatch.h).
const ContextKernels& contextKernels();

// Exact division of the 32-bit context numerators x = W / 2 + 16 sum by the
// weights W = 20, 22 and 24, as a multiply and shifts:
//   x / 20 = (x * 0xCCCCCCCD) >> 36,   x / 24 = (x * 0xAAAAAAAB) >> 36,
//   x / 22 = ((x >> 1) * 0xBA2E8BA3) >> 35   (floor(x / 22) = floor((x >> 1) / 11)).
// Each multiplier is M = ceil(2^(32 + l) / d) for d = 20, 24 (l = 4) and
// d = 11 (l = 3), with e = M d - 2^(32 + l) = 4, 8 and 1, each at most 2^l.
// For every x < 2^32, x M / 2^(32 + l) = x / d + x e / (d 2^(32 + l)), whose
// second term is below 2^l / (d 2^l) = 1 / d; the fraction of x / d is at
// most (d - 1) / d, so the sum stays below the next integer and the floor is
// exactly x / d.
struct Reciprocal {
    uint32_t multiplier;
    int preShift, shift;
};
constexpr Reciprocal DivideBy20{0xCCCCCCCDu, 0, 36}, DivideBy22{0xBA2E8BA3u, 1, 35},
    DivideBy24{0xAAAAAAABu, 0, 36};
constexpr uint32_t divide(uint32_t x, Reciprocal r) {
    return uint32_t((uint64_t(x >> r.preShift) * r.multiplier) >> r.shift);
}

// The helpers below serve both the scalar coder and the kernel files, which
// are compiled for different instruction sets. They have internal linkage:
// each file keeps its own copy, built with that file's flags, so the linker
// can never hand a baseline caller a copy built for AVX2.

// The square of a magnitude clamped to 4096, as the statistics count it.
static inline uint32_t clampedSquare(uint32_t magnitude) {
    const uint32_t c = std::min<uint32_t>(magnitude, 4096);
    return c * c;
}

// The measure of one coefficient: its absolute value in the low half and
// its clamped square in the high half. Sums of up to 24 weighted measures
// carry nothing from one half into the other (24 * 32768 < 2^32 and
// 24 * 4096^2 < 2^32), so one 64-bit addition adds both sums.
static inline uint64_t contextMeasure(int16_t value) {
    const uint32_t a = absOf(value);
    return uint64_t(a) | uint64_t(clampedSquare(a)) << 32;
}

// The parent column of x at step s: an odd multiple of s moves to the
// nearer odd multiple of 2 s, an even one drops to a multiple of 4 s.
static inline Index parentColumn(Index x, Index s) { return (x & ~(2 * s)) + (x & s); }

// The rows above the part of a run that starts j lattice columns further on.
static inline AboveRows aboveFrom(const AboveRows& r, Index j) {
    return {r.m1 + j, r.m2 + j, r.m4 + j, r.parentRow, r.first + j * r.s, r.s};
}

// The terms of position i from the parent and the rows above: 2 parent +
// 4 m2[j] + 2 (m2[j - 2] + m2[j + 2] + m4[j]) + m4[j - 4] + m4[j + 4], plus
// 2 m1[j | 1] in odd rows, where j is the column offset of position i.
template <bool OddRow>
static inline uint64_t aboveTermsAt(const AboveRows& r, Index i) {
    const Index j = OddRow ? i : 2 * i, x = r.first + j * r.s;
    uint64_t t = 2 * contextMeasure(r.parentRow[parentColumn(x, r.s)]) + 4 * r.m2[j] +
                 2 * (r.m2[j - 2] + r.m2[j + 2] + r.m4[j]) + r.m4[j - 4] + r.m4[j + 4];
    if constexpr (OddRow) t += 2 * r.m1[j | 1];
    return t;
}

}  // namespace kavo::dsp

// Kernels of the colour program, one table per kernel path: the split of
// interleaved three-channel pixels into planar bytes, the per-sample terms
// of a step on dense rows (16-bit arithmetic with wrap-around), and the
// output conversion of three planes back into interleaved pixels.
#pragma once

#include <cstdint>

namespace kavo::dsp {

struct ColorKernels {
    // a[i], b[i], c[i] = pixels[3i], pixels[3i + 1], pixels[3i + 2], i < n.
    void (*split3)(const uint8_t* pixels, int64_t n, uint8_t* a, uint8_t* b, uint8_t* c);
    // pixels[3i + j] = clamp(plane_j[i] / scale, 0, 255) for the planes a, b,
    // c, the division truncating (none when scale <= 1).
    void (*merge3)(const int16_t* a, const int16_t* b, const int16_t* c, uint8_t* pixels, int64_t n,
                   int32_t scale);
    // plane[i] (+)= m * bytes[i], and plane[i] (+)= m * source[i].
    void (*addBytes)(int16_t* plane, const uint8_t* bytes, int64_t n, uint16_t m);
    void (*fillBytes)(int16_t* plane, const uint8_t* bytes, int64_t n, uint16_t m);
    void (*addPlane)(int16_t* plane, const int16_t* source, int64_t n, uint16_t m);
    void (*fillPlane)(int16_t* plane, const int16_t* source, int64_t n, uint16_t m);
    // plane[i] >>= bits (arithmetic, 1 <= bits <= 3), and plane[i] -= term[i].
    void (*shift)(int16_t* plane, int64_t n, int bits);
    void (*subtract)(int16_t* plane, const int16_t* term, int64_t n);
};

const ColorKernels& scalarColorKernels();
// Built where KAVO_HAVE_AVX2 holds (compiler.h).
const ColorKernels& avx2ColorKernels();
// The table of the kernel path in use (dsp/dispatch.h).
const ColorKernels& colorKernels();

}  // namespace kavo::dsp

// Pixel kernels of the colour program, one table per kernel path: the
// split of interleaved three-channel pixels into planar bytes, and the
// output conversion of three planes back into interleaved pixels.
#pragma once

#include <cstdint>

namespace kavo::dsp {

struct ColorKernels {
    // a[i], b[i], c[i] = pixels[3i], pixels[3i + 1], pixels[3i + 2], i < n.
    void (*split3)(const uint8_t* pixels, int64_t n, uint8_t* a, uint8_t* b, uint8_t* c);
    // pixels[3i + j] = clamp(plane_j[i] / scale, 0, 255) for the planes a, b,
    // c, the division truncating (none when scale <= 1).
    void (*merge3)(const int16_t* a, const int16_t* b, const int16_t* c, uint8_t* pixels,
                   int64_t n, int32_t scale);
};

const ColorKernels& scalarColorKernels();
const ColorKernels& avx2ColorKernels();
// The table of the active kernel path.
const ColorKernels& colorKernels();

}  // namespace kavo::dsp

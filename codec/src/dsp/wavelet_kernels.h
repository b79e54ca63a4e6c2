// Row kernels of the wavelet, one table per kernel path. Every kernel works
// on dense int16 arrays; the transform gathers strided lattice rows into
// such arrays where needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo::dsp {

using Index = std::ptrdiff_t;

// x[j] -= or += term(a[j], b[j], c[j], d[j]) for j < n, with 16-bit
// wrap-around; x does not overlap a, b, c or d.
using LiftRowFn = void (*)(int16_t* x, const int16_t* a, const int16_t* b, const int16_t* c,
                           const int16_t* d, Index n);
// Scales the n samples of a dense row, or only its odd-indexed ones.
using ScaleRowFn = void (*)(int16_t* row, Index n, bool oddOnly, int32_t levelQuality,
                            int32_t maxQuality);

struct WaveletKernels {
    // [cubic filter][update step][inverse direction]: forward predicts
    // subtract their term and forward updates add it; inverse steps undo.
    LiftRowFn lift[2][2][2];
    // The m samples of x into the evens (even[i] = x[2i]) and the odds
    // (odd[i] = x[2i + 1]), and back.
    void (*split)(const int16_t* x, Index m, int16_t* even, int16_t* odd);
    void (*merge)(int16_t* x, Index m, const int16_t* even, const int16_t* odd);
    // c * levelQuality / maxQuality, and its inverse
    // (c * maxQuality +- maxQuality / 2) / levelQuality for c != 0, both
    // truncating; levelQuality is below maxQuality and at least 1.
    ScaleRowFn quantize, dequantize;
};

const WaveletKernels& scalarWaveletKernels();
// Built where KAVO_HAVE_AVX2 holds (compiler.h).
const WaveletKernels& avx2WaveletKernels();
// The table of the kernel path in use (dsp/dispatch.h).
const WaveletKernels& waveletKernels();

}  // namespace kavo::dsp

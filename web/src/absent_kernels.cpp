// A WebAssembly build has no AVX2 kernels: their files are left out, and
// the AVX2 tables the dispatch names are the scalar ones. The dispatch
// never picks them (kernelPathAvailable is false off x86-64).
#include "dsp/color_kernels.h"
#include "dsp/context_kernels.h"
#include "dsp/static_kernels.h"
#include "dsp/wavelet_kernels.h"

namespace kavo::dsp {

const ColorKernels& avx2ColorKernels() { return scalarColorKernels(); }
const ContextKernels& avx2ContextKernels() { return scalarContextKernels(); }
const StaticKernels& avx2StaticKernels() { return scalarStaticKernels(); }
const WaveletKernels& avx2WaveletKernels() { return scalarWaveletKernels(); }

}  // namespace kavo::dsp

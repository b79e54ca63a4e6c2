// The scalar reference kernels of the wavelet.
#include "dsp/wavelet_kernels.h"
#include "dsp/wavelet_terms.h"

namespace kavo::dsp {

const WaveletKernels& scalarWaveletKernels() {
    // The initializers go by position. The lift indices follow the template arguments, so
    // lift[1][0][1] is liftRowScalar<true, false, true>; quantize and dequantize share one type,
    // so swapping them would still compile.
    static const WaveletKernels table{
        {{{liftRowScalar<false, false, false>, liftRowScalar<false, false, true>},
          {liftRowScalar<false, true, false>, liftRowScalar<false, true, true>}},
         {{liftRowScalar<true, false, false>, liftRowScalar<true, false, true>},
          {liftRowScalar<true, true, false>, liftRowScalar<true, true, true>}}},
        splitScalar,
        mergeScalar,
        quantizeRowScalar,
        dequantizeRowScalar};
    return table;
}

}  // namespace kavo::dsp

// The scalar reference kernel of the static mode's encoder.
#include "dsp/static_kernels.h"

namespace kavo::dsp {

namespace {

void rowCodesScalar(uint32_t* codes, const int16_t* p, Index n, Index dx, bool afterRun) {
    for (Index i = 0; i < n; ++i) codes[i] = staticCode(p[i * dx], afterRun);
}

}  // namespace

const StaticKernels& scalarStaticKernels() {
    static const StaticKernels table{rowCodesScalar};
    return table;
}

}  // namespace kavo::dsp

// The scalar reference pixel kernels, and the choice of table.
#include "dsp/color_scalar.h"

#include "dsp/color_kernels.h"
#include "dsp/dispatch.h"

namespace kavo::dsp {

const ColorKernels& scalarColorKernels() {
    static const ColorKernels table{split3Scalar, merge3Scalar,  addBytesLoop, fillBytesLoop,
                                    addPlaneLoop, fillPlaneLoop, shiftLoop,    subtractLoop};
    return table;
}

const ColorKernels& colorKernels() {
    return kernelPath() == KernelPath::Avx2 ? avx2ColorKernels() : scalarColorKernels();
}

}  // namespace kavo::dsp

// The scalar reference pixel kernels.
#include "dsp/color_scalar.h"

#include "dsp/color_kernels.h"

namespace kavo::dsp {

const ColorKernels& scalarColorKernels() {
    // Entries follow the field order of ColorKernels; each add and fill pair shares one signature,
    // so a swap would still compile.
    static const ColorKernels table{split3Scalar, merge3Scalar,  addBytesLoop, fillBytesLoop,
                                    addPlaneLoop, fillPlaneLoop, shiftLoop,    subtractLoop};
    return table;
}

}  // namespace kavo::dsp

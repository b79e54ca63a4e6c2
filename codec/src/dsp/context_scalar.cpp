// The scalar reference kernels of the block coder's context.
#include "block_context.h"
#include "dsp/context_kernels.h"

namespace kavo::dsp {

namespace {

template <bool OddRow>
void rowCodesScalar(uint8_t* codes, const AboveRows& rows, const uint64_t* m0, Index n,
                    bool chromaBlock, int32_t quality) {
    for (Index i = 0; i < n; ++i) {
        const ContextStats c = block::recordedRowContext<OddRow>(rows, m0, i);
        // The shift binds tighter than the or, so only the run order moves up: choice 3 with order
        // 2 gives 3 | 32 = 35. The cast keeps eight bits, leaving four for the order.
        codes[i] =
            uint8_t(block::codeChoice(c, chromaBlock) | block::contextRunOrder(c, quality) << 4);
    }
}

}  // namespace

const ContextKernels& scalarContextKernels() {
    // The even-row instance comes first because the index is the odd-row flag.
    static const ContextKernels table{{rowCodesScalar<false>, rowCodesScalar<true>}};
    return table;
}

}  // namespace kavo::dsp

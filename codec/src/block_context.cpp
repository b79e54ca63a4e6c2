// The context rule as a function of its own, and the contexts the coder
// derives at every position, for tests that check one against the other.
#include <vector>

#include "block_context.h"

namespace kavo {

using namespace block;

ContextStats coefficientContext(const CoefficientPlane& plane, int32_t x0, int32_t y0, int32_t x1,
                                int32_t y1, int32_t x, int32_t y, int32_t step) {
    return contextOf(areaOf(plane, x0, y0, x1, y1, step), x, y);
}

std::vector<ContextStats> contextsInCodingOrder(const CoefficientPlane& plane, int32_t x0,
                                                int32_t y0, int32_t x1, int32_t y1, int32_t step) {
    std::vector<ContextStats> contexts;
    const ContextScratch scratch(1, latticeColumns(x1 - x0, step));
    // The encoder's traversal: the inner runs from rows recorded in advance.
    traverseWithContext<true>(
        areaOf(plane, x0, y0, x1, y1, step), scratch.slot(0),
        [&](int16_t*, int64_t, int64_t, auto context) { contexts.push_back(context()); },
        [&](auto oddRow, int16_t*, int64_t n, const auto& above) {
            for (int64_t i = 0; i < n; ++i)
                contexts.push_back(
                    recordedRowContext<decltype(oddRow)::value>(above.rows, above.own, i));
        });
    return contexts;
}

}  // namespace kavo

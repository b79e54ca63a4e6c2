// Counting the coder's positions (see coefficient_count.h). The walk takes
// the coder's own traversal, context and run-order rules from its internal
// header; only the run state machine is spelled out again here, as the
// format fixes it: while runs are on, zeros only lengthen the run and the
// value that ends it is coded; the run order is chosen anew after a zero
// coded while runs are off or a value that ends a run.
#include "coefficient_count.h"

#include <algorithm>

#include "block_context.h"
#include "common.h"

namespace bench {
namespace {

using namespace kavo;
using namespace kavo::block;

void countArea(const BlockArea& b, int32_t encoder, int32_t quality, CoefficientCount& count) {
    const Mode mode = modeOf(encoder);
    int runOrder = 0;
    if (mode == Mode::Static) runOrder = staticRuns(b.step, quality) ? 1 : 0;
    uint64_t runLength = 0;
    ContextStats running{0, 0};
    traverse(b, [&](const int16_t* p, int64_t x, int64_t y) {
        int32_t v = *p;
        ++count.positions;
        count.nonzero += v != 0;
        if (runOrder && v == 0) {
            ++runLength;
            ++count.runZeros;
            return;
        }
        ++count.coded;
        if (runOrder) {
            ++count.runs;
            runLength = 0;
            v += int32_t(v < 0);
        }
        if (mode == Mode::Static) return;
        ContextStats used{0, 0};
        if (mode == Mode::Context) used = contextOf(b, x, y);
        if (mode == Mode::Adaptive) {
            used = running;
            updateStats(running, v);
        }
        if ((v == 0) == (runOrder == 0))
            runOrder = mode == Mode::Adaptive ? adaptiveRunOrder(running.magnitude)
                                              : contextRunOrder(used, quality);
    });
    if (runLength) ++count.runs;
}

}  // namespace

bool countCoefficients(const int16_t* planes, const kavo::Header& h, const int32_t* chromaFlag,
                       CoefficientCount& count) {
    if (isMosaicLayout(h.colorLayout)) return false;
    count = {};
    const int64_t planeSize = int64_t(h.width) * h.height;
    const int32_t chromaQuality = chromaPlaneQualityOf(h);
    bool first = true;
    for (int64_t step = topStepOf(h.width, h.height); step >= 1; step /= 2, first = false) {
        const LevelGeometry g = levelGeometry(h, step);
        for (int64_t f = 0; f < g.blockCount; ++f) {
            const int64_t bx = f % g.blocksX, by = (f / g.blocksX) % g.blocksY;
            const int64_t p = f / (g.blocksX * g.blocksY);
            const CoefficientPlane plane{const_cast<int16_t*>(planes) + p * planeSize, h.width};
            const BlockArea area{plane,
                                 bx * g.side,
                                 by * g.side,
                                 std::min<int64_t>(h.width, (bx + 1) * g.side),
                                 std::min<int64_t>(h.height, (by + 1) * g.side),
                                 g.step};
            if (first && bx == 0 && by == 0 && hasOrigin(area)) {
                ++count.positions;
                ++count.coded;
                count.nonzero += plane.at(0, 0) != 0;
            }
            const int32_t quality = chromaFlag[p] ? chromaQuality : h.quality;
            countArea(area, h.encoder, quality, count);
        }
    }
    return true;
}

}  // namespace bench

// The parallel loops over the blocks of one level: every block codes into
// or out of its own stream, the areas of a block (one, or four mosaic
// sub-lattices) one after another on the same thread.
#include <algorithm>

#include "block_context.h"
#include "parallel.h"

namespace kavo {
namespace block {
namespace {

// Calls code(area, quality, codeFirst, chromaBlock) for block f of the
// level: once for plain layouts, once per sub-lattice (0,0), (0,1), (1,0),
// (1,1) for the mosaic layouts.
template <class Code>
inline void forEachArea(const LevelJob& job, int64_t f, Code&& code) {
    const Header& h = *job.header;
    const LevelGeometry& g = job.geometry;
    const int64_t bx = f % g.blocksX, by = (f / g.blocksX) % g.blocksY;
    const int64_t p = f / (g.blocksX * g.blocksY);
    const CoefficientPlane plane{job.workPlanes + p * job.planeSize, h.width};
    const int64_t x0 = bx * g.side, y0 = by * g.side;
    const int64_t x1 = std::min<int64_t>(h.width, (bx + 1) * g.side);
    const int64_t y1 = std::min<int64_t>(h.height, (by + 1) * g.side);
    const bool codeFirst = job.firstLevel && bx == 0 && by == 0;
    if (!isMosaicLayout(h.colorLayout)) {
        const bool chromaBlock = job.chromaFlag[p] != 0;
        const int32_t q = chromaBlock ? job.chromaPlaneQuality : h.quality;
        code(BlockArea{plane, x0, y0, x1, y1, g.step}, q, codeFirst, chromaBlock);
        return;
    }
    for (int64_t i = 0; i < 2; ++i)
        for (int64_t j = 0; j < 2; ++j) {
            const bool chromaBlock = i != 0 || j != 0;
            const int32_t q = chromaBlock ? job.chromaPlaneQuality : h.quality;
            code(BlockArea{plane, x0 + i, y0 + j, x1, y1, 2 * g.step}, q, codeFirst, chromaBlock);
        }
}

// Row buffers for every thread of the team that runs a level's loop (one
// slot when it runs on the calling thread), for the level's widest block
// (mosaic sub-lattices step twice as far).
inline ContextScratch levelScratch(const LevelJob& job, bool parallel) {
    const Header& h = *job.header;
    if (modeOf(h.encoder) != Mode::Context) return {};
    const int64_t widest = std::min<int64_t>(job.geometry.side, h.width);
    const int64_t step = isMosaicLayout(h.colorLayout) ? 2 * job.geometry.step : job.geometry.step;
    return ContextScratch(parallel ? teamSize() : 1, latticeColumns(widest, step));
}

// Small levels are coded on the calling thread. Blocks are handed out one at
// a time, since a level may have barely more blocks than there are threads.
inline bool worthThreads(const LevelJob& job) {
    const Header& h = *job.header;
    const int64_t s = job.geometry.step;
    const int64_t positions = ((h.width + s - 1) / s) * ((h.height + s - 1) / s);
    return job.geometry.blockCount > 1 &&
           positions * h.layers * h.channels >= parallelMinimum.coefficients;
}

}  // namespace
}  // namespace block

using namespace block;

void encodeLevel(const LevelJob& job, BitStream* streams) {
    const int64_t blockCount = job.geometry.blockCount;
    const int32_t encoder = job.header->encoder;
    const bool parallel = worthThreads(job);
    const ContextScratch scratch = levelScratch(job, parallel);
    parallelFor<Schedule::Dynamic1>(blockCount, parallel, [&](int64_t f) {
        const RowScratch rows = scratch.slot(parallel ? workerIndex() : 0);
        forEachArea(job, f, [&](const BlockArea& b, int32_t q, bool codeFirst, bool chromaBlock) {
            encodeArea(b, rows, streams[f], encoder, q, codeFirst, chromaBlock);
        });
        flushWord(streams[f]);
    });
}

void decodeLevel(const LevelJob& job, BitStream* streams, bool scanOnly) {
    if (scanOnly) return;
    const int64_t blockCount = job.geometry.blockCount;
    const int32_t encoder = job.header->encoder;
    const bool parallel = worthThreads(job);
    const ContextScratch scratch = levelScratch(job, parallel);
    parallelFor<Schedule::Dynamic1>(blockCount, parallel, [&](int64_t f) {
        if (streams[f].end == nullptr) return;
        const RowScratch rows = scratch.slot(parallel ? workerIndex() : 0);
        forEachArea(job, f, [&](const BlockArea& b, int32_t q, bool codeFirst, bool chromaBlock) {
            decodeArea(b, rows, streams[f], encoder, q, codeFirst, chromaBlock);
        });
    });
}

}  // namespace kavo

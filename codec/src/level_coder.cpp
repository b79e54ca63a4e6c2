// The parallel loops over the blocks of one level or of all levels: every
// block codes into or out of its own stream, the areas of a block (one, or
// four mosaic sub-lattices) one after another on the same thread.
#include "level_coder.h"

#include <algorithm>
#include <atomic>
#include <memory>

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
        code(BlockArea{plane, x0, y0, x1, y1, g.step, job.stepShift}, q, codeFirst, chromaBlock);
        return;
    }
    for (int64_t i = 0; i < 2; ++i)
        for (int64_t j = 0; j < 2; ++j) {
            const bool chromaBlock = i != 0 || j != 0;
            const int32_t q = chromaBlock ? job.chromaPlaneQuality : h.quality;
            code(BlockArea{plane, x0 + i, y0 + j, x1, y1, 2 * g.step}, q, codeFirst, chromaBlock);
        }
}

// Lattice columns of the widest block of a level (mosaic sub-lattices step
// twice as far).
inline int64_t widestBlockColumns(const Header& h, const LevelGeometry& g) {
    const int64_t widest = std::min<int64_t>(g.side, h.width);
    return latticeColumns(widest, isMosaicLayout(h.colorLayout) ? 2 * g.step : g.step);
}

// Row buffers for every thread of the team that runs a loop (one slot when
// it runs on the calling thread), for blocks of up to `columns` columns.
inline ContextScratch loopScratch(const Header& h, int64_t columns, bool parallel) {
    if (modeOf(h.encoder) != Mode::Context) return {};
    return ContextScratch(parallel ? teamSize() : 1, columns);
}

inline ContextScratch levelScratch(const LevelJob& job, bool parallel) {
    return loopScratch(*job.header, widestBlockColumns(*job.header, job.geometry), parallel);
}

// Coefficients of all planes on the lattice of the level at step s.
inline int64_t latticeCoefficients(const Header& h, int64_t s) {
    return ((h.width + s - 1) / s) * ((h.height + s - 1) / s) * h.layers * h.channels;
}

// Small levels are coded on the calling thread. Blocks are handed out one at
// a time, since a level may have barely more blocks than there are threads.
inline bool worthThreads(const LevelJob& job) {
    return job.geometry.blockCount > 1 &&
           latticeCoefficients(*job.header, job.geometry.step) >= parallelMinimum.coefficients;
}

// What the all-level loops share: one job per level, the loop's row buffers
// for the widest block of any level, and whether the loop uses the team.
struct LevelsLoop {
    std::vector<LevelJob> jobs;
    bool parallel = false;
    ContextScratch scratch;

    LevelsLoop(const LevelJob& base, const ImageLevels& levels) {
        const Header& h = *base.header;
        int64_t columns = 0;
        for (size_t l = 0; l < levels.geometry.size(); ++l) {
            LevelJob job = base;
            job.geometry = levels.geometry[l];
            job.firstLevel = l == 0;
            jobs.push_back(job);
            columns = std::max(columns, widestBlockColumns(h, job.geometry));
        }
        parallel =
            levels.blocks() > 1 && !jobs.empty() &&
            latticeCoefficients(h, jobs.back().geometry.step) >= parallelMinimum.coefficients;
        scratch = loopScratch(h, columns, parallel);
    }
    RowScratch rows() const { return scratch.slot(parallel ? workerIndex() : 0); }
};

// Level of block i of the all-level numbering.
inline size_t levelOf(const ImageLevels& levels, int64_t i) {
    return size_t(std::upper_bound(levels.first.begin(), levels.first.end(), i) -
                  levels.first.begin() - 1);
}

// Index, in the coarser level, of the block whose area holds block f of the
// finer one: coarser sides are equal or twice as long, so areas nest.
inline int64_t enclosingBlock(const LevelGeometry& fine, const LevelGeometry& coarse, int64_t f) {
    const int64_t bx = f % fine.blocksX, by = (f / fine.blocksX) % fine.blocksY;
    const int64_t p = f / (fine.blocksX * fine.blocksY);
    return (p * coarse.blocksY + by * fine.side / coarse.side) * coarse.blocksX +
           bx * fine.side / coarse.side;
}

}  // namespace
}  // namespace block

using namespace block;

void encodeLevels(const LevelJob& base, const ImageLevels& levels, BitStream* streams) {
    const LevelsLoop loop(base, levels);
    const int32_t encoder = base.header->encoder;
    // Claim order: the levels from the finest up, each level's blocks in
    // memory order (a backward walk codes about 15 % slower on one thread).
    ImageLevels claims;
    for (size_t l = levels.geometry.size(); l-- > 0;) claims.add(levels.geometry[l]);
    const size_t last = levels.geometry.size() - 1;
    parallelFor<Schedule::Dynamic1>(levels.blocks(), loop.parallel, [&](int64_t k) {
        const size_t m = levelOf(claims, k);
        const size_t l = last - m;
        const int64_t f = k - claims.first[m];
        BitStream& stream = streams[levels.first[l] + f];
        const RowScratch rows = loop.rows();
        forEachArea(loop.jobs[l], f,
                    [&](const BlockArea& b, int32_t q, bool codeFirst, bool chroma) {
                        encodeArea(b, rows, stream, encoder, q, codeFirst, chroma);
                    });
        flushWord(stream);
    });
}

void decodeLevels(const LevelJob& base, const ImageLevels& levels, BitStream* streams) {
    const LevelsLoop loop(base, levels);
    const int32_t encoder = base.header->encoder;
    const int64_t total = levels.blocks();
    // Blocks are claimed in order, coarse levels first, so a block's
    // enclosing block is always claimed before it and waiting cannot
    // deadlock. Block decoding allocates nothing and does not throw, so
    // every claimed block sets its flag.
    const std::unique_ptr<DoneFlag[]> done(loop.parallel ? new DoneFlag[size_t(total)] : nullptr);
    std::atomic<bool> malformed{false};
    parallelFor<Schedule::Dynamic1>(total, loop.parallel, [&](int64_t i) {
        const size_t l = levelOf(levels, i);
        const int64_t f = i - levels.first[l] + levels.from[l];
        if (done && l > 0) {
            const int64_t coarse =
                enclosingBlock(levels.geometry[l], levels.geometry[l - 1], f) - levels.from[l - 1];
            if (coarse >= 0) done[size_t(levels.first[l - 1] + coarse)].wait();
        }
        BitStream& stream = streams[i];
        // After a block read past its payload the call fails anyway.
        if (stream.end != nullptr && !malformed.load(std::memory_order_relaxed)) {
            const RowScratch rows = loop.rows();
            forEachArea(loop.jobs[l], f,
                        [&](const BlockArea& b, int32_t q, bool codeFirst, bool chroma) {
                            decodeArea(b, rows, stream, encoder, q, codeFirst, chroma);
                        });
            if (stream.overrun()) malformed.store(true, std::memory_order_relaxed);
        }
        if (done) done[size_t(i)].set();
    });
}

namespace {

// The coarser level's samples at the even positions of a block's area.
void copyParents(const LatticeLevel& level, const LatticeBlock& b) {
    const LatticeBuffers& fine = level.buffers;
    const LatticeBuffers& coarse = level.coarser->buffers;
    for (int64_t y = b.y0; y < b.y1; y += 2) {
        int16_t* to = fine.data + b.plane * fine.planeDistance + y * fine.stride;
        const int16_t* from = coarse.data + b.plane * coarse.planeDistance +
                              (y / 2 + level.coarseY) * coarse.stride + level.coarseX;
        for (int64_t x = b.x0; x < b.x1; x += 2) to[x] = from[x / 2];
    }
}

}  // namespace

void decodeLatticeLevels(const LatticeLevel* levels, int32_t encoder, LatticeBlock* blocks,
                         int64_t count) {
    int64_t columns = 0, coefficients = 0;
    for (int64_t i = 0; i < count; ++i) {
        const LatticeBlock& b = blocks[i];
        columns = std::max(columns, b.x1 - b.x0);
        if (b.stream.end) coefficients += (b.x1 - b.x0) * (b.y1 - b.y0);
    }
    const bool parallel = count > 1 && coefficients >= parallelMinimum.coefficients;
    const ContextScratch scratch = modeOf(encoder) == Mode::Context
                                       ? ContextScratch(parallel ? teamSize() : 1, columns)
                                       : ContextScratch();
    // Blocks are claimed in order, coarse levels first, so the block a
    // block waits for is claimed before it and waiting cannot deadlock.
    const std::unique_ptr<DoneFlag[]> done(parallel ? new DoneFlag[size_t(count)] : nullptr);
    parallelFor<Schedule::Dynamic1>(count, parallel, [&](int64_t i) {
        LatticeBlock& b = blocks[i];
        const LatticeLevel& level = levels[b.level];
        if (done && b.enclosing >= 0) done[size_t(b.enclosing)].wait();
        if (level.coarser) copyParents(level, b);
        if (b.stream.end) {
            const CoefficientPlane plane{level.buffers.data + b.plane * level.buffers.planeDistance,
                                         level.buffers.stride};
            decodeArea(BlockArea{plane, b.x0, b.y0, b.x1, b.y1, 1, level.stepShift},
                       scratch.slot(parallel ? workerIndex() : 0), b.stream, encoder, b.quality,
                       b.codeFirst, b.chroma);
        }
        if (done) done[size_t(i)].set();
    });
}

namespace {

// Runs code(f, rows) for every block f of one level, in parallel when the
// level is large enough, with the running thread's row scratch.
template <typename Code>
void forEachBlockOf(const LevelJob& job, const Code& code) {
    const bool parallel = worthThreads(job);
    const ContextScratch scratch = levelScratch(job, parallel);
    parallelFor<Schedule::Dynamic1>(job.geometry.blockCount, parallel, [&](int64_t f) {
        code(f, scratch.slot(parallel ? workerIndex() : 0));
    });
}

}  // namespace

void encodeLevel(const LevelJob& job, BitStream* streams) {
    const int32_t encoder = job.header->encoder;
    forEachBlockOf(job, [&](int64_t f, const RowScratch& rows) {
        forEachArea(job, f, [&](const BlockArea& b, int32_t q, bool codeFirst, bool chromaBlock) {
            encodeArea(b, rows, streams[f], encoder, q, codeFirst, chromaBlock);
        });
        flushWord(streams[f]);
    });
}

void decodeLevel(const LevelJob& job, BitStream* streams) {
    const int32_t encoder = job.header->encoder;
    forEachBlockOf(job, [&](int64_t f, const RowScratch& rows) {
        if (streams[f].end == nullptr) return;
        forEachArea(job, f, [&](const BlockArea& b, int32_t q, bool codeFirst, bool chromaBlock) {
            decodeArea(b, rows, streams[f], encoder, q, codeFirst, chromaBlock);
        });
    });
}

}  // namespace kavo

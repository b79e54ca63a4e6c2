// Coefficient block coder: codes the coefficients of one wavelet level inside
// one rectangular block into its own bit stream, and the parallel loops over
// all blocks of a level.
//
// Positions (x, y) are relative to the block origin (x0, y0). A level with
// step s visits the rows y = 0, s, 2s, ... ; in a row that is an odd multiple
// of s every column 0, s, 2s, ..., in the other rows the columns s, 3s, ...
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream.h"
#include "common.h"

namespace kavo {

// 16 times weighted means of absolute and squared (clamped) coefficient
// values; selects the code of the next coefficient. Unsigned, wrapping.
struct ContextStats {
    uint32_t magnitude;
    uint32_t energy;
};

// Context of position (x, y) from already coded neighbours of the same level
// and the parent at the next coarser level, all inside the block.
ContextStats coefficientContext(const CoefficientPlane& plane, int32_t x0, int32_t y0, int32_t x1,
                                int32_t y1, int32_t x, int32_t y, int32_t step);

// Blocks of up to this many lattice columns take their inner contexts from
// cached rows; wider ones take coefficientContext at every position, which
// gives the same contexts, so that the row buffers stay small.
constexpr int64_t CachedContextColumns = 2048;

// The contexts the coder computes at every position of the level, in coding
// order, on a plane that already holds the coefficients. The coder takes the
// inner positions from running row sums; coefficientContext is the rule.
std::vector<ContextStats> contextsInCodingOrder(const CoefficientPlane& plane, int32_t x0,
                                                int32_t y0, int32_t x1, int32_t y1, int32_t step);

// Writes the level-`step` coefficients of the block; with codeFirst, the
// coefficient at (x0, y0) first (only when that position lies inside the
// block). Space exhaustion shows in stream.bitIndex. The context mode
// allocates row buffers (a few dozen bytes per lattice column, for blocks up
// to a fixed width) and throws std::bad_alloc when that fails.
void encodeBlock(const CoefficientPlane& plane, BitStream& stream, int32_t x0, int32_t y0,
                 int32_t x1, int32_t y1, int32_t step, int32_t encoder, int32_t quality,
                 bool codeFirst, bool chromaBlock);
// Reads them back, storing every visited position (and the origin with
// codeFirst). A read past the payload shows in stream.bitIndex.
void decodeBlock(const CoefficientPlane& plane, BitStream& stream, int32_t x0, int32_t y0,
                 int32_t x1, int32_t y1, int32_t step, int32_t encoder, int32_t quality,
                 bool codeFirst, bool chromaBlock);

// Everything a level loop needs besides the block streams.
struct LevelJob {
    int16_t* workPlanes;  // planes of planeSize samples, one after another
    int64_t planeSize;
    const Header* header;  // width, height, blockSize, encoder, colorLayout, quality
    LevelGeometry geometry;
    bool firstLevel;            // the level at topStep: code each plane's first coefficient
    const int32_t* chromaFlag;  // one per plane
    int32_t chromaPlaneQuality;
    int32_t stepShift = 0;  // planes decimated by 2^stepShift (see BlockArea)
};

// The level loops allocate the row buffers of every thread before the
// parallel loop, so that nothing inside it allocates: a failure throws
// std::bad_alloc on the calling thread.
//
// Codes every block f into streams[f] in parallel and flushes each stream.
void encodeLevel(const LevelJob& job, BitStream* streams);
// Decodes every block whose stream has a non-null end. The caller gives
// blocks whose payload lies beyond the input a null end.
void decodeLevel(const LevelJob& job, BitStream* streams);

}  // namespace kavo

// All levels of an image coded in one parallel loop, so that a call waits
// once for its slowest block instead of once per level. The per-level loops
// of block_coder.h stay for callers that code a level at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"

namespace kavo {

// The levels of an image from the coarsest down and where each one's blocks
// start in one array of streams: level l owns streams first[l] ..
// first[l + 1] - 1. A level may hold only a run of its blocks: stream
// first[l] + j is then its block from[l] + j.
struct ImageLevels {
    std::vector<LevelGeometry> geometry;
    std::vector<int64_t> first;  // geometry.size() + 1 entries
    std::vector<int64_t> from;   // per level, its first block in the loop

    ImageLevels() : first{0} {}
    void add(const LevelGeometry& g) { addRun(g, 0, g.blockCount); }
    // Blocks begin .. begin + count - 1 of the level.
    void addRun(const LevelGeometry& g, int64_t begin, int64_t count) {
        geometry.push_back(g);
        from.push_back(begin);
        first.push_back(first.back() + count);
    }
    int64_t blocks() const { return first.back(); }
};

// Codes every block of every level into its stream and flushes each. The
// blocks are independent; the finest level's large blocks go first so that
// the small coarse ones fill the end of the loop.
void encodeLevels(const LevelJob& base, const ImageLevels& levels, BitStream* streams);

// Decodes every block whose stream has a non-null end. A block starts once
// the coarser block around it is decoded, since its contexts read the
// coarser levels' coefficients inside its area; so the levels overlap
// instead of each waiting for the last block of the one before. A coarser
// block before its level's run was decoded by an earlier call.
void decodeLevels(const LevelJob& base, const ImageLevels& levels, BitStream* streams);

// The levels of a region decode live in buffers that hold only a level's
// lattice (the positions that are multiples of its step), one sample per
// position, so that the level has step 1 there: planes planeDistance
// samples apart, rows stride samples apart.
struct LatticeBuffers {
    int16_t* data;
    int64_t planeDistance;
    int32_t stride;
};

// One such level: its buffers, its step in the stream (2^stepShift, which
// the static mode's run rule takes), and the next coarser level (null at
// the top), whose buffer holds the even positions (2i, 2j) of this one at
// (i + coarseX, j + coarseY).
struct LatticeLevel {
    LatticeBuffers buffers;
    int32_t stepShift;
    const LatticeLevel* coarser;
    int64_t coarseX, coarseY;
};

// A block of a lattice level: the rectangle x0..x1-1, y0..y1-1 of buffer
// plane `plane` (x0 and y0 its corner on the block grid, hence even), and
// the block of the coarser level whose area holds it (-1 at the top). A
// block whose stream has a null end is not decoded, but its area still
// takes the coarser levels' coefficients.
struct LatticeBlock {
    int64_t level;
    int64_t plane;
    int64_t x0, y0, x1, y1;
    int64_t enclosing;
    int32_t quality;  // the plane's (chroma or not), as the coder's rules take it
    bool codeFirst;   // the block holds the stream's first coefficient
    bool chroma;
    BitStream stream;
};

// For every block, coarsest level first: copies the coarser level's
// samples at the even positions of its area (the parents its contexts
// read, and the coarser coefficients themselves), then decodes it. Blocks
// run in one parallel loop when they are many, each once its enclosing
// block is done, so that the levels overlap. A block that reads past its
// payload shows in its stream's overrun state.
void decodeLatticeLevels(const LatticeLevel* levels, int32_t encoder, LatticeBlock* blocks,
                         int64_t count);

}  // namespace kavo

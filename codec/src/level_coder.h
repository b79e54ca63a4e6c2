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
// first[l + 1] - 1.
struct ImageLevels {
    std::vector<LevelGeometry> geometry;
    std::vector<int64_t> first;  // geometry.size() + 1 entries

    ImageLevels() : first{0} {}
    void add(const LevelGeometry& g) {
        geometry.push_back(g);
        first.push_back(first.back() + g.blockCount);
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
// instead of each waiting for the last block of the one before.
void decodeLevels(const LevelJob& base, const ImageLevels& levels, BitStream* streams);

// One block of a level to decode into buffers that hold only the level's
// lattice (the positions that are multiples of its step), one sample per
// position: there the level has step 1, and a block covers the rectangle
// x0..x1-1, y0..y1-1 of buffer plane `plane`, with x0 and y0 on the block
// grid's corner as the level's blocks have it. The buffers hold the coarser
// levels' coefficients at their even positions, which the context mode
// reads as parents.
struct LatticeBlock {
    int64_t plane;
    int64_t x0, y0, x1, y1;
    int32_t quality;  // the plane's (chroma or not), as the coder's rules take it
    bool codeFirst;   // the block holds the stream's first coefficient
    bool chroma;
    BitStream stream;
};

// The buffers of a level's lattice: planes planeDistance samples apart,
// rows stride samples apart.
struct LatticeBuffers {
    int16_t* data;
    int64_t planeDistance;
    int32_t stride;
};

// Decodes the blocks, in parallel when they are many. The level's step in
// the stream is 2^stepShift (the static mode's run rule depends on it). A
// block that reads past its payload shows in its stream's overrun state.
void decodeLatticeBlocks(const LatticeBuffers& buffers, int32_t encoder, int32_t stepShift,
                         LatticeBlock* blocks, int64_t count);

}  // namespace kavo

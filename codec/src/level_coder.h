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

}  // namespace kavo

// Reading a stream's level tables after its colour program, and decoding
// the blocks they locate: the part of decompression shared by the one-shot
// and the incremental decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"
#include "common.h"
#include "pipeline.h"
#include "wavelet.h"

namespace kavo {

struct LevelReading {
    int64_t wantedSize;  // what a positive result asks for when truncated
    bool truncated;      // the input ends before the last level read
};

// The reading of `size` input bytes before any level table is read. There
// is nothing to estimate from yet: the wanted size asks for 1 KiB beyond the
// input, room for the rest of a program and a first table of a few hundred
// blocks, and in any case more than the input, so that a loader fetching
// what it is told makes progress.
inline LevelReading firstReading(size_t size) { return {int64_t(size) + 1024, false}; }

// Which levels a decode reads and on which planes: the levels of step
// lastStep and coarser, decoded on planes of the `coded` header, whose
// positions are those of the stream's planes divided by 2^shift.
struct LevelRange {
    int64_t lastStep = 1;
    int32_t shift = 0;
    const Header* coded = nullptr;
    // With a region: per level, finest first, the window of coded positions
    // whose blocks are decoded; the others are skipped.
    const std::vector<Window>* windows = nullptr;
    // When set: per level, coarsest first, how many of its leading blocks
    // an earlier call decoded already. They are skipped, and the counts are
    // raised to the blocks the input now holds whole. A level's blocks end
    // in order, so the complete ones are always a leading run.
    std::vector<int64_t>* decoded = nullptr;
};

// Reads the tables of the levels from the coarsest down as far as they fit,
// giving each block its stream (a null end beyond the input), then, unless
// scanOnly, decodes the blocks of all those levels in one loop. A table is
// read only when the input holds it whole, so the streams are bounded by the
// input; a scan keeps none (it needs each level's end only). Returns
// StatusMalformed when a block reads past its payload, else StatusOk;
// `reading` tells whether the input held every level read.
int64_t readLevels(BitStream& in, const uint8_t* data, const Header& h, const LevelJob& base,
                   bool scanOnly, LevelReading& reading, std::vector<LevelSpan>* spans,
                   const LevelRange& range);

}  // namespace kavo
